/*
 * Turns an AppError into the two texts that clients and logs see. display writes a per-kind prefix
 * and then the carried text; debug writes the kind's name and the text, quoted and escaped. Each
 * string-returning form starts from an empty string and calls its appending form, so the two forms
 * always match. Banned is the one kind whose text neither form writes.
 */
#include "base/app_error.hpp"

#include <cstdio>

namespace qm {
namespace {

std::string_view kind_name(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::Auth: return "Auth";
    case AppError::Kind::Banned: return "Banned";
    case AppError::Kind::Database: return "Database";
    case AppError::Kind::Permission: return "Permission";
    case AppError::Kind::InvalidMessage: return "InvalidMessage";
    case AppError::Kind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators, since each one returns inside the switch.
  return "Other";
}

std::string_view display_prefix(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::Auth: return "Authentication error: ";
    // No colon here, because display writes no text after this prefix.
    case AppError::Kind::Banned: return "Account is banned";
    case AppError::Kind::Database: return "Database error: ";
    case AppError::Kind::Permission: return "Permission error: ";
    case AppError::Kind::InvalidMessage: return "Invalid message: ";
    case AppError::Kind::Other: return "Error: ";
  }
  return "Error: ";
}

// A quoted text with the escapes a debug form uses.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

AppError AppError::no_rows() {
  // The NotFound code lets callers test for a missing row without matching this text; sqlite_code
  // stays 0.
  return database("no rows returned by a query that expected to return at least one row", Code::NotFound);
}

void AppError::display(std::string& out) const {
  out += display_prefix(kind_);
  if (kind_ != Kind::Banned) out += text_;
}

std::string AppError::display() const {
  std::string out;
  display(out);
  return out;
}

void AppError::debug(std::string& out, bool pretty) const {
  out += kind_name(kind_);
  if (kind_ == Kind::Banned) return;
  if (pretty) {
    // For the text ab this gives Auth( then a newline, four spaces, "ab", a comma, a newline and
    // ).
    out += "(\n    ";
    append_quoted(out, text_);
    out += ",\n)";
  } else {
    out += '(';
    append_quoted(out, text_);
    out += ')';
  }
}

std::string AppError::debug(bool pretty) const {
  std::string out;
  debug(out, pretty);
  return out;
}

}  // namespace qm
