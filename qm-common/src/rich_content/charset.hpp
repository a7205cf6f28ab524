#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::rich {

// The value of the charset parameter of a Content-Type header value; nothing
// when the value is not visible ASCII, is no valid media type, or has no
// such parameter.
std::optional<std::string> charset_from_content_type(std::string_view content_type);

// The canonical name of the encoding a label names under the web's encoding
// rules ("latin1" and "iso-8859-1" name "windows-1252", "utf8" names
// "UTF-8"); nothing for a label that names no encoding.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// A fetched body as UTF-8 text: a byte-order mark (UTF-8, UTF-16LE,
// UTF-16BE) decides the encoding and is removed; otherwise the charset of
// `content_type` does, and UTF-8 when it is missing or unknown. Malformed
// input becomes U+FFFD.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

// The same with a canonical encoding name from encoding_for_label.
std::string decode_with_encoding(std::string_view body, std::string_view encoding);

}  // namespace qm::rich
