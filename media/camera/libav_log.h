#pragma once

// libavformat's log, which is process-wide and prints URLs with their
// passwords: nothing of it is printed. Its last error on a camera thread is
// kept, without passwords, for the line that says why the camera is down.

#include <string>

namespace dvr::media {

// Takes over libavformat's log; at Load.
void InstallLibavLog();
// Leaves it silent with libavformat's own callback, so that no pointer
// into this plugin remains once it is unloaded; at Unload.
void RemoveLibavLog();

// The calling thread's last libavformat error, passwords taken out.
void ClearLibavError();
std::string LastLibavError();

}  // namespace dvr::media
