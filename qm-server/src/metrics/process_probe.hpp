#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace qm::metrics {

// CPU and memory figures of the machine and of this process, read from the
// Linux proc file system. The root is a parameter so tests can stage files.
// Not synchronised: the collector guards it.
class ProcessProbe {
 public:
  struct ProcessFigures {
    // 100 = one logical processor fully busy between the last two process
    // refreshes; above 100 when several are.
    float cpu_usage = 0;
    std::uint64_t resident_bytes = 0;
  };

  explicit ProcessProbe(std::filesystem::path proc_root = "/proc");

  // Machine-wide processor times and the number of logical processors.
  void refresh_processors();
  // Total and available physical memory.
  void refresh_memory();
  // This process's processor time and resident memory.
  void refresh_process();

  // 100 minus the share of idle time over all processors between the last
  // two processor refreshes.
  float global_cpu_usage() const { return global_cpu_usage_; }
  std::uint64_t total_memory() const { return total_memory_; }
  std::uint64_t available_memory() const { return available_memory_; }
  // Absent when this process could not be read at the last process refresh.
  const std::optional<ProcessFigures>& own_process() const { return own_process_; }

 private:
  struct MachineTimes {
    std::uint64_t total = 0;  // every state, idle included, all processors together
    std::uint64_t idle = 0;
    unsigned processors = 0;
  };
  std::optional<MachineTimes> read_machine_times() const;

  std::filesystem::path root_;
  std::optional<MachineTimes> last_processor_times_;
  float global_cpu_usage_ = 0;
  std::uint64_t total_memory_ = 0;
  std::uint64_t available_memory_ = 0;
  // Machine and process times at the last process refresh.
  std::optional<std::uint64_t> last_total_at_process_;
  std::optional<std::uint64_t> last_process_time_;
  std::optional<ProcessFigures> own_process_;
};

}  // namespace qm::metrics
