/*
 * Builds the plain-text refusals that read_json_body returns. A wrong Content-Type gives 415, a
 * failed body read gives 413 or 400, and a decode error gives 400 for broken text or 422 for JSON
 * of the wrong shape. describe turns a decode error into one line ending with its position.
 */
#include "http/json_body.hpp"

#include "base/ascii.hpp"
#include "http/header_values.hpp"
#include "http/responses.hpp"

namespace qm::http {

namespace {

// Errors of the text itself, as opposed to the shape of the value.
bool is_syntax_error(json::ErrorKind kind) {
  // Any kind not listed here, such as an early end or trailing text, counts as a syntax error and
  // gives 400.
  switch (kind) {
    case json::ErrorKind::InvalidType:
    case json::ErrorKind::InvalidValue:
    case json::ErrorKind::InvalidLength:
    case json::ErrorKind::UnknownVariant:
    case json::ErrorKind::MissingField:
    case json::ErrorKind::DuplicateField:
      return false;
    default:
      return true;
  }
}

// "missing field `name` at line 1 column 20",
// "invalid type: integer `5`, expected a string at line 1 column 11".
std::string describe(const json::DecodeError& error) {
  std::string out = json::error_kind_name(error.kind);
  if (!error.details.empty()) {
    switch (error.kind) {
      case json::ErrorKind::MissingField:
      // These three kinds are joined to their details by a space, and all others by ": ".
      case json::ErrorKind::DuplicateField:
      case json::ErrorKind::InvalidLength:
        out += ' ';
        break;
      default:
        out += ": ";
    }
    std::string details = error.details;
    // "2, expected DriveCreateFolderParams with 3 elements": the body is read
    // as a record, so the expectation names a struct.
    constexpr std::string_view kExpected = ", expected ";
    // Example: InvalidLength details "2, expected DriveCreateFolderParams with 3 elements" become
    // "2, expected struct DriveCreateFolderParams with 3 elements". Details that already say
    // "struct " are left alone.
    if (std::size_t at = details.find(kExpected);
        error.kind == json::ErrorKind::InvalidLength && at != std::string::npos &&
        details.compare(at + kExpected.size(), 7, "struct ") != 0) {
      details.insert(at + kExpected.size(), "struct ");
    }
    out += details;
  }
  out += " at line " + std::to_string(error.line) + " column " + std::to_string(error.column);
  return out;
}

}  // namespace

// Both parts are compared case-insensitively. "application/ld+json" passes, but
// "application/+json" fails because the subtype must be longer than 5 characters, and "text/json"
// fails on its type.
bool is_json_content_type(const net::Headers& headers) {
  const std::string* value = headers.find("content-type");
  if (value == nullptr) return false;
  std::string_view media = media_type(*value);
  std::size_t slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = media.substr(0, slash);
  std::string_view subtype = media.substr(slash + 1);
  if (!ascii_iequals(type, "application")) return false;
  if (ascii_iequals(subtype, "json")) return true;
  return subtype.size() > 5 && ascii_iequals(subtype.substr(subtype.size() - 5), "+json");
}

net::Response json_content_type_refusal() {
  return plain_text(415, "Expected request with `Content-Type: application/json`");
}

net::Response body_read_refusal(const net::BodyError& error) {
  return plain_text(error.kind == net::BodyError::Kind::LengthLimit ? 413 : 400,
                    "Failed to buffer the request body: " + error.text);
}

net::Response json_decode_refusal(const json::DecodeError& error) {
  if (is_syntax_error(error.kind))
    return plain_text(400, "Failed to parse the request body as JSON: " + describe(error));
  std::string text = "Failed to deserialize the JSON body into the target type: ";
  // The member path is given only when the decoder reported one.
  if (!error.path.empty()) text += error.path + ": ";
  return plain_text(422, text + describe(error));
}

}  // namespace qm::http
