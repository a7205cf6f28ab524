// Fuzz target: the URL parser of link previews and the outgoing HTTP
// client. What it accepts must read again to the same URL: the href is what
// gets requested and shown.

#include "fuzz_input.hpp"
#include "rich_content/link_checks.hpp"
#include "rich_content/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto url = qm::rich::Url::parse(qm::fuzz::as_text(data, size));
  if (!url) return 0;
  (void)qm::rich::is_public_http_url(*url);
  const auto again = qm::rich::Url::parse(url->href());
  qm::fuzz::check(again && again->href() == url->href() && again->host() == url->host() &&
                  again->port() == url->port() && again->path() == url->path());
  return 0;
}
