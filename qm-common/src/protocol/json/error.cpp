/*
 * Turns a decode error into one line of text. error_kind_name gives each ErrorKind a fixed phrase,
 * and DecodeError::to_string joins that phrase, the optional details and the line and column that
 * Reader::fail recorded.
 */
#include "protocol/json/error.hpp"

namespace qm::json {

const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::EndOfInput: return "end of input";
    case ErrorKind::ExpectedColon: return "expected `:`";
    case ErrorKind::ExpectedCommaOrBracket: return "expected `,` or `]`";
    case ErrorKind::ExpectedCommaOrBrace: return "expected `,` or `}`";
    case ErrorKind::ExpectedIdentifier: return "expected ident";
    case ErrorKind::ExpectedValue: return "expected value";
    case ErrorKind::InvalidEscape: return "invalid escape";
    case ErrorKind::InvalidNumber: return "invalid number";
    case ErrorKind::NumberOutOfRange: return "number out of range";
    case ErrorKind::InvalidUnicodeEscape: return "invalid unicode code point";
    case ErrorKind::ControlCharacter: return "control character found while parsing a string";
    case ErrorKind::KeyMustBeString: return "key must be a string";
    case ErrorKind::TrailingComma: return "trailing comma";
    case ErrorKind::TrailingCharacters: return "trailing characters";
    case ErrorKind::RecursionLimitExceeded: return "recursion limit exceeded";
    case ErrorKind::InvalidType: return "invalid type";
    case ErrorKind::InvalidValue: return "invalid value";
    case ErrorKind::InvalidLength: return "invalid length";
    case ErrorKind::UnknownVariant: return "unknown variant";
    case ErrorKind::MissingField: return "missing field";
    case ErrorKind::DuplicateField: return "duplicate field";
    case ErrorKind::InvalidUtf8: return "invalid UTF-8";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer,
  // because each listed kind returns inside the switch.
  return "error";
}

std::string DecodeError::to_string() const {
  std::string out = error_kind_name(kind);
  if (!details.empty()) {
    out += ": ";
    out += details;
  }
  out += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return out;
}

}  // namespace qm::json
