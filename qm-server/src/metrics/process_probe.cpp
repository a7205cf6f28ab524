/*
 * Reads Linux proc files under a chosen root into machine and process CPU and memory figures. Each
 * file is read whole, then scanned through string views. CPU percentages come from tick counters
 * that grow between two refreshes, so each refresh keeps the counters it read for the next one.
 */
#include "metrics/process_probe.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qm::metrics {

namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives the fields of the first line only. Blanks are spaces or tabs, and the first newline ends
// the scan, so later lines are never looked at.
std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
    if (i < text.size() && text[i] == '\n') break;
  }
  return fields;
}

// Gives nothing unless every character is consumed, so a sign, a blank, trailing text or a value
// beyond 64 bits fails.
std::optional<std::uint64_t> to_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The value in kB of a "Name:   1234 kB" line of /proc/meminfo or status.
std::optional<std::uint64_t> kilobyte_field(std::string_view text, std::string_view name) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // The name must be followed directly by a colon, so a longer name sharing the prefix is
    // skipped. The first matching line decides: "16384 kB" gives 16777216 bytes.
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      auto fields = split_spaces(line.substr(name.size() + 1));
      if (fields.empty()) return std::nullopt;
      auto value = to_number(fields[0]);
      if (!value) return std::nullopt;
      return *value * 1024;
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

ProcessProbe::ProcessProbe(std::filesystem::path proc_root) : root_(std::move(proc_root)) {}

// The first line of /proc/stat sums the processor states over all logical
// processors: user nice system idle iowait irq softirq steal (guest time is
// already in user). Each further "cpuN" line is one logical processor.
std::optional<ProcessProbe::MachineTimes> ProcessProbe::read_machine_times() const {
  auto text = read_file(root_ / "stat");
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  MachineTimes times;
  bool have_total = false;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.starts_with("cpu")) continue;
    // A digit after "cpu" marks a per-processor line, which is only counted. The first eight
    // numbers of the aggregate line are summed, and idle and iowait are also added up on their
    // own.
    if (line.size() > 3 && line[3] >= '0' && line[3] <= '9') {
      ++times.processors;
      continue;
    }
    auto fields = split_spaces(line);
    if (fields.size() < 5) return std::nullopt;
    for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) {
      auto value = to_number(fields[i]);
      if (!value) return std::nullopt;
      times.total += *value;
      if (i == 4 || i == 5) times.idle += *value;  // idle, iowait
    }
    have_total = true;
  }
  if (!have_total) return std::nullopt;
  // With no per-processor lines, one processor is assumed, so the process figure is never
  // multiplied by zero.
  if (times.processors == 0) times.processors = 1;
  return times;
}

void ProcessProbe::refresh_processors() {
  auto now = read_machine_times();
  if (!now) return;
  // Only a grown total gives a new figure; otherwise the previous one stays. Example: totals of
  // 1000 then 1200 and idle of 600 then 750 give 200 ticks, 150 of them idle, so 100 − 75 = 25
  // percent.
  if (last_processor_times_ && now->total > last_processor_times_->total) {
    const double total = static_cast<double>(now->total - last_processor_times_->total);
    const double idle = static_cast<double>(now->idle - std::min(now->idle, last_processor_times_->idle));
    global_cpu_usage_ = static_cast<float>(100.0 - 100.0 * std::min(idle, total) / total);
  }
  last_processor_times_ = now;
}

void ProcessProbe::refresh_memory() {
  auto text = read_file(root_ / "meminfo");
  if (!text) return;
  // A missing field keeps the value from the last successful read.
  if (auto total = kilobyte_field(*text, "MemTotal")) total_memory_ = *total;
  if (auto available = kilobyte_field(*text, "MemAvailable")) available_memory_ = *available;
}

// /proc/self/stat: the command name sits in parentheses and may itself hold
// spaces and parentheses, so fields are counted from the last ')'. After it
// come state (field 3) ... utime (14) and stime (15), in clock ticks, the
// same unit as /proc/stat.
void ProcessProbe::refresh_process() {
  auto stat = read_file(root_ / "self" / "stat");
  auto status = read_file(root_ / "self" / "status");
  auto machine = read_machine_times();
  std::optional<std::uint64_t> process_time;
  if (stat) {
    std::size_t close = stat->rfind(')');
    if (close != std::string::npos) {
      auto fields = split_spaces(std::string_view(*stat).substr(close + 1));
      // Field 3 sits at index 0 after the parenthesis, so utime and stime are at indices 11 and
      // 12.
      if (fields.size() > 12) {
        auto utime = to_number(fields[11]);
        auto stime = to_number(fields[12]);
        if (utime && stime) process_time = *utime + *stime;
      }
    }
  }
  std::optional<std::uint64_t> resident = status ? kilobyte_field(*status, "VmRSS") : std::nullopt;
  // Any missing reading drops the figures and both stored counters, so the next good refresh
  // starts a new interval with cpu_usage 0.
  if (!process_time || !resident || !machine) {
    own_process_.reset();
    last_total_at_process_.reset();
    last_process_time_.reset();
    return;
  }
  ProcessFigures figures;
  figures.resident_bytes = *resident;
  // Ticks are summed over all processors, so the share is scaled back up. With 50 process ticks
  // while the machine total grew by 400 on 4 processors, 100 × 50 / 400 × 4 = 50.
  if (last_total_at_process_ && last_process_time_ && machine->total > *last_total_at_process_) {
    const double passed = static_cast<double>(machine->total - *last_total_at_process_);
    const double used = static_cast<double>(*process_time - std::min(*process_time, *last_process_time_));
    figures.cpu_usage = static_cast<float>(100.0 * used / passed * machine->processors);
  }
  own_process_ = figures;
  last_total_at_process_ = machine->total;
  last_process_time_ = *process_time;
}

}  // namespace qm::metrics
