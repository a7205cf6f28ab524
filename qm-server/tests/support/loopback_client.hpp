#pragma once

// An outgoing HTTP client for tests in which every name is the loopback
// address, the only address it lets through: a test's own HTTP servers stand
// in for the web, while address literals keep the production rule.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "rich_content/http_client.hpp"

namespace qm::testing {

inline std::shared_ptr<rich::HttpClient> loopback_only_client() {
  return std::make_shared<rich::HttpClient>(rich::AddressPolicy{
      [](std::string_view, std::chrono::milliseconds) {
        return std::optional<std::vector<rich::IpAddress>>({rich::IpAddress::v4(0x7F000001)});
      },
      [](const rich::IpAddress& a) { return a == rich::IpAddress::v4(0x7F000001); }});
}

}  // namespace qm::testing
