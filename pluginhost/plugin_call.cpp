#include "pluginhost/plugin_call.h"

#include "base/zeroed_record.h"
#include "log/core_log.h"

namespace dvr {

void LogPluginFailure(const std::string& filename, const char* what, int status,
                      int32_t errorCode, int32_t level) {
  CoreLog(level, "plugin %s %s returned %d error %d", filename.c_str(), what,
          status, errorCode);
}

PluginCall CallLoad(PluginEntryPoint load, void* core,
                    PluginEventFunction eventFunction, _LoadParmsOut& out,
                    const Clock& clock) {
  _LoadParmsIn in = ZeroedRecord<_LoadParmsIn>(3);
  in.core = core;
  in.pluginEvent = eventFunction;
  const int64_t start = clock();
  const int status = load(&in, &out);
  return {status, ElapsedMs(start, clock())};
}

PluginCall CallOpen(PluginEntryPoint open, uint32_t mode, _OpenParmsOut& out,
                    const Clock& clock) {
  _OpenParmsIn in = ZeroedRecord<_OpenParmsIn>();
  in.mode = mode;
  const int64_t start = clock();
  const int status = open(&in, &out);
  return {status, ElapsedMs(start, clock())};
}

}  // namespace dvr
