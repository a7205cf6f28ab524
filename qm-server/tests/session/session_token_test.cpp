/*
 * Tests the signed session tokens. A token from create_session_token verifies back to its user id,
 * name and version until 60 seconds past its one-day expiry. Tokens with another key or algorithm,
 * no or negative expiry, or a broken shape are refused with one fixed message. forge signs any
 * header and claims text with HMAC-SHA256, so the tests can present tokens create_session_token
 * never makes.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "session/session_token.hpp"

namespace {

using qm::session::base64url_encode;
using qm::session::create_session_token;
using qm::session::verify_session_token;

// A fixed clock passed to every call, so results do not depend on the real time.
constexpr std::int64_t kNow = 1'772'352'900;

// A token of our own making: any header and claims texts, signed with `secret`.
std::string forge(std::string_view header, std::string_view claims, std::string_view secret) {
  // The signed input: base64url header, a dot, base64url claims.
  std::string body = base64url_encode(header) + "." + base64url_encode(claims);
  // SHA-256 gives a 32-byte HMAC, so this buffer holds the whole signature.
  unsigned char mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &length);
  return body + "." + base64url_encode(std::string_view(reinterpret_cast<char*>(mac), length));
}

TEST(SessionToken, RoundTripAndExpiryLeeway) {
  auto token = create_session_token("secret", 42, "ann", 3, kNow);
  ASSERT_TRUE(token.ok());
  auto identity = verify_session_token("secret", *token, kNow);
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(identity->user_id, 42);
  EXPECT_EQ(identity->username, "ann");
  EXPECT_EQ(identity->token_version, 3);

  // Tokens last 86400 seconds from issue. exp + 60 still verifies and exp + 61 does not, giving a
  // grace of exactly 60 seconds.
  const std::int64_t exp = kNow + 86'400;
  EXPECT_TRUE(verify_session_token("secret", *token, exp + 60).ok());
  auto expired = verify_session_token("secret", *token, exp + 61);
  ASSERT_FALSE(expired.ok());
  // display() adds the "Authentication error: " prefix to the bare text checked in the next test.
  EXPECT_EQ(expired.error().display(), "Authentication error: Invalid or expired token");
}

TEST(SessionToken, RefusesForeignSignaturesAndAlgorithms) {
  auto token = create_session_token("secret", 42, "ann", 0, kNow).value();
  // exp 1772439300 is kNow + 86400, so these claims are otherwise valid and only the header or
  // signature differs.
  const std::string claims = R"({"sub":"42","username":"ann","exp":1772439300,"token_version":0})";
  const std::string refused[] = {
      create_session_token("other", 42, "ann", 0, kNow).value(),
      forge(R"({"typ":"JWT","alg":"HS384"})", claims, "secret"),
      forge(R"({"typ":"JWT","alg":"none"})", claims, "secret"),
      forge(R"({"typ":"JWT","alg":"HS256"})", R"({"sub":"42","username":"ann"})", "secret"),
      forge(R"({"typ":"JWT","alg":"HS256"})", R"({"sub":"42","username":"ann","exp":-5})", "secret"),
      token.substr(0, token.size() - 2),
      token + "=",
      "a.b",
      "",
  };
  // In order: wrong key, HS384, none, missing exp, negative exp, cut signature, a trailing '=',
  // two parts, empty. All must fail with the same text.
  for (const auto& text : refused) {
    auto result = verify_session_token("secret", text, kNow);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error().text(), "Invalid or expired token") << text;
  }
}

TEST(SessionToken, UserIdParsing) {
  const std::string header = R"({"typ":"JWT","alg":"HS256"})";
  auto with_sub = [&](std::string_view sub, bool versioned = true) {
    std::string claims = std::string(R"({"sub":")") + std::string(sub) + R"(","username":"u","exp":1772439300)" +
                         (versioned ? R"(,"token_version":7})" : "}");
    return verify_session_token("k", forge(header, claims, "k"), kNow);
  };
  // A plus sign and leading zeros are accepted, and each of these yields 5.
  for (const char* good : {"+5", "0005", "5"}) {
    auto r = with_sub(good);
    ASSERT_TRUE(r.ok()) << good;
    EXPECT_EQ(r->user_id, 5);
  }
  EXPECT_EQ(with_sub("-3")->user_id, -3);
  // Empty, a sign alone, surrounding spaces, trailing letters, two signs and 9223372036854775808
  // (one past the largest int64) are all refused.
  for (const char* bad : {"", "+", " 5", "5 ", "5a", "9223372036854775808", "+-5", "-"}) {
    auto r = with_sub(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), "Invalid user ID in token") << bad;
  }
  // With no token_version claim the version reads as 0.
  EXPECT_EQ(with_sub("5", false)->token_version, 0);
}

}  // namespace
