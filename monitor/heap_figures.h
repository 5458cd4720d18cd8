#pragma once

#include <cstddef>

namespace dvr {

// The allocator's two heap figures that the memory monitor samples. The
// process links tcmalloc; sanitizer builds replace malloc themselves and
// answer from the sanitizer's allocator instead.
class HeapFigures {
 public:
  virtual ~HeapFigures() = default;
  // Bytes the allocator holds from the system.
  virtual bool HeapSize(std::size_t& bytes) = 0;
  // Bytes the program has allocated and not freed.
  virtual bool AllocatedBytes(std::size_t& bytes) = 0;
};

// The figures of the allocator this process was linked with.
HeapFigures& ProcessHeapFigures();

}  // namespace dvr
