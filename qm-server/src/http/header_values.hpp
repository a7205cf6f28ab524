#pragma once

// Reading the values of request headers the API looks into: media types and
// their "; name=value" parameters.

#include <string>
#include <string_view>
#include <vector>

namespace qm::http {

// Without spaces and tabs at either end.
std::string_view trim_blanks(std::string_view text);

// The media type of a Content-Type value ("application/json" of
// "application/json; charset=utf-8"), blanks trimmed, case kept.
std::string_view media_type(std::string_view content_type);

struct HeaderParameter {
  std::string name;  // lower-cased
  std::string value;
};

// The "; name=value" parameters after the first item of a header value. A
// quoted value runs to the next quotation mark; with `escapes` a backslash
// quotes the character after it (as Content-Type values use it); without,
// it stays, as browsers send file names (old ones as Windows paths).
std::vector<HeaderParameter> header_parameters(std::string_view value, bool escapes);

}  // namespace qm::http
