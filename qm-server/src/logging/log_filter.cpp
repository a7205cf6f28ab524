#include "logging/log_filter.hpp"

#include <algorithm>
#include <cctype>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace qm::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The index of the least severe Level that passes (5 for "off"); nothing for
// an unknown name.
std::optional<int> parse_level(std::string_view name) {
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error"};
  if (ascii_iequals(name, "off")) return 5;
  for (int i = 0; i < 5; ++i)
    if (ascii_iequals(name, kNames[i])) return i;
  return std::nullopt;
}

bool is_target_path(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view part = trim(text.substr(0, comma));
    if (!part.empty()) {
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        // A bare word must be a level: taking a misspelt level for a target
        // would silently log nothing.
        const auto level = parse_level(part);
        if (!level) return std::nullopt;
        filter.directives_.push_back({"", *level});
      } else {
        const std::string_view target = trim(part.substr(0, eq));
        const auto level = parse_level(trim(part.substr(eq + 1)));
        if (!level || !is_target_path(target)) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // The most specific target first; among equals the later directive wins.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

LogFilter LogFilter::from_variable(const std::optional<std::string>& variable) {
  if (variable && is_valid_utf8(*variable)) {
    if (auto parsed = parse(*variable)) return std::move(*parsed);
  }
  return *parse("info");
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  const Directive* decider = nullptr;
  for (const Directive& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    if (decider && d.target.size() < decider->target.size()) break;
    decider = &d;  // equal lengths: keep going so the later one decides
  }
  return decider && static_cast<int>(level) >= decider->min_level;
}

}  // namespace qm::log
