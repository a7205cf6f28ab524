#include "main/logging/log.hpp"

#include <cstdio>

namespace qm::log {

// Until the configured sinks are installed, lines of INFO and above go to
// standard error.
bool enabled(Level level, std::string_view) { return level >= Level::Info; }

void write(Level level, std::string_view, std::string message) {
  static constexpr const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  std::fprintf(stderr, "%5s %s\n", names[static_cast<int>(level)], message.c_str());
}

}  // namespace qm::log
