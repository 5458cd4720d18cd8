#pragma once

// The core's plugin status report (the "Qorv" document it raises as a
// configuration event) kept as the table the status page shows: the
// product, the throttling switch, the supervisor, one row per plugin with
// its identifier, file, load and open times, open result and levels, and
// the libraries that failed to load with the loader's text.

#include <cstddef>
#include <string>

#include "base/thread_annotations.h"

namespace dvr::web {

class StatusTable {
 public:
  // From IOCTL_UPDATE_CONFIG: the document as the core printed it (no
  // terminating zero). A level delta ("Delta" 1) or a document that does
  // not parse leaves the table as it was; false then.
  bool Update(const char* text, std::size_t length);
  // The table as JSON for /api/status.
  std::string Json() const;

 private:
  mutable Mutex mutex;
  std::string json GUARDED_BY(mutex) = "{\"plugins\":[]}";
};

}  // namespace dvr::web
