#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/app_error.hpp"

namespace qm::db {

// Bytes from the operating system's secure random source.
AppResult<void> fill_secure_random(std::span<std::uint8_t> out);

// `length` characters, each drawn uniformly from the 62 ASCII letters and
// digits with the secure random source.
AppResult<std::string> random_alphanumeric_string(std::size_t length);

// The text of a random UUID version 4 from the secure random source: 36
// characters, lower-case hexadecimal digits in groups of 8, 4, 4, 4 and 12
// joined by hyphens.
AppResult<std::string> random_uuid_v4();

}  // namespace qm::db
