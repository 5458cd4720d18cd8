#pragma once

#include <cstdint>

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
// everything but keeps its level-0 messages off the queue.
LogFilterStep FilterLogEvent(uint32_t category, int32_t providerLevel,
                             int32_t messageLevel);

}  // namespace dvr
