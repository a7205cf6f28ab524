#pragma once

// The header values of served files: the MIME type by extension, the
// Content-Disposition of a drive download, and the start offset a Range
// header asks for.

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::http {

// The type for the file name's extension (the text after its last ".",
// none when the name has no "." or only a leading one), without regard to
// case; "application/octet-stream" when the extension is unknown.
std::string_view mime_type_for(std::string_view file_name);

// "attachment; filename=\"<name>\"" for a name without control characters,
// '"' or '\'. Any other name is quoted with '"' and '\' escaped and control
// characters as "_", and followed by filename*=UTF-8''<name percent-encoded>
// carrying the exact name.
std::string content_disposition(std::string_view file_name);

// The offset a Range value asks the drive download to resume from, or 0 for
// the whole file: only "bytes=" + an unsigned decimal (one optional "+"),
// above 0 and below `size`, counts; whatever follows the first "-" is
// ignored. Values with bytes other than visible ASCII and tabs give 0.
std::uint64_t range_start(std::string_view value, std::uint64_t size);

}  // namespace qm::http
