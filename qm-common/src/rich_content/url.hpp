#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::rich {

// An absolute URL of one of the web's special schemes other than "file"
// (http, https, ws, wss, ftp), parsed and serialised the way browsers do:
// scheme and domain lower-cased, internationalised names turned into their
// ASCII form, numeric hosts ("0x7f.1", "2130706433") turned into IPv4
// addresses, IPv6 written in its shortest form, dot segments removed,
// default ports dropped and everything else percent-encoded where needed.
class Url {
 public:
  enum class HostKind { Domain, Ipv4, Ipv6 };
  using Ipv6Pieces = std::array<std::uint16_t, 8>;

  // Nothing when `input` is not an absolute URL of a supported scheme.
  // Invalid UTF-8 in `input` reads as U+FFFD.
  static std::optional<Url> parse(std::string_view input);

  // The serialised URL; this is the text to request and to show.
  const std::string& href() const noexcept { return href_; }
  const std::string& scheme() const noexcept { return scheme_; }
  const std::string& username() const noexcept { return username_; }
  const std::string& password() const noexcept { return password_; }
  HostKind host_kind() const noexcept { return host_kind_; }
  // The serialised host: a lower-case ASCII domain, dotted IPv4, or IPv6 in
  // brackets.
  const std::string& host() const noexcept { return host_; }
  // The host as a name to resolve or connect to: IPv6 without brackets.
  std::string_view host_name() const noexcept;
  std::uint32_t ipv4() const noexcept { return ipv4_; }          // HostKind::Ipv4
  const Ipv6Pieces& ipv6() const noexcept { return ipv6_; }      // HostKind::Ipv6
  // Nothing when the URL names no port or the scheme's default one.
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  std::uint16_t port_or_default() const noexcept;
  // The path, starting with "/", without query and fragment.
  const std::string& path() const noexcept { return path_; }
  const std::optional<std::string>& query() const noexcept { return query_; }
  const std::optional<std::string>& fragment() const noexcept { return fragment_; }

 private:
  Url() = default;

  // The steps of parse(), in order; each false is a refusal. `p` is the
  // position in the cleaned input.
  bool parse_scheme(std::string_view input, std::size_t& p, std::uint16_t& default_port);
  bool parse_authority(std::string_view authority, std::uint16_t default_port);
  void parse_path_query_fragment(std::string_view input, std::size_t p);
  void serialise();

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::Domain;
  std::string host_;
  std::uint32_t ipv4_ = 0;
  Ipv6Pieces ipv6_{};
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// application/x-www-form-urlencoded bytes of `text`: ASCII letters, digits
// and "*-._" stay, a space becomes "+", every other byte is %XX.
std::string form_urlencode(std::string_view text);

// `text` as one component of a URL: the unreserved ASCII letters, digits and
// "-._~" stay, every other byte is %XX (so "/", "?", "#", "@" and ":" can no
// longer change which host, path or query the URL names).
std::string percent_encode(std::string_view text);

// Dotted-decimal text of an IPv4 address.
std::string ipv4_to_string(std::uint32_t address);
// Shortest IPv6 text (lower-case, longest zero run compressed), no brackets.
std::string ipv6_to_string(const Url::Ipv6Pieces& pieces);

}  // namespace qm::rich
