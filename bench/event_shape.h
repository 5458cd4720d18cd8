#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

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

// What a peer pipeline queues for `event`: the record with its own heap
// copy of the data, as the core makes one; false when the copy fails.
inline bool CopyForQueue(const _EventParmsIn& event, _EventParmsIn& record) {
  record = event;
  if (record.data == nullptr || record.length == 0) {
    record.data = nullptr;
    record.length = 0;
    return true;
  }
  void* copy = std::malloc(record.length);
  if (copy == nullptr) return false;
  std::memcpy(copy, record.data, record.length);
  record.data = copy;
  return true;
}

}  // namespace dvr::bench
