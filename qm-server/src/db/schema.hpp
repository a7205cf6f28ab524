#pragma once

#include <array>
#include <string_view>

namespace qm::db {

// The seventeen tables, each created only when missing. Declared types are
// INTEGER, TEXT, BOOLEAN and DATETIME alone, which fixes SQLite's column
// affinities; other programs read and write files of this schema, so names
// and types must stay exactly as they are.
extern const std::string_view kSchema;

// Columns added after the first release, run in order at every opening. Each
// fails once its column exists, and that failure is expected.
extern const std::array<std::string_view, 4> kMigrations;

// Run on every new connection, in this order.
extern const std::array<std::string_view, 4> kConnectionSetup;

// Run once after the migrations; failures are ignored. The checkpoint moves
// the write-ahead log into the file and truncates the log.
extern const std::array<std::string_view, 3> kOpeningPragmas;

}  // namespace qm::db
