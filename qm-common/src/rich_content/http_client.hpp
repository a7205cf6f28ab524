#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "rich_content/ip_address.hpp"
#include "rich_content/url.hpp"

namespace qm::rich {

// Where an outgoing request may go: how names resolve and which addresses
// may be connected to. Production uses public_only(); tests inject a policy
// that maps their names to a loopback fixture instead of weakening that one.
struct AddressPolicy {
  // All addresses of `host` (a domain name, never an address literal), or
  // nothing when it does not resolve within `timeout`.
  using Resolver = std::function<std::optional<std::vector<IpAddress>>(
      std::string_view host, std::chrono::milliseconds timeout)>;

  Resolver resolve;
  std::function<bool(const IpAddress&)> allows;

  // The system resolver and is_public_address.
  static AddressPolicy public_only();
};

// The system resolver with a deadline; a lookup still running at the
// deadline finishes in the background and its answer is dropped.
std::optional<std::vector<IpAddress>> resolve_with_system(std::string_view host,
                                                          std::chrono::milliseconds timeout);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Appended to the URL's query, form-encoded, in this order.
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // For the whole request: resolving, connecting, every redirect hop and
  // reading the body.
  std::chrono::milliseconds timeout{5000};
  int max_redirects = 10;
  // Reading stops here; the response then says body_truncated.
  std::size_t max_body_bytes = 2 * 1024 * 1024;
};

struct HttpResponse {
  long status = 0;
  std::string url;  // of the response that ended the chain of redirects
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool body_truncated = false;

  // The first header of that name (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpError {
  enum class Kind {
    InvalidRequest,   // not an http(s) URL, or a header that cannot be sent
    Resolve,          // the name did not resolve
    AddressRefused,   // the name resolved to an address the policy refuses
    RedirectRefused,  // a redirect target that is no public http(s) URL
    TooManyRedirects,
    Timeout,
    Transport,        // connection, TLS or protocol failure
  };
  Kind kind;
  std::string message;
};

// An HTTP/1.1 and HTTP/2 client over libcurl for requests the server makes
// on its users' behalf. Every request gets a fresh connection and no cookie
// or cache survives it; proxy settings from the environment are ignored.
// Each host is resolved here and checked against the policy (all of its
// addresses must pass), and the connection goes only to a checked address.
// Redirects are followed by hand so that every hop is checked the same way
// and must pass is_public_http_url; 301, 302 and 303 turn a POST into a GET.
// Blocking: call it from a thread that may wait, not from an event loop.
class HttpClient {
 public:
  explicit HttpClient(AddressPolicy policy = AddressPolicy::public_only());

  Result<HttpResponse, HttpError> fetch(const HttpRequest& request) const;

 private:
  AddressPolicy policy_;
};

}  // namespace qm::rich
