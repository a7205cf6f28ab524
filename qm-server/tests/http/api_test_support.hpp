#pragma once

// The API router served by the real network stack on a loopback port, over a
// real store, and curl as the client (HTTP/1.1 or HTTP/2 with prior
// knowledge).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "db/seed.hpp"
#include "http/api_router.hpp"
#include "http/http_state.hpp"
#include "runtime/blocking_pool.hpp"
#include "qm-server/tests/support/network_test_support.hpp"
#include "qm-server/tests/support/ws_test_support.hpp"
#include "session/session_token.hpp"

namespace qm::http::testing {

struct Reply {
  int status = 0;
  std::string headers;  // lower-cased, one "name: value" per line
  std::string body;

  bool has_header(const std::string& line) const { return headers.find(line + "\r\n") != std::string::npos; }
};

inline const char* const kHttp1 = "--http1.1";
inline const char* const kHttp2 = "--http2-prior-knowledge";

class ApiTest : public session::testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    ASSERT_TRUE(db::seed_defaults(*state->db));
    http = create_http_state(*state, dir.file("uploads"), dir.file("avatars"), 0, blocking);
    port = net::test::free_port();
    net::NetworkOptions options;
    options.ip = "127.0.0.1";
    options.port = port;
    options.no_tls = true;
    server.start(options, build_api_router(http));
    ASSERT_TRUE(net::test::wait_listening(port));
    base = "http://127.0.0.1:" + std::to_string(port);
  }

  // curl with `args` (flags, then the URL path in quotes is added).
  Reply fetch(const std::string& flags, const std::string& target, const std::string& extra = "") {
    auto r = net::test::run_command("curl -sS -i " + flags + " " + extra + " '" + base + target + "'");
    Reply reply;
    std::size_t split = r.output.find("\r\n\r\n");
    std::string head = r.output.substr(0, split);
    // A 100 Continue comes before the answer.
    while (head.starts_with("HTTP/1.1 100")) {
      r.output = r.output.substr(split + 4);
      split = r.output.find("\r\n\r\n");
      head = r.output.substr(0, split);
    }
    if (split == std::string::npos) {
      ADD_FAILURE() << "no answer: " << r.output;
      return reply;
    }
    reply.body = r.output.substr(split + 4);
    std::size_t space = head.find(' ');
    reply.status = std::atoi(head.c_str() + space + 1);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    reply.headers = head.substr(head.find("\r\n") + 2) + "\r\n";
    return reply;
  }

  std::string token_for(std::int64_t user_id, std::int64_t version = 0) {
    auto token = session::create_session_token(state->jwt_secret, user_id, "someone", version);
    EXPECT_TRUE(token);
    return *token;
  }

  runtime::BlockingPool blocking{2, "qm-test-blocking"};
  std::shared_ptr<HttpState> http;
  net::test::TestServer server;
  std::uint16_t port = 0;
  std::string base;
};

}  // namespace qm::http::testing
