#include "handlers/slash_actions.hpp"

#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include "base/utf8.hpp"

namespace qm::handlers {

std::vector<std::string> split_action_words(std::string_view arguments) {
  std::vector<std::string> words;
  std::string word;
  for (char32_t scalar : utf8_scalars(arguments)) {
    if (is_unicode_white_space(scalar)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      append_utf8(word, scalar);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::optional<std::int64_t> parse_action_int64(std::string_view word) {
  bool negative = false;
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
    negative = word.front() == '-';
    word.remove_prefix(1);
  }
  if (word.empty() || word.front() < '0' || word.front() > '9') return std::nullopt;
  // The magnitude as unsigned, so that the lowest value reads too.
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), magnitude);
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax + 1) return std::nullopt;
  if (magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint32_t> parse_action_uint32(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty() || word.front() < '0' || word.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

Task<std::string> run_slash_action(SessionContext&, std::string action, std::string, bool) {
  co_return "Unknown action: " + action;
}

}  // namespace qm::handlers
