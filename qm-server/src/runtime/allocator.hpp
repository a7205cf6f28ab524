#pragma once

// The process's allocator settings, applied once at start-up.

namespace qm::runtime {

// Large replies (the user directory of a big community is several MB of
// JSON) are built in buffers that grow by doubling. With the allocator's
// defaults each of those buffers is a fresh mapping, returned on free, so
// every reply pays a page fault per 4 KiB, which on a virtual machine costs
// more than the encoding: 10,000 users encoded in 88-169 ms, 10-16 ms with
// buffers up to 32 MiB kept in the heap and up to 64 MiB of free heap kept
// before it is given back. Idle sessions cost the same either way.
void tune_allocator();

}  // namespace qm::runtime
