#pragma once

#include <string.h>

#include <string>

namespace dvr {

// The C library's text for an error number, safe from any thread.
inline std::string ErrorText(int number) {
  char buffer[256];
  return strerror_r(number, buffer, sizeof buffer);
}

// The C library's description of a signal ("Killed"), safe from any
// thread; the number itself when the library has none.
inline std::string SignalText(int signal) {
  const char* text = sigdescr_np(signal);
  return text != nullptr ? text : "signal " + std::to_string(signal);
}

}  // namespace dvr
