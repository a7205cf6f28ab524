#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace qm::log {

// Which events pass: a list of directives such as "info" or
// "qm_server::db=debug". The directive with the longest matching target
// decides; a directive without a target matches every event. Nothing passes
// when no directive matches.
class LogFilter {
 public:
  // The filter text, or nothing when any directive does not parse. An empty
  // text is a valid filter that lets nothing through.
  static std::optional<LogFilter> parse(std::string_view text);
  // The filter the server runs with: `variable` is the raw value of the filter
  // variable (nothing when unset); "info" when it is unset, not UTF-8, or
  // does not parse.
  static LogFilter from_variable(const std::optional<std::string>& variable);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int min_level;       // index of the least severe Level that passes; 5: off
  };
  std::vector<Directive> directives_;
};

}  // namespace qm::log
