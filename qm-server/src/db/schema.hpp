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

// Run on every new connection, in this order. The writers' own automatic
// checkpoint is the fallback behind the background checkpointer (see
// wal_checkpointer.hpp), and its threshold sets how often the log is reset
// under steady writes: each reset costs the writer that makes it a sync of
// the log, and the checkpoint before it two more (20-50 ms in all on a busy
// disk). Chat at 2,000 messages/s wrote about 9,400 pages a second (the
// table's last leaf and a leaf of each message index, per message; a page
// fewer per message since channel messages stay out of the direct-message
// indexes): at 1000 pages that stop came ten times a second, at 10,000 once
// a second, and at 40,000 (a log of up to 160 MB) about every 4 s.
extern const std::array<std::string_view, 4> kConnectionSetup;

// Run once after the migrations; failures are ignored. The checkpoint moves
// the write-ahead log into the file and truncates the log.
extern const std::array<std::string_view, 3> kOpeningPragmas;

}  // namespace qm::db
