#pragma once

#include "rich_content/url.hpp"

namespace qm::rich {

// Whether a link may be previewed at all: an http or https URL whose host is
// a name other than "localhost" (names are not resolved here), or an address
// literal outside the loopback, private, link-local and unspecified ranges.
// The outgoing client applies a wider address rule of its own on top.
bool is_public_http_url(const Url& url);

}  // namespace qm::rich
