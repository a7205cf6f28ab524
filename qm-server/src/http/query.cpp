#include "http/query.hpp"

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

// "+" is a space, then %XX escapes as percent_decode reads them ("%2B" is a
// plus; a "%" without two hex digits stays). One pass into one string: the
// token of every request goes through here.
std::string form_decode(std::string_view text) {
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
  const std::string_view query = request.query ? std::string_view(*request.query) : std::string_view();
  for (auto& [key, value] : parse_form_pairs(query)) {
    for (const QueryField& field : fields) {
      if (field.key != key) continue;
      if (field.value->has_value()) return Err(query_refusal("duplicate field `" + key + "`"));
      *field.value = std::move(value);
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
