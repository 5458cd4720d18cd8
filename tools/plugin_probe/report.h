#pragma once

#include <cstdio>

#include "findings.h"
#include "probe.h"

namespace dvr::inspect {

// The sectioned report on one library for its author, in four parts, so
// that what is known before each call into the plugin is out before it:
// the file and the entry points (or why the library cannot be mapped);
// Load and what the plugin declares; Unload; the findings and the core's
// verdict.
void PrintHead(std::FILE* stream, const Inspection& inspection);
void PrintLoad(std::FILE* stream, const Inspection& inspection);
void PrintUnload(std::FILE* stream, const Inspection& inspection);
void PrintFindings(std::FILE* stream, const Findings& findings);

}  // namespace dvr::inspect
