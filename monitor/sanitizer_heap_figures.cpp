#include <cstddef>

#include "monitor/heap_figures.h"

// Exported by every sanitizer runtime; g++ ships no header for them.
extern "C" std::size_t __sanitizer_get_heap_size();
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();

namespace dvr {
namespace {

class SanitizerHeapFigures final : public HeapFigures {
 public:
  bool HeapSize(std::size_t& bytes) override {
    bytes = __sanitizer_get_heap_size();
    return true;
  }
  bool AllocatedBytes(std::size_t& bytes) override {
    bytes = __sanitizer_get_current_allocated_bytes();
    return true;
  }
};

}  // namespace

HeapFigures& ProcessHeapFigures() {
  static SanitizerHeapFigures figures;
  return figures;
}

}  // namespace dvr
