#include "http/query.hpp"

#include <cstdint>
#include <cstring>

#include "base/utf8.hpp"
#include "http/responses.hpp"
#include "network/router.hpp"

namespace qm::http {

namespace {

int form_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether decoding leaves `text` as it is: no "+", no escape, only ASCII.
// Eight bytes at a time: a token is a few hundred of them on every request.
bool form_plain(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  // Nonzero exactly when some byte of `w` is zero.
  auto zero_bytes = [](std::uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + at, 8);
    if ((w & kHigh) != 0 || zero_bytes(w ^ (kOnes * '+')) != 0 || zero_bytes(w ^ (kOnes * '%')) != 0) return false;
  }
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '+' || c == '%' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// "+" is a space, then %XX escapes as percent_decode reads them ("%2B" is a
// plus; a "%" without two hex digits stays). One pass into one string: the
// token of every request goes through here.
std::string form_decode(std::string_view text) {
  if (form_plain(text)) return std::string(text);
  std::string out(text.size(), '\0');
  std::size_t size = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && i + 2 < text.size()) {
      int hi = form_hex_value(text[i + 1]);
      int lo = form_hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
    }
    out[size++] = c;
  }
  out.resize(size);
  if (!is_valid_utf8(out)) return to_valid_utf8(out);
  return out;
}

net::Response query_refusal(std::string message) {
  return plain_text(400, "Failed to deserialize query string: " + message);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(piece), std::string());
    } else {
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

Result<void, net::Response> read_query_fields(const net::Request& request, std::span<const QueryField> fields) {
  for (const QueryField& field : fields) field.value->reset();
  // Pair by pair in place, as parse_form_pairs splits them: a key is decoded
  // only when decoding changes it, a value only when a field takes it.
  std::string_view query = request.query ? std::string_view(*request.query) : std::string_view();
  std::string decoded_key;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (!form_plain(key)) {
      decoded_key = form_decode(key);
      key = decoded_key;
    }
    for (const QueryField& field : fields) {
      if (field.key != key) continue;
      if (field.value->has_value()) return Err(query_refusal("duplicate field `" + std::string(key) + "`"));
      *field.value = form_decode(value);
      break;
    }
  }
  for (const QueryField& field : fields) {
    if (field.required && !field.value->has_value())
      return Err(query_refusal("missing field `" + std::string(field.key) + "`"));
  }
  return {};
}

Result<TokenQuery, net::Response> TokenQuery::read(const net::Request& request) {
  std::optional<std::string> token;
  const QueryField fields[] = {{"token", true, &token}};
  if (auto read = read_query_fields(request, fields); !read) return Err(std::move(read).error());
  return TokenQuery{std::move(*token)};
}

Result<DriveQuery, net::Response> DriveQuery::read(const net::Request& request) {
  std::optional<std::string> token, parent_id;
  const QueryField fields[] = {{"token", true, &token}, {"parent_id", false, &parent_id}};
  if (auto read = read_query_fields(request, fields); !read) return Err(std::move(read).error());
  return DriveQuery{std::move(*token), std::move(parent_id)};
}

}  // namespace qm::http
