#pragma once

// How many processors this process may run on: what thread pools are sized
// by. A server confined to some processors (taskset, a container's cpuset)
// gets one worker per processor it may use, not one per processor the
// machine has: extra workers there would only take turns on the same cores.

#include <cstddef>

namespace qm::runtime {

// The processors of this thread's affinity mask (inherited by the threads it
// starts); the machine's count when the mask cannot be read. At least 1.
std::size_t usable_processors() noexcept;

}  // namespace qm::runtime
