// Cost of a permission check on a real database file: answered from the
// cached grants (the common case: the administrator-flag and position
// queries still run every time), and after an invalidation (one more grants
// query). Also one Argon2id password hash, as log-in and registration pay it.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "db/database.hpp"
#include "db/groups.hpp"
#include "crypto/passwords.hpp"
#include "db/permissions.hpp"
#include "db/seed.hpp"

namespace {

using qm::db::Database;
using qm::db::Permission;

// A seeded file with one member of the Default group (user 2).
class Store {
 public:
  Store() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-perm-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    db_ = std::move(*qm::db::open_database((dir_ / "q.db").string(), (dir_ / "drive").string(), 0));
    (void)qm::db::seed_defaults(*db_);
    {
      auto connection = db_->acquire();
      (void)(*connection)->execute(
          "INSERT INTO users (id, username, password_hash, created_at, last_seen) VALUES (2, 'ann', 'x', 'x', 'x')");
    }
    (void)qm::db::add_user_to_default_group(*db_, 2);
  }
  ~Store() {
    db_->close();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  Database& db() { return *db_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<Database> db_;
};

void BM_CheckCached(benchmark::State& state) {
  Store store;
  for (auto _ : state) {
    auto allowed = qm::db::check_permission(store.db(), 2, Permission::SendMessage, 7);
    benchmark::DoNotOptimize(allowed);
  }
}
BENCHMARK(BM_CheckCached);

void BM_CheckAfterInvalidation(benchmark::State& state) {
  Store store;
  for (auto _ : state) {
    qm::db::invalidate_permission_cache(store.db(), 2);
    auto allowed = qm::db::check_permission(store.db(), 2, Permission::SendMessage, 7);
    benchmark::DoNotOptimize(allowed);
  }
}
BENCHMARK(BM_CheckAfterInvalidation);

void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) {
    auto hash = qm::db::hash_password("correct horse battery staple");
    benchmark::DoNotOptimize(hash);
  }
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
