/*
 * Keeps records in a circular array: push_back grows it, pop_front advances the head, and both
 * ways of resizing go through Reallocate, which unrolls the ring.
 */
#include "events/event_ring.h"

#include <new>

namespace dvr {

void EventRing::push_back(const _EventParmsIn& record) {
  if (count == slotCount) {
    Reallocate(slotCount == 0 ? kMinSlots : slotCount * 2);
  }
  slots[(head + count) % slotCount] = record;
  ++count;
}

void EventRing::pop_front() {
  head = (head + 1) % slotCount;
  --count;
}

void EventRing::ShrinkToFit() {
  std::size_t target = kMinSlots;
  while (target < count) target *= 2;
  if (target >= slotCount) return;
  try {
    Reallocate(target);
  } catch (const std::bad_alloc&) {
    // The queue keeps its storage; nothing is lost.
  }
}

void EventRing::Reallocate(std::size_t newSlotCount) {
  // Allocated before any member changes, so a throw leaves the queue exactly as it was.
  std::unique_ptr<_EventParmsIn[]> fresh(new _EventParmsIn[newSlotCount]);
  for (std::size_t i = 0; i < count; ++i) {
    fresh[i] = slots[(head + i) % slotCount];
  }
  slots = std::move(fresh);
  slotCount = newSlotCount;
  head = 0;
}

}  // namespace dvr
