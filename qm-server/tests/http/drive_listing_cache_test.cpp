// Kept drive listings on the real server: every change made on disk shows
// once its notice is taken, and every change the server makes shows in the
// next listing, over HTTP/1.1 and HTTP/2; and the
// cache's own rules (a read that raced a change is not kept, the server's
// writes drop everything, the bound on watches).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "db/drive.hpp"
#include "http/drive_listing_cache.hpp"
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
using testing::Reply;
using testing::write_whole;

class KeptListingTest : public FileRoutesTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string flags() const { return GetParam(); }

  std::vector<DriveItem> listed(const std::optional<std::string>& parent) {
    Reply r = fetch(flags(), "/api/drive/list?token=" + owner_token + (parent ? "&parent_id=" + *parent : ""));
    EXPECT_EQ(r.status, 200) << r.body;
    auto decoded = json::decode<DriveListing>(r.body);
    EXPECT_TRUE(decoded) << r.body;
    return decoded ? decoded->items : std::vector<DriveItem>{};
  }
  // What a read of the folder gives now.
  std::vector<DriveItem> on_disk(const std::optional<std::string>& parent) {
    auto items = db::list_drive_directory(drive(), parent);
    EXPECT_TRUE(items);
    return items ? *items : std::vector<DriveItem>{};
  }
  // Lists every folder of `folders` and checks it against the disk; each is
  // kept afterwards, so the next listing after a change is served from the
  // kept copy unless the change dropped it.
  void expect_listings_match(const std::vector<std::optional<std::string>>& folders, const std::string& after) {
    for (const auto& folder : folders) {
      SCOPED_TRACE(after + ", listing " + folder.value_or("the root"));
      EXPECT_EQ(listed(folder), on_disk(folder));
    }
    EXPECT_EQ(cache().kept(), folders.size()) << after;
  }
  DriveListingCache& cache() { return http->drive_listings.cache(); }
};

TEST_P(KeptListingTest, AChangeMadeOnDiskShowsOnceItsNoticeIsTaken) {
  write_whole(drive() / "a" / "b" / "deep.txt", "12345");
  write_whole(drive() / "a" / "note.txt", "n");
  write_whole(drive() / "top.txt", "t");
  fs::create_directories(drive() / "c");
  const std::vector<std::optional<std::string>> folders = {std::nullopt, "a", "a/b", "c", "a/missing/x", "old-a"};
  ASSERT_TRUE(cache().enabled());
  expect_listings_match(folders, "the start");

  struct Change {
    std::string what;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"a file made in the root", [&] { write_whole(drive() / "new.txt", "new"); }},
      {"a file grown three levels down", [&] { std::ofstream(drive() / "a" / "b" / "deep.txt", std::ios::app) << "678"; }},
      {"a dot-file below, counted in sizes", [&] { write_whole(drive() / "a" / "b" / ".hidden", "hhhh"); }},
      {"a file's dates set", [&] {
         struct timespec times[2] = {{1000, 0}, {2000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (drive() / "top.txt").c_str(), times, 0), 0);
       }},
      {"a folder made on the path of a missing one", [&] { fs::create_directories(drive() / "a" / "missing"); }},
      {"a folder renamed", [&] { fs::rename(drive() / "a" / "b", drive() / "a" / "renamed"); }},
      {"a folder moved back", [&] { fs::rename(drive() / "a" / "renamed", drive() / "a" / "b"); }},
      {"a folder of the path replaced", [&] {
         fs::rename(drive() / "a", drive() / "old-a");
         write_whole(drive() / "a" / "b" / "other.txt", "other");
       }},
      {"a watched folder removed", [&] { fs::remove_all(drive() / "c"); }},
      {"a folder made where the removed one was", [&] { write_whole(drive() / "c" / "again.txt", "again"); }},
      {"a file made in a new folder below", [&] { write_whole(drive() / "old-a" / "b" / "n" / "x.txt", "xx"); }},
  };
  for (const Change& change : changes) {
    change.make();
    // The root's listing depends on every folder: once the event loop has
    // taken the notice, it is gone.
    for (int i = 0; i < 500 && cache().kept() == folders.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LT(cache().kept(), folders.size()) << change.what;
    // A change of several steps may have been taken in part so far.
    cache().take_notices();
    expect_listings_match(folders, change.what);
  }
}

TEST_P(KeptListingTest, TheServersOwnWritesShowAtOnce) {
  write_whole(drive() / "docs" / "a.txt", "a");
  auto names = [&](const std::optional<std::string>& parent) {
    std::vector<std::string> out;
    for (const DriveItem& item : listed(parent)) out.push_back(item.name + ":" + std::to_string(item.size));
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(std::nullopt), Names{"docs:1"});
  EXPECT_EQ(names("docs"), Names{"a.txt:1"});

  // Over HTTP: folder creation, upload, deletion.
  Reply made = fetch(flags(), "/api/drive/folder",
                     "-H 'Content-Type: application/json' --data-binary '{\"token\":\"" + owner_token +
                         "\",\"parent_id\":\"docs\",\"name\":\"sub\"}'");
  EXPECT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(names("docs"), (Names{"sub:0", "a.txt:1"}));
  Reply sent = upload(flags(), "?token=" + owner_token + "&parent_id=docs/sub", {{"f", "up.bin", "uploaded"}});
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(names("docs"), (Names{"sub:8", "a.txt:1"}));
  EXPECT_EQ(names(std::nullopt), Names{"docs:9"});
  Reply removed = fetch(flags() + " -X DELETE", "/api/drive/delete/docs/a.txt?token=" + owner_token);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(names("docs"), Names{"sub:8"});

  // The store functions the WebSocket requests run: folder creation,
  // renaming, deletion.
  ASSERT_TRUE(db::create_drive_folder(*state->db, std::optional<std::string_view>("docs"), "made"));
  EXPECT_EQ(names("docs"), (Names{"made:0", "sub:8"}));
  ASSERT_TRUE(db::rename_drive_item(*state->db, "docs/sub", "moved"));
  EXPECT_EQ(names("docs"), (Names{"made:0", "moved:8"}));
  ASSERT_TRUE(db::delete_drive_item(*state->db, "docs/moved"));
  EXPECT_EQ(names("docs"), Names{"made:0"});
  EXPECT_EQ(names(std::nullopt), Names{"docs:0"});
}

INSTANTIATE_TEST_SUITE_P(Protocols, KeptListingTest, ::testing::Values(kHttp1, kHttp2),
                         [](const auto& info) { return std::string(info.param) == kHttp1 ? "Http1" : "Http2"; });

// The cache on its own, on a real folder.
class DriveListingCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root / "sub"); }

  // Begins a read of the root, watching what it depends on.
  DriveListingCache::Ticket watched_read(DriveListingCache& cache, std::uint64_t writes = 0) {
    DriveListingCache::Ticket ticket = cache.begin(writes);
    EXPECT_TRUE(db::visit_listing_folders(root, std::nullopt, [&](int folder) { return cache.watch(ticket, folder); }));
    return ticket;
  }
  DriveListingCache::Body body(const std::string& text) { return std::make_shared<const std::string>(text); }

  log::testing::TempDir dir;
  fs::path root = fs::path(dir.path()) / "drive";
};

TEST_F(DriveListingCacheTest, KeepsOnlyReadsNothingChangedUnder) {
  DriveListingCache cache;
  ASSERT_TRUE(cache.enabled());

  // A change between the first watch and the store: not kept, and no watch left.
  DriveListingCache::Ticket raced = watched_read(cache);
  write_whole(root / "sub" / "file", "x");
  cache.store(std::move(raced), std::nullopt, body("raced"), 0);
  EXPECT_FALSE(cache.find(std::nullopt, 0));
  EXPECT_EQ(cache.watched(), 0u);

  // A write of the server's own during the read: not kept either.
  DriveListingCache::Ticket written = watched_read(cache, 0);
  cache.store(std::move(written), std::nullopt, body("written"), 1);
  EXPECT_FALSE(cache.find(std::nullopt, 1));

  DriveListingCache::Ticket quiet = watched_read(cache, 1);
  cache.store(std::move(quiet), std::nullopt, body("quiet"), 1);
  ASSERT_TRUE(cache.find(std::nullopt, 1));
  EXPECT_EQ(*cache.find(std::nullopt, 1), "quiet");
  EXPECT_EQ(cache.watched(), 2u);
  // A later write of the server's own drops it; so does a change on disk.
  EXPECT_FALSE(cache.find(std::nullopt, 2));
  EXPECT_EQ(cache.watched(), 0u);
  DriveListingCache::Ticket again = watched_read(cache, 2);
  cache.store(std::move(again), std::nullopt, body("again"), 2);
  ASSERT_TRUE(cache.find(std::nullopt, 2));
  ::truncate((root / "sub" / "file").c_str(), 0);
  cache.take_notices();
  EXPECT_FALSE(cache.find(std::nullopt, 2));
  EXPECT_EQ(cache.watched(), 0u);
}

TEST_F(DriveListingCacheTest, BoundsFoldersAndWatches) {
  fs::create_directories(root / "other");
  fs::create_directories(root / "third");
  // Two folders kept at most, three folders watched at most.
  DriveListingCache cache(2, 3);
  auto keep = [&](const std::optional<std::string>& folder) {
    DriveListingCache::Ticket ticket = cache.begin(0);
    bool watched = db::visit_listing_folders(root, folder, [&](int fd) { return cache.watch(ticket, fd); });
    cache.store(std::move(ticket), folder, body(folder.value_or("root")), 0);
    return watched;
  };
  // The root depends on all four folders: never kept, and no watch stays.
  EXPECT_FALSE(keep(std::nullopt));
  EXPECT_EQ(cache.kept(), 0u);
  EXPECT_EQ(cache.watched(), 0u);

  EXPECT_TRUE(keep("sub"));
  EXPECT_TRUE(keep("other"));
  EXPECT_EQ(cache.kept(), 2u);
  EXPECT_EQ(cache.watched(), 3u) << "the root's watch is shared";
  // A third folder needs a fourth watch: the kept ones make room.
  EXPECT_TRUE(keep("third"));
  EXPECT_EQ(cache.kept(), 0u);
  EXPECT_EQ(cache.watched(), 0u);
}

TEST_F(DriveListingCacheTest, TheLeastRecentlyUsedFolderLeavesWithItsOwnWatches) {
  fs::create_directories(root / "other");
  fs::create_directories(root / "third");
  DriveListingCache cache(2, 8);
  auto keep = [&](const std::string& folder) {
    DriveListingCache::Ticket ticket = cache.begin(0);
    EXPECT_TRUE(db::visit_listing_folders(root, folder, [&](int fd) { return cache.watch(ticket, fd); }));
    cache.store(std::move(ticket), folder, body(folder), 0);
  };
  keep("sub");
  keep("other");
  ASSERT_TRUE(cache.find(std::string("sub"), 0));
  keep("third");
  EXPECT_EQ(cache.kept(), 2u);
  EXPECT_FALSE(cache.find(std::string("other"), 0));
  EXPECT_TRUE(cache.find(std::string("sub"), 0));
  EXPECT_EQ(cache.watched(), 3u) << "root, sub and third";
}

// Each thread serves from its own copy once it has found a listing: a
// change taken by any thread, and a write of the server's own, reach every
// copy before the next look-up.
TEST_F(DriveListingCacheTest, EveryThreadsCopyGoesWithAChangeAnyThreadTakes) {
  // A thread that keeps serving, as an I/O thread does.
  boost::asio::io_context other;
  auto work = boost::asio::make_work_guard(other);
  std::thread runner([&] { other.run(); });
  DriveListingCache cache;
  auto find_there = [&](std::uint64_t writes) {
    std::promise<std::optional<std::string>> found;
    boost::asio::post(other, [&] { found.set_value(cache.find(std::nullopt, writes)); });
    return found.get_future().get();
  };
  auto keep = [&](const std::string& text, std::uint64_t writes) {
    DriveListingCache::Ticket ticket = watched_read(cache, writes);
    cache.store(std::move(ticket), std::nullopt, body(text), writes);
  };

  keep("first", 0);
  EXPECT_EQ(find_there(0), "first");
  EXPECT_EQ(find_there(0), "first");  // its own copy
  write_whole(root / "sub" / "file", "x");
  cache.take_notices();  // here, not there
  EXPECT_EQ(find_there(0), std::nullopt);

  keep("second", 0);
  EXPECT_EQ(find_there(0), "second");
  EXPECT_EQ(find_there(0), "second");
  EXPECT_EQ(find_there(1), std::nullopt);  // a write of the server's own

  work.reset();
  runner.join();
}

}  // namespace
}  // namespace qm::http
