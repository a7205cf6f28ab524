#pragma once

// Table-driven checks of a message family's wire form, shared by the client
// message and media record tests.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.hpp"

namespace qm::wire_test {

// One frame: accepted (and then written back as `canonical`, or as the text
// itself when that is already canonical), or refused with `error`, whose
// details are checked when given.
struct Row {
  std::string text;
  std::optional<json::ErrorKind> error = std::nullopt;
  std::string canonical = {};
  std::string details = {};
};

inline Row accepted(std::string text, std::string canonical = {}) {
  return {std::move(text), std::nullopt, std::move(canonical), {}};
}
inline Row refused(std::string text, json::ErrorKind kind, std::string details = {}) {
  return {std::move(text), kind, {}, std::move(details)};
}

// Each row's text is wrapped as prefix + text + suffix and read with `parse`;
// an accepted value is written with the codec and compared, wrapped the same.
template <class Parse>
void check_rows(const std::vector<Row>& rows, const std::string& prefix, const std::string& suffix, Parse parse) {
  for (const auto& row : rows) {
    const std::string frame = prefix + row.text + suffix;
    auto result = parse(frame);
    if (row.error) {
      if (result.ok()) {
        ADD_FAILURE() << "accepted: " << frame;
        continue;
      }
      EXPECT_EQ(result.error().kind, *row.error) << frame << " -> " << result.error().to_string();
      if (!row.details.empty()) {
        EXPECT_EQ(result.error().details, row.details) << frame;
      }
      continue;
    }
    if (!result.ok()) {
      ADD_FAILURE() << "refused: " << frame << " -> " << result.error().to_string();
      continue;
    }
    const std::string& canonical = row.canonical.empty() ? row.text : row.canonical;
    EXPECT_EQ(json::encode(*result), prefix + canonical + suffix) << frame;
  }
}

// The variant name a canonical row starts with: "Name" or {"Name":...}.
inline std::string_view variant_name(std::string_view canonical) {
  std::size_t start = canonical.find('"') + 1;
  return canonical.substr(start, canonical.find('"', start) - start);
}

// The details of an unknown-variant refusal of `name`, listing the variants
// of the canonical rows in their order.
inline std::string unknown_variant(std::string_view name, const std::vector<Row>& canonical_rows) {
  std::string out = "`" + std::string(name) + "`, expected one of ";
  for (std::size_t i = 0; i < canonical_rows.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(variant_name(canonical_rows[i].text)) + "`";
  }
  return out;
}

}  // namespace qm::wire_test
