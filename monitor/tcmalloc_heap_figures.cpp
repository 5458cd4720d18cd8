/*
 * Answers queries for heap size and allocated bytes from gperftools' malloc extension, through one
 * object made on first use and shared from then on.
 */
#include <gperftools/malloc_extension.h>

#include "monitor/heap_figures.h"

namespace dvr {
namespace {

class TcmallocHeapFigures final : public HeapFigures {
 public:
  bool HeapSize(std::size_t& bytes) override {
    // False when the allocator does not know this property.
    return MallocExtension::instance()->GetNumericProperty("generic.heap_size",
                                                           &bytes);
  }
  bool AllocatedBytes(std::size_t& bytes) override {
    return MallocExtension::instance()->GetNumericProperty(
        "generic.current_allocated_bytes", &bytes);
  }
};

}  // namespace

HeapFigures& ProcessHeapFigures() {
  static TcmallocHeapFigures figures;
  return figures;
}

}  // namespace dvr
