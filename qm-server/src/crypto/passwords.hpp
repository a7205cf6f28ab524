#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"

namespace qm::db {

// Argon2id, version 19, 19456 KiB, 2 passes, 1 lane, 32-byte output, under a
// fresh 16-byte salt, as a PHC string:
// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>". Passwords and webhook
// tokens are hashed alike. Costs one full Argon2 run: call it on the
// store's hashing pool. A failure is Other with the reason.
AppResult<std::string> hash_password(std::string_view password);

// Why `stored` is no PHC string, or none when it is one. The reserved
// account's marker gives "password hash string missing field".
std::optional<std::string> phc_string_error(std::string_view stored);

// Whether `password` matches `stored`, recomputed with the algorithm,
// version, parameters and salt written in `stored`. Anything that keeps the
// check from succeeding counts as a mismatch. As costly as hash_password.
bool verify_password(std::string_view stored, std::string_view password);

}  // namespace qm::db
