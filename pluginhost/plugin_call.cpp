/*
 * Words the failure line that CallPlugin asks for when a call fails, and hands it to the core log.
 */
#include "pluginhost/plugin_call.h"

#include "log/core_log.h"

namespace dvr {

void LogPluginFailure(const std::string& filename, const char* what, int status,
                      int32_t errorCode, int32_t level) {
  CoreLog(level, "plugin %s %s returned %d error %d", filename.c_str(), what,
          status, errorCode);
}

}  // namespace dvr
