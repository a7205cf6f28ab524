// The avatar routes on the real server: upload with its checks, log lines
// and broadcast; removal; download with its token and user_id rules.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "db/users.hpp"
#include "logging/log.hpp"
#include "qm-server/tests/http/upload_test_support.hpp"
#include "qm-server/tests/support/image_fixtures.hpp"
#include "qm-server/tests/support/log_test_support.hpp"

namespace qm::http {
namespace {

using testing::kHttp1;
using testing::Part;
using testing::Reply;
using testing::UploadTest;
using testing::multipart_body;

class AvatarRouteTest : public UploadTest {
 protected:
  // For example, user 7 maps to avatars_dir + "/avatar_7.png". This is the only file name the
  // upload keeps.
  std::string avatar_file(std::int64_t user) { return http->avatars_dir + "/avatar_" + std::to_string(user) + ".png"; }

  // fetch_optional yields an outer empty value when the user has no row and an inner empty value
  // when avatar_url is NULL. Both cases, and an empty connection-free result, collapse to nullopt
  // here.
  std::optional<std::string> avatar_url(std::int64_t user) {
    auto connection = state->db->acquire();
    auto stmt = (*connection)->prepare("SELECT avatar_url FROM users WHERE id = ?");
    stmt->bind(user);
    auto value = stmt->fetch_optional([](const db::Statement& r) { return r.get_optional_text(0); });
    return value && *value ? **value : std::nullopt;
  }

  // The AvatarUpdated user ids published since `receiver` subscribed.
  static std::vector<std::int64_t> announced(session::ServerBroadcastReceiver& receiver) {
    // Drains the receiver without blocking and stops at the first status that is not Message. Any
    // message other than AvatarUpdated is skipped, so the ids come back in publishing order.
    std::vector<std::int64_t> ids;
    for (;;) {
      auto item = receiver.try_receive();
      if (item.status != runtime::BroadcastStatus::Message) break;
      if (const auto* update = std::get_if<ServerMessage::AvatarUpdated>(&item.message->message().value))
        ids.push_back(update->user_id);
    }
    return ids;
  }

  // `auth` is a whole header line such as "Authorization: Bearer …". An empty string sends no
  // Authorization header.
  Reply upload(const std::string& auth, std::vector<Part> parts) {
    return post("/api/user/avatar", multipart_body(parts), auth);
  }
};

TEST_F(AvatarRouteTest, UploadRefusalsInTheirOrder) {
  const std::int64_t ann = add_user("ann", "Ann");
  const std::string png = qm::testing::make_image(".png", 20, 20, 3);
  // A valid PNG padded with zero bytes to exactly 10'485'760 bytes (10 MiB). Adding one byte gives
  // the "too large" case, and the padded image itself must still decode.
  std::string at_limit = png + std::string(10'485'760 - png.size(), '\0');
  struct Case {
    std::string what;
    std::string auth;
    std::vector<Part> parts;
    int status;
    std::string error;
  };
  const std::string good = bearer(ann);
  // Authentication is refused first, even though the part is valid. After that come the missing
  // part, the declared type of the first part, decodability, byte size, and finally the pixel
  // dimensions. "bomb" claims 30000x30000 in its header, which is refused by the dimension check.
  const Case cases[] = {
      {"no header", "", {{"f", "a.png", "image/png", png}}, 401, "Authentication error: Invalid or expired token"},
      {"small b", "Authorization: bearer " + token_for(ann), {{"f", "a.png", "image/png", png}}, 401,
       "Authentication error: Invalid or expired token"},
      {"scheme word alone", "Authorization: Bearer", {{"f", "a.png", "image/png", png}}, 401,
       "Authentication error: Invalid or expired token"},
      {"no part", good, {}, 400, "No file provided"},
      {"octet-stream PNG", good, {{"f", "a.png", "application/octet-stream", png}}, 400,
       "Only image files are allowed"},
      // The first part decides; the image after it is never read.
      {"text first", good, {{"f", "a.txt", "text/plain", "hi"}, {"f", "a.png", "image/png", png}}, 400,
       "Only image files are allowed"},
      {"text posing as PNG", good, {{"f", "a.png", "image/png", "just some words"}}, 400, "Invalid image"},
      {"SVG", good, {{"f", "a.svg", "image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"}}, 400,
       "Invalid image"},
      {"one byte over 10 MiB", good, {{"f", "a.png", "image/png", at_limit + "x"}}, 400, "File too large (max 10MB)"},
      {"4097 wide", good, {{"f", "a.png", "image/png", qm::testing::make_image(".png", 4097, 10, 1)}}, 400,
       "Image too large (max 4096x4096)"},
      {"bomb", good, {{"f", "a.png", "image/png", qm::testing::png_claiming(30000, 30000)}}, 400,
       "Image too large (max 4096x4096)"},
  };
  // Subscribed before any case, so an announcement from any refused upload would show up in the
  // check below.
  auto receiver = state->broadcast_tx->subscribe();
  for (const Case& c : cases) {
    Reply reply = upload(c.auth, c.parts);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, R"({"error":")" + c.error + R"("})") << c.what;
  }
  // After every refusal, no file (staged or final) is left, the marker stays NULL and nothing was
  // broadcast.
  EXPECT_TRUE(names_in(http->avatars_dir).empty());
  EXPECT_EQ(avatar_url(ann), std::nullopt);
  EXPECT_TRUE(announced(receiver).empty());

  // Exactly 10 MiB of a valid image (trailing bytes after its end) passes.
  Reply limit = upload(good, {{"f", "a.png", "image/png", at_limit}});
  EXPECT_EQ(limit.status, 200) << limit.body;
  // A cut image passes the header and fails the decode.
  std::string cut = qm::testing::make_image(".jpg", 64, 64, 3);
  // Halving the JPEG keeps its header, so the dimension checks pass and the decoder fails. The
  // error text then carries the decoder's message after "Invalid image: ".
  cut.resize(cut.size() / 2);
  Reply damaged = upload(good, {{"f", "a.jpg", "image/jpeg", cut}});
  EXPECT_EQ(damaged.status, 400);
  EXPECT_TRUE(damaged.body.starts_with(R"({"error":"Invalid image: )")) << damaged.body;
}

TEST_F(AvatarRouteTest, UploadStoresAFittedPngMarksTheRowAndTellsEveryone) {
  const std::int64_t ann = add_user("ann", "Ann");
  struct Case {
    std::string what;
    std::optional<std::string> type;
    std::string content;
    int width, height, bands;
    VipsBandFormat format;
  };
  // The expected sizes fit the longer side to 256 and keep the aspect ratio. 300x200 becomes
  // 256x171 because 200·256/300 = 170.67 rounds to 171. 64x64 is enlarged to 256x256. The 50x100
  // CMYK JPEG becomes 128x256 with 3 bands, and 16-bit samples stay USHORT.
  const Case cases[] = {
      {"300x200 PNG", "image/png", qm::testing::make_image(".png", 300, 200, 4), 256, 171, 4, VIPS_FORMAT_UCHAR},
      {"JPEG without a type", std::nullopt, qm::testing::make_image(".jpg", 100, 50, 3), 256, 128, 3,
       VIPS_FORMAT_UCHAR},
      {"JPEG declared PNG", "image/png", qm::testing::make_image(".jpg", 1000, 500, 1), 256, 128, 1,
       VIPS_FORMAT_UCHAR},
      {"64x64 enlarged", "image/gif", qm::testing::make_image(".gif", 64, 64, 3), 256, 256, 4, VIPS_FORMAT_UCHAR},
      {"4096x1", "image/png", qm::testing::make_image(".png", 4096, 1, 2), 256, 1, 2, VIPS_FORMAT_UCHAR},
      {"16-bit kept", "image/png", qm::testing::make_image(".png", 64, 32, 3, true), 256, 128, 3,
       VIPS_FORMAT_USHORT},
      {"256x256 as it is", "image/webp", qm::testing::make_image(".webp", 256, 256, 3), 256, 256, 3,
       VIPS_FORMAT_UCHAR},
      {"CMYK JPEG", "image/jpeg", qm::testing::make_image(".jpg", 50, 100, 4, false, VIPS_INTERPRETATION_CMYK), 128,
       256, 3, VIPS_FORMAT_UCHAR},
  };
  for (const Case& c : cases) {
    // A new receiver for each case, so each upload must produce exactly one AvatarUpdated message
    // for ann.
    auto receiver = state->broadcast_tx->subscribe();
    // The part's name and file name are arbitrary. A nullopt type sends the part without a
    // Content-Type, which the "JPEG without a type" case accepts.
    Reply reply = upload(bearer(ann), {{"avatar", "any-name", c.type, c.content}});
    ASSERT_EQ(reply.status, 200) << c.what << ": " << reply.body;
    EXPECT_EQ(reply.body, R"({"url":"custom"})");
    const auto stored = qm::testing::decoded_size(contents(avatar_file(ann)));
    // Bytes 1 to 3 of a PNG signature spell "PNG", so the stored file is PNG whatever format was
    // sent.
    EXPECT_EQ(contents(avatar_file(ann)).substr(1, 3), "PNG") << c.what;
    EXPECT_EQ(stored.width, c.width) << c.what;
    EXPECT_EQ(stored.height, c.height) << c.what;
    EXPECT_EQ(stored.bands, c.bands) << c.what;
    EXPECT_EQ(stored.format, c.format) << c.what;
    EXPECT_EQ(avatar_url(ann), "custom");
    EXPECT_EQ(announced(receiver), std::vector<std::int64_t>{ann}) << c.what;
  }
  // Only the avatar itself is left: staged files are renamed over it.
  EXPECT_EQ(names_in(http->avatars_dir), std::vector<std::string>{"avatar_" + std::to_string(ann) + ".png"});

  // A token of a user without a row: the file is written, nothing changes in
  // the store, and the update still goes out.
  auto receiver = state->broadcast_tx->subscribe();
  // User 777 has a valid token but no row. The file is still written and the update is still
  // announced.
  Reply ghost = upload(bearer(777), {{"f", "g.png", "image/png", qm::testing::make_image(".png", 10, 10, 3)}});
  EXPECT_EQ(ghost.status, 200) << ghost.body;
  EXPECT_TRUE(std::filesystem::exists(avatar_file(777)));
  EXPECT_EQ(announced(receiver), std::vector<std::int64_t>{777});
}

TEST_F(AvatarRouteTest, UploadLogsTheDisplayNameOrUnknown) {
  log::testing::CapturedLogFile log_file;

  // The display name contains quotes and a newline. In the expected log lines, the newline is
  // written as \n and the inner quotes are left as they are.
  const std::int64_t ann = add_user("ann", "Ann \"A\"\nB");
  const std::int64_t bob = add_user("bob");  // no display name: never his user name
  const std::string png = qm::testing::make_image(".png", 30, 20, 3);
  EXPECT_EQ(upload(bearer(ann), {{"f", "a.png", "image/png", png}}).status, 200);
  EXPECT_EQ(upload(bearer(bob), {{"f", "a.png", "image/png", png}}).status, 200);
  // Passed the last expected line's text, "complete for \"unknown\"", before the file is searched.
  const std::string file = log_file.finish("complete for \"unknown\"");
  const std::string size = std::to_string(png.size());
  for (const std::string& line : {
           "INFO qm_server::http: Processing avatar upload for \"Ann \"A\"\\nB\", data size: " + size,
           std::string("INFO qm_server::http: Image loaded: 30x20"),
           std::string("INFO qm_server::http: Setting avatar marker for \"Ann \"A\"\\nB\""),
           std::string("INFO qm_server::http: Avatar upload complete for \"Ann \"A\"\\nB\""),
           "INFO qm_server::http: Processing avatar upload for \"unknown\", data size: " + size,
           std::string("INFO qm_server::http: Avatar upload complete for \"unknown\""),
       })
    EXPECT_NE(file.find(line), std::string::npos) << line << "\n" << file;
  // Bob has no display name, so his user name must not appear in any log line.
  EXPECT_EQ(file.find("bob"), std::string::npos);
}

TEST_F(AvatarRouteTest, RemovalClearsTheMarkerEvenWithoutAFile) {
  const std::int64_t ann = add_user("ann", "Ann");
  ASSERT_EQ(upload(bearer(ann), {{"f", "a.png", "image/png", qm::testing::make_image(".png", 8, 8, 3)}}).status, 200);
  auto receiver = state->broadcast_tx->subscribe();
  const std::string del = std::string(kHttp1) + " -X DELETE -H '" + bearer(ann) + "'";
  // The second round finds no file and still answers 200, clears the marker and announces again.
  // That is why two ids are expected below.
  for (int round = 0; round < 2; ++round) {
    Reply reply = fetch(del, "/api/user/avatar");
    EXPECT_EQ(reply.status, 200) << round;
    EXPECT_EQ(reply.body, R"({"success":true})");
    EXPECT_FALSE(std::filesystem::exists(avatar_file(ann)));
    EXPECT_EQ(avatar_url(ann), std::nullopt);
  }
  EXPECT_EQ(announced(receiver), (std::vector<std::int64_t>{ann, ann}));
  // A user without a row, and refused tokens.
  EXPECT_EQ(fetch(std::string(kHttp1) + " -X DELETE -H '" + bearer(555) + "'", "/api/user/avatar").status, 200);
  // No Authorization header at all, and a lowercase "bearer" scheme, are both refused.
  for (const std::string& auth : {std::string(), "Authorization: bearer " + token_for(ann)}) {
    Reply refused = fetch(std::string(kHttp1) + " -X DELETE -H '" + auth + "'", "/api/user/avatar");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"error":"Authentication error: Invalid or expired token"})");
  }
}

TEST_F(AvatarRouteTest, DownloadTokenAndUserIdRules) {
  const std::int64_t ann = add_user("ann", "Ann");
  // Any bytes are served as stored. Only the file's presence matters, not whether it is a real
  // image.
  const std::string png = "\x89PNG seven";
  std::ofstream(avatar_file(7), std::ios::binary) << png;  // a file without a row: only the file matters
  const std::string good = token_for(ann);
  // Issued two days before now, so a token created with this time is expired.
  const auto old = static_cast<std::int64_t>(std::time(nullptr)) - 2 * 86400;
  const std::string expired = *session::create_session_token(state->jwt_secret, ann, "ann", 0, old);
  struct Case {
    std::string what;
    std::string header;  // Authorization value, or none
    std::string query;
    int status;
    std::string body;
  };
  // A Bearer header takes the place of the query token, even when it is expired, while another
  // scheme falls back to the query token. The token is checked before user_id. user_id accepts a
  // plus sign and leading zeros, and anything else that is not a 64-bit integer answers 400. 2^63
  // is one past the largest, and -1 parses but no file exists for it.
  const Case cases[] = {
      {"query token", "", "?user_id=7&token=" + good, 200, png},
      {"header token", "Bearer " + good, "?user_id=7", 200, png},
      {"header wins even expired", "Bearer " + expired, "?user_id=7&token=" + good, 401, "Unauthorized"},
      // (A bare "Bearer " loses its trailing space in the header parser.)
      {"second space is part of the token", "Bearer  " + good, "?user_id=7&token=" + good, 401, "Unauthorized"},
      {"other scheme: query used", "Basic abc", "?user_id=7&token=" + good, 200, png},
      {"no token at all", "", "?user_id=7", 401, "Unauthorized"},
      {"token before user_id", "", "", 401, "Unauthorized"},
      {"plus sign", "", "?user_id=%2B7&token=" + good, 200, png},
      {"leading zeros", "", "?user_id=007&token=" + good, 200, png},
      {"missing", "", "?token=" + good, 400, "Missing user_id parameter"},
      {"empty", "", "?user_id=&token=" + good, 400, "Missing user_id parameter"},
      {"letters", "", "?user_id=abc&token=" + good, 400, "Missing user_id parameter"},
      {"space before", "", "?user_id=%207&token=" + good, 400, "Missing user_id parameter"},
      {"space after", "", "?user_id=7+&token=" + good, 400, "Missing user_id parameter"},
      {"2^63", "", "?user_id=9223372036854775808&token=" + good, 400, "Missing user_id parameter"},
      {"minus one", "", "?user_id=-1&token=" + good, 404, "Avatar not found"},
      {"nobody's file", "", "?user_id=8&token=" + good, 404, "Avatar not found"},
  };
  for (const Case& c : cases) {
    // When no Authorization header is given, the option is left out entirely instead of sending an
    // empty header.
    const std::string header = c.header.empty() ? "" : "-H 'Authorization: " + c.header + "'";
    Reply reply = fetch(std::string(kHttp1) + " " + header, "/api/user/avatar" + c.query);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, c.body) << c.what;
    // A served avatar is labelled image/png. Every refusal, 400, 401 or 404 alike, is plain UTF-8
    // text.
    EXPECT_TRUE(reply.has_header(c.status == 200 ? "content-type: image/png" : "content-type: text/plain; charset=utf-8"))
        << c.what << "\n" << reply.headers;
  }
}

}  // namespace
}  // namespace qm::http
