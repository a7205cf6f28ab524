/*
 * End-to-end tests of build_link_previews, which turns message text into rich items in text order.
 * Media links are classified with no request, video links are looked up through the configured
 * oEmbed endpoint, and other page links are fetched and mined for title, description, image and
 * site name. The fixture hands the HTTP client a resolver that maps every name to loopback and a
 * policy that admits only loopback. Pages served by LoopbackHttpServer are therefore reachable
 * under made-up names, while literal non-public hosts in the text are still refused. Tests
 * register handlers, build, then check both the items and the requests the server recorded.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/records.hpp"
#include "loopback_http_fixture.hpp"
#include "rich_content/link_previews.hpp"

using qm::GifSource;
using qm::RichContent;
using qm::rich::AddressPolicy;
using qm::rich::HttpClient;
using qm::rich::IpAddress;
using qm::rich::LinkPreviewSettings;
using qm::rich::RichContentRegexes;
using qm::testing::LoopbackHttpServer;
using qm::testing::ReceivedRequest;
using qm::testing::ResponseWriter;

namespace {

// A function-local static, so the regex set is built once, on first use, and shared by every test.
const RichContentRegexes& preview_regexes() {
  static const RichContentRegexes set = std::move(qm::rich::build_rich_content_regexes()).value();
  return set;
}

// Arguments follow the field order of LinkPreview; omitted fields stay nullopt, which compares
// unequal to an empty string.
RichContent::LinkPreview preview(std::string url, std::optional<std::string> title = {},
                                 std::optional<std::string> description = {},
                                 std::optional<std::string> image_url = {},
                                 std::optional<std::string> site_name = {}) {
  return {std::move(url), std::move(title), std::move(description), std::move(image_url),
          std::move(site_name)};
}

RichContent image(std::string url) {
  RichContent::Image item;
  item.url = std::move(url);
  return item;
}

RichContent gif(std::string url, GifSource source) {
  RichContent::Gif item;
  item.url = std::move(url);
  item.source = source;
  return item;
}

// Names resolve to the fixture; only loopback may be reached.
class LinkPreviewTest : public ::testing::Test {
 protected:
  // The resolver ignores the name and the timeout and answers with the loopback address; the
  // policy lambda refuses every other address.
  LinkPreviewTest()
      : client(AddressPolicy{
            [](std::string_view, std::chrono::milliseconds) {
              return std::optional<std::vector<IpAddress>>({IpAddress::v4(0x7F000001)});
            },
            [](const IpAddress& a) { return a == IpAddress::v4(0x7F000001); }}) {
    // server is declared before client and settings, so it is already listening and its port is
    // known when base() runs here.
    settings.oembed_endpoint = base() + "/oembed";
  }

  std::string base(std::string_view host = "site.test") const {
    return "http://" + std::string(host) + ":" + std::to_string(server.port());
  }
  void page(const std::string& path, std::string body, std::string content_type = "text/html",
            int status = 200) {
    // Captures by copy because worker threads call the handler after page() has returned.
    server.on(path, [=](const ReceivedRequest&, ResponseWriter& w) {
      std::vector<std::pair<std::string, std::string>> headers;
      // An empty content_type leaves the header out entirely, which the charset test uses for its
      // no-header case.
      if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
      w.respond(status, body, headers);
    });
  }
  std::vector<RichContent> build(std::string_view text) {
    return qm::rich::build_link_previews(text, preview_regexes(), client, settings);
  }
  // The single preview built for one page link, or nothing.
  std::optional<RichContent::LinkPreview> one(const std::string& link) {
    auto items = build("look: " + link);
    if (items.empty()) return std::nullopt;
    // EXPECT rather than ASSERT, so extra items flag a failure but the first is still returned;
    // std::get throws if that item is not a LinkPreview.
    EXPECT_EQ(items.size(), 1u);
    return std::get<RichContent::LinkPreview>(items[0].value);
  }

  // Members are destroyed in reverse order, so the server outlives the client that talks to it.
  LoopbackHttpServer server;
  HttpClient client;
  LinkPreviewSettings settings;
};

TEST_F(LinkPreviewTest, VideoImageAndPageInTheOrderOfTheText) {
  // author_name becomes the description and thumbnail_url the image; the response carries no site
  // name, yet the expected item has one.
  server.on("/oembed", [](const ReceivedRequest&, ResponseWriter& w) {
    w.respond(200,
              R"({"title":"Song","author_name":"Singer","thumbnail_url":"https://i.test/t.jpg",)"
              R"("type":"video"})",
              {{"Content-Type", "application/json"}});
  });
  // og: tags win over the title element, and the relative og:image is kept exactly as written.
  page("/article", R"(<html><head><meta property="og:title" content="Article">)"
                   R"(<meta property="og:description" content="About it">)"
                   R"(<meta property="og:image" content="/cover.png">)"
                   R"(<meta property="og:site_name" content="Site"><title>Ignored</title>)");
  const std::string video = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
  const std::string article = base() + "/article";
  const auto items = build("watch " + video + " then https://cdn.example/Pic.PNG and " + article);
  const std::vector<RichContent> expected = {
      preview(video, "Song", "Singer", "https://i.test/t.jpg", "YouTube"),
      image("https://cdn.example/Pic.PNG"),
      preview(article, "Article", "About it", "/cover.png", "Site")};
  EXPECT_EQ(items, expected);

  const auto requests = server.requests();
  // Two requests for three links, because the media link is classified from its text alone.
  ASSERT_EQ(requests.size(), 2u);
  // The link goes percent-encoded in the url parameter, followed by format=json.
  EXPECT_EQ(requests[0].target,
            "/oembed?url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3DdQw4w9WgXcQ&format=json");
  // Both kinds share one User-Agent. The page fetch adds browser-like Accept and Accept-Language
  // headers, while the oEmbed call accepts anything.
  EXPECT_EQ(requests[0].header("User-Agent"), qm::rich::kPreviewUserAgent);
  EXPECT_EQ(requests[0].header("Accept"), "*/*");
  EXPECT_EQ(requests[1].target, "/article");
  EXPECT_EQ(requests[1].header("User-Agent"), qm::rich::kPreviewUserAgent);
  EXPECT_EQ(requests[1].header("Accept"), "text/html,application/xhtml+xml;q=0.9,*/*;q=0.8");
  EXPECT_EQ(requests[1].header("Accept-Language"), "en-US,en;q=0.9");
}

TEST_F(LinkPreviewTest, LinksThatAreNotPreviewedCostNoRequest) {
  const std::string port = std::to_string(server.port());
  page("/p", "<title>T</title>");
  const char* texts[] = {
      "no links at all",
      "HTTP://SITE.TEST/p and Https://site.test/p",
      "http://?x https://[::1",
  };
  for (const char* text : texts) EXPECT_TRUE(build(text).empty()) << text;
  // The client policy would admit the loopback address, so these refusals come from the URL check
  // before any connection is made, and media-looking paths on these hosts are not classified
  // either. The fixture's port is used so that any slip would show up as a recorded request.
  for (const std::string host :
       {"localhost", "LOCALHOST.", "127.0.0.1", "127.0.0.2", "10.1.2.3", "172.16.0.1",
        "172.31.255.1", "192.168.1.1", "169.254.169.254", "0.0.0.0", "[::1]", "0x7f.1"}) {
    EXPECT_TRUE(build("http://" + host + ":" + port + "/p").empty()) << host;
    EXPECT_TRUE(build("http://" + host + ":" + port + "/a.png").empty()) << host;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(LinkPreviewTest, MediaLinksAreClassifiedWithoutARequest) {
  // The query matters too: a .gif inside a query value gives a plain image, while a GIF host name
  // in it gives a Gif item. The non-ASCII host comes back in its xn-- form with %20 kept.
  const std::vector<RichContent> expected = {
      gif("https://media.giphy.com/media/abc/giphy.webp", GifSource::Giphy),
      gif("https://example.com/A.GIF", GifSource::Giphy),
      gif("https://example.com/a.gif?w=1", GifSource::Giphy),
      gif("https://static.klipy.com/x.webp", GifSource::Klipy),
      image("https://example.com/p.png"),
      image("https://example.com/view?f=a.jpg"),
      image("https://example.com/view?f=a.gif"),
      gif("https://example.com/go?to=giphy.com", GifSource::Giphy),
      image("https://xn--mnchen-3ya.de/b%20c.svg"),
  };
  const auto items = build(
      "https://media.giphy.com/media/abc/giphy.webp https://example.com/A.GIF "
      "https://example.com/a.gif?w=1 https://static.klipy.com/x.webp https://example.com/p.png "
      "https://example.com/view?f=a.jpg https://example.com/view?f=a.gif "
      "https://example.com/go?to=giphy.com https://m\xC3\xBCnchen.de/b%20c.svg");
  EXPECT_EQ(items, expected);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(LinkPreviewTest, OembedFailuresGiveNoItemAndNoPageRequest) {
  const std::string video = "https://youtu.be/dQw4w9WgXcQ";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<RichContent::LinkPreview> expected;
  };
  const Case cases[] = {
      {"not found", 404, R"({"title":"x"})", std::nullopt},
      {"server error", 500, "{}", std::nullopt},
      {"not json", 200, "<html>nope</html>", std::nullopt},
      {"truncated json", 200, R"({"title":"x")", std::nullopt},
      {"empty object", 200, "{}", preview(video, {}, {}, {}, "YouTube")},
      {"not an object", 200, "[1,2]", preview(video, {}, {}, {}, "YouTube")},
      {"wrong kinds", 200, R"({"title":1,"author_name":null,"thumbnail_url":{"a":"b"}})",
       preview(video, {}, {}, {}, "YouTube")},
      {"escaped texts", 200, R"({"title":"a\u00e4\"b\u0000c"})",
       preview(video, std::string("a\xC3\xA4\"b\0c", 7), {}, {}, "YouTube")},
  };
  // on() replaces the previous handler for the path, so each case serves its own body.
  for (const auto& c : cases) {
    // By value: the fixture may still be finishing its write when the test
    // has moved on.
    server.on("/oembed", [status = c.status, body = c.body](const ReceivedRequest&,
                                                             ResponseWriter& w) {
      w.respond(status, body, {{"Content-Type", "application/json"}});
    });
    const std::size_t before = server.request_count();
    const auto items = build(video);
    // Exactly one request per case, because a failed lookup does not fall back to fetching the
    // video page itself.
    EXPECT_EQ(server.request_count(), before + 1) << c.name;
    if (!c.expected) {
      EXPECT_TRUE(items.empty()) << c.name;
    } else {
      ASSERT_EQ(items.size(), 1u) << c.name;
      EXPECT_EQ(std::get<RichContent::LinkPreview>(items[0].value), *c.expected) << c.name;
    }
  }
}

TEST_F(LinkPreviewTest, PageTitleDescriptionAndFallbacks) {
  struct Case {
    const char* name;
    std::string html;
    RichContent::LinkPreview expected;  // url filled in below
  };
  // A blank title yields an empty string rather than an absent field. Tag names match in any case,
  // attribute order is free, entities are decoded and surrounding whitespace is trimmed.
  const Case cases[] = {
      {"og:title wins over title",
       R"(<title>Plain</title><meta content="OG" property="og:title">)", preview("", "OG")},
      {"title trimmed and decoded", "<TITLE>\n  A &amp; B  \r\n</TITLE>", preview("", "A & B")},
      {"blank title", "<title> \n </title>", preview("", "")},
      {"meta description", R"(<meta name="description" content="Desc &quot;q&quot;">)",
       preview("", {}, "Desc \"q\"")},
      {"og:description wins",
       R"(<meta name="description" content="D"><meta property="og:description" content="OGD">)",
       preview("", {}, "OGD")},
      {"relative image kept as written", R"(<meta property="og:image" content="img/x.png">)",
       preview("", {}, {}, "img/x.png")},
      {"no tags", "<html><body>plain</body></html>", preview("")},
      {"empty body", "", preview("")},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own path so earlier handlers stay in place.
    const std::string path = "/case" + std::to_string(n++);
    page(path, c.html);
    auto expected = c.expected;
    // The URL depends on the runtime port, so it is filled in only now.
    expected.url = base() + path;
    EXPECT_EQ(one(expected.url), expected) << c.name;
  }
}

TEST_F(LinkPreviewTest, AnErrorStatusGivesNoPreview) {
  page("/missing", "<title>Not Found</title>", "text/html", 404);
  page("/broken", "<title>Oops</title>", "text/html", 503);
  // 404 and 503 give nothing, while 399 is still mined.
  page("/odd", "<title>Odd</title>", "text/html", 399);
  EXPECT_EQ(one(base() + "/missing"), std::nullopt);
  EXPECT_EQ(one(base() + "/broken"), std::nullopt);
  EXPECT_EQ(one(base() + "/odd"), preview(base() + "/odd", "Odd"));
}

TEST_F(LinkPreviewTest, CharsetFromBomOrHeaderElseUtf8) {
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::string title;
  };
  // A byte-order mark beats the header label, and an ISO-8859-1 label is read as windows-1252.
  // Quoted labels work, unknown or missing labels fall back to UTF-8, and malformed bytes are
  // replaced instead of failing the preview. The UTF-16LE body passes its length, 34, because it
  // holds NUL bytes.
  const Case cases[] = {
      {"iso-8859-1 is read as windows-1252", "<title>\x93q\x94 caf\xE9</title>",
       "text/html; charset=ISO-8859-1", "\xE2\x80\x9Cq\xE2\x80\x9D caf\xC3\xA9"},
      {"quoted label", "<title>caf\xE9</title>", "text/html;charset=\"latin1\"", "caf\xC3\xA9"},
      {"utf-8 BOM beats the header", "\xEF\xBB\xBF<title>caf\xC3\xA9</title>",
       "text/html; charset=iso-8859-1", "caf\xC3\xA9"},
      {"utf-16le BOM", std::string("\xFF\xFE<\0t\0i\0t\0l\0e\0>\0\xE9\0<\0/\0t\0i\0t\0l\0e\0>\0", 34),
       "text/html", "\xC3\xA9"},
      {"unknown label is utf-8", "<title>caf\xC3\xA9</title>", "text/html; charset=klingon",
       "caf\xC3\xA9"},
      {"no content type", "<title>caf\xC3\xA9</title>", "", "caf\xC3\xA9"},
      {"malformed utf-8", "<title>a\xFF" "b</title>", "text/html; charset=utf-8",
       "a\xEF\xBF\xBD" "b"},
      {"koi8-r", "<title>\xF0\xD2\xC9\xD7\xC5\xD4</title>", "text/html; charset=koi8-r",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/cs" + std::to_string(n++);
    page(path, c.body, c.content_type);
    EXPECT_EQ(one(base() + path), preview(base() + path, c.title)) << c.name;
  }
}

TEST_F(LinkPreviewTest, ATimedOutLinkGivesNothingAndTheNextIsStillHandled) {
  // Long enough for the fast page on a loaded machine, far shorter than the
  // slow one.
  settings.timeout = std::chrono::milliseconds(1500);
  // The head promises 100000 bytes, but the body trickles one space every 50 ms for up to 100
  // writes, about 5000 ms against the 1500 ms limit. The title already sent is not used, and the
  // loop ends once the client has gone.
  server.on("/slow", [](const ReceivedRequest&, ResponseWriter& w) {
    if (!w.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100000\r\n\r\n"
                 "<title>Slow</title>")) {
      return;
    }
    for (int i = 0; i < 100 && w.write(" "); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  page("/fast", "<title>Fast</title>");
  // The slow link comes first, so the fast one shows that a timeout does not stop later links.
  const auto items = build(base() + "/slow " + base() + "/fast");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<RichContent::LinkPreview>(items[0].value), preview(base() + "/fast", "Fast"));
}

TEST_F(LinkPreviewTest, RedirectsToNonPublicTargetsGiveNothing) {
  const std::string port = std::to_string(server.port());
  page("/final", "<title>Final</title>");
  // Refused although the client policy admits loopback, since redirect targets face the same URL
  // check as links in the text.
  server.on("/to-loopback", [port](const ReceivedRequest&, ResponseWriter& w) {
    w.respond(302, "", {{"Location", "http://127.0.0.1:" + port + "/final"}});
  });
  server.on("/to-private", [](const ReceivedRequest&, ResponseWriter& w) {
    w.respond(301, "", {{"Location", "http://192.168.0.1/final"}});
  });
  server.on("/to-public-name", [port](const ReceivedRequest&, ResponseWriter& w) {
    // other.test resolves to loopback through the test resolver, so this redirect is followed.
    w.respond(302, "", {{"Location", "http://other.test:" + port + "/final"}});
  });
  EXPECT_EQ(one(base() + "/to-loopback"), std::nullopt);
  EXPECT_EQ(one(base() + "/to-private"), std::nullopt);
  // A followed redirect keeps the link as written in the item.
  EXPECT_EQ(one(base() + "/to-public-name"), preview(base() + "/to-public-name", "Final"));
  // No request reached the server under the loopback literal, which shows the first redirect was
  // not followed.
  for (const auto& r : server.requests()) EXPECT_NE(r.header("Host"), "127.0.0.1:" + port);
}

TEST_F(LinkPreviewTest, PagesAreMinedFromTheFirstTwoMebibytesOnly) {
  // Three mebibytes of spaces: a title before them is found and one after them is not, yet that
  // page still gives an item with no title.
  const std::string filler(3 * 1024 * 1024, ' ');
  page("/title-first", "<title>Early</title>" + filler);
  page("/title-late", filler + "<title>Late</title>");
  EXPECT_EQ(one(base() + "/title-first"), preview(base() + "/title-first", "Early"));
  EXPECT_EQ(one(base() + "/title-late"), preview(base() + "/title-late"));
}

TEST_F(LinkPreviewTest, RepeatedLinksAndTrailingPunctuationAreKept) {
  page("/a", "<title>A</title>");
  page("/a.", "<title>A dot</title>");
  // The comma after the second link becomes part of it, and the final dot stays part of the third.
  const auto items = build("twice: " + base() + "/a " + base() + "/a, once more " + base() + "/a.");
  const std::vector<RichContent> expected = {preview(base() + "/a", "A"),
                                             preview(base() + "/a,"),  // 404: nothing
                                             preview(base() + "/a.", "A dot")};
  // The comma link hits no handler and gets the fixture's 404, so only two items come back.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], expected[0]);
  EXPECT_EQ(items[1], expected[2]);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/a");
  EXPECT_EQ(requests[1].target, "/a,");
  EXPECT_EQ(requests[2].target, "/a.");
  // Repeats are not merged: two more requests bring the total from 3 to 5.
  EXPECT_EQ(build(base() + "/a " + base() + "/a").size(), 2u);
  EXPECT_EQ(server.request_count(), 5u);
}

}  // namespace
