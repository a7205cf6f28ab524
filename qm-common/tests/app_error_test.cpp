/*
 * Checks every AppError factory against both texts. display() is a category prefix followed by the
 * raw detail. debug() is the variant name with the detail quoted and escaped, as the
 * quote-and-newline case shows.
 */
#include <gtest/gtest.h>

#include "base/app_error.hpp"

using qm::AppError;

TEST(AppError, DisplayAndDebugTexts) {
  struct Case {
    AppError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {AppError::auth("bad password"), "Authentication error: bad password",
       R"(Auth("bad password"))"},
      {AppError::banned(), "Account is banned", "Banned"},
      {AppError::database(""), "Database error: ", R"(Database(""))"},
      {AppError::permission("no"), "Permission error: no", R"(Permission("no"))"},
      {AppError::invalid_message("x"), "Invalid message: x", R"(InvalidMessage("x"))"},
      {AppError::other(""), "Error: ", R"(Other(""))"},
      {AppError::other("say \"hi\"\n"), "Error: say \"hi\"\n", R"(Other("say \"hi\"\n"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // debug(true) gives the multi-line form: the detail on its own line indented four spaces,
  // followed by a trailing comma.
  EXPECT_EQ(AppError::auth("t").debug(true), "Auth(\n    \"t\",\n)");
}
