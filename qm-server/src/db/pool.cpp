#include "db/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "runtime/blocking_pool.hpp"

namespace qm::db {
namespace {

using Clock = std::chrono::steady_clock;

AppError closed_error() { return AppError::database(std::string(kPoolClosed)); }

}  // namespace

AppError pool_timed_out_error() { return AppError::database(std::string(kPoolTimedOut), AppError::Code::Busy); }

struct PooledConnection::Slot {
  std::unique_ptr<Connection> connection;
  Clock::time_point created;
  Clock::time_point last_used;
};

struct PooledConnection::Core : std::enable_shared_from_this<PooledConnection::Core> {
  // What a queued acquire waits for: a connection handed over directly, or
  // the right to open a new one in a slot reserved for it.
  struct Waiter {
    std::condition_variable wake;
    std::unique_ptr<Slot> granted;
    bool may_open = false;
  };

  Core(std::string path, PoolOptions options) : path(std::move(path)), options(std::move(options)) {}

  const std::string path;
  const PoolOptions options;

  mutable std::mutex mutex;
  std::deque<Waiter*> waiters;
  std::vector<std::unique_ptr<Slot>> idle;  // most recently used last
  std::size_t open_count = 0;               // lent, idle or being opened
  bool closed = false;
  std::condition_variable all_closed;
  std::condition_variable retry_wake;
  std::condition_variable reaper_wake;
  std::mutex close_mutex;
  std::thread reaper;

  AppResult<std::unique_ptr<Slot>> connect() const {
    auto connection = Connection::open(path, options.connection);
    if (!connection) return Err(std::move(connection).error());
    if (options.after_connect) {
      auto setup = options.after_connect(**connection);
      if (!setup) return Err(std::move(setup).error());
    }
    auto now = Clock::now();
    return std::make_unique<Slot>(Slot{std::move(*connection), now, now});
  }

  PooledConnection lend(std::unique_ptr<Slot> slot) {
    return PooledConnection(shared_from_this(), std::move(slot));
  }

  // With the lock held, after a connection stopped counting: the slot goes to
  // the first waiter, or tells close() that the last one is gone.
  void slot_freed() {
    if (closed) {
      if (open_count == 0) all_closed.notify_all();
      return;
    }
    if (!waiters.empty() && open_count < options.max_connections) {
      Waiter* first = waiters.front();
      waiters.pop_front();
      first->may_open = true;
      ++open_count;
      first->wake.notify_one();
    }
  }

  // Closes the connection (outside the lock), then frees its slot.
  void discard(std::unique_ptr<Slot> slot) {
    slot.reset();
    std::lock_guard lock(mutex);
    --open_count;
    slot_freed();
  }

  bool usable(const Slot& slot, Clock::time_point now) const {
    if (now - slot.created >= options.max_lifetime) return false;
    if (now - slot.last_used >= options.idle_timeout) return false;
    // No test statement: a SQLite connection is a handle on a local file and
    // cannot go stale the way a server's connection can ("SELECT 1" does not
    // even read the file), and the statement cost every acquire a parse.
    return !slot.connection->in_transaction();
  }

  void give_back(std::unique_ptr<Slot> slot) {
    bool keep = true;
    if (slot->connection->in_transaction()) {
      keep = slot->connection->execute_batch("ROLLBACK") && !slot->connection->in_transaction();
    }
    // Whatever this borrower committed is visible to the others from now on.
    slot->connection->settle_watch();
    auto now = Clock::now();
    if (now - slot->created >= options.max_lifetime) keep = false;
    {
      std::lock_guard lock(mutex);
      if (keep && !closed) {
        slot->last_used = now;
        if (!waiters.empty()) {
          Waiter* first = waiters.front();
          waiters.pop_front();
          first->granted = std::move(slot);
          first->wake.notify_one();
        } else {
          // The reaper waits without a deadline only while nothing is idle;
          // otherwise it is due to wake by itself, and waking it for every
          // statement would cost a thread switch each.
          const bool was_empty = idle.empty();
          idle.push_back(std::move(slot));
          if (was_empty) reaper_wake.notify_one();
        }
        return;
      }
    }
    discard(std::move(slot));
  }

  // Opens a connection in a slot already counted for this caller, retrying
  // set-up failures until the deadline.
  AppResult<PooledConnection> open_reserved(Clock::time_point deadline) {
    auto backoff = std::chrono::milliseconds(10);
    bool logged = false;
    for (;;) {
      auto slot = connect();
      if (slot) {
        std::unique_lock lock(mutex);
        if (!closed) {
          lock.unlock();
          return lend(std::move(*slot));
        }
        lock.unlock();
        discard(std::move(*slot));
        return Err(closed_error());
      }
      if (!logged) {
        QM_WARN(log::kDb, "Discarded a new database connection: {}", slot.error().text());
        logged = true;
      } else {
        QM_DEBUG(log::kDb, "Discarded a new database connection: {}", slot.error().text());
      }
      std::unique_lock lock(mutex);
      auto now = Clock::now();
      if (!closed && now < deadline) {
        retry_wake.wait_until(lock, std::min(now + backoff, deadline), [&] { return closed; });
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      }
      if (closed || Clock::now() >= deadline) {
        --open_count;
        slot_freed();
        return Err(closed ? closed_error() : pool_timed_out_error());
      }
    }
  }

  AppResult<PooledConnection> acquire() {
    const auto now = Clock::now();
    auto deadline = now + options.acquire_timeout;
    // On the store's threads, the wait for a thread counts towards the wait
    // for a connection: an operation that waited its whole time for a
    // thread gives up without waiting any more.
    bool overdue = false;
    if (auto queued = runtime::BlockingPool::take_task_deadline()) {
      deadline = std::min(deadline, *queued);
      overdue = deadline <= now;
    }
    std::unique_lock lock(mutex);
    for (;;) {
      if (closed) return Err(closed_error());
      if (overdue) return Err(pool_timed_out_error());
      if (!waiters.empty()) break;
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        lock.unlock();
        if (usable(*slot, Clock::now())) return lend(std::move(slot));
        discard(std::move(slot));
        lock.lock();
        continue;
      }
      if (open_count < options.max_connections) {
        ++open_count;
        lock.unlock();
        return open_reserved(deadline);
      }
      break;
    }

    Waiter me;
    waiters.push_back(&me);
    me.wake.wait_until(lock, deadline, [&] { return me.granted || me.may_open || closed; });
    if (me.granted) {
      lock.unlock();
      return lend(std::move(me.granted));
    }
    if (me.may_open) {
      lock.unlock();
      return open_reserved(deadline);
    }
    waiters.erase(std::find(waiters.begin(), waiters.end(), &me));
    return Err(closed ? closed_error() : pool_timed_out_error());
  }

  // Closes idle connections whose idle time or lifetime has run out.
  void reap() {
    std::unique_lock lock(mutex);
    while (!closed) {
      auto now = Clock::now();
      std::vector<std::unique_ptr<Slot>> expired;
      auto next = Clock::time_point::max();
      for (auto it = idle.begin(); it != idle.end();) {
        auto ends = std::min((*it)->last_used + options.idle_timeout,
                             (*it)->created + options.max_lifetime);
        if (ends <= now) {
          expired.push_back(std::move(*it));
          it = idle.erase(it);
        } else {
          next = std::min(next, ends);
          ++it;
        }
      }
      if (!expired.empty()) {
        lock.unlock();
        auto count = expired.size();
        expired.clear();
        lock.lock();
        for (std::size_t i = 0; i < count; ++i) {
          --open_count;
          slot_freed();
        }
        continue;
      }
      if (next == Clock::time_point::max()) {
        reaper_wake.wait(lock);
      } else {
        reaper_wake.wait_until(lock, next);
      }
    }
  }

  void close() {
    std::lock_guard serial(close_mutex);
    std::vector<std::unique_ptr<Slot>> idle_now;
    {
      std::lock_guard lock(mutex);
      closed = true;
      idle_now.swap(idle);
      for (Waiter* waiter : waiters) waiter->wake.notify_one();
      retry_wake.notify_all();
      reaper_wake.notify_all();
    }
    auto count = idle_now.size();
    idle_now.clear();
    {
      std::unique_lock lock(mutex);
      open_count -= count;
      all_closed.wait(lock, [&] { return open_count == 0; });
    }
    if (reaper.joinable()) reaper.join();
  }
};

// --- PooledConnection --------------------------------------------------------

PooledConnection::PooledConnection(std::shared_ptr<Core> core, std::unique_ptr<Slot> slot)
    : core_(std::move(core)), slot_(std::move(slot)), connection_(slot_->connection.get()) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : core_(std::move(other.core_)), slot_(std::move(other.slot_)), connection_(other.connection_) {
  other.connection_ = nullptr;
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    core_ = std::move(other.core_);
    slot_ = std::move(other.slot_);
    connection_ = other.connection_;
    other.connection_ = nullptr;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  if (slot_) core_->give_back(std::move(slot_));
  connection_ = nullptr;
}

// --- ConnectionPool ----------------------------------------------------------

ConnectionPool::ConnectionPool(std::string path, PoolOptions options)
    : core_(std::make_shared<PooledConnection::Core>(std::move(path), std::move(options))) {
  core_->reaper = std::thread([core = core_.get()] { core->reap(); });
}

ConnectionPool::~ConnectionPool() { close(); }

AppResult<void> ConnectionPool::open_first() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) return Err(closed_error());
    ++core_->open_count;
  }
  auto slot = core_->connect();
  if (!slot) {
    std::lock_guard lock(core_->mutex);
    --core_->open_count;
    core_->slot_freed();
    return Err(std::move(slot).error());
  }
  core_->give_back(std::move(*slot));
  return {};
}

AppResult<PooledConnection> ConnectionPool::acquire() { return core_->acquire(); }

void ConnectionPool::close() { core_->close(); }

bool ConnectionPool::is_closed() const {
  std::lock_guard lock(core_->mutex);
  return core_->closed;
}

std::size_t ConnectionPool::size() const {
  std::lock_guard lock(core_->mutex);
  return core_->open_count;
}

std::size_t ConnectionPool::idle_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->idle.size();
}

std::size_t ConnectionPool::waiting() const {
  std::lock_guard lock(core_->mutex);
  return core_->waiters.size();
}

const PoolOptions& ConnectionPool::options() const { return core_->options; }

}  // namespace qm::db
