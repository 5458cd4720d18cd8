#pragma once

#include <cstddef>
#include <memory>

#include "events/event_records.h"

namespace dvr {

// The core event queue's storage: whole event records by value, first in
// first out, in one growable ring so that the steady path allocates
// nothing. Not synchronised; the owner holds the queue mutex.
class EventRing {
 public:
  bool empty() const { return count == 0; }
  std::size_t size() const { return count; }
  std::size_t capacity() const { return slotCount; }

  // Throws std::bad_alloc when the ring must grow and cannot.
  void push_back(const _EventParmsIn& record);
  const _EventParmsIn& front() const { return slots[head]; }
  void pop_front();
  // Gives back spare storage. Keeps a small floor so that a quiet queue
  // does not reallocate for every event; a failed reallocation changes
  // nothing.
  void ShrinkToFit();

 private:
  static constexpr std::size_t kMinSlots = 64;
  void Reallocate(std::size_t newSlotCount);

  std::unique_ptr<_EventParmsIn[]> slots;
  std::size_t slotCount = 0;
  std::size_t head = 0;
  std::size_t count = 0;
};

}  // namespace dvr
