// The HTTP/2 path memo between a real nghttp2 client session and a real
// server session: the server sees every request's path as the client sent
// it, however the bytes are split, padded or repeated, and repeated long
// coded paths are handed over decoded.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/http2_path_memo.hpp"
#include "network/http_serving.hpp"

namespace qm::net {
namespace {

// Wraps a real nghttp2 server session and records each decoded ":path" value in arrival order, so
// a case can compare what the session saw with what the client sent; the destructor deletes the
// session.
struct ServerSide {
  nghttp2_session* session = nullptr;
  std::vector<std::string> paths;

  ServerSide() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
          // Only ":path" is kept; the other pseudo-headers and "user-agent" reach the callback too
          // but are dropped.
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":path") {
            static_cast<ServerSide*>(user)->paths.emplace_back(reinterpret_cast<const char*>(value), valuelen);
          }
          return 0;
        });
    // `this` is the session's user data, which the header callback casts back to reach `paths`;
    // nghttp2 copies the callbacks, so the callbacks object can be deleted on the next line.
    nghttp2_session_server_new(&session, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
  }
  ~ServerSide() { nghttp2_session_del(session); }
};

// What a client session sends for GET requests of `paths`, preface first;
// each HEADERS frame padded by `padding` bytes.
std::string client_bytes(const std::vector<std::string>& paths, std::size_t padding) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  if (padding > 0) {
    // Asks for the frame's payload length plus `padding` bytes, capped at `max`, so each HEADERS
    // frame carries padding the memo must see past.
    nghttp2_session_callbacks_set_select_padding_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, std::size_t max, void* user) -> ssize_t {
          return static_cast<ssize_t>(std::min(max, frame->hd.length + *static_cast<std::size_t*>(user)));
        });
  }
  nghttp2_session* client = nullptr;
  // `&padding` becomes the session's user data, so the padding callback reads it through `user`;
  // it stays valid because the session is deleted before this function returns.
  nghttp2_session_client_new(&client, callbacks, &padding);
  nghttp2_session_callbacks_del(callbacks);
  // The SETTINGS frame is queued first, so the first send holds the client preface followed by
  // SETTINGS.
  nghttp2_submit_settings(client, NGHTTP2_FLAG_NONE, nullptr, 0);
  auto field = [](std::string_view name, std::string_view value) {
    // The fields point straight into the literals and `path`, which all live until
    // `nghttp2_submit_request` has returned.
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  std::string out;
  for (const std::string& path : paths) {
    const nghttp2_nv nva[] = {field(":method", "GET"), field(":scheme", "http"), field(":authority", "127.0.0.1"),
                              field(":path", path), field("user-agent", "memo-test")};
    // A positive return is the new stream's id, so every request in `paths` opens its own stream.
    EXPECT_GT(nghttp2_submit_request(client, nullptr, nva, std::size(nva), nullptr, nullptr), 0);
    // The send queue is drained after each request, so `out` holds the requests' frames in the
    // order of `paths`; the loop ends when nothing is left (0) or on an error (negative).
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(client, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
  }
  nghttp2_session_del(client);
  return out;
}

TEST(Http2PathMemo, ServerSeesEveryPathAsSent) {
  // Long tokens give paths of a few hundred bytes, unlike the short "/bare?x=1" case, which
  // expects no replacement.
  const std::string token_path = "/api/drive/list?token=" + std::string(200, 'k') + "." + std::string(60, 'Q') + "_-9";
  const std::string other_path = "/api/files/report.pdf?token=" + std::string(120, 'z');
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::size_t chunk;  // bytes per read; 0: all at once
    std::size_t padding;
    // The count `memo.replaced()` must report once all bytes have been received.
    std::uint64_t replaced;
  };
  const Case cases[] = {
      {"a repeated long path", std::vector<std::string>(6, token_path), 0, 0, 6},
      {"split into reads of one byte", std::vector<std::string>(4, token_path), 1, 0, 0},
      {"split into reads of 100 bytes", std::vector<std::string>(8, token_path), 100, 0, 0},
      {"padded frames", std::vector<std::string>(3, token_path), 0, 40, 3},
      {"two paths in turn", {token_path, other_path, token_path, other_path}, 0, 0, 4},
      {"short paths stay coded", std::vector<std::string>(3, "/bare?x=1"), 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = client_bytes(c.paths, c.padding);
    ServerSide server;
    Http2PathMemo memo;
    // A `chunk` of 0 hands the whole byte string to a single `receive` call.
    const std::size_t chunk = c.chunk == 0 ? bytes.size() : c.chunk;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      const std::size_t n = std::min(chunk, bytes.size() - at);
      // Any nonzero return from `receive` ends the case at once.
      ASSERT_EQ(memo.receive(server.session, reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, n), 0);
    }
    EXPECT_EQ(server.paths, c.paths);
    // With 100-byte reads, some frames fit wholly inside one read and others straddle two, so only
    // an upper bound on `replaced()` holds.
    if (c.chunk == 100) {
      EXPECT_LE(memo.replaced(), c.paths.size());  // whole frames may land in one read
    } else {
      EXPECT_EQ(memo.replaced(), c.replaced);
    }
  }
}

// Feeds the memo a hand-built HEADERS frame that the session must refuse, and checks that the memo
// replaces nothing and no path reaches the server callback.
TEST(Http2PathMemo, BadCodingIsLeftToTheSession) {
  // A HEADERS frame whose Huffman-coded ":path" holds the end-of-string
  // code: the session refuses it as it would without the memo.
  std::string block = "\x82\x86\x04";
  // The top bit marks the string as Huffman-coded, and the low bits give a length of 40, which the
  // next line fills with 0xff bytes.
  block += static_cast<char>(0x80 | 40);
  block += std::string(40, '\xff');
  std::string frame;
  // The three-byte frame length has two zero high bytes, so the block must stay under 256 bytes.
  frame += '\0';
  frame += '\0';
  frame += static_cast<char>(block.size());
  frame += static_cast<char>(NGHTTP2_HEADERS);
  frame += static_cast<char>(NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM);
  // The HEADERS frame goes on stream 1.
  frame += std::string("\0\0\0\x01", 4);
  frame += block;
  const std::string bytes = std::string(kHttp2Preface) + std::string("\0\0\0\x04\0\0\0\0\0", 9) + frame;
  ServerSide server;
  Http2PathMemo memo;
  // The return value is not checked: the session may report an error here, and only the memo's
  // count and the recorded paths matter.
  memo.receive(server.session, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  EXPECT_EQ(memo.replaced(), 0u);
  EXPECT_TRUE(server.paths.empty());
}

}  // namespace
}  // namespace qm::net
