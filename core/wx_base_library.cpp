/*
 * Forwards to wxWidgets' counted initialisation, which the last matching ShutdownWxBase cleans up.
 */
#include "core/wx_base_library.h"

#include <wx/init.h>

namespace dvr {

bool InitializeWxBase() { return wxInitialize(); }

void ShutdownWxBase() { wxUninitialize(); }

}  // namespace dvr
