/*
 * Tests routing, the socket-address parser and the HTTPS redirect without any connection. Each
 * request is built by hand (make_request or split_target) and run through Router::handle on a
 * fresh io_context. The handlers made by tagged write their tag, captured parameters and body
 * limit into the body, so one string comparison shows which route matched, what it captured and
 * which limit applied. build_router combines a router that has limits and a layer with one that
 * serves "/", which lets the tests show where limits and the layer reach after a merge.
 */
#include "network/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "network/address.hpp"
#include "network/http_serving.hpp"
#include "network/redirect.hpp"

namespace qm::net {
namespace {

// Runs the handler coroutine on its own io_context; `io.run()` returns once the coroutine has
// finished and set `out`.
Response run(const Router& router, Request& request) {
  boost::asio::io_context io;
  Response out;
  boost::asio::co_spawn(
      io, [&]() -> Task<void> { out = co_await router.handle(request); }, boost::asio::detached);
  io.run();
  return out;
}

// The body format is "tag|name=value;...|limit"; for example, "/api/files/x" yields
// "files|filename=x;|10737418240". The tag is captured by value, so the handler keeps its own
// copy.
Handler tagged(std::string tag) {
  return [tag](Request& r) -> Task<Response> {
    std::string text = tag + "|";
    for (const auto& [name, value] : r.params) text += name + "=" + value + ";";
    text += "|" + std::to_string(r.body_limit);
    co_return Response::text(200, text);
  };
}

// Splits at the first '?'. Without one, `substr(0, npos)` takes the whole target as the path and
// `query` keeps its default.
Request make_request(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  std::size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  return r;
}

// `std::get` throws if the body holds a different alternative, which fails the test.
std::string body_of(const Response& r) { return std::get<std::string>(r.body); }

// The shape of the server's real routing: an API router with limits and a
// layer, merged into a router that serves "/".
Router build_router() {
  // These are 501 × 1,048,576 and 10 × 1,073,741,824 bytes.
  constexpr std::uint64_t k501MiB = 525'336'576, k10GiB = 10'737'418'240;
  Router api;
  api.post("/api/upload", tagged("upload")).body_limit(k501MiB);
  // The table shows that each body_limit call covers the routes added since the previous call:
  // upload gets 501 MiB, the routes from files to drive-file get 10 GiB, and webhooks, added
  // after, keeps the default of 2,097,152.
  api.get("/api/files/:filename", tagged("files"))
      .get("/api/files/special", tagged("special"))
      .post("/api/user/avatar", tagged("avatar-post"))
      .del("/api/user/avatar", tagged("avatar-delete"))
      .get("/api/user/avatar", tagged("avatar-get"))
      .get("/api/drive/file/*id", tagged("drive-file"))
      .body_limit(k10GiB)
      .post("/api/webhooks", tagged("webhooks"))
      .layer([](Request& r, const Handler& next) -> Task<Response> {
        // (g++ 12 miscompiles co_await inside ?:)
        Response res = Response::empty(200);
        // OPTIONS is answered here with an empty 200 and never reaches routing, so no 405 is
        // produced even though no route accepts OPTIONS.
        if (r.method != "OPTIONS") res = co_await next(r);
        res.headers.add("vary", "origin");
        co_return res;
      });
  Router root;
  root.get("/", tagged("ws"));
  // The merge moves api's routes, limits and layer into root, next to "/".
  root.merge(std::move(api));
  return root;
}

TEST(Router, DispatchTable) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    std::string body;
    const char* allow;
  };
  // "special" wins over ":filename" even though it was registered later; ":filename" matches
  // exactly one non-empty segment, while "*id" takes the rest of the path, slashes included, but
  // not an empty rest. Escapes are decoded after matching, so "%2F" stays inside one segment. HEAD
  // is served by the GET route, Allow lists methods in registration order with HEAD after GET, and
  // there is no trailing-slash folding.
  const Case cases[] = {
      {"GET", "/api/files/x", 200, "files|filename=x;|10737418240", nullptr},
      {"GET", "/api/files/a%20b?token=t", 200, "files|filename=a b;|10737418240", nullptr},
      {"HEAD", "/api/files/x", 200, "files|filename=x;|10737418240", nullptr},
      {"GET", "/api/files/special", 200, "special||10737418240", nullptr},
      {"GET", "/api/files/a/b", 404, "", nullptr},
      {"GET", "/api/files/", 404, "", nullptr},
      {"GET", "/api/drive/file/a/b/c", 200, "drive-file|id=a/b/c;|10737418240", nullptr},
      {"GET", "/api/drive/file/a%2Fb", 200, "drive-file|id=a/b;|10737418240", nullptr},
      {"GET", "/api/drive/file/", 404, "", nullptr},
      {"POST", "/api/upload", 200, "upload||525336576", nullptr},
      {"DELETE", "/api/upload", 405, "", "POST"},
      {"POST", "/api/webhooks", 200, "webhooks||2097152", nullptr},
      {"PUT", "/api/user/avatar", 405, "", "POST,DELETE,GET,HEAD"},
      {"DELETE", "/api/user/avatar", 200, "avatar-delete||10737418240", nullptr},
      {"POST", "/", 405, "", "GET,HEAD"},
      {"HEAD", "/", 200, "ws||2097152", nullptr},
      {"GET", "/api/upload/", 404, "", nullptr},
      {"GET", "/nowhere", 404, "", nullptr},
      {"GET", "/api/files/%FF", 400, "Invalid URL: Invalid UTF-8 in `filename`", nullptr},
  };
  Router router = build_router();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request request = make_request(c.method, c.target);
    Response response = run(router, request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(body_of(response), c.body);
    // The Allow header comes only with 405 answers.
    const std::string* allow = response.headers.find("allow");
    if (c.allow) {
      ASSERT_NE(allow, nullptr);
      EXPECT_EQ(*allow, c.allow);
    } else {
      EXPECT_EQ(allow, nullptr);
    }
  }
}

TEST(Router, LayerWrapsItsRoutesAndTheir405AnswersOnly) {
  Router router = build_router();
  struct Case {
    const char* method;
    const char* path;
    unsigned status;
    bool vary;
  };
  const Case cases[] = {
      {"OPTIONS", "/api/upload", 200, true},  // answered by the layer, no handler
      {"DELETE", "/api/upload", 405, true},
      {"GET", "/api/files/x", 200, true},
      {"GET", "/", 200, false},   // the other router's route
      {"POST", "/", 405, false},
      {"GET", "/nowhere", 404, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request request = make_request(c.method, c.path);
    Response response = run(router, request);
    EXPECT_EQ(response.status, c.status);
    // "vary" shows whether the layer ran: it is present for api paths, including 405, and absent
    // for root's route and for 404.
    EXPECT_EQ(response.headers.contains("vary"), c.vary);
    if (c.method == std::string("OPTIONS")) {
      EXPECT_EQ(body_of(response), "");
    }
  }
}

TEST(Router, FallbackAnswersUnmatchedPaths) {
  Router router;
  router.fallback(tagged("fallback"));
  Request request = make_request("PATCH", "/any/thing");
  // The fallback receives any method, has no parameters and gets the default limit of 2,097,152.
  EXPECT_EQ(body_of(run(router, request)), "fallback||2097152");
}

TEST(Router, PercentDecodeKeepsMalformedEscapes) {
  // Hex digits are decoded in either case; a '%' without two hex digits after it is kept
  // literally.
  EXPECT_EQ(percent_decode("a%20b%2fc"), "a b/c");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

TEST(SocketAddressText, ParsesOnlyAddressesWithPorts) {
  struct Case {
    const char* text;
    std::optional<std::string> standard;
  };
  // Only numeric addresses with a port are accepted: IPv6 must be bracketed, bracketed IPv4 and
  // names are refused, and the port must be plain digits no larger than 65535. The output is the
  // address's canonical text, so "2001:DB8:0:0::1" comes back lowercase and compressed.
  const Case cases[] = {
      {"127.0.0.1:443", "127.0.0.1:443"},
      {"0.0.0.0:80", "0.0.0.0:80"},
      {"[::1]:443", "[::1]:443"},
      {"[2001:DB8:0:0::1]:8443", "[2001:db8::1]:8443"},
      {"::1:443", std::nullopt},
      {"localhost:443", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"1.2.3:80", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {":443", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_socket_address(c.text);
    ASSERT_EQ(parsed.has_value(), c.standard.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->to_string(), *c.standard);
    }
  }
}

// Whatever the chosen source holds must be a host, with an optional port:
// anything else would send the client somewhere else. Such a request is
// answered as one without a host, whatever the sources after it hold.
TEST(RedirectToHttps, AHostThatIsNoHostIsRefused) {
  struct Case {
    const char* name;
    std::string header;
    std::string value;
  };
  const Case cases[] = {
      {"path", "Host", "evil.example/phish"},
      {"user information", "Host", "chat.example@evil.example"},
      {"backslash", "Host", "evil.example\\chat.example"},
      {"space", "Host", "chat example"},
      {"tab", "Host", "chat\texample"},
      {"query", "Host", "evil.example?x"},
      {"fragment", "Host", "evil.example#x"},
      {"empty", "Host", ""},
      {"port only", "Host", ":8443"},
      {"empty port", "Host", "chat.example:"},
      {"port not a number", "Host", "chat.example:https"},
      {"port too large", "Host", "chat.example:65536"},
      {"port too long", "Host", "chat.example:000443"},
      {"two ports", "Host", "chat.example:1:2"},
      {"bare IPv6 address", "Host", "2001:db8::1"},
      {"unclosed bracket", "Host", "[2001:db8::1"},
      {"bracketed name", "Host", "[chat.example]"},
      {"text after the bracket", "Host", "[::1]x"},
      {"percent escape", "Host", "evil.example%2f"},
      {"from X-Forwarded-Host", "X-Forwarded-Host", "evil.example/x"},
      {"from Forwarded", "Forwarded", "host=\"evil.example/x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.target = "/x";
    // split_target fills path and query from `target`, which the redirect uses to build its
    // location.
    split_target(request);
    request.headers.add(c.header, c.value);
    // A valid Host is added below the header under test, so it could only be picked if the invalid
    // source were skipped.
    if (c.header != "Host") request.headers.add("Host", "chat.example");
    Response response = redirect_to_https(request);
    EXPECT_EQ(response.status, 400u);
    EXPECT_EQ(response.headers.find("location"), nullptr);
    EXPECT_EQ(body_of(response), "No host found in request");
  }
}

TEST(RedirectToHttps, HostSourcesAndLocation) {
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string location_or_body;
  };
  // The cases give the order of host sources: X-Forwarded-Host over Host, and the first Forwarded
  // element's host (key matched in any case, quotes removed) over Host. Only the first Host header
  // counts, and a non-ASCII value is passed over for the next source. An absolute-form target
  // supplies its host, without the port, only when no header gives one; the path and query always
  // come from the target.
  const Case cases[] = {
      {"host with query", "/path/x?a=1&b=2", {{"Host", "example.com"}}, 308,
       "https://example.com/path/x?a=1&b=2"},
      {"host keeps its port", "/", {{"host", "example.com:8080"}}, 308, "https://example.com:8080/"},
      {"x-forwarded-host wins over host", "/a", {{"Host", "inner"}, {"X-Forwarded-Host", "outer"}},
       308, "https://outer/a"},
      {"forwarded first element, quotes removed", "/a",
       {{"Forwarded", "for=1.2.3.4; HOST=\"first.example\", host=second.example"},
        {"Host", "h"}},
       308, "https://first.example/a"},
      {"forwarded without host falls to host", "/a",
       {{"Forwarded", "for=1.2.3.4;proto=http, host=second"}, {"Host", "h"}}, 308, "https://h/a"},
      {"only the first host header counts", "/", {{"Host", "one"}, {"Host", "two"}}, 308,
       "https://one/"},
      {"non-ascii header yields nothing", "/", {{"X-Forwarded-Host", "b\xC3\xA4" "d"}, {"Host", "ok"}},
       308, "https://ok/"},
      {"absolute form: authority host without port", "http://abs.example:81/p?q", {}, 308,
       "https://abs.example/p?q"},
      {"absolute form with host header: host wins, target path only", "http://abs.example/p?q",
       {{"Host", "h:1"}}, 308, "https://h:1/p?q"},
      {"absolute form without path", "http://abs.example", {}, 308, "https://abs.example/"},
      {"no host at all", "/x", {}, 400, "No host found in request"},
      {"IPv6 literal with port", "/", {{"Host", "[2001:db8::1]:8443"}}, 308, "https://[2001:db8::1]:8443/"},
      {"IPv4 address", "/", {{"Host", "192.0.2.7"}}, 308, "https://192.0.2.7/"},
      {"name with underscore and digits", "/", {{"Host", "chat_1.example-2.test:1"}}, 308,
       "https://chat_1.example-2.test:1/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    // A POST shows that the redirect answers 308 whatever the method.
    request.method = "POST";
    request.target = c.target;
    split_target(request);  // as the connections do
    for (const auto& [n, v] : c.headers) request.headers.add(n, v);

    Response response = redirect_to_https(request);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 308) {
      ASSERT_NE(response.headers.find("location"), nullptr);
      EXPECT_EQ(*response.headers.find("location"), c.location_or_body);
      EXPECT_EQ(body_of(response), "");
    } else {
      EXPECT_EQ(body_of(response), c.location_or_body);
      // Refusals are plain-text bodies, while a 308 carries only the location.
      EXPECT_EQ(*response.headers.find("content-type"), "text/plain; charset=utf-8");
    }
  }
}

}  // namespace
}  // namespace qm::net
