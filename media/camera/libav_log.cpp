#include "libav_log.h"

#include <cstdarg>
#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}

#include "redacted_text.h"

namespace dvr::media {
namespace {

thread_local std::string lastError;  // per camera thread

void KeepError(void*, int level, const char* format, va_list args) {
  if (level > AV_LOG_ERROR || format == nullptr) return;
  char text[256];
  const int n = std::vsnprintf(text, sizeof text, format, args);
  if (n <= 0) return;
  std::string message(text);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' ||
          message.back() == ' ')) {
    message.pop_back();
  }
  if (!message.empty()) lastError = RedactedText(message);
}

}  // namespace

void InstallLibavLog() {
  av_log_set_level(AV_LOG_ERROR);
  av_log_set_callback(&KeepError);
}

void RemoveLibavLog() {
  av_log_set_level(AV_LOG_QUIET);
  av_log_set_callback(&av_log_default_callback);
}

void ClearLibavError() { lastError.clear(); }

std::string LastLibavError() { return lastError; }

}  // namespace dvr::media
