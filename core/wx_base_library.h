#pragma once

namespace dvr {

// The wxWidgets base library, started without arguments before the core
// object exists and shut down after a normal stop only.
bool InitializeWxBase();
void ShutdownWxBase();

}  // namespace dvr
