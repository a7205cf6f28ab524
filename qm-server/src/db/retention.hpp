#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/app_error.hpp"
#include "base/datetime.hpp"

// Media retention: attachment records older than `retention_days` are
// deleted with the uploaded files and thumbnails they point to. The messages
// stay, with fewer attachments.
namespace qm::db {

class Database;

inline constexpr std::chrono::seconds kRetentionPeriod{86'400};

// `retention_days` as stored: digits after one optional "+", fitting 32 bits;
// anything else (and an absent value) is 0, which keeps media for ever.
std::uint32_t parse_retention_days(const std::optional<std::string>& text);
// The setting read from the store; 0 when it cannot be read.
std::uint32_t read_retention_days(Database& db);

// The stored file an attachment URL names: the rest after "/api/files/" or
// "/uploads/" when that is one plain file name (not empty, "." or "..", and
// without "/", "\", ":" or NUL); none for any other URL.
std::optional<std::string> stored_file_name(std::string_view url);

// The time text records are compared with: `days` before `now`, or the
// earliest time the store can write when that lies before it.
std::string retention_cutoff(const DateTime& now, std::uint32_t days);

// Deletes every attachment record created before the cutoff, then the files
// its URLs name in `storage_folder` (a file another record still names is
// kept). The number of records deleted, or an AppError Database. Blocks.
AppResult<std::uint64_t> prune_attachments_before(Database& db, std::string_view storage_folder,
                                                  std::uint32_t days, const DateTime& now);
AppResult<std::uint64_t> prune_attachments_before(Database& db, std::string_view storage_folder,
                                                  std::uint32_t days);

// The daily loop: prunes at once when `retention_days` is above 0, then again
// each `period` after the previous run. Outcomes are not reported. Ends with
// the runtime.
boost::asio::awaitable<void> media_retention_task(std::shared_ptr<Database> db,
                                                  std::string storage_dir,
                                                  std::chrono::seconds period = kRetentionPeriod);

}  // namespace qm::db
