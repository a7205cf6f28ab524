// The token and permission gate: the token rules as a table, the account
// checks through their cache, and the permission answers on the real store.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "db/groups.hpp"
#include "db/moderation.hpp"
#include "db/time_text.hpp"
#include "db/users.hpp"
#include "http/gate.hpp"
#include "logging/log.hpp"
#include "qm-server/tests/http/api_test_support.hpp"
#include "qm-server/tests/support/coroutine_support.hpp"
#include "qm-server/tests/support/log_test_support.hpp"

namespace qm::http {
namespace {

using db::testing::await_value;

// A fixed secret and a fixed clock make expiry deterministic: kNow is passed as the current time
// wherever a token is decoded here.
constexpr std::string_view kSecret = "gate-secret";
constexpr std::int64_t kNow = 1'800'000'000;

// A compact token with the given header and claims, signed with `digest`.
std::string make_token(std::string_view header, std::string_view claims, const EVP_MD* digest = EVP_sha256(),
                       std::string_view secret = kSecret) {
  // The signing input is base64url(header) "." base64url(claims); the HMAC of it under `digest`
  // and `secret`, base64url-encoded, is the third part. Any algorithm or secret can be used, so
  // the refusals below are validly signed, just not the way the gate accepts.
  std::string signing = session::base64url_encode(header) + "." + session::base64url_encode(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(digest, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(signing.data()),
       signing.size(), mac, &length);
  return signing + "." + session::base64url_encode(std::string_view(reinterpret_cast<const char*>(mac), length));
}

// `sub` is written as a JSON string and `username` is always "u". `more` is spliced just before
// the closing brace, so it must begin with a comma.
std::string claims(std::string_view sub, std::int64_t exp, std::string_view more = "") {
  return R"({"sub":")" + std::string(sub) + R"(","username":"u","exp":)" + std::to_string(exp) +
         std::string(more) + "}";
}

const std::string kHs256 = R"({"typ":"JWT","alg":"HS256"})";

// The table expects a 60 s leeway past exp. HS512 and "alg":"none" are refused even when the
// signature is valid for them. Any aud claim, even null, refuses the token, while nbf is not
// checked and token_version does not stop decoding. exp must be an integer, and username must be
// present. sub is read as a signed 64-bit integer: a leading + or zeros and a minus sign are
// accepted, but a space, trailing text, an empty string, a bare + or 2^63 are refused.
TEST(DecodeHttpToken, FollowsTheTokenRules) {
  struct Case {
    std::string name;
    std::string token;
    std::optional<std::int64_t> user;  // none: refused
  };
  const Case cases[] = {
      {"plain", make_token(kHs256, claims("42", kNow)), 42},
      {"expired 60 s ago", make_token(kHs256, claims("42", kNow - 60)), 42},
      {"expired 61 s ago", make_token(kHs256, claims("42", kNow - 61)), std::nullopt},
      {"HS512", make_token(R"({"alg":"HS512"})", claims("42", kNow), EVP_sha512()), std::nullopt},
      {"alg none", session::base64url_encode(R"({"alg":"none"})") + "." +
                       session::base64url_encode(claims("42", kNow)) + ".",
       std::nullopt},
      {"other secret", make_token(kHs256, claims("42", kNow), EVP_sha256(), "other"), std::nullopt},
      {"audience", make_token(kHs256, claims("42", kNow, R"(,"aud":"x")")), std::nullopt},
      {"null audience", make_token(kHs256, claims("42", kNow, R"(,"aud":null)")), std::nullopt},
      {"nbf ignored", make_token(kHs256, claims("42", kNow, R"(,"nbf":9999999999)")), 42},
      {"version", make_token(kHs256, claims("42", kNow, R"(,"token_version":3)")), 42},
      {"exp not integer", make_token(kHs256, R"({"sub":"42","username":"u","exp":1.8e9})"), std::nullopt},
      {"no exp", make_token(kHs256, R"({"sub":"42","username":"u"})"), std::nullopt},
      {"no username", make_token(kHs256, R"({"sub":"42","exp":1800000000})"), std::nullopt},
      {"sub +42", make_token(kHs256, claims("+42", kNow)), 42},
      {"sub 042", make_token(kHs256, claims("042", kNow)), 42},
      {"sub -7", make_token(kHs256, claims("-7", kNow)), -7},
      {"sub space", make_token(kHs256, claims(" 42", kNow)), std::nullopt},
      {"sub 42abc", make_token(kHs256, claims("42abc", kNow)), std::nullopt},
      {"sub empty", make_token(kHs256, claims("", kNow)), std::nullopt},
      {"sub +", make_token(kHs256, claims("+", kNow)), std::nullopt},
      {"sub too big", make_token(kHs256, claims("9223372036854775808", kNow)), std::nullopt},
      {"garbage", "not.a.token", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_http_token(kSecret, c.token, kNow);
    if (c.user) {
      ASSERT_TRUE(decoded) << decoded.error().display();
      EXPECT_EQ(decoded->user_id, *c.user);
    } else {
      ASSERT_FALSE(decoded);
      // Every refusal carries the same text, so a caller cannot tell which rule failed.
      EXPECT_EQ(decoded.error().display(), "Authentication error: Invalid or expired token");
    }
  }
}

// expired() applies the same 60 s leeway to the third field as decoding applies to exp: kNow - 60
// is still live and kNow - 61 has ended.
TEST(DecodeHttpToken, KeptTokensExpireWithTheSameLeeway) {
  EXPECT_FALSE((HttpToken{42, 0, kNow - 60}).expired(kNow));
  EXPECT_TRUE((HttpToken{42, 0, kNow - 61}).expired(kNow));
  // With room for two, storing a third entry drops "a", the first one stored, while the newest
  // stays findable.
  DecodedTokens kept(2);
  kept.store("a", HttpToken{1, 0, 10});
  kept.store("b", HttpToken{2, 0, 10});
  kept.store("c", HttpToken{3, 0, 10});  // "a" leaves
  EXPECT_FALSE(kept.find("a"));
  ASSERT_TRUE(kept.find("c"));
  EXPECT_EQ(kept.find("c")->user_id, 3);
}

// Only the first Authorization header is looked at: if it is not Bearer form, a later Bearer
// header is not used. The "Bearer " prefix is case-sensitive and needs its space. Everything after
// that one space is the token, verbatim: "" for "Bearer ", " abc" for two spaces, and a tab inside
// is kept. A byte above 0x7E, such as DEL or UTF-8, refuses the header.
TEST(BearerToken, TakesTheFirstAuthorizationHeaderInBearerForm) {
  struct Case {
    std::vector<std::string> values;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {{"Bearer abc"}, "abc"},
      {{"Bearer "}, ""},
      {{"Bearer  abc"}, " abc"},
      {{"bearer abc"}, std::nullopt},
      {{"Bearer"}, std::nullopt},
      {{"Basic abc"}, std::nullopt},
      {{"Bearer a\tb"}, "a\tb"},
      {{"Bearer \xC3\xA4"}, std::nullopt},
      {{"Bearer a\x7F"}, std::nullopt},
      {{"Bearer first", "Bearer second"}, "first"},
      {{"Basic x", "Bearer second"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    net::Headers headers;
    for (const auto& value : c.values) headers.add("Authorization", value);
    auto token = bearer_token(headers);
    SCOPED_TRACE(c.values.empty() ? "<none>" : c.values.front());
    ASSERT_EQ(token.has_value(), c.token.has_value());
    if (token) {
      EXPECT_EQ(*token, *c.token);
    }
  }
}

TEST(DebugPermission, PrintsTheVariantName) {
  EXPECT_EQ(debug_permission(db::Permission::DriveRead), "DriveRead");
  EXPECT_EQ(debug_permission(db::Permission::ManageWebhooks), "ManageWebhooks");
  EXPECT_EQ(debug_permission(db::Permission::ViewChannel), "ViewChannel");
}

class GateTest : public testing::ApiTest {
 protected:
  // await_value drives the coroutine to completion, so each call here is one full check, cache
  // included.
  AppResult<std::int64_t> verify(const std::string& token) { return await_value(verify_http_token(*http, token)); }

  Result<std::int64_t, net::Response> require(const std::string& token, db::Permission permission) {
    return await_value(require_permission(token, http, permission));
  }

  // {status, body} of a refusal, or {200, ""} when the check passed.
  std::pair<unsigned, std::string> answer(const std::string& token, db::Permission permission) {
    auto result = require(token, permission);
    if (result) return {200, ""};
    const auto& response = result.error();
    return {response.status, std::get<std::string>(response.body)};
  }

  // A group of `position` with server-wide (or channel) grants, holding `user`.
  void grant(std::int64_t user, const std::string& permission, std::optional<std::int64_t> channel = std::nullopt,
             int position = 1) {
    // The group name is derived from the user and the permission, so the INSERT…SELECTs that
    // follow find exactly this group. A null `channel` is bound as NULL, which makes the grant
    // server-wide.
    const std::string group = "g-" + std::to_string(user) + "-" + permission;
    run("INSERT INTO user_groups (name, position, created_at) VALUES (?, ?, 'x')", group, position);
    run("INSERT INTO group_memberships (user_id, group_id, added_at) SELECT ?, id, 'x' FROM user_groups WHERE name = ?",
        user, group);
    run("INSERT INTO group_permissions (group_id, permission_id, channel_id, created_at) "
        "SELECT g.id, p.id, ?, 'x' FROM user_groups g, permissions p WHERE g.name = ? AND p.name = ?",
        channel, group, permission);
  }

  template <class... Args>
  void run(std::string_view sql, const Args&... args) {
    auto connection = state->db->acquire();
    ASSERT_TRUE(connection);
    auto done = (*connection)->execute(sql, args...);
    ASSERT_TRUE(done) << sql << ": " << done.error().display();
  }
};

// The first verify fills the cache. Each change below must still be seen at once through that
// cache. token_for's second argument is the token version the token is issued with.
TEST_F(GateTest, RevokedVersionsBannedUsersAndMissingRows) {
  const std::int64_t ann = add_user("ann");
  const std::string token = token_for(ann);
  ASSERT_TRUE(verify(token));  // now cached

  // A password change or log-out raises the version: older tokens end at once.
  ASSERT_TRUE(db::increment_token_version(*state->db, ann));
  auto revoked = verify(token);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().display(), "Authentication error: Invalid or expired token");
  EXPECT_TRUE(verify(token_for(ann, 1)));

  // A ban refuses every token of the account until it is lifted.
  ASSERT_TRUE(db::ban_user(*state->db, ann, std::nullopt));
  EXPECT_FALSE(verify(token_for(ann, 1)));
  ASSERT_TRUE(db::unban_user(*state->db, ann));
  EXPECT_TRUE(verify(token_for(ann, 1)));
  // A ban that has run out refuses nobody.
  run("UPDATE users SET banned_until = '2000-01-01T00:00:00+00:00' WHERE id = ?", ann);
  db::invalidate_user_access(*state->db, ann);
  EXPECT_TRUE(verify(token_for(ann, 1)));

  // A user id without an account passes the token check.
  auto missing = verify(token_for(777));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 777);
  // The account is deleted: its tokens still pass (no row), but a new
  // account that takes the id starts at version 0 again.
  const std::int64_t bob = add_user("bob");
  ASSERT_TRUE(db::increment_token_version(*state->db, bob));
  EXPECT_FALSE(verify(token_for(bob, 0)));
  ASSERT_TRUE(db::delete_user(*state->db, bob));
  EXPECT_TRUE(verify(token_for(bob, 0)));
}

// This test expects several ways to pass. User 1 passes everything. A server-wide admin_access
// grant or the is_admin flag covers any permission. A group at position 100 passes DriveManage
// holding only send_message. A grant bound to a channel does not satisfy the server-wide check. A
// refused permission answers 403 with the variant's name, and a bad token answers 401.
TEST_F(GateTest, PermissionAnswers) {
  const std::int64_t owner = add_user("owner");  // id 1
  ASSERT_EQ(owner, 1);
  const std::int64_t reader = add_user("reader");
  const std::int64_t channel_only = add_user("channel-only");
  const std::int64_t admin_granted = add_user("admin-granted");
  const std::int64_t flagged = add_user("flagged");
  const std::int64_t senior = add_user("senior");
  grant(reader, "drive_read");
  // This channel gets id 1 and is the one that channel_only's grant below is bound to.
  run("INSERT INTO channels (name, created_by, is_text, is_voice, is_private, position, created_at) "
      "VALUES ('c', 2, 1, 0, 0, 0, 'x')");
  grant(channel_only, "drive_read", 1);
  grant(admin_granted, "admin_access");
  run("UPDATE users SET is_admin = 1 WHERE id = ?", flagged);
  grant(senior, "send_message", std::nullopt, 100);

  using P = db::Permission;
  const std::string denied_read = R"({"error":"Missing permission: DriveRead"})";
  struct Case {
    std::string name;
    std::string token;
    P permission;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"holder", token_for(reader), P::DriveRead, 200, ""},
      {"holder, other right", token_for(reader), P::DriveManage, 403, R"({"error":"Missing permission: DriveManage"})"},
      {"grant bound to a channel", token_for(channel_only), P::DriveRead, 403, denied_read},
      {"server-wide admin_access", token_for(admin_granted), P::DriveManage, 200, ""},
      {"administrator flag", token_for(flagged), P::DriveWrite, 200, ""},
      {"position 100", token_for(senior), P::DriveManage, 200, ""},
      {"no row", token_for(555), P::DriveRead, 403, denied_read},
      {"user 1", token_for(1), P::DriveManage, 200, ""},
      {"bad token", "x", P::DriveRead, 401, R"({"error":"Authentication error: Invalid or expired token"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = answer(c.token, c.permission);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, c.body);
  }
  // User 1 passes even without a row.
  run("DELETE FROM users WHERE id = 1");
  db::invalidate_user_access(*state->db, 1);
  EXPECT_EQ(answer(token_for(1), P::DriveRead).first, 200u);
}

// A pass the thread keeps for a token ends with the change that ends it,
// at once: each step checks twice, so that the second answer is the kept one.
TEST_F(GateTest, KeptPassesEndWithEveryChangeOfTheAccount) {
  add_user("owner");  // user 1 passes every check
  const std::int64_t ann = add_user("ann");
  auto group = db::ensure_default_group(*state->db);
  ASSERT_TRUE(group);
  const std::int64_t readers = *group;
  ASSERT_TRUE(db::add_user_to_group(*state->db, ann, readers));
  ASSERT_TRUE(db::grant_group_permission(*state->db, readers, db::Permission::DriveRead, std::nullopt));
  const std::string token = token_for(ann);
  auto status_twice = [&](const std::string& t) {
    const unsigned first = answer(t, db::Permission::DriveRead).first;
    EXPECT_EQ(answer(t, db::Permission::DriveRead).first, first);
    return first;
  };
  EXPECT_EQ(status_twice(token), 200u);
  EXPECT_TRUE(verify(token));

  // The grant goes: the next check refuses, though the token still passes.
  ASSERT_TRUE(db::revoke_group_permission(*state->db, readers, db::Permission::DriveRead, std::nullopt));
  EXPECT_EQ(status_twice(token), 403u);
  EXPECT_TRUE(verify(token));
  ASSERT_TRUE(db::grant_group_permission(*state->db, readers, db::Permission::DriveRead, std::nullopt));
  EXPECT_EQ(status_twice(token), 200u);

  // A ban, then a new token version: refused at once, on both paths.
  ASSERT_TRUE(db::ban_user(*state->db, ann, std::nullopt));
  EXPECT_EQ(status_twice(token), 401u);
  EXPECT_FALSE(verify(token));
  ASSERT_TRUE(db::unban_user(*state->db, ann));
  EXPECT_EQ(status_twice(token), 200u);
  ASSERT_TRUE(db::increment_token_version(*state->db, ann));
  EXPECT_EQ(status_twice(token), 401u);
  EXPECT_FALSE(verify(token));
  EXPECT_EQ(status_twice(token_for(ann, 1)), 200u);

  // A ban with an end runs out by the time alone: such an account's passes
  // are never kept, so the ban counts until its end and not after.
  run("UPDATE users SET banned_until = ? WHERE id = ?", db::time_text(DateTime::now().plus_seconds(2)), ann);
  db::invalidate_user_access(*state->db, ann);
  EXPECT_EQ(status_twice(token_for(ann, 1)), 401u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(status_twice(token_for(ann, 1)), 200u);
}

TEST_F(GateTest, FailedGrantsReadAnswers500AndLogsTheUser) {
  log::testing::CapturedLogFile log_file;

  add_user("owner");  // user 1 passes every check without the grants
  // The name contains a newline. The log assertion below expects it written as the two characters
  // \n, so the entry stays on one line.
  const std::int64_t ann = add_user("ann", "Ann\nFake line");
  // Without this table the grants cannot be read. The check answers a generic 500 body, while the
  // details go only to the log.
  run("DROP TABLE group_permissions");
  auto [status, body] = answer(token_for(ann), db::Permission::DriveRead);
  EXPECT_EQ(status, 500u);
  EXPECT_EQ(body, R"({"error":"Internal server error"})");

  const std::string file = log_file.finish("check_permission");
  EXPECT_NE(file.find("ERROR qm_server::http: check_permission DB error for Ann\\nFake line: Database error: "),
            std::string::npos)
      << file;
}

}  // namespace
}  // namespace qm::http
