#pragma once

#include <cstdint>

#include "events/event_records.h"
#include "pluginhost/plugin_abi.h"

namespace dvr::bench {

// What one benchmark case sends and to whom: the same shape drives the
// core and every peer pipeline beside it.
struct EventShape {
  uint32_t eventType;
  uint32_t category;
  // The subscription mask the class bit of eventType selects; every
  // subscriber sets it to all ones.
  int maskIndex;
  // Marks every event a key frame, so stream admission never refuses one.
  bool keyFrames;
  uint32_t length;  // data bytes per event
  int producers;
  int subscribers;
  int eventsPerProducer;  // per timed batch
  // The last subscriber's writer: it counts each event (CountingWrite),
  // or also times it, and so marks it through. The others do nothing.
  PluginEntryPoint lastWrite;
};

// A provider's event as a camera or sensor plugin fills it: its own
// providerID, its own buffer, which the callee copies.
inline _EventParmsIn MakeShapedEvent(const EventShape& shape,
                                     uint32_t providerID, void* data) {
  _EventParmsIn event{};
  event.size = sizeof(_EventParmsIn);
  event.version = 1;
  event.length = shape.length;
  event.data = data;
  event.providerID = providerID;
  event.eventType = shape.eventType;
  event.category = shape.category;
  if (shape.keyFrames) event.payload.fields.keyFrame = 1;
  return event;
}

}  // namespace dvr::bench
