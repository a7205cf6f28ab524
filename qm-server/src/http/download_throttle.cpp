#include "http/download_throttle.hpp"

namespace qm::http {

DownloadThrottle create_download_throttle(std::uint32_t kbps, runtime::Instant now) {
  return DownloadThrottle{now, kbps};
}

}  // namespace qm::http
