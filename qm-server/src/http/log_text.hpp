#pragma once

// Text a client sent (file names, ids, paths, names), made safe for a log
// line: control characters and backslashes are escaped, so that no client
// can forge a line or hide text from a terminal.

#include <string>
#include <string_view>

namespace qm::http {

// "\n" as "\\n", other controls and DEL as "\\x1b", "\\" doubled; the rest,
// UTF-8 included, as it is.
std::string escape_for_log(std::string_view text);

}  // namespace qm::http
