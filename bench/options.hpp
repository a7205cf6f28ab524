#pragma once

// Command-line options of the load tools, each written --name=value.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace qm::bench {

// The value of `--name=value` when `arg` is that option.
inline std::optional<std::string_view> option_value(std::string_view arg, std::string_view name) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return std::nullopt;
  return arg.substr(name.size() + 1);
}

// An integer option of at least `minimum`; any other value ends the tool
// with status 2.
inline bool int_option(std::string_view arg, std::string_view name, int& out, int minimum = 0) {
  auto value = option_value(arg, name);
  if (!value) return false;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), out);
  if (ec != std::errc() || end != value->data() + value->size() || out < minimum) {
    std::fprintf(stderr, "bad value for %.*s\n", static_cast<int>(name.size()), name.data());
    std::exit(2);
  }
  return true;
}

inline bool text_option(std::string_view arg, std::string_view name, std::string& out) {
  auto value = option_value(arg, name);
  if (!value) return false;
  out = std::string(*value);
  return true;
}

}  // namespace qm::bench
