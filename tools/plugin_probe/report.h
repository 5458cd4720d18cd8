#pragma once

#include <cstdio>

#include "findings.h"
#include "probe.h"

namespace dvr::inspect {

// Writes the sectioned report on one library for its author: the file,
// the entry points, Load, the identifier, the flags, the masks in words,
// the events raised, Unload, the warnings and the core's verdict.
void PrintReport(std::FILE* stream, const Inspection& inspection,
                 const Findings& findings);

}  // namespace dvr::inspect
