/*
 * Sorts a log event by its category bits, the message bit taking precedence over the query bit;
 * with neither set, the step keeps its defaults and asks for nothing.
 */
#include "log/log_filter.h"

#include "events/event_records.h"

namespace dvr {

LogFilterStep FilterLogEvent(uint32_t category, int32_t providerLevel,
                             int32_t messageLevel) {
  LogFilterStep step;
  if ((category & CAT_LOG_MESSAGE) != 0) {
    if (providerLevel < 0) {
      step.show = true;
      step.stop = messageLevel == 0;
    } else if (providerLevel > messageLevel) {
      // Provider level 50 against message level 25 stops here, unshown.
      step.stop = true;
    } else {
      step.show = true;
    }
  } else if ((category & CAT_LEVEL_QUERY) != 0) {
    step.answerLevel = true;
    step.stop = true;
  }
  return step;
}

}  // namespace dvr
