/*
 * Parses URL text for the five schemes in the table below into a Url whose fields and href are
 * normalised, and provides the encoders and address printers the parse uses. Url::parse cleans the
 * input, then calls parse_scheme, parse_authority and parse_path_query_fragment in that order,
 * each working over the same cleaned string. Last, serialise builds href_ from the fields, so it
 * must run after the other three. The host goes through parse_host: brackets mean IPv6, and
 * anything else is percent-decoded and mapped by UTS #46 ToASCII, then read as IPv4 when its last
 * label is numeric. Path segments are percent-encoded and their dot segments resolved, while the
 * query and fragment are only encoded.
 */
#include "rich_content/url.hpp"

#include <algorithm>
#include <unicode/uidna.h>

#include <climits>
#include <vector>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace qm::rich {
namespace {

// A scheme and its default port. The table both limits which schemes are accepted and lets an
// explicit port equal to the default be dropped.
struct SchemeInfo {
  std::string_view name;
  std::uint16_t default_port;
};
// Any other scheme, such as "mailto:", makes parsing fail.
constexpr SchemeInfo kSchemes[] = {
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}};

const SchemeInfo* find_scheme(std::string_view name) {
  for (const auto& s : kSchemes) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return hex_digit_value(c) >= 0; }

// The percent-encode sets, nested as the standard nests them. Every byte of
// a non-ASCII character is above 0x7E and so always encoded.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// Adds the apostrophe. This set is used for every query, since every accepted scheme is in the
// table above.
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
// On top of the path set it encodes '/', ':', ';', '=', '@', '[', '\', ']', '^' and '|', so a user
// name or password cannot split the authority.
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

template <class InSet>
void percent_encode_into(std::string& out, std::string_view bytes, InSet in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

// Only a '%' followed by two hex digits is decoded: "%41b" gives "Ab", while "%4" and "%zz" are
// copied unchanged.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(in[i + 1]) &&
        is_ascii_hex(in[i + 2])) {
      out += static_cast<char>(hex_digit_value(in[i + 1]) * 16 + hex_digit_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// ---- IPv4 -----------------------------------------------------------------

// A number in decimal, octal ("0" prefix) or hex ("0x" prefix); values far
// beyond 32 bits saturate, which keeps them failing the range checks.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  // An empty part, as in "1..2", is not a number.
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // A lone prefix reads as zero; for example, "0x" gives 0.
  if (in.empty()) return 0;
  // The cap keeps value * 16 + 15 far below 2^64, so the loop cannot wrap. Because the cap is
  // still above 2^32, a capped value fails every later range check.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : in) {
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_digit_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > kCap) value = kCap;
  }
  return value;
}

// Always returns at least one part: "a..b" gives {"a", "", "b"} and "a." gives {"a", ""}.
std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = in.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(in.substr(start));
      return parts;
    }
    parts.push_back(in.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is ignored, so "1.2.3.4." still ends in a number; a lone empty label does
  // not.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  // A last label such as "0x1f" also counts as a number, while "com" does not.
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With n numbers the last may use 5 - n bytes, so it must be below 2^32 for one number, 2^16 for
  // three and 256 for four.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

// ---- IPv6 -----------------------------------------------------------------

std::optional<Url::Ipv6Pieces> parse_ipv6(std::string_view in) {
  // Zero-initialised, so the pieces a "::" stands for stay zero.
  Url::Ipv6Pieces address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  auto eof = [&] { return p >= in.size(); };

  if (!in.empty() && in[0] == ':') {
    if (in.size() < 2 || in[1] != ':') return std::nullopt;
    p = 2;
    // compress records the piece index where the pieces written after "::" begin; these are moved
    // to the end once the loop finishes.
    compress = ++piece;
  }
  while (!eof()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // A piece takes at most four hex digits; a fifth digit is neither ':' nor '.' and fails below.
    while (length < 4 && !eof() && is_ascii_hex(at(p))) {
      value = value * 16 + hex_digit_value(at(p));
      ++p;
      ++length;
    }
    if (!eof() && at(p) == '.') {
      // An embedded dotted IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits just read are read again as decimal IPv4 numbers. These need two free pieces,
      // which is why piece is checked next.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!eof()) {
        std::optional<unsigned> v4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (eof() || !is_ascii_digit(at(p))) return std::nullopt;
        while (!eof() && is_ascii_digit(at(p))) {
          const unsigned number = at(p) - '0';
          if (!v4_piece) {
            v4_piece = number;
          } else if (*v4_piece == 0) {
            return std::nullopt;
          } else {
            v4_piece = *v4_piece * 10 + number;
          }
          if (*v4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    // A single ':' at the very end fails, as in "1:".
    if (!eof() && at(p) == ':') {
      ++p;
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces written after compress to the end, last first. For "1::2", piece 0 is 1,
    // compress is 2 and piece 2 holds 2; the one swap sends that value to piece 7, giving
    // 1:0:0:0:0:0:0:2.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without a "::", exactly eight pieces are required.
    return std::nullopt;
  }
  return address;
}

// ---- Domains ----------------------------------------------------------------

const UIDNA* uts46() {
  // Opened once and kept for the life of the process. If opening fails, every later domain fails
  // to convert.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* created = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                         UIDNA_NONTRANSITIONAL_TO_ASCII |
                                         UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                     &status);
    return U_SUCCESS(status) ? created : nullptr;
  }();
  return idna;
}

// UTS #46 ToASCII with the web's choices: no hyphen checks, no STD3 rules,
// no DNS length checks, non-transitional mapping.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  // The size limit keeps domain.size() * 2 + 64 and the int32 casts within range.
  if (idna == nullptr || domain.size() > INT32_MAX / 4) return std::nullopt;
  // Errors in this mask are tolerated; any other bit in info.errors rejects the domain.
  constexpr std::uint32_t kIgnored =
      UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
      UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // The first attempt uses this guess. On overflow, ICU reports the needed length, and the second
  // attempt uses a buffer of exactly that size.
  std::string out(domain.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uidna_nameToASCII_UTF8(
        idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
        static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    // A domain that maps to nothing fails.
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// Applied to the ASCII result. Besides the characters listed, every other control below 0x20 is
// forbidden.
bool is_forbidden_domain_code_point(unsigned char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^':
    case '|': case '%': case 0x7F:
      return true;
    default:
      return c < 0x20;
  }
}

struct Host {
  Url::HostKind kind;
  std::string text;
  std::uint32_t ipv4 = 0;
  Url::Ipv6Pieces ipv6{};
};

std::optional<Host> parse_host(std::string_view in) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return std::nullopt;
    // The brackets are stripped before parsing and put back around the re-serialised address.
    auto pieces = parse_ipv6(in.substr(1, in.size() - 2));
    if (!pieces) return std::nullopt;
    return Host{Url::HostKind::Ipv6, "[" + ipv6_to_string(*pieces) + "]", 0, *pieces};
  }
  const std::string domain = to_valid_utf8(percent_decode(in));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // A host whose last label is numeric must be a valid IPv4 address, so "a.1.2" fails outright
  // instead of becoming a domain.
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return Host{Url::HostKind::Ipv4, ipv4_to_string(*v4), *v4, {}};
  }
  return Host{Url::HostKind::Domain, std::move(*ascii), 0, {}};
}

// ---- Path -------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

// `raw` is everything between the host and the query or fragment, with the
// slash that starts it already removed.
std::string serialise_path(std::string_view raw) {
  // Splits on '/' and '\', encodes each segment, then resolves dot segments. For example,
  // "a/b/../c/." gives "/a/c/", because a final dot segment leaves an empty last segment. An empty
  // raw path gives "/".
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = raw.find_first_of("/\\", start);
    const bool followed_by_slash = slash != std::string_view::npos;
    std::string segment;
    percent_encode_into(segment, raw.substr(start, followed_by_slash ? slash - start
                                                                      : std::string_view::npos),
                        in_path_set);
    if (is_double_dot(segment)) {
      // A ".." at the root has nothing to remove and is dropped.
      if (!segments.empty()) segments.pop_back();
      if (!followed_by_slash) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (!followed_by_slash) segments.emplace_back();
    } else {
      segments.push_back(std::move(segment));
    }
    if (!followed_by_slash) break;
    start = slash + 1;
  }
  std::string path;
  for (const auto& s : segments) {
    path += '/';
    path += s;
  }
  return path;
}

}  // namespace

namespace {

// Leading and trailing C0 controls and spaces go, and so do tabs and
// newlines anywhere.
std::string clean_url_input(std::string_view raw_input) {
  const std::string valid = to_valid_utf8(raw_input);
  std::string_view trimmed = valid;
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) trimmed.remove_prefix(1);
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) trimmed.remove_suffix(1);
  std::string input;
  input.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  return input;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view raw_input) {
  const std::string input = clean_url_input(raw_input);
  Url url;
  std::size_t p = 0;
  std::uint16_t default_port = 0;
  if (!url.parse_scheme(input, p, default_port)) return std::nullopt;

  // Any run of slashes or backslashes leads to the authority.
  while (p < input.size() && (input[p] == '/' || input[p] == '\\')) ++p;
  const std::size_t authority_end = std::min(input.find_first_of("/\\?#", p), input.size());
  if (!url.parse_authority(std::string_view(input).substr(p, authority_end - p), default_port)) return std::nullopt;

  url.parse_path_query_fragment(input, authority_end);
  url.serialise();
  return url;
}

// Expects p at 0 and scheme_ empty. On success, p is past the ':' and default_port holds the
// scheme's port.
bool Url::parse_scheme(std::string_view input, std::size_t& p, std::uint16_t& default_port) {
  if (input.empty() || !is_ascii_alpha(input[0])) return false;
  while (p < input.size() && (is_ascii_alpha(input[p]) || is_ascii_digit(input[p]) ||
                              input[p] == '+' || input[p] == '-' || input[p] == '.')) {
    scheme_ += ascii_lower(input[p]);
    ++p;
  }
  if (p >= input.size() || input[p] != ':') return false;
  const SchemeInfo* scheme = find_scheme(scheme_);
  if (scheme == nullptr) return false;
  default_port = scheme->default_port;
  ++p;
  return true;
}

bool Url::parse_authority(std::string_view authority, std::uint16_t default_port) {
  // User information runs up to the last "@"; the first ":" in it starts the
  // password.
  const std::size_t at_sign = authority.rfind('@');
  // For "a@b@host", the last '@' splits the authority, so the user name is "a%40b".
  if (at_sign != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at_sign);
    const std::size_t colon = userinfo.find(':');
    percent_encode_into(username_, userinfo.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos) {
      percent_encode_into(password_, userinfo.substr(colon + 1), in_userinfo_set);
    }
    authority.remove_prefix(at_sign + 1);
    // "user@" with no host after it fails.
    if (authority.empty()) return false;
  }

  // Host and port: the first ":" outside brackets starts the port.
  std::size_t host_end = authority.size();
  bool inside_brackets = false;
  // The ':' characters inside "[::1]" are not taken as a port separator.
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') inside_brackets = true;
    if (authority[i] == ']') inside_brackets = false;
    if (authority[i] == ':' && !inside_brackets) {
      host_end = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, host_end);
  if (host_text.empty()) return false;
  auto host = parse_host(host_text);
  if (!host) return false;
  host_kind_ = host->kind;
  host_ = std::move(host->text);
  ipv4_ = host->ipv4;
  ipv6_ = host->ipv6;
  if (host_end < authority.size()) {
    const std::string_view digits = authority.substr(host_end + 1);
    std::uint32_t port = 0;
    for (char c : digits) {
      if (!is_ascii_digit(c)) return false;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so a long run of digits fails as soon as it passes 65535 and
      // cannot wrap.
      if (port > 65535) return false;
    }
    if (!digits.empty() && port != default_port) port_ = static_cast<std::uint16_t>(port);
  }
  return true;
}

void Url::parse_path_query_fragment(std::string_view input, std::size_t p) {
  const std::size_t path_end = std::min(input.find_first_of("?#", p), input.size());
  std::string_view raw_path = input.substr(p, path_end - p);
  // The leading separator is dropped because serialise_path writes a '/' before every segment.
  if (!raw_path.empty() && (raw_path.front() == '/' || raw_path.front() == '\\')) raw_path.remove_prefix(1);
  path_ = serialise_path(raw_path);
  p = path_end;
  if (p < input.size() && input[p] == '?') {
    const std::size_t query_end = std::min(input.find('#', p), input.size());
    // A bare '?' still sets an empty query, so the href keeps the '?'; the same holds for '#' and
    // the fragment.
    query_.emplace();
    percent_encode_into(*query_, input.substr(p + 1, query_end - p - 1), in_special_query_set);
    p = query_end;
  }
  if (p < input.size() && input[p] == '#') {
    fragment_.emplace();
    percent_encode_into(*fragment_, input.substr(p + 1), in_fragment_set);
  }
}

void Url::serialise() {
  // Rebuilt from the fields. The user information and its ':' and '@' appear only when their parts
  // are non-empty.
  std::string& href = href_;
  href = scheme_;
  href += "://";
  if (!username_.empty() || !password_.empty()) {
    href += username_;
    if (!password_.empty()) {
      href += ':';
      href += password_;
    }
    href += '@';
  }
  href += host_;
  if (port_) {
    href += ':';
    href += std::to_string(*port_);
  }
  href += path_;
  if (query_) {
    href += '?';
    href += *query_;
  }
  if (fragment_) {
    href += '#';
    href += *fragment_;
  }
}

std::string_view Url::host_name() const noexcept {
  std::string_view h = host_;
  // IPv6 hosts are stored with brackets; this returns them without.
  if (host_kind_ == HostKind::Ipv6) h = h.substr(1, h.size() - 2);
  return h;
}

std::uint16_t Url::port_or_default() const noexcept {
  if (port_) return *port_;
  const SchemeInfo* scheme = find_scheme(scheme_);
  // Gives 0 only for a scheme outside the table.
  return scheme ? scheme->default_port : 0;
}

// Keeps letters, digits, '*', '-', '.' and '_', turns a space into '+' and encodes everything
// else; for example, "a b&c" gives "a+b%26c".
std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alpha(ch) || is_ascii_digit(ch) || c == '*' || c == '-' || c == '.' ||
        c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Keeps letters, digits, '-', '.', '_' and '~' and encodes everything else, spaces included; for
// example, "a b~" gives "a%20b~".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alpha(ch) || is_ascii_digit(ch) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string ipv4_to_string(std::uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
         std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

std::string ipv6_to_string(const Url::Ipv6Pieces& pieces) {
  // The first longest run of two or more zero pieces is written as "::".
  int best_start = -1, best_length = 1;
  // best_length starts at 1, so a single zero piece is never compressed, and the strict '>' keeps
  // the first of two equal runs.
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // For [1,0,0,2,0,0,0,3] the run at index 4 is the longest, giving "1:0:0:2::3". A run at index
    // 0 writes "::", while a run anywhere else writes a single ':', because the piece before it
    // already wrote its separator.
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (pieces[i] >> shift) & 0xF;
      // Leading zeros are dropped, but a zero piece still prints "0".
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out;
}

}  // namespace qm::rich
