#pragma once

// The process's allocator settings, applied once at start-up, and the task
// that gives freed heap back to the system after many connections closed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qm::runtime {

class BlockingPool;

// Large replies (the user directory of a big community is several MB of
// JSON) are built in buffers that grow by doubling. With the allocator's
// defaults each of those buffers is a fresh mapping, returned on free, so
// every reply pays a page fault per 4 KiB, which on a virtual machine costs
// more than the encoding: 10,000 users encoded in 88-169 ms, 10-16 ms with
// buffers up to 32 MiB kept in the heap and up to 64 MiB of free heap kept
// before it is given back. Idle sessions cost the same either way.
//
// The heap keeps one arena per thread that allocates (some twenty here).
// Two arenas kept less after waves of closed sessions (rounds of 5,000
// sessions opened and closed, bench/session_load --mode=rounds: 59-61 MB
// once trimmed instead of 66-77 MB), but cost 20-25% more server CPU per
// token log-in on a quiet machine (1.04-1.06 ms instead of 0.81-0.86),
// the threads contending for the arenas' locks.
//
// jemalloc 5.3 (Debian's libjemalloc2, preloaded into the Release server,
// measured against this heap with the same rounds; alternated, load 5-12):
// RSS after each of 4 rounds, 3 s after the closes, MB (the readings at
// 10 s and 30 s were the same in every run, for both allocators):
//   this heap                                  30.6 -> 63.6 66.2 68.3 67.5
//   jemalloc, its defaults                     33.0 -> 110 119 128 127
//   background_thread:true, dirty_decay_ms:1000, muzzy_decay_ms:0
//                                              33.1 -> 53.1 54.0 53.2 54.9
//   the same and tcache_max:1024               32.7 -> 47.6 50.9 51.7 52.6
//   (narenas:4 changed nothing: 52.9 53.6 54.1; the middle two rows were
//   measured on the server before the 16 KB drain buffer per closing
//   connection went, which left this heap at 64.2 70.9 75.3 76.4)
// It never reaches the level before either, and it cost more CPU per
// token log-in in each of six alternated pairs (0.65-0.95 ms here,
// 0.75-1.28 ms with it: 15-36% more, with either tcache setting), kept no
// less per idle session (9.1 KB of RSS with it, 8.1-8.8 KB here), and the
// keep-alive pings cost the same. Like one arena, it
// trades CPU per log-in for memory after closes, so this heap stays.
void tune_allocator();

// A connection's memory has gone back to the heap. Cheap (one relaxed
// atomic add), for any thread.
void note_connection_freed();

// A connection has been opened. A wave of log-ins leaves its SessionReady
// buffers (tens to hundreds of KB each in a large community) free in the
// workers' arenas as a wave of closes leaves its sessions', and the heap
// keeps up to 64 MiB of that per arena on its own: after 10,000 log-ins to
// a community of 1,000 accounts, 418 MB of RSS untrimmed, 188-212 MB once
// trimmed. So opened connections make a wave as closes do, and the wave's
// end trims; within it they do not count towards a trim: the next log-ins
// of the wave take the same memory again at once, and a trim made each
// following SessionReady fault its pages in anew (in a storm of 10,000
// token log-ins trimmed every 1,000, the page faults and the trims'
// madvise calls took 4% of the server's CPU).
void note_connection_opened();

// Connections freed within a wave before the heap is trimmed as the wave
// goes on: 1,000 closed sessions leave some 15 MB free in the heap, far
// below the 64 MiB the allocator keeps on its own, yet spread over the
// worker threads' arenas where no new session may reuse it for hours.
inline constexpr unsigned kConnectionsPerTrim = 1000;

// A second in which at least this many connections were opened or closed
// belongs to a wave. Fewer is the steady churn of a live server, whose
// memory the next sessions take again. The rule once counted large buffers
// freed, to see the log-in storms' SessionReady buffers go: but a chat's
// write buffers grow past that size whenever a session falls behind, and at
// 10,000 sessions and 200,000 deliveries a second the seconds with a hundred
// of them freed alternated with quieter ones, so the heap was trimmed,
// caches and all, every 5 s (delivery p50 23 ms, p99 130-200 ms; 3 ms and
// under 50 ms without). Even the slower churn of those buffers, counted
// towards a trim, trimmed it once a minute, and each trim stopped delivery
// for 0.1-0.3 s: malloc_trim walks every arena under its lock (101 ms at
// 10,000 sessions).
inline constexpr unsigned kWaveConnectionsPerSecond = kConnectionsPerTrim / 10;

// The trim task's rule, told once a second how many connections were closed
// (freed) and opened in it.
class HeapTrimRule {
 public:
  enum class Trim {
    none,
    within_wave,  // kConnectionsPerTrim connections closed in this wave since its last trim
    wave_end,     // the first quiet second after a wave
  };
  Trim tick(unsigned closed_last_second, unsigned opened_last_second) {
    const bool busy = closed_last_second + opened_last_second >= kWaveConnectionsPerSecond;
    const bool was_busy = std::exchange(in_wave_, busy);
    if (!busy) {
      counted_ = 0;
      return was_busy ? Trim::wave_end : Trim::none;
    }
    counted_ += closed_last_second;
    if (counted_ < kConnectionsPerTrim) return Trim::none;
    counted_ = 0;
    return Trim::within_wave;
  }
  // The last second told belonged to a wave.
  bool in_wave() const { return in_wave_; }

 private:
  unsigned counted_ = 0;
  bool in_wave_ = false;
};

// Chat that never pauses brings no wave, yet whenever sessions fall behind
// (a slow flush of the store, a client that stops reading for a while) the
// output queued for them grows the worker threads' arenas, and the room it
// leaves once sent stays with them: a stall of 6 s in the soak (10,000
// sessions, 2,000 msg/s, bench/soak.sh) left the server at 581 MB instead
// of 185, of which a trim gave back 240. So while connections are open the
// trim task also reads the process's resident size once a second outside
// waves, and trims when it stands this far above the mark the last trim
// left and has stopped rising. Under steady chat at that scale such a trim
// took 26-57 ms, the workers waiting for their arenas meanwhile; growth that
// is live memory (more sessions) moves the mark up with the trim that finds
// nothing to give back.
inline std::uint64_t resident_trim_margin(std::uint64_t mark) {
  return std::max<std::uint64_t>(8u << 20, mark / 16);
}

// The rule for that trim, told the resident size in bytes once a second.
// What a trim gives back under steady chat is partly the room the next
// seconds' output takes again (154-160 MB trimmed to 144-150, back within
// 20 s), so the mark a trim leaves follows the resident size up for
// kResidentSettleSeconds after it: without that, each return to the working
// size looked like growth, and the soak's server trimmed every 10-20 s.
inline constexpr unsigned kResidentSettleSeconds = 30;

class ResidentTrimRule {
 public:
  bool tick(std::uint64_t resident) {
    const bool rising = resident > last_;
    last_ = resident;
    if (!mark_ || settling_ > 0) {
      if (settling_ > 0) --settling_;
      mark_ = std::max(mark_.value_or(0), resident);
      return false;
    }
    mark_ = std::min(*mark_, resident);
    return !rising && resident >= *mark_ + resident_trim_margin(*mark_);
  }
  // Any trim, this rule's or a wave's, left the process at `resident`.
  void trimmed(std::uint64_t resident) {
    mark_ = resident;
    last_ = resident;
    settling_ = kResidentSettleSeconds;
  }

 private:
  std::optional<std::uint64_t> mark_;
  std::uint64_t last_ = 0;
  unsigned settling_ = 0;
};

// The process's resident size in bytes, or nothing when the system does not
// tell it.
std::optional<std::uint64_t> resident_bytes();

// Runs until its context stops, which must be run by one thread: while
// connections open or close, or any is open, it asks the rules once a
// second, and trims the heap on `pool`, away from the threads that serve
// connections. Once none is open and none opened or closed for a second it
// sleeps without a timer until the next opens, so a server without clients
// is not woken for it.
//
// malloc_trim alone gave back about half of what a wave of 10,000 sessions
// left (bench/session_load --mode=rounds: 30 MB before, 63-80 MB after a
// round, more each round). A heap walk of the server after the closes
// showed what held the rest, in each worker thread's arena: the blocks in
// the thread's own cache of freed blocks (7 of each size up to 1 KB), the
// last freed, so scattered over the arena's pages and pinning one page each
// (some 300 pages per arena); and the free space at the arena's top, which
// malloc_trim gives back only in the main arena, and which the trim
// threshold above (64 MiB, an arena's whole size) never lets a free give
// back. So the trim at a wave's end, and the one for the resident size,
// first take the cached blocks out of every worker thread's cache (on that
// thread: the task visits each worker context of the group kept by its own
// context, or only its own context when there is none), with a block large
// enough to trim its arena when freed; then on `pool` they free them, with
// a low trim threshold for that moment, and trim. Within a long wave it
// only trims: the caches and tops would fill again at once, and each page
// given back be faulted in again.
boost::asio::awaitable<void> trim_heap_after_closes(BlockingPool& pool);

// The trims done so far, for the server's tests.
unsigned heap_trims();

}  // namespace qm::runtime
