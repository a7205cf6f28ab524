#include <gtest/gtest.h>

#include <string>

#include "loopback_http_fixture.hpp"
#include "rich_content/http_client.hpp"

using qm::rich::AddressPolicy;
using qm::rich::HttpClient;
using qm::rich::HttpError;
using qm::rich::HttpRequest;
using qm::rich::IpAddress;
using qm::testing::LoopbackHttpServer;
using qm::testing::ReceivedRequest;
using qm::testing::ResponseWriter;

namespace {

// Every name resolves to the loopback fixture, and only loopback may be
// reached: the production rule stays as it is.
AddressPolicy loopback_policy() {
  // The first callable turns a host name into addresses within a time limit; the second decides
  // whether one address may be connected to.
  return AddressPolicy{
      [](std::string_view, std::chrono::milliseconds) {
        return std::optional<std::vector<IpAddress>>({IpAddress::v4(0x7F000001)});
      },
      [](const IpAddress& a) { return a == IpAddress::v4(0x7F000001); }};
}

class HttpClientTest : public ::testing::Test {
 protected:
  // The host appears in the URL and so in the Host header, but resolution is left to
  // loopback_policy, so any name reaches the fixture's port.
  std::string url(std::string_view path, std::string_view host = "fixture.test") const {
    return "http://" + std::string(host) + ":" + std::to_string(server.port()) + std::string(path);
  }
  LoopbackHttpServer server;
  HttpClient client{loopback_policy()};
};

TEST_F(HttpClientTest, SendsHeadersAndReadsStatusHeadersAndBody) {
  server.on("/a", [](const ReceivedRequest&, ResponseWriter& w) {
    // The body holds an embedded NUL, so it is built with an explicit length of 8; a 404 status
    // still counts as a successful fetch.
    w.respond(404, std::string("not\0here", 8), {{"Content-Type", "text/plain"}});
  });
  HttpRequest request;
  request.url = url("/a?x=1");
  request.headers = {{"User-Agent", "qm-test"}, {"Accept", "text/html"}};
  auto response = client.fetch(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, std::string("not\0here", 8));
  EXPECT_FALSE(response->body_truncated);
  // Response header lookup ignores case: the fixture sent Content-Type.
  EXPECT_EQ(response->header("content-type"), "text/plain");
  const auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].target, "/a?x=1");
  EXPECT_EQ(received[0].header("User-Agent"), "qm-test");
  EXPECT_EQ(received[0].header("Accept"), "text/html");
  // Host carries the name and port from the URL, not the resolved address.
  EXPECT_EQ(received[0].header("Host"), "fixture.test:" + std::to_string(server.port()));
}

TEST_F(HttpClientTest, RequestsTheUrlAsParsed) {
  server.on("/b/%C3%A4%20c", [](const ReceivedRequest&, ResponseWriter& w) { w.respond(200, "ok"); });
  HttpRequest request;
  // The dot segment is removed, the UTF-8 bytes and the space in the path are percent-encoded, and
  // the fragment is dropped before sending; an upper-case host is accepted.
  request.url = url("/a/../b/\xC3\xA4 c#fragment", "FIXTURE.test");
  auto response = client.fetch(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/b/%C3%A4%20c");
}

TEST_F(HttpClientTest, AppendsFormEncodedQueryParametersAndSendsWhatCurlMightQuibbleAt) {
  server.on("/q", [](const ReceivedRequest&, ResponseWriter& w) { w.respond(200, "ok"); });
  struct Case {
    std::string url;
    std::vector<std::pair<std::string, std::string>> query;
    std::string target;
  };
  // Query pairs are form-encoded (space as +, & as %26, UTF-8 as percent bytes) and appended after
  // any existing query with &, with no extra separator after a bare ?. A fragment is dropped.
  // Quotes in an existing query are percent-encoded while braces, pipe, caret and backtick pass as
  // written, and a trailing-dot host is accepted.
  const Case cases[] = {
      {url("/q"), {{"q", "cats & dogs"}, {"limit", "10"}}, "/q?q=cats+%26+dogs&limit=10"},
      {url("/q?k=1"), {{"a b", "\xC3\xA4"}}, "/q?k=1&a+b=%C3%A4"},
      {url("/q?"), {{"x", ""}}, "/q?x="},
      {url("/q#frag"), {{"x", "1"}}, "/q?x=1"},
      {url("/q?a={}|^`\"'"), {}, "/q?a={}|^`%22%27"},
      {url("/q", "trailing.test."), {}, "/q"},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.url = c.url;
    request.query = c.query;
    auto response = client.fetch(request);
    ASSERT_TRUE(response) << c.url << ": " << response.error().message;
    EXPECT_EQ(server.requests().back().target, c.target) << c.url;
  }
}

TEST_F(HttpClientTest, StopsReadingAtTheBodyCap) {
  // An endless body: the client must stop on its own.
  server.on("/endless", [](const ReceivedRequest&, ResponseWriter& w) {
    // Connection: close with no length means the body runs until the socket closes; the loop ends
    // as soon as write reports failure, well before the 64 MiB total.
    if (!w.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 1024 && w.write(chunk); ++i) {
    }
  });
  HttpRequest request;
  request.url = url("/endless");
  request.max_body_bytes = 300 * 1000;
  auto response = client.fetch(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_TRUE(response->body_truncated);
  // The body is cut at exactly max_body_bytes and body_truncated records the cut, instead of the
  // fetch failing.
  EXPECT_EQ(response->body.size(), 300u * 1000u);
}

TEST_F(HttpClientTest, TimesOutAsAWhole) {
  server.on("/slow", [](const ReceivedRequest&, ResponseWriter& w) {
    // Each byte follows 20 ms after the last, so a per-read idle timer would never fire and only
    // the 200 ms limit on the whole exchange can end it. The handler sends at most 200 of the 1000
    // promised bytes.
    if (!w.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")) return;
    for (int i = 0; i < 200 && w.write("x"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  HttpRequest request;
  request.url = url("/slow");
  request.timeout = std::chrono::milliseconds(200);
  auto response = client.fetch(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpError::Kind::Timeout);
}

TEST_F(HttpClientTest, FollowsRedirectsOnlyToPublicTargetsAndWithinTheLimit) {
  const std::string port = std::to_string(server.port());
  server.on("/to-other-name", [port](const ReceivedRequest&, ResponseWriter& w) {
    w.respond(302, "", {{"Location", "http://other.test:" + port + "/final"}});
  });
  server.on("/relative", [](const ReceivedRequest&, ResponseWriter& w) {
    w.respond(301, "", {{"Location", "../final?from=relative"}});
  });
  server.on("/final", [](const ReceivedRequest&, ResponseWriter& w) { w.respond(200, "done"); });
  server.on("/to-loopback", [port](const ReceivedRequest&, ResponseWriter& w) {
    w.respond(307, "", {{"Location", "http://127.0.0.1:" + port + "/final"}});
  });
  server.on("/to-localhost", [port](const ReceivedRequest&, ResponseWriter& w) {
    w.respond(308, "", {{"Location", "http://LocalHost.:" + port + "/final"}});
  });
  server.on("/to-file", [](const ReceivedRequest&, ResponseWriter& w) {
    w.respond(302, "", {{"Location", "file:///etc/passwd"}});
  });
  server.on("/loop", [](const ReceivedRequest& r, ResponseWriter& w) {
    const int n = std::stoi(r.target.substr(r.target.find('=') + 1));
    w.respond(302, "", {{"Location", n == 0 ? "/final" : "/loop?n=" + std::to_string(n - 1)}});
  });

  HttpRequest request;
  // The second name also resolves to loopback through the test policy, so it is followed, and the
  // Host header follows the new name.
  request.url = url("/to-other-name");
  auto followed = client.fetch(request);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->body, "done");
  EXPECT_EQ(followed->url, "http://other.test:" + port + "/final");
  EXPECT_EQ(server.requests().back().header("Host"), "other.test:" + port);

  // A relative Location resolves against the current URL: ../final from /x/relative gives /final,
  // keeping its query.
  request.url = url("/x/relative");
  server.on("/x/relative", [](const ReceivedRequest&, ResponseWriter& w) {
    w.respond(301, "", {{"Location", "../final?from=relative"}});
  });
  auto relative = client.fetch(request);
  ASSERT_TRUE(relative) << relative.error().message;
  EXPECT_EQ(server.requests().back().target, "/final?from=relative");

  // A literal loopback host, localhost in mixed case with a trailing dot, and a file URL are
  // refused as redirect targets even though the test policy admits loopback. Only the first
  // request reaches the server.
  for (const char* path : {"/to-loopback", "/to-localhost", "/to-file"}) {
    const std::size_t before = server.request_count();
    request.url = url(path);
    auto refused = client.fetch(request);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().kind, HttpError::Kind::RedirectRefused) << path;
    EXPECT_EQ(server.request_count(), before + 1) << path;  // the target was never asked
  }

  // n = 9 gives nine /loop redirects plus one to /final, ten in all, which is admitted; n = 10
  // gives eleven and fails with TooManyRedirects.
  request.url = url("/loop?n=9");  // ten redirects
  EXPECT_TRUE(client.fetch(request));
  request.url = url("/loop?n=10");  // eleven
  auto too_many = client.fetch(request);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind, HttpError::Kind::TooManyRedirects);
}

TEST_F(HttpClientTest, SeeOtherTurnsAPostIntoAGetAndOtherOriginsLoseCredentials) {
  const std::string port = std::to_string(server.port());
  server.on("/post", [port](const ReceivedRequest&, ResponseWriter& w) {
    w.respond(303, "", {{"Location", "http://elsewhere.test:" + port + "/landing"}});
  });
  server.on("/keep", [](const ReceivedRequest&, ResponseWriter& w) {
    w.respond(307, "", {{"Location", "/landing"}});
  });
  server.on("/landing", [](const ReceivedRequest&, ResponseWriter& w) { w.respond(200, "ok"); });
  HttpRequest request;
  request.method = "POST";
  request.url = url("/post");
  request.body = R"({"content":"hi"})";
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer s3cret"}};
  // A 303 to another origin turns the POST into a GET without a body and drops Authorization and
  // Content-Type.
  ASSERT_TRUE(client.fetch(request));
  auto received = server.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].body, R"({"content":"hi"})");
  EXPECT_EQ(received[1].method, "GET");
  EXPECT_EQ(received[1].body, "");
  EXPECT_EQ(received[1].header("Authorization"), "");
  EXPECT_EQ(received[1].header("Content-Type"), "");

  // A 307 to the same origin repeats the method, body and credentials, and received now holds four
  // requests with the redirected one last.
  request.url = url("/keep");
  ASSERT_TRUE(client.fetch(request));
  received = server.requests();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[3].method, "POST");
  EXPECT_EQ(received[3].body, R"({"content":"hi"})");
  EXPECT_EQ(received[3].header("Authorization"), "Bearer s3cret");  // same origin
}

TEST_F(HttpClientTest, TheProductionRuleRefusesNonPublicAddressesBeforeConnecting) {
  // The injected resolver answers with loopback; the production address
  // rule must refuse it, and a literal loopback host too.
  AddressPolicy production_rule = loopback_policy();
  // The loopback resolver stays but the rule becomes is_public_address, so a refusal must come
  // from the address rule and not from resolution.
  production_rule.allows = qm::rich::is_public_address;
  const HttpClient guarded(production_rule);
  const HttpClient production;  // system resolver and production rule
  server.on("/", [](const ReceivedRequest&, ResponseWriter& w) { w.respond(200, "secret"); });
  HttpRequest request;
  for (const std::string& target :
       {url("/"), url("/", "127.0.0.1"), url("/", "0x7f.1"), url("/", "[::ffff:127.0.0.1]")}) {
    request.url = target;
    auto refused = guarded.fetch(request);
    ASSERT_FALSE(refused) << target;
    EXPECT_EQ(refused.error().kind, HttpError::Kind::AddressRefused) << target;
  }
  request.url = url("/", "localhost");
  auto refused = production.fetch(request);
  ASSERT_FALSE(refused);
  // Refused, or unresolvable on a machine without a hosts entry: never asked.
  EXPECT_TRUE(refused.error().kind == HttpError::Kind::AddressRefused ||
              refused.error().kind == HttpError::Kind::Resolve);
  // None of the five refused fetches reached the fixture.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, RefusesWhatCannotBeSentSafely) {
  const auto make = [](std::string method, std::string target,
                       std::vector<std::pair<std::string, std::string>> headers) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(target);
    r.headers = std::move(headers);
    return r;
  };
  // Each case must fail validation before any connection: an unsupported scheme, an unparseable
  // URL, a method with a space, header values holding CR LF or NUL, and a header name with a
  // space.
  const std::pair<HttpRequest, const char*> cases[] = {
      {make("GET", "ftp://fixture.test/", {}), "scheme"},
      {make("GET", "not a url", {}), "parse"},
      {make("GET X", url("/"), {}), "method"},
      {make("GET", url("/"), {{"X-A", "b\r\nInjected: 1"}}), "header value"},
      {make("GET", url("/"), {{"X-A", std::string("b\0c", 3)}}), "header value with NUL"},
      {make("GET", url("/"), {{"X A", "b"}}), "header name"},
  };
  for (const auto& [request, what] : cases) {
    auto result = client.fetch(request);
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().kind, HttpError::Kind::InvalidRequest) << what;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClientResolver, ResolvesNumericNamesAndFailsUnknownOnes) {
  const auto found = qm::rich::resolve_with_system("127.0.0.1", std::chrono::seconds(2));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->front(), IpAddress::v4(0x7F000001));
  EXPECT_FALSE(qm::rich::resolve_with_system("", std::chrono::seconds(1)));
  // The name is built with an explicit length of 3 so the embedded NUL is kept; it and the empty
  // name both yield no result.
  EXPECT_FALSE(qm::rich::resolve_with_system(std::string("a\0b", 3), std::chrono::seconds(1)));
}

}  // namespace
