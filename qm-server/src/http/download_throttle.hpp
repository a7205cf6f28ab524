#pragma once

// The server-wide limit on file download bandwidth, as the HTTP state holds
// it. The pacing itself belongs to the file downloads.

#include <cstdint>

#include "runtime/clock.hpp"

namespace qm::http {

struct DownloadThrottle {
  runtime::Instant checked_at;  // when the setting was last read
  std::uint32_t kbps = 0;       // KiB per second; 0 is no limit
};

DownloadThrottle create_download_throttle(std::uint32_t kbps, runtime::Instant now);

}  // namespace qm::http
