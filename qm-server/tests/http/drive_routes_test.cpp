// The Server Drive over HTTP on the real server with a real folder tree:
// listing, folder creation and deletion, upload and download, with their
// texts, the escape attempts, Range and Content-Disposition forms, and an
// interrupted upload.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json/codec.hpp"
#include "protocol/records.hpp"
#include "qm-server/tests/http/file_routes_support.hpp"

namespace qm::http {

namespace {

namespace fs = std::filesystem;
using testing::DriveListing;
using testing::FileRoutesTest;
using testing::FormPart;
using testing::kHttp1;
using testing::kHttp2;
using testing::LogCapture;
using testing::read_whole;
using testing::Reply;
using testing::write_whole;

// The generic body the listing and folder routes answer with on a 500; the actual reason appears
// only in the server log. The delete route's 500 is plain text instead, as its own test checks.
const std::string kInternal = R"({"error":"Internal server error"})";

// Each test runs once per protocol, with the protocol's client flags as the parameter. The helpers
// add the owner's token, so each test only supplies the part under test.
class DriveRoutesTest : public FileRoutesTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string flags() const { return GetParam(); }

  Reply list(const std::string& extra_query = "") {
    // The extra query is appended as given, so it must begin with "&" when it is not empty.
    return fetch(flags(), "/api/drive/list?token=" + owner_token + extra_query);
  }
  std::vector<DriveItem> items(const std::string& extra_query = "") {
    // On a failed status or an undecodable body, the failure is recorded and an empty vector is
    // returned, so later checks on the items still run.
    Reply r = list(extra_query);
    EXPECT_EQ(r.status, 200) << r.body;
    auto decoded = json::decode<DriveListing>(r.body);
    EXPECT_TRUE(decoded) << r.body;
    return decoded ? decoded->items : std::vector<DriveItem>{};
  }
  Reply folder(const std::string& json, const std::string& content_type = "application/json") {
    const std::string file = dir.file("folder.json");
    write_whole(file, json);
    return fetch(flags(), "/api/drive/folder", "-H 'Content-Type: " + content_type + "' --data-binary @" + file);
  }
  Reply remove(const std::string& id, const std::string& token) {
    // "--path-as-is" stops the client from collapsing "." and ".." segments, so those ids reach
    // the server as written.
    return fetch(flags() + " --path-as-is", "/api/drive/delete/" + id + "?token=" + token, "-X DELETE");
  }
  Reply download(const std::string& id, const std::string& extra = "") {
    // The extra argument carries client options such as a Range header or -I for HEAD.
    return fetch(flags() + " --path-as-is", "/api/drive/file/" + id + "?token=" + owner_token, extra);
  }
};

TEST_P(DriveRoutesTest, ListsFoldersFirstThenByteOrderWithSizesAndIds) {
  // The tree mixes case, dot-names, nested folders, an empty folder and a link. Together they pin
  // the order, the sizes and what is left out.
  fs::create_directories(drive() / "b");
  write_whole(drive() / "b" / ".secret", "0123456789");
  write_whole(drive() / "A" / "three", "123");
  write_whole(drive() / "A" / "four", "1234");
  write_whole(drive() / "A" / "sub" / "five", "12345");
  fs::create_directories(drive() / "empty");
  write_whole(drive() / "Z.txt", "z");
  write_whole(drive() / "a.txt", "aa");
  write_whole(drive() / ".hidden", "h");
  // The link points at folder A but is listed as an entry of its own, not followed.
  fs::create_directory_symlink("A", drive() / "link");

  auto root = items();
  std::vector<std::string> names;
  for (const auto& item : root) names.push_back(item.name);
  // Folders come first, then files, each group in byte order. That puts "A" before "b" and "Z.txt"
  // before "a.txt". Dot-names are not listed.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "empty", "Z.txt", "a.txt", "link"}));
  auto find = [&](const std::string& name) {
    for (const auto& item : root)
      if (item.name == name) return item;
    return DriveItem{};
  };
  // A folder's size sums every file below it at any depth: A holds 3 + 4 + 5 = 12 bytes, counting
  // sub/five.
  EXPECT_EQ(find("A").size, 12u);
  EXPECT_TRUE(find("A").is_folder);
  EXPECT_EQ(find("b").size, 10u) << "hidden entries count in the size";
  EXPECT_EQ(find("empty").size, 0u);
  EXPECT_EQ(find("a.txt").size, 2u);
  EXPECT_FALSE(find("link").is_folder);
  // The link is not a folder, and its size of 1 is the length of its target text "A".
  EXPECT_EQ(find("link").size, 1u) << "the link's own length";
  EXPECT_EQ(find("a.txt").id, "a.txt");

  // The keys in sorted order, compact.
  Reply raw = list();
  EXPECT_TRUE(raw.has_header("content-type: application/json")) << raw.headers;
  EXPECT_TRUE(raw.body.starts_with(R"({"items":[{"created_at":")")) << raw.body;
  // The body is compact JSON with its keys in sorted order, from created_at through updated_at.
  EXPECT_NE(raw.body.find(R"(","id":"A","is_folder":true,"name":"A","size":12,"updated_at":")"), std::string::npos)
      << raw.body;

  // b holds only a dot-file, so its listing is empty even though its size counts that file's 10
  // bytes.
  EXPECT_TRUE(items("&parent_id=b").empty());
  // Each pair gives a query and the prefix that every id must carry. An encoded backslash comes
  // back as "/", an empty parent_id lists the root with bare ids, and a doubled slash stays in the
  // ids.
  const std::pair<std::string, std::string> prefixes[] = {
      {"&parent_id=A", "A/"}, {"&parent_id=A%5Csub", "A/sub/"}, {"&parent_id=", ""}, {"&parent_id=A//sub", "A//sub/"}};
  for (const auto& [query, prefix] : prefixes) {
    for (const auto& item : items(query)) EXPECT_EQ(item.id, prefix + item.name) << query;
  }
  // A parent that does not exist lists as empty rather than failing.
  EXPECT_TRUE(items("&parent_id=nothing/here").empty());
}

TEST_P(DriveRoutesTest, ListingRefusals) {
  write_whole(drive() / "file.txt", "x");
  fs::create_directories(dir.file("outside"));
  // The link leads to a folder outside the drive, so listing through it must be refused.
  fs::create_directory_symlink(dir.file("outside"), drive() / "out");
  const std::int64_t member = add_user("member");
  struct Case {
    std::string query;
    int status;
    std::string body;
    std::string logged;
  };
  // Path refusals all answer with the same 500 body, and only the logged text tells them apart.
  // Query parsing and authorization failures answer directly and have nothing to look for in the
  // log.
  const Case cases[] = {
      {"token=" + owner_token + "&parent_id=..", 500, kInternal,
       "list_drive_directory error: Error: Invalid path component"},
      {"token=" + owner_token + "&parent_id=../x", 500, kInternal, "Invalid path component"},
      {"token=" + owner_token + "&parent_id=/etc", 500, kInternal, "Invalid path component"},
      {"token=" + owner_token + "&parent_id=a%00b", 500, kInternal, "Invalid path component"},
      {"token=" + owner_token + "&parent_id=out", 500, kInternal, "Path escapes drive boundary"},
      {"token=" + owner_token + "&parent_id=file.txt", 500, kInternal, "Failed to read directory: "},
      {"parent_id=x", 400, "Failed to deserialize query string: missing field `token`", ""},
      {"token=a&token=b", 400, "Failed to deserialize query string: duplicate field `token`", ""},
      {"token=" + token_for(member), 403, R"({"error":"Missing permission: DriveRead"})", ""},
      {"token=bad", 401, R"({"error":"Authentication error: Invalid or expired token"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The capture starts before the request, so the request's log line falls inside it.
    LogCapture logs;
    Reply r = fetch(flags(), "/api/drive/list?" + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // An empty logged text means the case has no log line to wait for.
    if (!c.logged.empty()) {
      std::string file = logs.wait_for(c.logged);
      // Every logged case shares this level, target and prefix; the next check looks for the
      // case's own reason.
      EXPECT_NE(file.find("ERROR qm_server::http: list_drive_directory error: Error: "), std::string::npos) << file;
      EXPECT_NE(file.find(c.logged), std::string::npos) << file;
    }
  }
}

TEST_P(DriveRoutesTest, CreatesFoldersWithEveryMissingLevel) {
  const std::string token = owner_token;
  const std::string success = R"({"status":"success"})";
  // A name with no parent_id creates the folder in the drive's root.
  Reply made = folder(R"({"token":")" + token + R"(","name":"new"})");
  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(made.body, success);
  EXPECT_TRUE(made.has_header("content-type: application/json"));
  EXPECT_TRUE(fs::is_directory(drive() / "new"));

  {
    LogCapture logs;
    // Creating an existing folder fails with the generic body; the reason is only in the log.
    EXPECT_EQ(folder(R"({"token":")" + token + R"(","name":"new"})").body, kInternal);
    std::string file = logs.wait_for("Folder already exists");
    EXPECT_NE(file.find("ERROR qm_server::http: create_drive_folder error: Error: Folder already exists"),
              std::string::npos)
        << file;
  }
  write_whole(drive() / "plain", "x");
  // A plain file already at the name is refused as well.
  EXPECT_EQ(folder(R"({"token":")" + token + R"(","name":"plain"})").status, 500);

  // Every missing level of the parent is created, here x and x/y before new.
  EXPECT_EQ(folder(R"({"token":")" + token + R"(","parent_id":"x/y","name":"new"})").body, success);
  EXPECT_TRUE(fs::is_directory(drive() / "x" / "y" / "new"));
  // The keys may come in any order, a null parent means the root, and a slash in the name creates
  // both levels.
  EXPECT_EQ(folder(R"({"name":"2024/March","parent_id":null,"token":")" + token + R"("})").body, success);
  EXPECT_TRUE(fs::is_directory(drive() / "2024" / "March"));
  // The array form.
  EXPECT_EQ(folder(R"([")" + token + R"(",null,"arr"])").body, success);
  // The array form gives token, parent and name by position.
  EXPECT_TRUE(fs::is_directory(drive() / "arr"));
  // application/ld+json is accepted as JSON, whereas text/plain is refused below.
  EXPECT_EQ(folder(R"([")" + token + R"(",null,"arr2"])", "application/ld+json").status, 200);

  // Nothing is created outside, or at a refused name.
  for (const std::string& name : std::vector<std::string>{"../outside", "/abs", "a/../../b", "nu\\u0000l"}) {
    // Climbing out, an absolute name, climbing past the drive through a level, and a NUL byte are
    // all refused with the generic 500.
    Reply r = folder(R"({"token":")" + token + R"(","name":")" + name + R"("})");
    EXPECT_EQ(r.status, 500) << name;
    EXPECT_EQ(r.body, kInternal) << name;
  }
  EXPECT_FALSE(fs::exists(dir.file("outside")));
  // Not even the first level "a" of "a/../../b" was created, so the name is refused before
  // anything is made.
  EXPECT_FALSE(fs::exists(drive() / "a"));
  EXPECT_EQ(folder(R"({"token":")" + token + R"(","parent_id":"..","name":"x"})").status, 500);
  // An empty name names the existing parent.
  EXPECT_EQ(folder(R"({"token":")" + token + R"(","name":""})").status, 500);

  // drive_read alone is not enough; creating a folder needs DriveWrite.
  const std::int64_t reader = add_user("reader");
  grant(reader, "drive_read");
  Reply denied = folder(R"({"token":")" + token_for(reader) + R"(","name":"z"})");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, R"({"error":"Missing permission: DriveWrite"})");
  Reply wrong_type = folder(R"({"token":")" + token + R"(","name":"z"})", "text/plain");
  EXPECT_EQ(wrong_type.status, 415);
  // The content type is checked, and this refusal's body is plain text rather than JSON.
  EXPECT_EQ(wrong_type.body, "Expected request with `Content-Type: application/json`");
  // Neither refused request created the folder.
  EXPECT_FALSE(fs::exists(drive() / "z"));
}

TEST_P(DriveRoutesTest, DeletesFilesAndWholeTreesButNothingOutside) {
  write_whole(drive() / "docs" / "a.txt", "a");
  write_whole(drive() / "docs" / "deep" / "b.txt", "b");
  write_whole(drive() / "a b.txt", "space");
  write_whole(dir.file("outside/keep.txt"), "keep");
  // A link to a folder outside the drive, holding a file that must survive every deletion below.
  fs::create_directory_symlink(dir.file("outside"), drive() / "out");

  Reply gone = remove("docs/a.txt", owner_token);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "");
  // A successful delete has an empty body and no content-type. The leading "\r\n" lets the search
  // also catch a content-type on the first header line.
  EXPECT_EQ(("\r\n" + gone.headers).find("\r\ncontent-type:"), std::string::npos) << gone.headers;
  EXPECT_FALSE(fs::exists(drive() / "docs" / "a.txt"));
  // The id is percent-decoded, so %20 names "a b.txt".
  EXPECT_EQ(remove("a%20b.txt", owner_token).status, 200);
  EXPECT_FALSE(fs::exists(drive() / "a b.txt"));
  // Deleting a folder removes its whole tree, including docs/deep/b.txt.
  EXPECT_EQ(remove("docs", owner_token).status, 200);
  EXPECT_FALSE(fs::exists(drive() / "docs"));

  // The link goes, what it points to stays; through it nothing is reached.
  EXPECT_EQ(remove("out/keep.txt", owner_token).status, 500);
  // Removing "out" removes only the link. Reaching keep.txt through the link has already failed
  // with 500, and the file still holds its text.
  EXPECT_EQ(remove("out", owner_token).status, 200);
  EXPECT_EQ(read_whole(dir.file("outside/keep.txt")), "keep");

  // A missing file, climbing ids, percent-encoded dots that decode to "..", the drive itself as
  // "." or "./.", and a NUL byte must all fail.
  for (const std::string id : {"missing.txt", "../outside/keep.txt", "x/%2E%2E/%2E%2E/outside", ".", "./.",
                               "a%00b"}) {
    SCOPED_TRACE(id);
    LogCapture logs;
    Reply r = remove(id, owner_token);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Internal server error");
    // Unlike the listing and folder refusals, the delete route's 500 body is plain text with its
    // own content-type.
    EXPECT_TRUE(r.has_header("content-type: text/plain; charset=utf-8")) << r.headers;
    EXPECT_NE(logs.wait_for("delete_drive_item error: Error: ").find("delete_drive_item error: Error: "),
              std::string::npos);
  }
  // The drive folder itself still exists after the "." and "./." attempts.
  EXPECT_TRUE(fs::is_directory(drive()));
  EXPECT_EQ(read_whole(dir.file("outside/keep.txt")), "keep");

  write_whole(drive() / "kept.txt", "k");
  const std::int64_t writer = add_user("writer");
  grant(writer, "drive_write");
  // drive_write is not enough to delete; that needs DriveManage, which admin_access is shown to
  // cover.
  Reply denied = remove("kept.txt", token_for(writer));
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, R"({"error":"Missing permission: DriveManage"})");
  const std::int64_t admin = add_user("admin");
  grant(admin, "admin_access");
  EXPECT_EQ(remove("kept.txt", token_for(admin)).status, 200);
}

TEST_P(DriveRoutesTest, DownloadsWithRangesAndContentDisposition) {
  const std::string content = testing::random_bytes(1000);
  write_whole(drive() / "docs" / "f.bin", content);
  struct Case {
    std::string range;  // empty: none
    int status;
    std::string content_range;
    std::size_t length;
  };
  // The cases pin how Range is read. Only a start after "bytes=" counts, and the reply always runs
  // to the end, so 100-199 yields bytes 100-999. A zero start, a suffix form, a start at or past
  // the size, "Bytes" or a space give the whole file with 200. A leading "+" is accepted.
  const Case cases[] = {
      {"", 200, "", 1000},
      {"bytes=100-", 206, "bytes 100-999/1000", 900},
      {"bytes=100-199", 206, "bytes 100-999/1000", 900},
      {"bytes=100", 206, "bytes 100-999/1000", 900},
      {"bytes=100-199,300-399", 206, "bytes 100-999/1000", 900},
      {"bytes=+100-", 206, "bytes 100-999/1000", 900},
      {"bytes=0-99", 200, "", 1000},
      {"bytes=-100", 200, "", 1000},
      {"bytes=999-", 206, "bytes 999-999/1000", 1},
      {"bytes=1000-", 200, "", 1000},
      {"Bytes=100-", 200, "", 1000},
      {"bytes= 100-", 200, "", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Reply r = download("docs/f.bin", c.range.empty() ? "" : "-H 'Range: " + c.range + "'");
    EXPECT_EQ(r.status, c.status);
    // Every reply ends at the file's end, so the expected body is the last length bytes: for 900
    // that is content.substr(100).
    EXPECT_TRUE(r.body == content.substr(1000 - c.length)) << r.body.size();
    EXPECT_TRUE(r.has_header("content-length: " + std::to_string(c.length))) << r.headers;
    EXPECT_TRUE(r.has_header("accept-ranges: bytes")) << r.headers;
    if (c.content_range.empty()) {
      EXPECT_EQ(r.headers.find("content-range"), std::string::npos) << r.headers;
    } else {
      EXPECT_TRUE(r.has_header("content-range: " + c.content_range)) << r.headers;
    }
    EXPECT_TRUE(r.has_header("content-type: application/octet-stream")) << r.headers;
    // Every download is an attachment with the same protective headers, whether the reply is whole
    // or partial.
    EXPECT_TRUE(r.has_header("content-disposition: attachment; filename=\"f.bin\"")) << r.headers;
    EXPECT_TRUE(r.has_header("x-content-type-options: nosniff")) << r.headers;
    EXPECT_TRUE(r.has_header("content-security-policy: sandbox")) << r.headers;
  }

  write_whole(drive() / "empty.txt", "");
  // A range starting past the end of an empty file gives 200 with no bytes.
  Reply empty = download("empty.txt", "-H 'Range: bytes=1-'");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_TRUE(empty.has_header("content-length: 0")) << empty.headers;

  // Names as they are when a header can carry them; escaped beside the exact
  // name otherwise. (Header names are lower-cased by the test client.)
  write_whole(drive() / "Résumé final.pdf", "pdf");
  // The id is percent-decoded UTF-8 with a space. The name goes into filename unescaped, and the
  // content type follows the .pdf extension.
  Reply spaced = download("R%C3%A9sum%C3%A9%20final.pdf");
  EXPECT_EQ(spaced.status, 200);
  EXPECT_TRUE(spaced.has_header("content-disposition: attachment; filename=\"résumé final.pdf\"")) << spaced.headers;
  EXPECT_TRUE(spaced.has_header("content-type: application/pdf")) << spaced.headers;
  write_whole(drive() / "evil\r\nset-cookie: a=b \"q\".txt", "x");
  // For a name holding CR, LF and quotes, filename gets underscores for CR and LF and backslashes
  // before the quotes. filename* carries the exact name percent-encoded.
  Reply evil = download("evil%0D%0Aset-cookie%3A%20a%3Db%20%22q%22.txt");
  EXPECT_EQ(evil.status, 200);
  EXPECT_TRUE(evil.has_header("content-disposition: attachment; filename=\"evil__set-cookie: a=b \\\"q\\\".txt\"; "
                              "filename*=utf-8''evil%0d%0aset-cookie%3a%20a%3db%20%22q%22.txt"))
      << evil.headers;
  // The line break in the name must not start a header line of its own.
  EXPECT_EQ(evil.headers.find("\r\nset-cookie"), std::string::npos) << evil.headers;

  // HEAD: the headers without the body.
  Reply head = download("docs/f.bin", "-I -H 'Range: bytes=100-'");
  // HEAD with a range gives 206 and the range's length, but no body.
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "");
  EXPECT_TRUE(head.has_header("content-length: 900")) << head.headers;
}

TEST_P(DriveRoutesTest, DownloadRefusalsAndEscapeAttempts) {
  write_whole(drive() / "folder" / "x.txt", "x");
  write_whole(dir.file("outside/secret.txt"), "secret");
  fs::create_directory_symlink(dir.file("outside"), drive() / "out");
  fs::create_symlink(dir.file("outside/secret.txt"), drive() / "secret-link");
  // A FIFO is not a regular file and is answered like a folder: not found.
  ASSERT_EQ(::mkfifo((drive() / "pipe").c_str(), 0600), 0);
  const std::int64_t member = add_user("member");
  struct Case {
    std::string id;
    int status;
    std::string body;
    bool logged = false;
  };
  // Not-found cases answer 404 in plain text and are not logged. Ids that leave the drive, by
  // climbing, an absolute path, a linked folder, a link to an outside file or a NUL, answer 400 in
  // JSON and log the failed resolution.
  const Case cases[] = {
      {"folder", 404, "File not found"},
      {"missing.txt", 404, "File not found"},
      {"pipe", 404, "File not found"},
      {"folder/x.txt/more", 404, "File not found"},
      {".", 404, "File not found"},
      {"..", 400, R"({"error":"Invalid file"})", true},
      {"folder/../../outside/secret.txt", 400, R"({"error":"Invalid file"})", true},
      {"%2Fetc%2Fpasswd", 400, R"({"error":"Invalid file"})", true},
      {"out/secret.txt", 400, R"({"error":"Invalid file"})", true},
      {"secret-link", 400, R"({"error":"Invalid file"})", true},
      {"folder/x.txt%00", 400, R"({"error":"Invalid file"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    LogCapture logs;
    Reply r = download(c.id);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.logged) {
      std::string file = logs.wait_for("resolve_drive_path (download) failed for id ");
      EXPECT_NE(file.find("ERROR qm_server::http: resolve_drive_path (download) failed for id "), std::string::npos)
          << file;
    }
  }
  // root opens files regardless of permissions, so this case runs only for another user. The
  // unreadable file then gets its own not-found text.
  if (::geteuid() != 0) {
    write_whole(drive() / "locked.txt", "x");
    fs::permissions(drive() / "locked.txt", fs::perms::none);
    EXPECT_EQ(download("locked.txt").body, "File not found on disk");
  }
  // A user with no grants lacks DriveRead.
  Reply denied = fetch(flags(), "/api/drive/file/folder/x.txt?token=" + token_for(member));
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, R"({"error":"Missing permission: DriveRead"})");
}

TEST_P(DriveRoutesTest, UploadsEveryPartUnderItsLastNameComponent) {
  write_whole(drive() / "photos" / "old.txt", "old");
  const std::string query = "?token=" + owner_token;
  // Each part is stored under the last component of its filename, splitting on "/" and "\":
  // "..\..\evil.txt" becomes evil.txt and "a/." becomes a. A part without a filename, "a/.." and
  // "C:" are stored as unknown. Later parts overwrite earlier ones.
  Reply r = upload(flags(), query + "&parent_id=photos",
                   {{"f", "cat.png", "meow"},
                    {"f", "cat.png", "second"},
                    {"text", std::nullopt, "field value"},
                    {"f", "..\\..\\evil.txt", "evil"},
                    {"f", "docs/report.pdf", "pdf!"},
                    {"f", "a/.", "dot"},
                    {"f", "a/..", "up"},
                    {"f", "C:", "drive"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"files":[{"filename":"cat.png","id":"photos/cat.png","size":4},)"
            R"({"filename":"cat.png","id":"photos/cat.png","size":6},)"
            R"({"filename":"unknown","id":"photos/unknown","size":11},)"
            R"({"filename":"evil.txt","id":"photos/evil.txt","size":4},)"
            R"({"filename":"report.pdf","id":"photos/report.pdf","size":4},)"
            R"({"filename":"a","id":"photos/a","size":3},)"
            R"({"filename":"unknown","id":"photos/unknown","size":2},)"
            R"({"filename":"unknown","id":"photos/unknown","size":5}]})");
  // Each part is reported with its own size, but the file keeps the last part of that name.
  EXPECT_EQ(read_whole(drive() / "photos" / "cat.png"), "second");
  EXPECT_EQ(read_whole(drive() / "photos" / "evil.txt"), "evil");
  EXPECT_EQ(read_whole(drive() / "photos" / "unknown"), "drive");
  // The climbing name did not write beside the drive.
  EXPECT_FALSE(fs::exists(dir.file("evil.txt")));
  // No temporary file is left behind.
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(drive() / "photos")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    ++entries;
  }
  // Six entries: old.txt plus the five distinct names written.
  EXPECT_EQ(entries, 6u);

  EXPECT_EQ(upload(flags(), query, {{"f", "cat.png", "x"}}).body,
            R"({"files":[{"filename":"cat.png","id":"cat.png","size":1}]})");
  // With no parent_id the id is the bare name. An empty parent_id prefixes "/", unlike a listing
  // with an empty parent_id, which gives bare ids.
  EXPECT_EQ(upload(flags(), query + "&parent_id=", {{"f", "cat.png", "x"}}).body,
            R"({"files":[{"filename":"cat.png","id":"/cat.png","size":1}]})");
  // With no parts nothing is opened, so even a missing parent answers with an empty list.
  EXPECT_EQ(upload(flags(), query, {}).body, R"({"files":[]})");
  EXPECT_EQ(upload(flags(), query + "&parent_id=nowhere", {}).body, R"({"files":[]})");
}

TEST_P(DriveRoutesTest, UploadRefusals) {
  write_whole(dir.file("outside/target.txt"), "outside");
  fs::create_directory_symlink(dir.file("outside"), drive() / "out");
  const std::string query = "?token=" + owner_token;
  {
    LogCapture logs;
    // A climbing parent is refused before any part is read, as 400, with the resolution error
    // logged.
    Reply r = upload(flags(), query + "&parent_id=..", {{"f", "x.txt", "x"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"Invalid destination"})");
    std::string file = logs.wait_for("resolve_drive_path (upload) failed: ");
    EXPECT_NE(file.find("ERROR qm_server::http: resolve_drive_path (upload) failed: Error: Invalid path component"),
              std::string::npos)
        << file;
  }
  // An absolute parent, a parent through a link out of the drive, and a NUL byte get the same
  // refusal.
  for (const std::string parent : {"/abs", "out", "a%00b"}) {
    Reply r = upload(flags(), query + "&parent_id=" + parent, {{"f", "x.txt", "x"}});
    EXPECT_EQ(r.status, 400) << parent;
    EXPECT_EQ(r.body, R"({"error":"Invalid destination"})") << parent;
  }
  EXPECT_EQ(read_whole(dir.file("outside/target.txt")), "outside");
  {
    LogCapture logs;
    // A missing parent passes resolution and fails only when the file is created, so it answers
    // 500 rather than 400.
    Reply r = upload(flags(), query + "&parent_id=nowhere", {{"f", "x.txt", "x"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, kInternal);
    EXPECT_NE(logs.wait_for("Failed to create drive file ").find("Failed to create drive file "), std::string::npos);
  }
  // A file of that name in place of a folder.
  fs::create_directories(drive() / "taken");
  // Parts are stored one by one. The second part fails on the folder in its way, but the first
  // part is already written.
  Reply onto_folder = upload(flags(), query, {{"f", "first.txt", "1"}, {"f", "taken", "x"}});
  EXPECT_EQ(onto_folder.status, 500);
  EXPECT_EQ(read_whole(drive() / "first.txt"), "1") << "earlier parts stay stored";
  EXPECT_TRUE(fs::is_directory(drive() / "taken"));

  const std::int64_t reader = add_user("reader");
  grant(reader, "drive_read");
  // drive_read alone cannot upload, and the refused upload writes nothing.
  Reply denied = upload(flags(), "?token=" + token_for(reader), {{"f", "x.txt", "x"}});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, R"({"error":"Missing permission: DriveWrite"})");
  EXPECT_FALSE(fs::exists(drive() / "x.txt"));
}

TEST_P(DriveRoutesTest, AnUploadReplacesALinkAtItsNameWithoutFollowingIt) {
  write_whole(dir.file("outside/target.txt"), "outside");
  fs::create_symlink(dir.file("outside/target.txt"), drive() / "name.txt");
  // The link at the name is replaced by a regular file, and its outside target keeps its text.
  Reply r = upload(flags(), "?token=" + owner_token, {{"f", "name.txt", "inside"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(fs::is_symlink(drive() / "name.txt"));
  EXPECT_EQ(read_whole(drive() / "name.txt"), "inside");
  EXPECT_EQ(read_whole(dir.file("outside/target.txt")), "outside");
}

TEST_P(DriveRoutesTest, BigFilesGoBothWaysWhole) {
  // 5 MiB plus 3 bytes, reported below as 5242883.
  const std::string content = testing::random_bytes(5 * 1024 * 1024 + 3);
  Reply up = upload(flags(), "?token=" + owner_token + "&parent_id=big", {{"f", "blob.bin", content}});
  // The folder must exist first.
  EXPECT_EQ(up.status, 500);
  fs::create_directories(drive() / "big");
  up = upload(flags(), "?token=" + owner_token + "&parent_id=big", {{"f", "blob.bin", content}});
  EXPECT_EQ(up.body, R"({"files":[{"filename":"blob.bin","id":"big/blob.bin","size":5242883}]})");
  EXPECT_TRUE(read_whole(drive() / "big" / "blob.bin") == content);
  Reply whole = download("big/blob.bin");
  EXPECT_TRUE(whole.body == content) << whole.body.size();
  // From offset 4000000 the rest of the file comes back: 1242883 bytes.
  Reply rest = download("big/blob.bin", "-H 'Range: bytes=4000000-'");
  EXPECT_EQ(rest.status, 206);
  EXPECT_TRUE(rest.body == content.substr(4000000)) << rest.body.size();
}

// Test names take a readable suffix from the protocol parameter instead of an index.
INSTANTIATE_TEST_SUITE_P(Protocols, DriveRoutesTest, ::testing::Values(kHttp1, kHttp2),
                         [](const auto& info) { return std::string(info.param) == kHttp1 ? "Http1" : "Http2"; });

// These tests are not parameterized: the first case writes raw HTTP/1.1 and half-closes the
// connection.
class DriveUploadInterruptionTest : public FileRoutesTest {};

TEST_F(DriveUploadInterruptionTest, AnInterruptedPartLeavesTheOldFileAndNoTrace) {
  write_whole(drive() / "keep.txt", "the old content");
  const std::string complete = testing::form_body({{"f", "first.txt", "first"}});
  // The second part carries 100000 bytes. Dropping the last 50000 cuts the body inside that part,
  // while Content-Length still promises the whole body.
  std::string body = testing::form_body({{"f", "first.txt", "first"}, {"f", "keep.txt", std::string(100000, 'n')}});
  const std::string head = "POST /api/drive/upload?token=" + owner_token +
                           " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + testing::kFormBoundary +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // The body ends (the client stops sending) in the middle of the second part.
  std::string answer = send_and_half_close(head, body.substr(0, body.size() - 50000));
  // The cut part is refused with 400 and leaves keep.txt untouched, while the part completed
  // earlier stays.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_NE(answer.find(R"({"error":"Upload interrupted: )"), std::string::npos) << answer;
  EXPECT_EQ(read_whole(drive() / "keep.txt"), "the old content");
  EXPECT_EQ(read_whole(drive() / "first.txt"), "first") << "parts completed before stay";

  // A body without its closing delimiter: the last part is not complete.
  const std::string unclosed = testing::form_body({{"f", "keep.txt", "new"}}, /*closed=*/false);
  // The lambda writes the unclosed body to a file and yields its path, so it is sent byte for
  // byte.
  Reply r = fetch(kHttp1, "/api/drive/upload?token=" + owner_token,
                  "-H 'Content-Type: multipart/form-data; boundary=" + testing::kFormBoundary + "' --data-binary @" +
                      [&] {
                        write_whole(dir.file("unclosed.bin"), unclosed);
                        return dir.file("unclosed.bin");
                      }());
  // A missing closing delimiter counts as an interruption even though the body arrived in full.
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"Upload interrupted: )")) << r.body;
  EXPECT_EQ(read_whole(drive() / "keep.txt"), "the old content");
  // No dot-named file of the unfinished part stays in the drive.
  for (const auto& entry : fs::directory_iterator(drive()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

}  // namespace
}  // namespace qm::http
