#include "network/redirect.hpp"

#include <optional>

namespace qm::net {

namespace {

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
    if (semi == std::string_view::npos) return std::nullopt;
    value.remove_prefix(semi + 1);
  }
}

// The authority's host without user information or port.
std::string authority_host(std::string_view authority) {
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    return std::string(authority.substr(0, close == std::string_view::npos ? authority.size()
                                                                             : close + 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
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
  if (!host) return Response::text(400, "No host found in request");

  std::string location = "https://" + *host;
  location += request.path.empty() ? "/" : request.path;
  if (request.query) location += "?" + *request.query;
  Response r = Response::empty(308);
  r.headers.add("location", std::move(location));
  return r;
}

}  // namespace qm::net
