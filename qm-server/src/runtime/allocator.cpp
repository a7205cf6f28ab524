#include "runtime/allocator.hpp"

#include <malloc.h>

namespace qm::runtime {

void tune_allocator() {
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

}  // namespace qm::runtime
