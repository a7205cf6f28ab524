#pragma once

#include <cstddef>
#include <string>

namespace qm::json {

enum class ErrorKind {
  EndOfInput,              // details: "list", "object", "string" or "value"
  ExpectedColon,
  ExpectedCommaOrBracket,
  ExpectedCommaOrBrace,
  ExpectedIdentifier,
  ExpectedValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeEscape,
  ControlCharacter,
  KeyMustBeString,
  TrailingComma,
  TrailingCharacters,
  RecursionLimitExceeded,
  InvalidType,             // details: what was found and what was expected
  InvalidValue,            // details: what was found and what was expected
  InvalidLength,           // details: elements read, and the record with its field count
  UnknownVariant,          // details: the name and every variant name in order
  MissingField,            // details: the key
  DuplicateField,          // details: the key
  InvalidUtf8,             // a string read from bytes that are not UTF-8
};

// Why a text was refused, and where (line and column count from 1).
struct DecodeError {
  ErrorKind kind;
  std::string details;
  std::size_t line = 0;
  std::size_t column = 0;

  std::string to_string() const;
};

const char* error_kind_name(ErrorKind kind);

}  // namespace qm::json
