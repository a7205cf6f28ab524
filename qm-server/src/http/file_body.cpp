/*
 * Streams a download's bytes to the connection from an open file descriptor that is shared with
 * the blocking pool. FileBody keeps at most one pool read in flight, ahead of the connection:
 * take_block hands out the bytes read with the open first, then waits on the pending ReadSlot and
 * starts the read after it. next returns whole blocks, or, with a limiter, goes through paced,
 * which slices the current block into chunks the limiter admits. send_from_file is a separate path
 * that moves the bytes with sendfile and counts them in the same sent_. set_file_body picks a
 * length-only body, a plain string or a FileBody.
 */
#include "http/file_body.hpp"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/blocking_pool.hpp"

namespace qm::http {

namespace asio = boost::asio;

namespace {

// The result comes back as a tuple carrying the error code instead of being thrown, so a cancelled
// timer wait just returns.
constexpr auto kFileBodyNoThrow = asio::as_tuple(asio::use_awaitable);

// Bytes one sendfile hop to the pool moves at most.
constexpr std::uint64_t kSendPerHop = 16u << 20;

using FileReadResult = Result<std::string, std::string>;

// With a limiter, a block holds about 1/64 s of the whole rate, which the
// running downloads share.
std::size_t paced_block_size(const ByteRateLimiter& limiter) {
  // For example, 1,000,000 B/s gives 15625; 100,000 B/s gives 1562, which is raised to 4096;
  // 10,000,000 B/s gives 156250, which is lowered to 65536.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(limiter.bytes_per_second() / 64, 4096, 64 * 1024));
}

}  // namespace

// One read on the pool; the connection's coroutine waits on the timer,
// which the completion, run on the coroutine's own executor, cancels.
struct FileBody::ReadSlot {
  // The timer lives on the connection's executor, which is where the posted completion runs and
  // cancels it.
  explicit ReadSlot(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  std::size_t length = 0;  // bytes asked for
  bool done = false;
  std::optional<FileReadResult> result;
};

// pread names its offset, so reads of the shared descriptor never depend on its file position.
// Short reads loop, EINTR retries, and 0 stops early: 256 KiB asked with 100 KiB left gives 100
// KiB.
FileReadResult read_file_at(int fd, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(db::os_error_text(db::last_os_error()));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

void read_first_block(OpenedFile& file) {
  // A start at or past the end leaves `first` empty.
  if (file.size <= file.start) return;
  auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kFirstRead, file.size - file.start));
  auto first = read_file_at(file.fd->get(), file.start, length);
  if (first) file.first = std::move(*first);
}

FileBody::FileBody(runtime::BlockingPool& pool, OpenedFile file, std::shared_ptr<ByteRateLimiter> limiter)
    : pool_(pool),
      fd_(std::move(file.fd)),
      limiter_(std::move(limiter)),
      start_(file.start),
      end_(std::max(file.size, file.start)),
      read_to_(file.start + file.first.size()),
      sent_(0),
      block_size_(limiter_ ? paced_block_size(*limiter_) : kBlockRead),
      first_(std::move(file.first)) {}

FileBody::~FileBody() = default;

void FileBody::start_read(const asio::any_io_executor& executor) {
  auto slot = std::make_shared<ReadSlot>(executor);
  pending_ = slot;
  // The range is claimed before the post, so the next read follows it. With a 300 KiB body, 64 KiB
  // already read and 256 KiB blocks, the first read asks for 236 KiB.
  auto length = static_cast<std::size_t>(std::min<std::uint64_t>(block_size_, end_ - read_to_));
  const std::uint64_t offset = read_to_;
  read_to_ += length;
  slot->length = length;
  // Counted as work of the connection's context until the result is back.
  auto home = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  // The job holds the slot and the descriptor by shared_ptr, so both stay alive until the
  // completion runs, even without the FileBody.
  bool posted = pool_.post([slot, fd = fd_, offset, length, home]() mutable {
    auto result = read_file_at(fd->get(), offset, length);
    // The completion is posted back to the connection's executor, so the slot is only touched
    // there.
    asio::post(home, [slot, result = std::move(result)]() mutable {
      slot->result = std::move(result);
      slot->done = true;
      slot->timer.cancel();
    });
  });
  // When the pool refuses the job, the result is set at once, so take_block never waits on a timer
  // that nothing would cancel.
  if (!posted) {
    slot->result = FileReadResult(Err(std::string("the server is shutting down")));
    slot->done = true;
  }
}

net::Task<FileReadResult> FileBody::take_block() {
  std::string block;
  if (!first_.empty()) {
    block = std::move(first_);
    first_.clear();
  } else {
    auto executor = co_await asio::this_coro::executor;
    // No read in flight, for example because the first bytes were never read: start one now.
    if (!pending_) start_read(executor);
    auto slot = std::move(pending_);
    // If the completion already ran, done is true and there is no wait. Otherwise the wait, which
    // never expires on its own, ends when the completion cancels it.
    while (!slot->done) {
      slot->timer.expires_at(asio::steady_timer::time_point::max());
      co_await slot->timer.async_wait(kFileBodyNoThrow);
    }
    auto result = std::move(*slot->result);
    if (!result) co_return result;
    // The length is announced: a file that shrank cannot end the body
    // cleanly, and what follows a short read is not where the next one begins.
    if (result->size() < slot->length) {
      co_return FileReadResult(Err(std::string("the file ended before its announced length")));
    }
    block = std::move(*result);
  }
  // An empty block would mean no progress, so it ends the body like a short file.
  if (block.empty()) co_return FileReadResult(Err(std::string("the file ended before its announced length")));
  // The next read starts before this block goes out, so the disk and the socket overlap with at
  // most two blocks held.
  if (read_to_ < end_) {
    auto executor = co_await asio::this_coro::executor;
    start_read(executor);
  }
  co_return FileReadResult(std::move(block));
}

net::Task<FileReadResult> FileBody::next() {
  if (limiter_) {
    auto executor = co_await asio::this_coro::executor;
    co_return co_await paced(executor);
  }
  // The empty string is the end of the body.
  if (sent_ == end_ - start_) co_return FileReadResult(std::string());
  auto block = co_await take_block();
  if (block) sent_ += block->size();
  co_return block;
}

net::Task<FileReadResult> FileBody::paced(const asio::any_io_executor& executor) {
  if (block_offset_ == block_.size()) {
    if (sent_ == end_ - start_) co_return FileReadResult(std::string());
    auto block = co_await take_block();
    if (!block) co_return block;
    block_ = std::move(*block);
    block_offset_ = 0;
  }
  const std::size_t chunk = static_cast<std::size_t>(limiter_->largest_chunk());
  std::size_t run = 0;
  // Chunks admitted in a row join one run. With a 15625-byte block and 4096-byte chunks, if all
  // are admitted they go out as a single 15625-byte piece.
  while (block_offset_ + run < block_.size()) {
    const std::size_t n = std::min(chunk, block_.size() - block_offset_ - run);
    auto decision = limiter_->admit(n, std::chrono::steady_clock::now());
    if (decision.admitted) {
      run += n;
      continue;
    }
    // Bytes already admitted go out now; the refused chunk is retried on the next call from
    // block_offset_.
    if (run > 0) break;
    // No chunk is larger than the burst, so a refusal always names a time.
    // Bodies waiting on one limiter are spread over the chunks to come, so
    // that not all of them wake for each one.
    if (!pacing_timer_) pacing_timer_.emplace(executor);
    const auto retry_at = decision.retry_at.value_or(std::chrono::steady_clock::now());
    // The wait lasts until the limiter's retry time plus its spread for this chunk. The loop then
    // asks again for the same chunk.
    pacing_timer_->expires_at(retry_at + limiter_->wait_spread(n));
    ByteRateLimiter::Waiting waiting(*limiter_);
    co_await pacing_timer_->async_wait(kFileBodyNoThrow);
  }
  std::string out = block_.substr(block_offset_, run);
  block_offset_ += run;
  sent_ += run;
  co_return FileReadResult(std::move(out));
}

net::Task<Result<net::BodySource::FileSend, std::string>> FileBody::send_from_file(int socket) {
  using SendResult = Result<FileSend, std::string>;
  const std::uint64_t length = end_ - start_;
  // Nothing left: report 0 bytes and that the body is done.
  if (sent_ == length) co_return SendResult(FileSend{0, true});
  auto job = [fd = fd_, socket, offset = start_ + sent_, remaining = length - sent_]() -> Result<std::uint64_t, std::string> {
    std::uint64_t total = 0;
    // One hop moves at most 16 MiB. The rest goes in later calls, from start_ + sent_.
    while (total < remaining && total < kSendPerHop) {
      auto at = static_cast<off_t>(offset + total);
      ssize_t n = ::sendfile(socket, fd->get(), &at, static_cast<std::size_t>(std::min(remaining - total, kSendPerHop)));
      if (n < 0) {
        if (errno == EINTR) continue;
        // The socket takes no more for now: return the count so far, which may be 0.
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return Err(db::os_error_text(db::last_os_error()));
      }
      // sendfile returned 0 before the announced length, so the file has shrunk.
      if (n == 0) return Err(std::string("the file ended before its announced length"));
      total += static_cast<std::uint64_t>(n);
    }
    return total;
  };
  auto sent = co_await runtime::run_blocking(pool_, std::move(job));
  if (!sent) co_return SendResult(Err(std::move(sent).error()));
  sent_ += *sent;
  co_return SendResult(FileSend{*sent, sent_ == length});
}

// HEAD sends no bytes: the body ends at once, and only size() counts.
net::Task<FileReadResult> LengthOnlyBody::next() { co_return FileReadResult(std::string()); }

void set_file_body(net::Response& response, runtime::BlockingPool& pool, bool head, OpenedFile file,
                   std::shared_ptr<ByteRateLimiter> limiter) {
  // A start at or past the end gives a length of 0.
  const std::uint64_t length = file.size > file.start ? file.size - file.start : 0;
  if (head) {
    response.body = std::make_shared<LengthOnlyBody>(length);
  } else if (!limiter && file.first.size() == length) {
    response.body = std::move(file.first);
  } else {
    response.body = std::make_shared<FileBody>(pool, std::move(file), std::move(limiter));
  }
}

}  // namespace qm::http
