/*
 * Builds the detail texts of JSON decoding errors and handles unit-variant values; the reading and
 * failing are done by Reader.
 */
#include "json/codec.hpp"

namespace qm::json::detail {

std::string unknown_variant_details(std::string_view name, const std::string_view* names,
                                    std::size_t count) {
  std::string out = "`";
  out += name;
  out += "`, expected ";
  // One name gives "`x`, expected `a`"; the names a and b give "`x`, expected one of `a`, `b`".
  if (count == 1) {
    out += "`";
    out += names[0];
    out += "`";
    return out;
  }
  out += "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string invalid_length_details(std::size_t read, std::string_view type, std::size_t fields) {
  // (2, "struct P", 3) gives "2, expected struct P with 3 elements"; a field count of 1 makes it
  // singular.
  return std::to_string(read) + ", expected " + std::string(type) + " with " + std::to_string(fields) +
         (fields == 1 ? " element" : " elements");
}

std::string field_details(std::string_view key) {
  std::string out = "`";
  out += key;
  out += '`';
  return out;
}

bool read_unit_value(Reader& reader) {
  // Only a token starting with n is read, and then only as the literal null. Any other token is
  // refused with "unit variant" as the expected type.
  if (reader.peek_token() == 'n') return reader.read_literal("null");
  return reader.refuse_type("unit variant");
}

bool refuse_bare_name(Reader& reader, Shape shape) {
  // Any shape other than Newtype gets the struct variant text.
  return reader.fail(ErrorKind::InvalidType, shape == Shape::Newtype
                                                 ? "found unit variant, expected newtype variant"
                                                 : "found unit variant, expected struct variant");
}

}  // namespace qm::json::detail
