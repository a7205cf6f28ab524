#include "db/retention.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/backup.hpp"
#include "files/confined_fs.hpp"
#include "db/database.hpp"
#include "db/run.hpp"
#include "db/settings.hpp"
#include "db/time_text.hpp"

namespace qm::db {

namespace {

// 0000-01-01T00:00:00Z, the earliest time the store's time text can hold.
constexpr std::int64_t kEarliestSeconds = -62'167'219'200;

struct RemovedRow {
  std::string url;
  std::optional<std::string> thumbnail_url;
};

void add_file_of(std::set<std::string>& files, std::string_view url) {
  if (auto name = stored_file_name(url)) files.insert(std::move(*name));
}

}  // namespace

std::uint32_t parse_retention_days(const std::optional<std::string>& text) {
  if (!text) return 0;
  auto number = parse_setting_unsigned(*text);
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(*number);
}

std::uint32_t read_retention_days(Database& db) {
  auto value = get_server_setting(db, "retention_days");
  if (!value) return 0;
  return parse_retention_days(*value);
}

std::optional<std::string> stored_file_name(std::string_view url) {
  std::string_view rest;
  for (std::string_view prefix : {std::string_view("/api/files/"), std::string_view("/uploads/")}) {
    if (url.substr(0, prefix.size()) == prefix) {
      rest = url.substr(prefix.size());
      if (rest.empty() || rest == "." || rest == "..") return std::nullopt;
      if (rest.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
        return std::nullopt;
      }
      return std::string(rest);
    }
  }
  return std::nullopt;
}

std::string retention_cutoff(const DateTime& now, std::uint32_t days) {
  const std::int64_t span = static_cast<std::int64_t>(days) * 86'400;
  if (now.seconds - span < kEarliestSeconds) return time_text(DateTime::from_unix(kEarliestSeconds));
  return time_text(now.plus_seconds(-span));
}

AppResult<std::uint64_t> prune_attachments_before(Database& db, std::string_view storage_folder,
                                                  std::uint32_t days, const DateTime& now) {
  const std::string cutoff = retention_cutoff(now, days);
  // Rows first, files after: a failure can leave an orphan file behind, but
  // never a record that points at a file already gone.
  auto transaction = db.begin();
  if (!transaction) return Err(std::move(transaction).error());
  auto removed = [&]() -> AppResult<std::vector<RemovedRow>> {
    auto stmt = (*transaction)->prepare(
        "DELETE FROM attachments WHERE created_at < ? RETURNING url, thumbnail_url");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(cutoff);
    return stmt->fetch_all([](const Statement& row) {
      return RemovedRow{row.get_text(0), row.get_optional_text(1)};
    });
  }();
  if (!removed) return Err(std::move(removed).error());

  std::set<std::string> files;
  for (const auto& row : *removed) {
    add_file_of(files, row.url);
    if (row.thumbnail_url) add_file_of(files, *row.thumbnail_url);
  }
  if (!files.empty()) {
    // A file that a newer record also names stays for that record.
    auto stmt = (*transaction)->prepare("SELECT url, thumbnail_url FROM attachments");
    if (!stmt) return Err(std::move(stmt).error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return Err(std::move(row).error());
      if (!*row) break;
      if (auto name = stored_file_name(stmt->get_text(0))) files.erase(*name);
      if (auto thumbnail = stmt->get_optional_text(1)) {
        if (auto name = stored_file_name(*thumbnail)) files.erase(*name);
      }
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    return Err(std::move(committed).error());
  }

  if (!files.empty()) {
    std::string folder(storage_folder.empty() ? std::string_view(".") : storage_folder);
    if (auto dir = open_trusted_directory(folder, O_PATH)) {
      // Plain names removed relative to the folder: nothing outside it can be
      // reached, and a link is removed rather than followed. A file already
      // gone, or a folder of that name, is left as it is.
      for (const auto& name : files) ::unlinkat(dir->get(), name.c_str(), 0);
    }
  }
  return static_cast<std::uint64_t>(removed->size());
}

AppResult<std::uint64_t> prune_attachments_before(Database& db, std::string_view storage_folder,
                                                  std::uint32_t days) {
  return prune_attachments_before(db, storage_folder, days, DateTime::now());
}

boost::asio::awaitable<void> media_retention_task(std::shared_ptr<Database> db,
                                                  std::string storage_dir,
                                                  std::chrono::seconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // Named outside the co_await: it owns a string (see db/run.hpp).
    auto prune = [storage_dir](Database& d) {
      if (auto days = read_retention_days(d); days > 0) {
        (void)prune_attachments_before(d, storage_dir, days);
      }
    };
    try {
      co_await run(db, std::move(prune));
    } catch (const runtime::BlockingPoolShutDown&) {
      co_return;  // the store is shutting down
    }
    timer.expires_after(period);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace qm::db
