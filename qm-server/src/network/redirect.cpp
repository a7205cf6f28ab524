/*
 * Builds the redirect port's 308 answer. The host comes from the first source present and
 * readable, in this order: the Forwarded header's first element, then X-Forwarded-Host, then Host,
 * then the request's authority. valid_host must accept that host before it goes into the location,
 * followed by the request's path and query.
 */
#include "network/redirect.hpp"

#include <arpa/inet.h>

#include <optional>

namespace qm::net {

namespace {

// Tab and bytes 32 to 126 pass; any other byte rejects the whole value, so usable_header treats
// that header as absent and the next source is tried.
bool visible_ascii(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 32 || u > 126)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

const std::string* usable_header(const Request& request, std::string_view name) {
  const std::string* value = request.headers.find(name);
  if (value == nullptr || !visible_ascii(*value)) return nullptr;
  return value;
}

// The host parameter of the first element of a Forwarded header.
std::optional<std::string> forwarded_host(std::string_view value) {
  // Only the text before the first comma is searched. For example, `for=a;host="x.org", host=y`
  // yields x.org, with its quotes stripped.
  value = value.substr(0, value.find(','));
  while (true) {
    std::size_t semi = value.find(';');
    std::string_view part = value.substr(0, semi);
    std::size_t eq = part.find('=');
    if (eq != std::string_view::npos && iequals(trim(part.substr(0, eq)), "host")) {
      std::string_view host = trim(part.substr(eq + 1));
      while (!host.empty() && host.front() == '"') host.remove_prefix(1);
      while (!host.empty() && host.back() == '"') host.remove_suffix(1);
      return std::string(host);
    }
    // When the first element has no host parameter, this gives nullopt, and the caller moves on to
    // X-Forwarded-Host.
    if (semi == std::string_view::npos) return std::nullopt;
    value.remove_prefix(semi + 1);
  }
}

// The authority's host without user information or port.
std::string authority_host(std::string_view authority) {
  // Everything up to the last '@' is dropped. For example, "u@h:8080" gives "h", and "u@[::1]:80"
  // gives "[::1]" through the bracket branch.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    // An unclosed bracket keeps the whole remainder, which valid_host then rejects.
    return std::string(authority.substr(0, close == std::string_view::npos ? authority.size()
                                                                             : close + 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

bool host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// A host the location may name: a name or an IPv4 address (letters, digits,
// '-', '.', '_', '~'), or an IPv6 address in brackets, with an optional port
// of up to five digits. Anything else a client put there (a path, user
// information, spaces) would send the client elsewhere than to this server.
bool valid_host(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    // The text between the brackets must parse as an IPv6 address. name keeps the brackets
    // themselves.
    std::string address(host.substr(1, close - 1));
    in6_addr parsed{};
    if (::inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (name.empty()) return false;
    for (char c : name)
      if (!host_name_char(c)) return false;
  }
  // A port longer than five digits fails before the loop, so value cannot overflow. "h:65536"
  // passes this check but fails at the end. A host with no port leaves value at 0 and passes.
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

Response redirect_to_https(const Request& request) {
  std::optional<std::string> host;
  if (const std::string* v = usable_header(request, "forwarded")) host = forwarded_host(*v);
  if (!host)
    if (const std::string* v = usable_header(request, "x-forwarded-host")) host = *v;
  if (!host)
    if (const std::string* v = usable_header(request, "host")) host = *v;
  if (!host && request.authority) host = authority_host(*request.authority);
  // A host that fails validation gets the same 400 as a missing host. No later header is tried in
  // its place.
  if (!host || !valid_host(*host)) return Response::text(400, "No host found in request");

  std::string location = "https://" + *host;
  location += request.path.empty() ? "/" : request.path;
  if (request.query) location += "?" + *request.query;
  Response r = Response::empty(308);
  r.headers.add("location", std::move(location));
  return r;
}

}  // namespace qm::net
