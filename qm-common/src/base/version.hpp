#pragma once

#include <cstdint>
#include <string_view>

namespace qm {

// The server's version text (the build reads it from here too) and the
// protocol version it speaks.
inline constexpr std::string_view kServerVersion = "0.9.100";
inline constexpr std::uint32_t kProtocolVersion = 6;
inline constexpr std::uint32_t kMinProtocolVersion = 6;

}  // namespace qm
