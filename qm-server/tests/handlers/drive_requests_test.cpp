// Server Drive requests over the WebSocket, with a real store and a real
// drive folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/permissions.hpp"
#include "handlers/drive.hpp"
#include "handlers_test_support.hpp"

namespace qm::handlers {
namespace {

using testing::HandlersTest;
using testing::TestSession;
using testing::register_json;

// The one reply: "list:<path or ->:<names>" or "error:<text>"; "" for none.
std::string outcome(const std::vector<ServerMessage>& messages) {
  // No reply gives "". More than one reply fails the check below.
  if (messages.empty()) return "";
  EXPECT_EQ(messages.size(), 1u);
  // Any reply other than a ChannelResponse makes std::get throw, which fails the test.
  const auto& response = std::get<ServerMessage::ChannelResponse>(messages[0].value).value;
  if (auto* error = std::get_if<ChannelResponse::Error>(&response.value)) return "error:" + error->value;
  const auto& list = std::get<ChannelResponse::DriveList>(response.value);
  // A root listing has no path and prints as "-". Each name is followed by a space, and folders
  // get a "/", as in "list:docs:new/ a.txt ".
  std::string out = "list:" + list.path.value_or("-") + ":";
  for (const auto& item : list.items) out += item.name + (item.is_folder ? "/ " : " ");
  return out;
}


// Registers "owner" and ends that session first, so that "mallory" is a second, ordinary user.
// Then it creates docs/a.txt and top.txt in the drive folder.
class DriveTest : public HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    TestSession owner(*state);
    send(owner, register_json("owner", "owner pass"));
    run_to_end(end_session(owner.context));
    session = std::make_unique<TestSession>(*state);
    send(*session, register_json("mallory", "first pass"));
    ASSERT_TRUE(session->context.logged_in());
    user_id = session->context.current_user->id;
    // Takes the registration replies, so that request() sees only the reply to its own request.
    session->take();
    root = state->db->drive_root();
    std::filesystem::create_directories(root / "docs");
    std::ofstream(root / "docs" / "a.txt") << "hello";
    std::ofstream(root / "top.txt") << "x";
  }

  // Wraps the body in a ChannelRequest envelope and returns the single reply in outcome's form.
  std::string request(const std::string& body) {
    send(*session, R"({"ChannelRequest":)" + body + "}");
    return outcome(session->take());
  }

  // Adds or removes one permission for the Default group directly in SQL. It then drops Mallory's
  // cached permissions, so the next request sees the change.
  void set_default_grant(const std::string& permission, bool granted) {
    if (granted) {
      exec("INSERT INTO group_permissions (group_id, permission_id, created_at) SELECT g.id, p.id, "
           "'2026-01-01T00:00:00+00:00' FROM user_groups g, permissions p WHERE g.name = 'Default' AND p.name = '" +
           permission + "'");
    } else {
      exec("DELETE FROM group_permissions WHERE permission_id = (SELECT id FROM permissions WHERE name = '" +
           permission + "') AND group_id = (SELECT id FROM user_groups WHERE name = 'Default')");
    }
    db::invalidate_permission_cache(*state->db, user_id);
  }

  std::unique_ptr<TestSession> session;
  std::int64_t user_id = 0;
  std::filesystem::path root;
};

// The cases show that both "/" and "\" separate parts. An id at the top level, an empty id, and
// ids with a leading "./" or "/" or a trailing "/" have no parent.
TEST(DriveItemParent, KeepsTheIdsOwnSpellingAndGivesNoneForTheRoot) {
  struct Case {
    const char* id;
    std::optional<std::string> parent;
  };
  for (const Case& c : {Case{"docs/a.txt", "docs"}, Case{"top.txt", std::nullopt}, Case{"a\\b\\c", "a\\b"},
                        Case{"./top.txt", std::nullopt}, Case{"docs/", std::nullopt}, Case{"", std::nullopt},
                        Case{"/x", std::nullopt}, Case{"a/b/c.txt", "a/b"}}) {
    EXPECT_EQ(drive_item_parent(c.id), c.parent) << c.id;
  }
}

TEST_F(DriveTest, ListingsAndChangesAnswerWithTheFolder) {
  // Folders are listed before files: "new/" comes before "a.txt" further down.
  EXPECT_EQ(request(R"({"GetDriveList":{"path":null}})"), "list:-:docs/ top.txt ");
  EXPECT_EQ(request(R"({"GetDriveList":{"path":"docs"}})"), "list:docs:a.txt ");
  EXPECT_EQ(request(R"({"CreateDriveFolder":{"name":"new","parent_path":"docs"}})"), "list:docs:new/ a.txt ");
  EXPECT_TRUE(std::filesystem::is_directory(root / "docs" / "new"));
  EXPECT_EQ(request(R"({"CreateDriveFolder":{"name":"new","parent_path":"docs"}})"),
            "error:Failed to create folder: Error: Folder already exists");
  // An empty name is refused with the same text as a duplicate.
  EXPECT_EQ(request(R"({"CreateDriveFolder":{"name":"","parent_path":"docs"}})"),
            "error:Failed to create folder: Error: Folder already exists");
  EXPECT_EQ(request(R"({"CreateDriveFolder":{"name":"..","parent_path":null}})"),
            "error:Failed to create folder: Error: Invalid path component");
  // The ".." request created nothing beside the drive folder.
  EXPECT_FALSE(std::filesystem::exists(root.parent_path() / "new"));

  // Renaming and deleting need drive_manage, which the Default group lacks.
  set_default_grant("drive_manage", true);
  EXPECT_EQ(request(R"({"RenameDriveItem":{"id":"docs/a.txt","new_name":"b.txt"}})"), "list:docs:new/ b.txt ");
  EXPECT_EQ(request(R"({"RenameDriveItem":{"id":"docs/b.txt","new_name":"new"}})"),
            "error:Failed to rename item: Error: Destination already exists");
  EXPECT_EQ(request(R"({"RenameDriveItem":{"id":"","new_name":"x"}})"),
            "error:Failed to rename item: Error: Cannot rename root");
  EXPECT_EQ(request(R"({"RenameDriveItem":{"id":"../x","new_name":"y"}})"),
            "error:Failed to rename item: Error: Invalid path component");
  EXPECT_EQ(request(R"({"DeleteDriveItem":{"id":"docs/b.txt"}})"), "list:docs:new/ ");
  EXPECT_EQ(request(R"({"DeleteDriveItem":{"id":"top.txt"}})"), "list:-:docs/ ");
  EXPECT_EQ(request(R"({"DeleteDriveItem":{"id":"docs"}})"), "list:-:");
  // Only the prefix is compared, since the rest is the filesystem's own text.
  EXPECT_EQ(request(R"({"DeleteDriveItem":{"id":"missing.txt"}})").rfind(
                "error:Failed to delete item: Error: Failed to access item: ", 0),
            0u);
  // The root itself is never removed.
  EXPECT_EQ(request(R"({"DeleteDriveItem":{"id":"."}})").rfind("error:Failed to delete item: Error: ", 0), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(root));
}

// Every failure reply starts with the operation's prefix followed by the store's text. The
// comparison checks only that prefix.
TEST_F(DriveTest, StoreFailuresAnswerWithTheStoresText) {
  set_default_grant("drive_manage", true);
  struct Case {
    const char* request;
    const char* reply_prefix;
  };
  for (const Case& c : {
           Case{R"({"GetDriveList":{"path":"top.txt"}})", "error:Failed to list drive: Error: Failed to read directory: "},
           // A folder that is not there lists as empty.
           Case{R"({"GetDriveList":{"path":"missing"}})", "list:missing:"},
           Case{R"({"GetDriveList":{"path":"../"}})", "error:Failed to list drive: Error: Invalid path component"},
           Case{R"({"GetDriveList":{"path":"docs\\..\\.."}})",
                "error:Failed to list drive: Error: Invalid path component"},
           Case{R"({"DeleteDriveItem":{"id":"../top.txt"}})", "error:Failed to delete item: Error: Invalid path component"},
           Case{R"({"RenameDriveItem":{"id":"top.txt","new_name":"../out.txt"}})",
                "error:Failed to rename item: Error: Invalid path component"},
       }) {
    SCOPED_TRACE(c.request);
    const std::string reply = request(c.request);
    EXPECT_EQ(reply.rfind(c.reply_prefix, 0), 0u) << reply;
  }
  // No refused request touched top.txt or wrote outside the drive folder.
  EXPECT_TRUE(std::filesystem::exists(root / "top.txt"));
  EXPECT_FALSE(std::filesystem::exists(root.parent_path() / "out.txt"));
}

TEST_F(DriveTest, EachRequestNeedsItsOwnRight) {
  // The default group reads and writes but does not manage.
  EXPECT_EQ(request(R"({"DeleteDriveItem":{"id":"top.txt"}})"),
            "error:Permission Denied: Drive Manage role required");
  // A rename without drive_manage gets no reply at all, unlike a delete, and the file stays where
  // it was.
  EXPECT_EQ(request(R"({"RenameDriveItem":{"id":"top.txt","new_name":"x.txt"}})"), "");
  EXPECT_TRUE(std::filesystem::exists(root / "top.txt"));
  // Taking away drive_write blocks folder creation, and then taking away drive_read blocks
  // listing.
  set_default_grant("drive_write", false);
  EXPECT_EQ(request(R"({"CreateDriveFolder":{"name":"n","parent_path":null}})"),
            "error:Permission Denied: Drive Write required");
  set_default_grant("drive_read", false);
  EXPECT_EQ(request(R"({"GetDriveList":{"path":null}})"), "error:Permission Denied: Drive Read required");
  EXPECT_FALSE(std::filesystem::exists(root / "n"));
}

}  // namespace
}  // namespace qm::handlers
