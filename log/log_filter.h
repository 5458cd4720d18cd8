#pragma once

#include <cstdint>

#include "events/event_records.h"

namespace dvr {

// What the dispatcher does with an EVT_LOG event of a provider.
struct LogFilterStep {
  bool show = false;         // hand the text to the sink
  bool stop = false;         // end the call here
  bool answerLevel = false;  // a level query: result = the provider's level
};

// The level filter. `providerLevel` is the provider's current level, -1
// when none is set; `messageLevel` the event's logLevel. A message passes
// when its level reaches the provider's; a provider without a level shows
// everything but keeps its level-0 messages off the queue. Inline: a
// message below its level costs no more than this test.
inline LogFilterStep FilterLogEvent(uint32_t category, int32_t providerLevel,
                                    int32_t messageLevel) {
  LogFilterStep step;
  if ((category & CAT_LOG_MESSAGE) != 0) {
    if (providerLevel < 0) {
      step.show = true;
      step.stop = messageLevel == 0;
    } else if (providerLevel > messageLevel) {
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
