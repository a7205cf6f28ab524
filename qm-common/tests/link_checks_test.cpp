/*
 * Table-driven tests of the link vetting helpers: each case parses its text, asserts that the
 * parse worked, then compares the verdict with the expected flag, streaming the text into any
 * failure message. is_public_http_url decides from the URL alone, while is_public_address judges a
 * parsed IP address, and the tables show the second refusing far more ranges than the first. The
 * last test checks that classify_media_url reports the parser's normalised URL text and returns
 * nothing for near-miss URLs.
 */
#include <gtest/gtest.h>

#include "rich_content/ip_address.hpp"
#include "rich_content/link_checks.hpp"
#include "rich_content/patterns.hpp"

using qm::rich::IpAddress;
using qm::rich::Url;

namespace {

TEST(LinkChecks, PublicHttpUrl) {
  // Only http and https pass. Among literal hosts, loopback, private, link-local and unspecified
  // IPv4 fail, as do IPv6 loopback and unspecified. Shorthand, hex and single-integer IPv4
  // spellings are read as the address they denote, so the zero and loopback spellings fail too.
  // Shared, multicast, broadcast, mapped, unique-local and link-local literals pass here even
  // though is_public_address refuses them. localhost fails in any case, with a trailing dot and
  // with a port.
  const std::pair<const char*, bool> cases[] = {
      {"http://example.com/", true},
      {"https://sub.localhost/", true},  // names are judged by their text only
      {"http://172.32.0.1/", true},
      {"http://192.169.0.1/", true},
      {"http://0.0.0.1/", true},
      {"http://100.64.0.1/", true},
      {"http://224.0.0.1/", true},
      {"http://255.255.255.255/", true},
      {"http://[::ffff:127.0.0.1]/", true},
      {"http://[fc00::1]/", true},
      {"http://[fe80::1]/", true},
      {"http://[::2]/", true},
      {"ftp://example.com/", false},
      {"ws://example.com/", false},
      {"wss://example.com/", false},
      {"http://192.168.1.1/", false},
      {"http://172.31.0.1/", false},
      {"http://172.16.0.1/", false},
      {"http://10.1.2.3/", false},
      {"http://127.0.0.2/", false},
      {"http://169.254.1.1/", false},
      {"http://0.0.0.0/", false},
      {"http://0/", false},
      {"http://0x7f.1/", false},
      {"http://2130706433/", false},
      {"http://localhost/", false},
      {"http://LOCALHOST./", false},
      {"https://localhost:8443/x.png", false},
      {"http://[::1]/", false},
      {"http://[::]/", false},
      {"http://[0:0::1]:80/", false},
  };
  // ASSERT_TRUE leaves the test at the first text that fails to parse, before *url would read an
  // empty result.
  for (const auto& [text, expected] : cases) {
    const auto url = Url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(qm::rich::is_public_http_url(*url), expected) << text;
  }
}

// Mapped, NAT64 well-known-prefix and 6to4 forms are judged by the IPv4 address they carry, so a
// public one passes and a loopback, private or link-local one fails. The IPv4-compatible form and
// the local-use NAT64 prefix fail even around a public address.
TEST(LinkChecks, PublicAddressForConnections) {
  const std::pair<const char*, bool> cases[] = {
      {"93.184.216.34", true},
      {"8.8.8.8", true},
      {"172.32.0.1", true},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"223.255.255.255", true},
      {"2606:2800:220:1:248:1893:25c8:1946", true},
      {"2001:4860:4860::8888", true},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::808:808", true},
      {"2002:808:808::1", true},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"10.0.0.1", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"169.254.169.254", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"192.168.0.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.51.100.1", false},
      {"203.0.113.1", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:169.254.169.254", false},
      {"::127.0.0.1", false},
      {"::8.8.8.8", false},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b:1::1", false},
      {"2002:7f00:1::1", false},
      {"2002:a00:1::1", false},
      {"2001::1", false},
      {"2001:db8::1", false},
      {"100::1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
      {"3fff::1", false},
  };
  for (const auto& [text, expected] : cases) {
    const auto address = IpAddress::parse(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(qm::rich::is_public_address(*address), expected) << text;
  }
  // parse takes a bare literal only; the bracketed URL spelling and host names give no value.
  EXPECT_FALSE(IpAddress::parse("[::1]"));
  EXPECT_FALSE(IpAddress::parse("localhost"));
  // v4 takes the address as one 32-bit number, with the first octet in the high byte.
  EXPECT_EQ(IpAddress::v4(0x7F000001).to_string(), "127.0.0.1");
}

TEST(LinkChecks, ClassifyMediaUrlKeepsTheParsedTextAndFindsNothingElse) {
  const auto regexes = std::move(qm::rich::build_rich_content_regexes()).value();
  const auto classify = [&](const char* text) {
    // The parse result is dereferenced unchecked, so every text passed here must parse.
    return qm::rich::classify_media_url(regexes, *Url::parse(text));
  };
  // Scheme and host come back lower-cased, while path case and the fragment are kept, and the
  // extension match ignores case.
  const auto png = classify("HTTPS://Example.COM/Dir/Photo.Png#Top");
  ASSERT_TRUE(png);
  qm::RichContent::Image image;
  image.url = "https://example.com/Dir/Photo.Png#Top";
  EXPECT_EQ(*png, qm::RichContent(image));
  const auto upper_gif = classify("https://x.test/a.GIF");
  ASSERT_TRUE(upper_gif);
  qm::RichContent::Gif gif;
  gif.url = "https://x.test/a.GIF";
  gif.source = qm::GifSource::Giphy;
  EXPECT_EQ(*upper_gif, qm::RichContent(gif));
  // Near misses: no extension, an extension with extra letters, an extension on a non-final path
  // segment, and a media-like query value.
  for (const char* none : {"https://example.com/", "https://example.com/a.pngx",
                           "https://example.com/a.png/b", "https://example.com/a.mp4?x=.png1"}) {
    EXPECT_FALSE(classify(none)) << none;
  }
}

}  // namespace
