// Store failures carry a code beside their text, so callers tell a refused
// duplicate or a missing row from other failures without reading the text.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "db/sqlite.hpp"
#include "qm-server/tests/support/db_test_support.hpp"

namespace qm::db {
namespace {

using Code = AppError::Code;

class ErrorCodes : public testing::DatabaseTest {};

TEST_F(ErrorCodes, DuplicateNotNullAndSyntaxFailuresAreToldApart) {
  exec("CREATE TABLE t (name TEXT UNIQUE NOT NULL)");
  exec("INSERT INTO t (name) VALUES ('a')");
  auto connection = db->acquire();
  ASSERT_TRUE(connection);
  struct Case {
    const char* sql;
    Code code;
    int sqlite_code;
    bool unique;
  };
  const Case cases[] = {
      {"INSERT INTO t (name) VALUES ('a')", Code::Constraint, SQLITE_CONSTRAINT_UNIQUE, true},
      {"INSERT INTO t (name) VALUES (NULL)", Code::Constraint, SQLITE_CONSTRAINT_NOTNULL, false},
      {"INSERT INTO nowhere VALUES (1)", Code::None, SQLITE_ERROR, false},
  };
  for (const auto& c : cases) {
    auto done = (*connection)->execute(c.sql);
    ASSERT_FALSE(done) << c.sql;
    EXPECT_EQ(done.error().code(), c.code) << c.sql;
    EXPECT_EQ(done.error().sqlite_code(), c.sqlite_code) << c.sql;
    EXPECT_EQ(is_unique_violation(done.error()), c.unique) << c.sql;
    // The text is SQLite's own, as before.
    EXPECT_EQ(done.error().display().rfind("Database error: error returned from database: (code: ", 0), 0u)
        << done.error().display();
  }
}

TEST(ErrorCodesText, NoRowsIsNotFoundWithItsUsualText) {
  AppError error = AppError::no_rows();
  EXPECT_EQ(error.code(), Code::NotFound);
  EXPECT_EQ(error.display(),
            "Database error: no rows returned by a query that expected to return at least one row");
  EXPECT_EQ(error, AppError::database("no rows returned by a query that expected to return at least one row"));
}

}  // namespace
}  // namespace qm::db
