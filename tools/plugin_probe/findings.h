#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "probe.h"

namespace dvr::inspect {

// The class bit of `eventType` that selects mask `index` (0 to 8).
uint32_t ClassBitOf(std::size_t index);

// Category bits in words, named flags first and the rest in hexadecimal.
// `folded` describes a mask, matched against the folded category; without
// it, a category as a plugin raised it.
std::string CategoryWords(uint32_t bits, bool folded);

// An event type in words: "EVT_LOG", "class bit 0 | EVT_CONFIG", ...
std::string EventTypeWords(uint32_t eventType, uint32_t providerID);

// What the event is to the core, in a few words: "log message, level 50".
std::string EventKind(const RaisedEvent& event);

// One well-known kind of event and whether mask `index` lets it through.
struct MaskProbe {
  std::string what;
  bool matches;
};
std::vector<MaskProbe> ProbesOf(std::size_t index, const uint32_t masks[9],
                                bool takesQueue, bool takesBroadcasts);

// What the masks mean once the core folds the categories they are matched
// against: a bit that can never be set on the plugin's delivery paths, a
// flag used in the form it has when raised instead of when delivered. Says
// nothing about a mask that takes what it names.
std::vector<std::string> MaskWarnings(std::size_t index, uint32_t mask,
                                      bool takesQueue, bool takesBroadcasts);

// A plugin the server ships, whose identifier no other plugin may take.
struct ShippedPlugin {
  const char* filename;
  uint32_t systemID;
};
inline constexpr ShippedPlugin kShippedPlugins[] = {
    {"LogPI.so", 0x00010000u},
    {"Camera.so", 0x00100000u},
    {"Recorder.so", 0x00110000u},
};

// The core's verdict and everything worth telling the plugin's author.
struct Findings {
  bool refused = false;     // the core would not put it in its table
  std::string verdict;      // the verdict in words when not the usual one
  std::string coreMessage;  // what the core logs about the library
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
};

// Examines a mapped library; nothing here calls the plugin.
Findings Examine(const Inspection& inspection);

}  // namespace dvr::inspect
