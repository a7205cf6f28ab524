/*
 * Fetches an HTTP or HTTPS URL with libcurl and connects only to addresses the AddressPolicy has
 * approved. fetch validates the request and then loops over hops. Each hop goes through
 * perform_once, which resolves and checks the host's addresses, pins the name to them in curl's
 * resolve list, and runs one transfer. That transfer's callbacks collect the body and headers into
 * a Transfer and refuse sockets to unchecked addresses. A redirect is followed by hand after
 * prepare_redirect adjusts the method, body and headers, and one deadline is shared by all hops.
 */
#include "rich_content/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/ascii.hpp"
#include "rich_content/link_checks.hpp"

namespace qm::rich {
namespace {

using Clock = std::chrono::steady_clock;

// Allows only HTTP token characters, so a method or header name cannot carry a space, colon, CR or
// LF into the request line or header block; an empty string is rejected.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Length 3 puts the NUL byte in the set, where a plain literal would stop before it; CR, LF or NUL
// in a value could split or cut the header line.
bool is_header_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

HttpError error(HttpError::Kind kind, std::string message) { return {kind, std::move(message)}; }

// curl_global_init must run before any curl_easy_init and is not thread-safe; call_once runs it
// once, however many clients are built at the same time.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// IPv4 is converted to host order with ntohl, as IpAddress::v4 expects; any other family yields
// nothing, which callers treat as refused or skip.
std::optional<IpAddress> from_sockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return IpAddress::v4(ntohl(in->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &in6->sin6_addr, 16);
    return IpAddress::v6(bytes);
  }
  return std::nullopt;
}

// What one transfer collects, and what its callbacks need.
struct Transfer {
  std::size_t max_body = 0;
  std::string body;
  bool truncated = false;
  std::vector<std::pair<std::string, std::string>> headers;
  // Points at perform_once's checked address list; on_open_socket compares every connect target
  // against it.
  const std::vector<IpAddress>* checked = nullptr;
  // Set when a socket was refused, so the curl failure that follows is reported as AddressRefused
  // rather than a transport error.
  bool refused_address = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // body never grows past max_body, so this cannot underflow. Example: with a cap of 10, 8 bytes
  // kept and a 5-byte chunk, room is 2; two bytes are kept, and returning 0 makes curl abort with
  // CURLE_WRITE_ERROR, which perform_once accepts because truncated is set.
  const std::size_t room = t->max_body - t->body.size();
  if (length > room) {
    t->body.append(data, room);
    t->truncated = true;
    return 0;  // stops the transfer
  }
  t->body.append(data, length);
  return length;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each status line starts a new header block, so only the last response's headers survive, e.g.
  // those after "HTTP/1.1 100 Continue".
  if (line.substr(0, 5) == "HTTP/") {
    t->headers.clear();  // an interim (1xx) response's headers do not count
    return length;
  }
  const std::size_t colon = line.find(':');
  // Skips the blank line that ends the block and any other line without a colon.
  if (colon == std::string_view::npos) return length;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return length;
}

// Curl asks here for every socket it would connect; only the addresses this
// client resolved and checked get one.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  const auto ip = from_sockaddr(&address->addr);
  // Only the primary connection socket is allowed; a non-IP family, or an address missing from the
  // checked list, is refused even if curl found it on its own.
  if (purpose != CURLSOCKTYPE_IPCXN || !ip ||
      std::find(t->checked->begin(), t->checked->end(), *ip) == t->checked->end()) {
    t->refused_address = true;
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct CurlCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Hop {
  long status = 0;
  std::string redirect_url;
  Transfer transfer;
};

std::chrono::milliseconds remaining(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

using Headers = std::vector<std::pair<std::string, std::string>>;
using SlistPtr = std::unique_ptr<curl_slist, SlistCleanup>;

// Every address the URL's host stands for, each allowed by the policy,
// before anything connects.
Result<std::vector<IpAddress>, HttpError> checked_addresses(const AddressPolicy& policy, const Url& url,
                                                            Clock::time_point deadline) {
  std::vector<IpAddress> addresses;
  // Address literals skip resolution. An IPv6 literal's eight 16-bit groups are split high byte
  // first, so group 0x2001 becomes bytes 0x20, 0x01.
  if (url.host_kind() == Url::HostKind::Ipv4) {
    addresses.push_back(IpAddress::v4(url.ipv4()));
  } else if (url.host_kind() == Url::HostKind::Ipv6) {
    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 8; ++i) {
      bytes[2 * i] = static_cast<std::uint8_t>(url.ipv6()[i] >> 8);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(url.ipv6()[i]);
    }
    addresses.push_back(IpAddress::v6(bytes));
  } else {
    if (remaining(deadline).count() <= 0) return Err(error(HttpError::Kind::Timeout, "timed out"));
    auto resolved = policy.resolve ? policy.resolve(url.host(), remaining(deadline))
                                   : std::nullopt;
    // A missing resolver also ends here; a deadline that has passed by now is reported as Timeout,
    // anything else as Resolve.
    if (!resolved || resolved->empty()) {
      if (remaining(deadline).count() <= 0) {
        return Err(error(HttpError::Kind::Timeout, "timed out resolving " + url.host()));
      }
      return Err(error(HttpError::Kind::Resolve, "cannot resolve " + url.host()));
    }
    addresses = std::move(*resolved);
  }
  // Every address must pass, since curl could connect to any of them; one refused address fails
  // the whole host, and a policy without an allows function refuses all.
  for (const auto& a : addresses) {
    if (!policy.allows || !policy.allows(a)) {
      return Err(error(HttpError::Kind::AddressRefused,
                       url.host() + " resolves to a refused address " + a.to_string()));
    }
  }
  return addresses;
}

// Pins the host name (and its form without a trailing dot) to the checked
// addresses, so that curl never resolves it again. Empty for a literal
// address.
Result<SlistPtr, HttpError> pinned_names(const Url& url, const std::vector<IpAddress>& addresses) {
  SlistPtr resolve_list;
  if (url.host_kind() != Url::HostKind::Domain) return resolve_list;
  std::string joined;
  for (const auto& a : addresses) {
    if (!joined.empty()) joined += ',';
    joined += a.family == IpAddress::Family::V6 ? "[" + a.to_string() + "]" : a.to_string();
  }
  const std::string port = std::to_string(url.port_or_default());
  std::vector<std::string> names{url.host()};
  // The size check keeps a lone "." from adding an empty name.
  if (url.host().size() > 1 && url.host().back() == '.') {
    names.push_back(url.host().substr(0, url.host().size() - 1));
  }
  curl_slist* list = nullptr;
  for (const auto& name : names) {
    curl_slist* grown = curl_slist_append(list, (name + ":" + port + ":" + joined).c_str());
    // The partial list is freed here because resolve_list does not own it yet.
    if (grown == nullptr) {
      curl_slist_free_all(list);
      return Err(error(HttpError::Kind::Transport, "out of memory"));
    }
    list = grown;
  }
  resolve_list.reset(list);
  return resolve_list;
}

Result<SlistPtr, HttpError> header_lines(const Headers& headers, bool has_body) {
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown != nullptr) list = grown;
    return grown != nullptr;
  };
  bool ok = true;
  // Once ok is false, && skips any further appends; whatever list was built is still owned and
  // freed by header_list.
  for (const auto& [name, value] : headers) ok = ok && add(name + ": " + value);
  // An empty Expect header stops curl from sending "Expect: 100-continue" and waiting for an
  // interim reply before the body.
  if (has_body) ok = ok && add("Expect:");  // no 100-continue round trip
  SlistPtr header_list(list);
  if (!ok) return Err(error(HttpError::Kind::Transport, "out of memory"));
  return header_list;
}

// The transfer's options: only http and https, no redirects followed (each
// hop is checked by the caller), no proxy or .netrc from the environment.
void set_transfer_options(CURL* h, const Url& url, const std::string& method, const std::string& body,
                          std::chrono::milliseconds left, curl_slist* resolve_list, curl_slist* header_list,
                          Transfer& transfer, char* error_text) {
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_URL, url.href().c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy string turns proxies off, including those named by environment variables.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  // Clamped to at least 1 ms because curl treats 0 as no timeout at all.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left.count())));
  if (resolve_list) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_list);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // Any other method is sent as a custom verb. With a body, the body goes as POST data under
    // that verb; PUT with an empty body sends none. POSTFIELDS keeps a pointer into body, so body
    // must outlive curl_easy_perform.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || !body.empty()) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    }
  }
}

// One request and its answer, redirects not followed: the addresses
// checked, the name pinned, the transfer run.
Result<Hop, HttpError> perform_once(const AddressPolicy& policy, const Url& url, const std::string& method,
                                    const Headers& headers, const std::string& body, std::size_t max_body,
                                    Clock::time_point deadline) {
  // Addresses are checked before a curl handle exists; the deadline is checked again because
  // resolving may have used it up.
  auto addresses = checked_addresses(policy, url, deadline);
  if (!addresses) return Err(std::move(addresses).error());
  const auto left = remaining(deadline);
  if (left.count() <= 0) return Err(error(HttpError::Kind::Timeout, "timed out"));

  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) return Err(error(HttpError::Kind::Transport, "cannot create a transfer"));
  CURL* h = curl.get();
  Hop hop;
  hop.transfer.max_body = max_body;
  // Points into addresses, which lives until this function returns, after curl_easy_perform has
  // finished.
  hop.transfer.checked = &*addresses;

  auto resolve_list = pinned_names(url, *addresses);
  if (!resolve_list) return Err(std::move(resolve_list).error());
  auto header_list = header_lines(headers, !body.empty());
  if (!header_list) return Err(std::move(header_list).error());
  char error_text[CURL_ERROR_SIZE] = {};
  set_transfer_options(h, url, method, body, left, resolve_list->get(), header_list->get(), hop.transfer,
                       error_text);

  const CURLcode rc = curl_easy_perform(h);
  // A write error caused by the body cap is a successful, truncated response, not a failure.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && hop.transfer.truncated)) {
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return Err(error(HttpError::Kind::Timeout, "timed out: " + std::string(error_text)));
    }
    if (hop.transfer.refused_address) {
      return Err(error(HttpError::Kind::AddressRefused, "connection to an unchecked address"));
    }
    return Err(error(HttpError::Kind::Transport,
                     std::string(curl_easy_strerror(rc)) + ": " + error_text));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
  char* location = nullptr;
  // Although redirects are not followed, curl still reports the absolute URL a Location header
  // points to.
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    hop.redirect_url = location;
  }
  return hop;
}

std::string origin_of(const Url& url) {
  return url.scheme() + "://" + url.host() + ":" + std::to_string(url.port_or_default());
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::vector<IpAddress>> resolve_with_system(std::string_view host,
                                                          std::chrono::milliseconds timeout) {
  if (host.empty() || host.find('\0') != std::string_view::npos) return std::nullopt;
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    std::vector<IpAddress> addresses;
  };
  auto lookup = std::make_shared<Lookup>();
  // getaddrinfo has no deadline of its own; the lookup thread owns its share
  // of the state, so giving up here leaves nothing dangling.
  try {
    // The name is copied into the thread because the caller's view may not outlive the lookup;
    // duplicate addresses from getaddrinfo are dropped.
    std::thread([lookup, name = std::string(host)] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      std::vector<IpAddress> addresses;
      if (getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0) {
        for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
          auto ip = from_sockaddr(a->ai_addr);
          if (ip && std::find(addresses.begin(), addresses.end(), *ip) == addresses.end()) {
            addresses.push_back(*ip);
          }
        }
        freeaddrinfo(found);
      }
      // Addresses are published under the mutex with done set, so the waiter sees either the full
      // list or nothing.
      std::lock_guard lock(lookup->mutex);
      lookup->addresses = std::move(addresses);
      lookup->done = true;
      lookup->done_signal.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock lock(lookup->mutex);
  // On timeout the detached thread keeps running; its late answer lands in the shared Lookup and
  // is freed with the thread's share.
  if (!lookup->done_signal.wait_for(lock, timeout, [&] { return lookup->done; })) {
    return std::nullopt;
  }
  if (lookup->addresses.empty()) return std::nullopt;
  return lookup->addresses;
}

AddressPolicy AddressPolicy::public_only() {
  return AddressPolicy{resolve_with_system, is_public_address};
}

HttpClient::HttpClient(AddressPolicy policy) : policy_(std::move(policy)) {
  ensure_curl_initialised();
}

namespace {

// The URL with the request's query parameters after any query already there
// and before any fragment.
std::string with_query(std::string target, const Headers& query) {
  if (query.empty()) return target;
  const std::size_t hash = std::min(target.find('#'), target.size());
  const std::string fragment = target.substr(hash);
  target.resize(hash);
  if (target.find('?') == std::string::npos) {
    target += '?';
  } else if (target.back() != '?' && target.back() != '&') {
    target += '&';
  }
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (i > 0) target += '&';
    target += form_urlencode(query[i].first) + "=" + form_urlencode(query[i].second);
  }
  target += fragment;
  return target;
}

// An http or https URL, a method and headers that cannot smuggle anything
// into the request.
Result<Url, HttpError> checked_target(const HttpRequest& request) {
  // The query is appended before parsing, so the Url sees the final target.
  auto parsed = Url::parse(with_query(request.url, request.query));
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
    return Err(error(HttpError::Kind::InvalidRequest, "not an http or https URL"));
  }
  if (!is_token(request.method)) return Err(error(HttpError::Kind::InvalidRequest, "invalid method"));
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value)) {
      return Err(error(HttpError::Kind::InvalidRequest, "invalid header"));
    }
  }
  return std::move(*parsed);
}

void drop_headers(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return ascii_iequals(h.first, n); });
  });
}

// What the next hop of a redirect sends: 303 (and 301/302 after a POST)
// turn the request into a body-less GET; credentials stay behind when the
// origin changes.
void prepare_redirect(long status, const Url& from, const Url& to, std::string& method, std::string& body,
                      Headers& headers) {
  // 303 turns any method but HEAD into GET, while 301 and 302 change only POST; 307 and 308 keep
  // the method and body. Headers that describe a dropped body go with it.
  if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
    method = "GET";
    body.clear();
    drop_headers(headers, {"content-type", "content-length", "content-encoding"});
  }
  // Compared on scheme, host and port. Dropped headers stay dropped on later hops, even if the
  // chain returns to the first origin.
  if (origin_of(to) != origin_of(from)) drop_headers(headers, {"authorization", "cookie", "proxy-authorization"});
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Result<HttpResponse, HttpError> HttpClient::fetch(const HttpRequest& request) const {
  const auto deadline = Clock::now() + request.timeout;
  auto target = checked_target(request);
  if (!target) return Err(std::move(target).error());

  Url current = std::move(*target);
  std::string method = request.method;
  std::string body = request.body;
  Headers headers = request.headers;
  for (int redirects = 0;; ++redirects) {
    auto hop = perform_once(policy_, current, method, headers, body, request.max_body_bytes, deadline);
    if (!hop) return Err(std::move(hop).error());
    // A redirect status without a Location is returned as an ordinary response.
    if (!is_redirect(hop->status) || hop->redirect_url.empty()) {
      HttpResponse response;
      response.status = hop->status;
      response.url = current.href();
      response.headers = std::move(hop->transfer.headers);
      response.body = std::move(hop->transfer.body);
      response.body_truncated = hop->transfer.truncated;
      return response;
    }
    // redirects counts those already followed: with max_redirects 10, ten are followed and the
    // eleventh redirect fails; with 0 the first one fails.
    if (redirects == request.max_redirects) {
      return Err(error(HttpError::Kind::TooManyRedirects, "too many redirects"));
    }
    auto next = Url::parse(hop->redirect_url);
    // The target must pass the literal-level link check here, and the policy's address check on
    // the next hop.
    if (!next || !is_public_http_url(*next)) {
      return Err(error(HttpError::Kind::RedirectRefused, "redirect to a refused target"));
    }
    prepare_redirect(hop->status, current, *next, method, body, headers);
    current = std::move(*next);
  }
}

}  // namespace qm::rich
