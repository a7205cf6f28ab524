/*
 * Table tests for LogFilter. parse accepts comma-separated directives: a bare level sets the
 * default, and target=level sets the level for targets with that prefix. enabled() lets a record
 * through when its level is at least the one chosen for the longest matching target. from_variable
 * falls back to an info default when the variable is unset or cannot be parsed.
 */
#include "logging/log_filter.hpp"

#include <gtest/gtest.h>

namespace qm::log {
namespace {

// One row: a filter string, a record's level and target, and whether the record should pass.
struct FilterCase {
  std::string filter;
  Level level;
  std::string_view target;
  bool passes;
};

TEST(LogFilter, DirectivesDecideByLevelAndMostSpecificTarget) {
  // Levels are case-insensitive ("WARN"), an empty filter or "off" passes nothing, and blanks
  // around tokens and a trailing comma are ignored, as the last row shows.
  const std::vector<FilterCase> cases = {
      {"info", Level::Info, kRoot, true},
      {"info", Level::Error, kDb, true},
      {"info", Level::Debug, kRoot, false},
      {"info", Level::Trace, "sqlite", false},
      {"", Level::Error, kRoot, false},
      {"off", Level::Error, kRoot, false},
      {"WARN", Level::Warn, kWs, true},
      {"WARN", Level::Info, kWs, false},
      {"trace", Level::Trace, "anything", true},
      // A target directive alone lets nothing else through.
      {"qm_server::db=debug", Level::Debug, kDb, true},
      {"qm_server::db=debug", Level::Error, kRoot, false},
      {"info,qm_server::db=debug", Level::Debug, kDb, true},
      {"info,qm_server::db=debug", Level::Debug, kWs, false},
      {"info,qm_server::db=debug", Level::Info, kWs, true},
      {"debug,qm_server::db=warn", Level::Info, kDb, false},
      {"debug,qm_server::db=warn", Level::Debug, kHttp, true},
      // The longest matching target decides, in either order.
      {"qm_server::ws=off,qm_server=trace", Level::Error, kWs, false},
      {"qm_server=trace,qm_server::ws=off", Level::Trace, kVoice, true},
      // Targets match by prefix.
      {"qm_server::v=debug", Level::Debug, kVideo, true},
      // The same target twice: the later one.
      {"qm_server=debug,qm_server=error", Level::Warn, kRoot, false},
      {"qm_server=debug,qm_server=error", Level::Error, kRoot, true},
      {" info , qm_server::db = trace ,", Level::Trace, kDb, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.filter + " " + std::string(test.target));
    const auto filter = LogFilter::parse(test.filter);
    // Every string in the table parses; the rejected forms are tested below.
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->enabled(test.level, test.target), test.passes);
  }
}

TEST(LogFilter, TheVariableFallsBackToInfoWhenItCannotBeUsed) {
  // Rejected: unknown level names, an empty target, a blank inside a target, a second "=", a
  // target with no level, and a misspelt level.
  for (const char* invalid : {"loud", "qm_server=loud", "=info", "info,qm_server::ws=verbose",
                              "a b=info", "qm_server::db=debug=x", "qm_server::db", "infoo"}) {
    EXPECT_FALSE(LogFilter::parse(invalid).has_value()) << invalid;
  }
  // Unset, not UTF-8, or with one bad directive (the good ones are ignored too).
  for (const std::optional<std::string>& variable :
       {std::optional<std::string>(), std::optional<std::string>("debug,\xff"),
        std::optional<std::string>("trace,qm_server=loud")}) {
    // Each of these three values gives the info default: info passes, while debug and trace are
    // held back even for the database target.
    const LogFilter filter = LogFilter::from_variable(variable);
    EXPECT_TRUE(filter.enabled(Level::Info, kRoot));
    EXPECT_FALSE(filter.enabled(Level::Debug, kRoot));
    EXPECT_FALSE(filter.enabled(Level::Trace, kDb));
  }
  // Set and empty: nothing at all.
  EXPECT_FALSE(LogFilter::from_variable(std::string()).enabled(Level::Error, kRoot));
}

}  // namespace
}  // namespace qm::log
