#include "crypto/passwords.hpp"

#include <argon2.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "crypto/secure_random.hpp"

namespace qm::db {
namespace {

constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

bool fits_argon2(std::string_view password) { return password.size() <= std::numeric_limits<std::uint32_t>::max(); }

bool all_of(std::string_view text, bool (*allowed)(char)) {
  for (char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

bool identifier_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool parameter_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '=' ||
         c == ',' || c == '.' || c == '/' || c == '+';
}
bool base64_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
         c == '.' || c == '-';
}

}  // namespace

AppResult<std::string> hash_password(std::string_view password) {
  if (!fits_argon2(password)) return Err(AppError::other("password is too long"));
  std::array<std::uint8_t, kSaltBytes> salt{};
  if (auto filled = fill_secure_random(salt); !filled) return Err(std::move(filled).error());
  std::vector<char> encoded(argon2_encodedlen(kPasses, kMemoryKib, kLanes, kSaltBytes, kHashBytes, Argon2_id));
  int rc = argon2id_hash_encoded(kPasses, kMemoryKib, kLanes, password.data(), password.size(), salt.data(),
                                 salt.size(), kHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return Err(AppError::other(argon2_error_message(rc)));
  return std::string(encoded.data());
}

// $<id>[$v=<version>][$<parameters>][$<salt>[$<hash>]]
std::optional<std::string> phc_string_error(std::string_view stored) {
  if (stored.empty() || stored.front() != '$') return "password hash string missing field";
  std::vector<std::string_view> fields;
  std::string_view rest = stored.substr(1);
  for (;;) {
    auto dollar = rest.find('$');
    fields.push_back(rest.substr(0, dollar));
    if (dollar == std::string_view::npos) break;
    rest.remove_prefix(dollar + 1);
  }
  if (fields.front().empty()) return "password hash string missing field";
  if (fields.front().size() > 32 || !all_of(fields.front(), identifier_char)) return "password hash string invalid";
  std::size_t next = 1;
  if (next < fields.size() && fields[next].starts_with("v=")) {
    if (fields[next].size() == 2 || !all_of(fields[next].substr(2), [](char c) { return c >= '0' && c <= '9'; })) {
      return "password hash string invalid";
    }
    ++next;
  }
  if (next < fields.size() && fields[next].find('=') != std::string_view::npos) {
    if (!all_of(fields[next], parameter_char)) return "password hash string invalid";
    ++next;
  }
  // Then a salt and a hash, each optional.
  for (int part = 0; part < 2 && next < fields.size(); ++part, ++next) {
    if (fields[next].empty() || !all_of(fields[next], base64_char)) return "password hash string invalid";
  }
  if (next < fields.size()) return "password hash string contains trailing data";
  return std::nullopt;
}

bool verify_password(std::string_view stored, std::string_view password) {
  if (phc_string_error(stored) || !fits_argon2(password)) return false;
  argon2_type type;
  if (stored.starts_with("$argon2id$")) {
    type = Argon2_id;
  } else if (stored.starts_with("$argon2i$")) {
    type = Argon2_i;
  } else if (stored.starts_with("$argon2d$")) {
    type = Argon2_d;
  } else {
    return false;
  }
  std::string encoded(stored);
  return argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

}  // namespace qm::db
