#include <gtest/gtest.h>

#include <string>

#include "rich_content/url.hpp"

using qm::rich::Url;

namespace {

struct ParseCase {
  std::string input;
  const char* href;  // nullptr: the input does not parse
};

TEST(Url, ParsesAndSerialisesLikeBrowsers) {
  using namespace std::string_literals;
  const ParseCase cases[] = {
      // Scheme, letter case, default ports.
      {"http://example.com", "http://example.com/"},
      {"HTTP://EXAMPLE.COM/Path", "http://example.com/Path"},
      {"https://example.com:443/", "https://example.com/"},
      {"http://example.com:0080/", "http://example.com/"},
      {"http://example.com:8080/a", "http://example.com:8080/a"},
      {"http://example.com:/", "http://example.com/"},
      {"http://example.com:65535/", "http://example.com:65535/"},
      {"http://example.com:65536/", nullptr},
      {"http://example.com:8a/", nullptr},
      {"http:example.com", "http://example.com/"},
      {"http:/\\example.com\\a\\b", "http://example.com/a/b"},
      {"ftp://example.com/", "ftp://example.com/"},
      {"ws://example.com:80/", "ws://example.com/"},
      {"mailto:someone@example.com", nullptr},
      {"javascript:alert(1)", nullptr},
      {"file:///etc/passwd", nullptr},
      {"http://", nullptr},
      {"https://", nullptr},
      {"http://?x", nullptr},
      {"://example.com", nullptr},
      // Numeric hosts in every radix become IPv4 addresses.
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7F000001/", "http://127.0.0.1/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://192.168.0.257/", nullptr},
      {"http://192.168.257/", "http://192.168.1.1/"},
      {"http://256.0.0.1/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://4294967296/", nullptr},
      {"http://0xffffffffff/", nullptr},
      {"http://foo.09/", nullptr},
      {"http://foo.0x/", nullptr},
      {"http://1..2/", nullptr},
      {"http://1.2.3.09a/", "http://1.2.3.09a/"},
      // IPv6.
      {"http://[::1]/", "http://[::1]/"},
      {"http://[0:0:0:0:0:0:0:1]:80/", "http://[::1]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
      {"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/"},
      {"http://[::]/", "http://[::]/"},
      {"http://[1::]/", "http://[1::]/"},
      {"http://[::ffff:192.168.1.1]/", "http://[::ffff:c0a8:101]/"},
      {"http://[::ffff:192.168.1]/", nullptr},
      {"http://[::ffff:192.168.01.1]/", nullptr},
      {"http://[1::2::3]/", nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"http://[:1]/", nullptr},
      {"http://[1:]/", nullptr},
      {"http://[::1/", nullptr},
      {"http://[::1]x/", nullptr},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      // Internationalised and percent-encoded names.
      {"http://m\xC3\xBCnchen.de/", "http://xn--mnchen-3ya.de/"},
      {"http://MÜNCHEN.de/"s, "http://xn--mnchen-3ya.de/"},
      {"http://fa\xC3\x9F.de/", "http://xn--fa-hia.de/"},
      {"http://\xEF\xBC\xA5\xEF\xBD\x98\xEF\xBD\x81\xEF\xBD\x8D\xEF\xBD\x90\xEF\xBD\x8C\xEF\xBD\x85.com/",
       "http://example.com/"},
      {"http://xn--mnchen-3ya.de/", "http://xn--mnchen-3ya.de/"},
      {"http://xn--a.com/", nullptr},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://m%C3%BCnchen.de/", "http://xn--mnchen-3ya.de/"},
      {"http://%FF.com/", nullptr},
      {"http://EXAMPLE.com./", "http://example.com./"},
      {"http://a..b/", "http://a..b/"},
      {"http://-a-.com/", "http://-a-.com/"},
      {"http://exa mple.com/", nullptr},
      {"http://exa%20mple.com/", nullptr},
      {"http://%zz/", nullptr},
      {"http://a<b/", nullptr},
      {"http://a^b/", nullptr},
      {"http://a\0b/"s, nullptr},
      {"http://\xEF\xBC\x85.com/", nullptr},  // fullwidth percent sign maps to "%"
      {"http://\xC3\x28.com/", nullptr},       // ill-formed UTF-8
      // User information.
      {"http://user:pa ss@host/", "http://user:pa%20ss@host/"},
      {"http://us:er:x@host/", "http://us:er%3Ax@host/"},
      {"http://a@b@host/", "http://a%40b@host/"},
      {"http://@host/", "http://host/"},
      {"http://:@host/", "http://host/"},
      {"http://user@/", nullptr},
      {"http://user@host:81/", "http://user@host:81/"},
      // Paths, queries and fragments.
      {"http://example.com/a/./b/../c", "http://example.com/a/c"},
      {"http://example.com/a/%2E%2E/b", "http://example.com/b"},
      {"http://example.com/a/.%2e", "http://example.com/"},
      {"http://example.com/..", "http://example.com/"},
      {"http://example.com/../../x", "http://example.com/x"},
      {"http://example.com/a/.", "http://example.com/a/"},
      {"http://example.com/a/", "http://example.com/a/"},
      {"http://example.com//a", "http://example.com//a"},
      {"http://example.com?x#y", "http://example.com/?x#y"},
      {"http://example.com#", "http://example.com/#"},
      {"http://example.com/a?", "http://example.com/a?"},
      {"http://example.com/\xC3\xA4 b?q=\xC3\xA4 b's&r=\"<>#f g`<",
       "http://example.com/%C3%A4%20b?q=%C3%A4%20b%27s&r=%22%3C%3E#f%20g%60%3C"},
      {"http://example.com/{}^|`?{}^|`", "http://example.com/%7B%7D%5E|%60?{}^|`"},
      {"http://example.com/%zz%41?%zz", "http://example.com/%zz%41?%zz"},
      {"http://example.com/a?b?c#d#e", "http://example.com/a?b?c#d#e"},
      {"http://example.com/b\0c"s, "http://example.com/b%00c"},
      {"http://example.com/\xFF", "http://example.com/%EF%BF%BD"},
      // Surrounding controls and spaces go; tabs and newlines anywhere go.
      {" \t http://exa\nmple.com/a\tb \x01", "http://example.com/ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = Url::parse(c.input);
    if (c.href == nullptr) {
      EXPECT_FALSE(url.has_value()) << url->href();
    } else {
      ASSERT_TRUE(url.has_value());
      EXPECT_EQ(url->href(), c.href);
      // A serialised URL parses back to itself.
      const auto again = Url::parse(url->href());
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->href(), url->href());
    }
  }
}

TEST(Url, ExposesItsParts) {
  const auto url = Url::parse("HTTPS://User:Pw@Example.COM:8443/A/b.PNG?Q=1#Frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "User");
  EXPECT_EQ(url->password(), "Pw");
  EXPECT_EQ(url->host_kind(), Url::HostKind::Domain);
  EXPECT_EQ(url->host(), "example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->port_or_default(), 8443);
  EXPECT_EQ(url->path(), "/A/b.PNG");
  EXPECT_EQ(url->query(), "Q=1");
  EXPECT_EQ(url->fragment(), "Frag");

  const auto v4 = Url::parse("http://0x0a.1.2.3/");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->host_kind(), Url::HostKind::Ipv4);
  EXPECT_EQ(v4->ipv4(), 0x0A010203u);
  EXPECT_EQ(v4->port(), std::nullopt);
  EXPECT_EQ(v4->port_or_default(), 80);
  EXPECT_EQ(v4->query(), std::nullopt);

  const auto v6 = Url::parse("https://[fe80::1]/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host_kind(), Url::HostKind::Ipv6);
  EXPECT_EQ(v6->host(), "[fe80::1]");
  EXPECT_EQ(v6->host_name(), "fe80::1");
  EXPECT_EQ(v6->ipv6()[0], 0xfe80);
  EXPECT_EQ(v6->ipv6()[7], 1);
  EXPECT_EQ(v6->port_or_default(), 443);
}

TEST(Url, FormUrlencodes) {
  using namespace std::string_literals;
  EXPECT_EQ(qm::rich::form_urlencode("https://a.b/watch?v=x y&z=*~\xC3\xA4\0"s),
            "https%3A%2F%2Fa.b%2Fwatch%3Fv%3Dx+y%26z%3D*%7E%C3%A4%00");
}

}  // namespace
