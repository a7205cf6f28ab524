/*
 * Reads header values into a media type and its "; name=value" parameters by scanning string views
 * by hand. trim_blanks strips only spaces and tabs, and both other functions use it on each piece.
 */
#include "http/header_values.hpp"

#include "base/ascii.hpp"

namespace qm::http {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view media_type(std::string_view content_type) {
  return trim_blanks(content_type.substr(0, content_type.find(';')));
}

// Scanning starts at the first ';'. A segment without '=' is skipped, so "a; b; c=1" yields only
// c=1.
std::vector<HeaderParameter> header_parameters(std::string_view value, bool escapes) {
  std::vector<HeaderParameter> out;
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    while (i < value.size() && is_blank(value[i])) ++i;
    std::size_t eq = value.find_first_of("=;", i);
    if (eq == std::string_view::npos || value[eq] == ';') {
      i = eq;
      continue;
    }
    HeaderParameter p;
    p.name = ascii_lowered(trim_blanks(value.substr(i, eq - i)));
    i = eq + 1;
    while (i < value.size() && is_blank(value[i])) ++i;
    // A quoted value ends at the next quote, and anything between that quote and the next ';' is
    // dropped. An unclosed quote takes the rest of the value.
    if (i < value.size() && value[i] == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') {
        // A backslash at the very end has nothing to quote and is kept as it is.
        if (escapes && value[i] == '\\' && i + 1 < value.size()) ++i;
        p.value += value[i++];
      }
      i = value.find(';', i);
    } else {
      std::size_t end = value.find(';', i);
      p.value = std::string(trim_blanks(value.substr(i, end == std::string_view::npos ? end : end - i)));
      i = end;
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace qm::http
