/*
 * Exercises the drive functions that map relative paths onto a folder tree beneath a root and then
 * list, measure, create, rename, delete, open and create files there. Each test works in a fresh
 * temporary base holding the drive root and a sibling outside folder, reached from inside only
 * through symbolic links. outside_untouched() confirms afterwards that no operation followed a
 * link out. Path resolution runs once through openat2 and once through a forced
 * component-by-component walk, and TearDown switches the walk off again so each test starts from
 * the default. The last group runs the same operations through a database handle whose drive lives
 * under its data directory.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "db/drive.hpp"
#include "base/utf8.hpp"
#include "qm-server/tests/support/db_test_support.hpp"

namespace fs = std::filesystem;
using qm::DateTime;
using qm::DriveItem;
namespace db = qm::db;

namespace {

// Writes exactly the given number of 'x' bytes, so the file sizes checked later are known.
void write_file(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(bytes, 'x');
}

// Collapses a result to one string, "ok" or the error text, so each case table compares a single
// expected value.
std::string error_of(const qm::AppResult<void>& result) {
  return result ? std::string("ok") : result.error().text();
}

// base/drive is the drive root; base/outside must never be touched.
class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qm-drive-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the string's own buffer, so pattern then holds the
    // created folder's name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "drive";
    outside_ = base_ / "outside";
    fs::create_directories(root_ / "docs" / "sub");
    fs::create_directories(outside_);
    write_file(outside_ / "secret.txt", 100);
    write_file(root_ / "docs" / "a.txt", 4);
    // escape is an absolute link to outside, inner_link a relative link to docs that stays inside,
    // and dangling points at a file in outside that does not exist; creating through it would make
    // outside_untouched() fail.
    fs::create_directory_symlink(outside_, root_ / "escape");
    fs::create_directory_symlink("docs", root_ / "inner_link");
    fs::create_symlink(outside_ / "new_file", root_ / "dangling");
  }
  void TearDown() override {
    db::force_component_walk_for_tests(false);
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  // Passes only if outside still holds secret.txt alone at its 100 bytes, catching both new files
  // and truncation.
  bool outside_untouched() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside_)) {
      names.push_back(entry.path().filename().string());
    }
    return names == std::vector<std::string>{"secret.txt"} &&
           fs::file_size(outside_ / "secret.txt") == 100;
  }

  fs::path base_, root_, outside_;
};

struct PathCase {
  // An absent input is distinct from an empty string, though both resolve to the root.
  std::optional<std::string> input;
  std::string expected;  // the relative path, or the error text
  bool ok;
};

TEST_F(DriveTest, ResolveStaysBeneathTheRootWithAndWithoutOpenat2) {
  const std::string invalid(db::kInvalidPathComponent);
  const std::string escapes(db::kPathEscapesDrive);
  // Backslashes become slashes and empty or '.' parts drop out. Parts need not exist, even beneath
  // a file. A '..' anywhere, a leading separator or an embedded NUL (the length 6 keeps it) is
  // invalid. Any link on the way escapes, whether it points inside, outside or nowhere.
  const std::vector<PathCase> cases = {
      {std::nullopt, "", true},
      {"", "", true},
      {".", "", true},
      {"./docs", "docs", true},
      {"docs\\a.txt", "docs/a.txt", true},
      {"docs//sub/", "docs/sub", true},
      {"C:/a", "C:/a", true},  // a colon is an ordinary character here
      {"missing/deeper", "missing/deeper", true},
      {"docs/a.txt/below", "docs/a.txt/below", true},
      {"../outside", invalid, false},
      {"..\\outside", invalid, false},
      {"docs/../../outside", invalid, false},
      {"/etc/passwd", invalid, false},
      {"\\etc", invalid, false},
      {std::string("docs\0x", 6), invalid, false},
      {"escape", escapes, false},
      {"escape/secret.txt", escapes, false},
      {"inner_link/a.txt", escapes, false},  // no link is followed, even one inside
      {"dangling", escapes, false},
  };
  // Every case must give the same answer on both paths, including the exact error text.
  for (bool walk : {false, true}) {
    db::force_component_walk_for_tests(walk);
    for (const auto& c : cases) {
      SCOPED_TRACE((walk ? "walk: " : "openat2: ") + c.input.value_or("<absent>"));
      std::optional<std::string_view> input;
      if (c.input) input = *c.input;
      auto resolved = db::resolve_drive_path(root_, input);
      ASSERT_EQ(resolved.ok(), c.ok) << (resolved ? "" : resolved.error().text());
      if (c.ok) {
        EXPECT_EQ(resolved->relative(), c.expected);
        // An empty relative path means the root itself; otherwise path() is the root joined with
        // the relative form.
        EXPECT_EQ(resolved->path(), c.expected.empty() ? root_ : root_ / c.expected);
      } else {
        // Both kinds of refusal share the kind Other and differ only in text.
        EXPECT_EQ(resolved.error().kind(), qm::AppError::Kind::Other);
        EXPECT_EQ(resolved.error().text(), c.expected);
      }
    }
  }
}

TEST_F(DriveTest, ListingOrderSizesIdsAndTimes) {
  // Starts from an empty root so the listing holds only what this test makes.
  fs::remove_all(root_);
  fs::create_directories(root_ / "A" / "deep" / "deeper");
  write_file(root_ / "b.txt", 3);
  write_file(root_ / "a.txt", 1);
  write_file(root_ / "A" / "x", 10);
  write_file(root_ / "A" / ".env", 5);  // hidden, but counted in A's size
  write_file(root_ / "A" / "deep" / "deeper" / "y", 7);
  write_file(root_ / ".hidden", 1);
  write_file(root_ / "B", 2);
  fs::create_symlink("A", root_ / "link");  // a link of 1 byte, never entered
  fs::create_symlink(outside_, root_ / "A" / "out");
  write_file(root_ / "bad\xff.txt", 6);
  // utimensat takes the access time first, then the modification time, so a.txt is modified at
  // 1'700'000'000 s plus half a second.
  struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 500'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "a.txt").c_str(), times, 0), 0);

  // A symlink's own size is the length of its target text, so A/out adds the byte count of
  // outside's path.
  const std::uint64_t link_out_size = outside_.string().size();
  // An absent parent and an empty one both list the root.
  for (std::optional<std::string_view> parent : {std::optional<std::string_view>(),
                                                 std::optional<std::string_view>("")}) {
    auto items = db::list_drive_directory(root_, parent);
    ASSERT_TRUE(items) << items.error().text();
    std::vector<std::string> names, ids;
    for (const auto& item : *items) {
      names.push_back(item.name);
      ids.push_back(item.id);
    }
    // Byte order puts upper case first, dot-files are left out, and the 0xFF byte is shown as the
    // three-byte replacement sequence.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "a.txt", "b.txt", "bad\xEF\xBF\xBD.txt",
                                               "link"}));
    // At the root each id is just the name, since ids are paths relative to the root.
    EXPECT_EQ(ids, names);
    const DriveItem& folder = (*items)[0];
    EXPECT_TRUE(folder.is_folder);
    // A's size adds x, the hidden .env, the nested y and the link's own size: 10 + 5 + 7 +
    // link_out_size; the link is counted, not entered.
    EXPECT_EQ(folder.size, 10u + 5u + 7u + link_out_size);
    const DriveItem& link = (*items)[5];
    EXPECT_FALSE(link.is_folder);
    EXPECT_EQ(link.size, 1u);
    const DriveItem& a = (*items)[2];
    EXPECT_EQ(a.size, 1u);
    EXPECT_EQ(a.updated_at, DateTime::from_unix(1'700'000'000, 500'000'000));
    EXPECT_GT(a.created_at.seconds, 1'700'000'000);  // birth time: when the test made it
  }

  // A backslash parent is accepted, and the returned id uses forward slashes.
  auto nested = db::list_drive_directory(root_, "A\\deep");
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->size(), 1u);
  EXPECT_EQ((*nested)[0].id, "A/deep/deeper");
  EXPECT_EQ((*nested)[0].size, 7u);
  // The caller's prefix is kept as given: the id still resolves to the item.
  auto slashed = db::list_drive_directory(root_, "A/");
  ASSERT_TRUE(slashed);
  // The id is the parent as given plus '/' and the name, hence the doubled slash.
  EXPECT_EQ((*slashed)[0].id, "A//deep");
  EXPECT_TRUE(db::resolve_drive_path(root_, (*slashed)[0].id));
}

TEST_F(DriveTest, ListingFailures) {
  // A missing folder lists as empty rather than failing, and so does a removed root below.
  auto missing = db::list_drive_directory(root_, "nothing/here");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  // System failures carry their message after a fixed prefix; boundary refusals use the shared
  // constants.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"docs/a.txt", "Failed to read directory: Not a directory"},
      {"escape", std::string(db::kPathEscapesDrive)},
      {"inner_link", std::string(db::kPathEscapesDrive)},
      {"../outside", std::string(db::kInvalidPathComponent)},
  };
  for (const auto& [path, text] : failures) {
    auto items = db::list_drive_directory(root_, path);
    ASSERT_FALSE(items) << path;
    EXPECT_EQ(items.error().text(), text);
  }
  fs::remove_all(root_);
  auto no_root = db::list_drive_directory(root_, std::nullopt);
  ASSERT_TRUE(no_root);
  EXPECT_TRUE(no_root->empty());
}

TEST_F(DriveTest, DeepTreesAreMeasuredAndDeletedWithoutRecursion) {
  // Longer than a path can be written, so only descriptor-relative walking
  // gets through it.
  constexpr int kDepth = 250;
  // 250 levels of 20-character names plus separators exceed 5,000 bytes before the leaf.
  const std::string name(20, 'd');
  // Each level is made and opened relative to the previous descriptor, which is closed once the
  // next is open, so at most three descriptors are held at once.
  int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::mkdirat(fd, "tree", 0777), 0);
  int current = ::openat(fd, "tree", O_PATH | O_DIRECTORY);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(current, name.c_str(), 0777), 0);
    int next = ::openat(current, name.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(next, 0);
    ::close(current);
    current = next;
  }
  int file = ::openat(current, "leaf", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::write(file, "12345", 5), 5);
  ::close(file);
  ::close(current);
  ::close(fd);

  // Only the leaf's 5 bytes count; a missing folder measures 0 rather than failing.
  EXPECT_EQ(db::get_folder_size(root_ / "tree"), 5u);
  EXPECT_EQ(db::get_folder_size(root_ / "missing"), 0u);
  EXPECT_EQ(error_of(db::delete_drive_item(root_, "tree")), "ok");
  EXPECT_FALSE(fs::exists(root_ / "tree"));
}

TEST_F(DriveTest, CreateFolder) {
  struct Case {
    std::optional<std::string> parent;
    std::string name;
    std::string expected;
  };
  // Cases run in order and build on each other: the first makes x and x/y, which later cases find
  // existing. A name may hold several parts, and missing folders along it are created.
  const std::vector<Case> cases = {
      {std::nullopt, "x/y", "ok"},
      {"", "x", "Folder already exists"},
      {"x", "y", "Folder already exists"},
      {"x", "", "Folder already exists"},  // names the parent itself
      {"docs", ".", "Folder already exists"},
      {"docs", "z\\w", "ok"},
      {std::nullopt, "..", "Invalid path component"},
      {"docs", "../../up", "Invalid path component"},
      {"../outside", "x", "Invalid path component"},
      {"escape", "x", "Path escapes drive boundary"},
      {std::nullopt, "escape/x", "Failed to create folder: Too many levels of symbolic links"},
      {std::nullopt, "dangling", "Folder already exists"},  // not created at the link's target
      {"docs/a.txt", "x", "Failed to create folder: Not a directory"},
  };
  // A link reached through the parent is refused as escaping, while one met inside the name fails
  // in the create itself with the system's too-many-links message, and a dangling link simply
  // occupies the name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent.value_or("<absent>") + " + " + c.name);
    std::optional<std::string_view> parent;
    if (c.parent) parent = *c.parent;
    EXPECT_EQ(error_of(db::create_drive_folder(root_, parent, c.name)), c.expected);
  }
  EXPECT_TRUE(fs::is_directory(root_ / "x" / "y"));
  EXPECT_TRUE(fs::is_directory(root_ / "docs" / "z" / "w"));
  EXPECT_TRUE(outside_untouched());

  // A missing root is made again, as any missing folder above the target.
  fs::remove_all(root_);
  EXPECT_EQ(error_of(db::create_drive_folder(root_, std::nullopt, "again")), "ok");
  EXPECT_TRUE(fs::is_directory(root_ / "again"));
}

TEST_F(DriveTest, DeleteItem) {
  fs::create_directories(root_ / "tree" / "inner");
  write_file(root_ / "tree" / "inner" / "f", 3);
  fs::create_directory_symlink(outside_, root_ / "tree" / "inner" / "out");
  write_file(root_ / "top.txt", 1);

  struct Case {
    std::string id;
    std::string expected;
  };
  // Order matters: docs\a.txt deletes only the file, so docs and docs/sub remain, and
  // escape/secret.txt is tried while the escape link still exists.
  const std::vector<Case> cases = {
      {"", "Cannot delete root"},
      {".", "Cannot delete root"},
      {"./", "Cannot delete root"},
      {"../outside", "Invalid path component"},
      {"escape/secret.txt", "Path escapes drive boundary"},
      {"nothing", "Failed to access item: No such file or directory"},
      {"top.txt", "ok"},
      {"docs\\a.txt", "ok"},
      {"tree", "ok"},  // with the link inside: the link goes, not its target
      {"escape", "ok"},      // the link itself
      {"dangling", "ok"},
      {"inner_link", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(error_of(db::delete_drive_item(root_, c.id)), c.expected);
  }
  // The root itself survives every deletion; only docs is left.
  EXPECT_TRUE(fs::is_directory(root_));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root_)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"docs"});
  EXPECT_TRUE(fs::is_directory(root_ / "docs" / "sub"));
  EXPECT_TRUE(outside_untouched());
}

TEST_F(DriveTest, RenameItem) {
  write_file(root_ / "docs" / "b.txt", 2);
  struct Case {
    std::string id;
    std::string new_name;
    std::string expected;
  };
  // The new name is resolved against the item's parent folder, so sub/moved.txt moves a.txt into
  // docs/sub and an empty name points at docs itself; folders named in it are not created.
  const std::vector<Case> cases = {
      {"", "x", "Cannot rename root"},
      {"./.", "x", "Cannot rename root"},
      {"docs/a.txt", "b.txt", "Destination already exists"},
      {"docs/a.txt", "", "Destination already exists"},  // the folder itself
      {"docs/a.txt", "../x", "Invalid path component"},
      {"docs/a.txt", "/x", "Invalid path component"},
      {"../outside/secret.txt", "x", "Invalid path component"},
      {"escape/secret.txt", "x", "Path escapes drive boundary"},
      {"docs/nothing", "x", "Failed to rename: No such file or directory"},
      {"docs/a.txt", "../../escape/stolen", "Invalid path component"},
      {"docs/a.txt", "missing/a.txt", "Failed to rename: No such file or directory"},
      {"docs/a.txt", "sub/moved.txt", "ok"},
      {"docs\\b.txt", "c.txt", "ok"},
      {"docs", "papers", "ok"},
      {"dangling", "renamed_link", "ok"},  // the link itself is renamed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " -> " + c.new_name);
    EXPECT_EQ(error_of(db::rename_drive_item(root_, c.id, c.new_name)), c.expected);
  }
  // docs was renamed after the move, so both files are found under papers.
  EXPECT_EQ(fs::file_size(root_ / "papers" / "sub" / "moved.txt"), 4u);
  EXPECT_EQ(fs::file_size(root_ / "papers" / "c.txt"), 2u);
  EXPECT_TRUE(fs::is_symlink(root_ / "renamed_link"));
  // Moving through a link is refused rather than followed out of the drive.
  write_file(root_ / "r.txt", 1);
  EXPECT_EQ(error_of(db::rename_drive_item(root_, "r.txt", "escape/stolen")),
            "Failed to rename: Too many levels of symbolic links");
  EXPECT_TRUE(outside_untouched());
}

TEST_F(DriveTest, FileAccessForUploadsAndDownloads) {
  // The resolved folders serve as the base for the file calls below, which take a single plain
  // name.
  auto root = db::resolve_drive_path(root_, "");
  ASSERT_TRUE(root);
  auto docs = db::resolve_drive_path(root_, "docs");
  ASSERT_TRUE(docs);

  // The returned handle's get() is a descriptor the test writes through directly.
  auto created = db::create_drive_file(*docs, "new.bin");
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_EQ(::write(created->get(), "abc", 3), 3);
  auto file = db::resolve_drive_path(root_, "docs/new.bin");
  ASSERT_TRUE(file);
  auto opened = db::open_drive_file(*file);
  ASSERT_TRUE(opened);
  char buffer[8] = {};
  // Reads back from a freshly opened file the 3 bytes written above.
  EXPECT_EQ(::read(opened->get(), buffer, sizeof buffer), 3);

  // A link at the name is neither written through nor read through.
  auto through = db::create_drive_file(*root, "dangling");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), std::errc::too_many_symbolic_link_levels);
  // These paths are built straight from components rather than through resolve_drive_path, so the
  // link refusal comes from open_drive_file itself.
  EXPECT_EQ(db::open_drive_file(db::DrivePath(root_, {"escape"})).error(),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(db::open_drive_file(db::DrivePath(root_, {"escape", "secret.txt"})).error(),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(db::open_drive_file(*docs).error(), std::errc::is_a_directory);
  // A name must be one ordinary part: empty, '.', '..' and anything with a slash are refused.
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(db::create_drive_file(*docs, bad).error(), std::errc::invalid_argument) << bad;
  }
  // remove_drive_file reports success with a false value, hence EXPECT_FALSE before checking that
  // the file is gone.
  EXPECT_FALSE(db::remove_drive_file(*docs, "new.bin"));
  EXPECT_FALSE(fs::exists(root_ / "docs" / "new.bin"));
  EXPECT_TRUE(outside_untouched());
}

TEST(DriveNames, InvalidUtf8BecomesReplacementCharacters) {
  // Each invalid byte or broken sequence becomes the replacement character: a truncated sequence
  // yields one, an overlong pair two, an encoded surrogate three, while valid two- and four-byte
  // sequences pass through.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                   // truncated: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(qm::to_valid_utf8(in), out);
}

}  // namespace

namespace qm::db {
namespace {

// Uses the database fixture, whose handle carries a drive rooted at drive under its temporary
// directory.
class DriveOnStore : public testing::DatabaseTest {};

TEST_F(DriveOnStore, OperationsUseTheHandlesDriveRoot) {
  // Nested parts are created in one call; the rename keeps the item inside shared, since the new
  // name is relative to its parent.
  ASSERT_TRUE(create_drive_folder(*db, std::nullopt, "shared/photos"));
  ASSERT_TRUE(rename_drive_item(*db, "shared/photos", "pictures"));
  auto items = list_drive_directory(*db, "shared");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].id, "shared/pictures");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "drive" / "shared" / "pictures"));
  auto resolved = resolve_drive_path(*db, "shared");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->path(), dir.path() / "drive" / "shared");
  ASSERT_TRUE(delete_drive_item(*db, "shared"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "drive" / "shared"));
}

}  // namespace
}  // namespace qm::db
