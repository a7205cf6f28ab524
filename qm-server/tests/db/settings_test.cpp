/*
 * Checks the table of known settings and the settings store: lookup by exact key, value validation
 * with its error texts, removal of internal keys from a listing, and reading and writing rows in
 * server_settings. find_setting_definition supplies the definition that validate_setting_value
 * checks against, and the store tests use the fixture's database.
 */
#include <gtest/gtest.h>

#include "db/settings.hpp"
#include "qm-server/tests/support/db_test_support.hpp"

namespace qm::db {
namespace {

TEST(SettingDefinitions, LookupIsExact) {
  // Keys match byte for byte, so a different case or a leading space finds nothing.
  EXPECT_EQ(find_setting_definition("Allow_Registration"), nullptr);
  EXPECT_EQ(find_setting_definition(" allow_registration"), nullptr);
  ASSERT_NE(find_setting_definition("allow_registration"), nullptr);
  const auto* secret = find_setting_definition("jwt_secret");
  ASSERT_NE(secret, nullptr);
  EXPECT_TRUE(secret->internal);
  // jwt_secret is internal and has no default. backup_path has an empty string as its default,
  // which is not the same as having none, as storage_dir shows.
  EXPECT_FALSE(secret->default_value);
  ASSERT_TRUE(find_setting_definition("backup_path")->default_value);
  EXPECT_EQ(*find_setting_definition("backup_path")->default_value, "");
  EXPECT_FALSE(find_setting_definition("storage_dir")->default_value);
}

TEST(SettingDefinitions, Validation) {
  struct Case {
    const char* key;
    const char* value;
    const char* message;  // null when the value passes
  };
  // Booleans accept only lowercase true and false. Whole numbers allow one leading + and any
  // number of leading zeros, but no minus sign (even -0), spaces, empty text or non-ASCII bytes. A
  // number past 18446744073709551615 (2^64 - 1) reports the whole-number message, not the at-most
  // one.
  const Case cases[] = {
      {"allow_registration", "true", nullptr},
      {"allow_registration", "false", nullptr},
      {"allow_registration", "yes", "Invalid value for allow_registration: must be true or false"},
      {"use_default_role", "True", "Invalid value for use_default_role: must be true or false"},
      {"use_default_role", "1", "Invalid value for use_default_role: must be true or false"},
      {"use_default_role", " true", "Invalid value for use_default_role: must be true or false"},
      {"max_message_length", "0", "Invalid value for max_message_length: must be at least 1"},
      {"max_message_length", "1000001", "Invalid value for max_message_length: must be at most 1000000"},
      {"max_message_length", "+4000", nullptr},
      {"max_message_length", "0004000", nullptr},
      {"max_message_length", "1000000", nullptr},
      {"max_message_length", "1", nullptr},
      {"backup_interval_hours", "8760", nullptr},
      {"backup_interval_hours", "8761", "Invalid value for backup_interval_hours: must be at most 8760"},
      {"backup_interval_hours", "-1", "Invalid value for backup_interval_hours: must be a whole number"},
      {"backup_interval_hours", "-0", "Invalid value for backup_interval_hours: must be a whole number"},
      {"backup_interval_hours", "1.5", "Invalid value for backup_interval_hours: must be a whole number"},
      {"backup_interval_hours", "", "Invalid value for backup_interval_hours: must be a whole number"},
      {"backup_interval_hours", "+", "Invalid value for backup_interval_hours: must be a whole number"},
      {"backup_interval_hours", "++1", "Invalid value for backup_interval_hours: must be a whole number"},
      {"backup_interval_hours", " 1", "Invalid value for backup_interval_hours: must be a whole number"},
      {"backup_interval_hours", "1 ", "Invalid value for backup_interval_hours: must be a whole number"},
      {"backup_interval_hours", "\xd9\xa1", "Invalid value for backup_interval_hours: must be a whole number"},
      {"backup_keep_count", "0", "Invalid value for backup_keep_count: must be at least 1"},
      {"max_upload_size_mb", "18446744073709551615", nullptr},
      {"max_upload_size_mb", "18446744073709551616", "Invalid value for max_upload_size_mb: must be a whole number"},
      {"max_upload_size_mb", "99999999999999999999", "Invalid value for max_upload_size_mb: must be a whole number"},
      {"max_download_speed_kbps", "4294967296", "Invalid value for max_download_speed_kbps: must be at most 4294967295"},
      {"retention_days", "00000000000000000000000000000", nullptr},
      {"backup_path", "", nullptr},
      {"storage_dir", " anything at all ", nullptr},
  };
  for (const auto& c : cases) {
    const auto* definition = find_setting_definition(c.key);
    ASSERT_NE(definition, nullptr) << c.key;
    auto message = validate_setting_value(*definition, c.value);
    if (c.message == nullptr) {
      // The streamed text is evaluated only when the check fails, which is exactly when message
      // holds a value, so the dereference never meets an empty optional.
      EXPECT_FALSE(message) << c.key << "=" << c.value << ": " << *message;
    } else {
      // value_or turns an unexpected pass into a readable mismatch instead of a dereference.
      EXPECT_EQ(message.value_or("(passed)"), c.message) << c.key << "=" << c.value;
    }
  }
}

TEST(SettingDefinitions, FilterDropsOnlyInternalKeys) {
  SettingPairs all = {{"allow_registration", "true"}, {"jwt_secret", "s"},   {"last_backup_at", "1"},
                      {"some_other_key", "x"},        {"JWT_SECRET", "kept"}, {"storage_dir", "u"}};
  // Only the exact keys jwt_secret and last_backup_at are dropped. JWT_SECRET, unknown keys and
  // storage_dir stay, in their input order.
  EXPECT_EQ(filter_internal_settings(all),
            (SettingPairs{{"allow_registration", "true"}, {"some_other_key", "x"}, {"JWT_SECRET", "kept"},
                          {"storage_dir", "u"}}));
}

class SettingsStore : public testing::DatabaseTest {};

TEST_F(SettingsStore, GetSetAndListInKeyOrder) {
  // A missing key is a success holding no value, not an error.
  auto missing = get_server_setting(*db, "storage_dir");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(set_server_setting(*db, "backup_path", ""));
  ASSERT_TRUE(set_server_setting(*db, "jwt_secret", "first"));
  ASSERT_TRUE(set_server_setting(*db, "jwt_secret", "second"));
  ASSERT_TRUE(set_server_setting(*db, "Zeta", "capital first"));
  ASSERT_TRUE(set_server_setting(*db, "allow_registration", "true"));

  // An empty value is stored and read back as present, unlike a missing key.
  auto empty = get_server_setting(*db, "backup_path");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, "");
  auto secret = get_server_setting(*db, "jwt_secret");
  ASSERT_TRUE(secret && *secret);
  EXPECT_EQ(**secret, "second");

  // The listing is in byte order of key, so the capital Z sorts before the lowercase keys.
  // jwt_secret still appears, since only filter_internal_settings drops it.
  auto all = get_all_server_settings(*db);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (SettingPairs{{"Zeta", "capital first"},
                                {"allow_registration", "true"},
                                {"backup_path", ""},
                                {"jwt_secret", "second"}}));

  // One row per key, stamped with a store time text.
  auto connection = db->acquire();
  ASSERT_TRUE(connection);
  // Two writes to jwt_secret leave one row, and its updated_at reads back as a time whose text
  // carries the +00:00 offset.
  auto stmt = (*connection)->prepare("SELECT COUNT(*), MIN(updated_at) FROM server_settings WHERE key = ?");
  ASSERT_TRUE(stmt);
  stmt->bind("jwt_secret");
  ASSERT_TRUE(stmt->step());
  EXPECT_EQ(stmt->get_int64(0), 1);
  auto updated = stmt->get_time(1);
  EXPECT_TRUE(updated);
  EXPECT_NE(stmt->get_text(1).find("+00:00"), std::string::npos);
}

}  // namespace
}  // namespace qm::db
