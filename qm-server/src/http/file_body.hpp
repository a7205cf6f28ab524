#pragma once

// The body of a file download (attachments and Server Drive files): the open
// file read on the blocking pool, one block ahead of the connection, and
// paced through the download throttle's limiter when there is one.
//
// Budget per download: one pool hop that opens the file, reads its metadata
// and its first 64 KiB (a small file needs nothing more), then one pool hop
// per block: 256 KiB without a limit, about 1/64 s of the rate with one
// (4 KiB to 64 KiB). Without a limit on plaintext HTTP/1.1 the file goes to
// the socket by sendfile instead, one pool hop per socket buffer's worth. At most two blocks are held at a time, whatever the
// file's size. With a limiter each chunk of at most 4096 bytes (the burst,
// when that is smaller) is admitted on its own; the chunks admitted in a row
// leave together, and a refused one waits on a timer, holding no thread or
// lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/result.hpp"
#include "files/confined_fs.hpp"
#include "http/download_throttle.hpp"
#include "network/http_message.hpp"

namespace qm::runtime {
class BlockingPool;
}

namespace qm::http {

// Bytes read together with the open.
inline constexpr std::size_t kFirstRead = 64 * 1024;
// Bytes per read of a download without a limit.
inline constexpr std::size_t kBlockRead = 256 * 1024;

// A regular file opened for a download, and where its body starts.
struct OpenedFile {
  std::shared_ptr<db::UniqueFd> fd;
  std::uint64_t size = 0;   // the length from the open file's metadata
  std::uint64_t start = 0;  // the first byte of the body
  // Up to kFirstRead bytes from `start`, read with the open; fewer only at
  // the end of the file. Empty for HEAD.
  std::string first;
};

// Up to `length` bytes at `offset` (fewer only at the end of the file), or
// the system's error text. Blocks: call it on the pool.
Result<std::string, std::string> read_file_at(int fd, std::uint64_t offset, std::size_t length);

// Reads the first bytes of the body (up to kFirstRead) into `file.first`.
// A failed read leaves it empty: the body then meets the error itself, once
// the answer's header is out. Blocks: call it on the pool.
void read_first_block(OpenedFile& file);

// The paced body: the file's bytes from `start` to the length announced at
// the open, in order. It ends with an error (the connection aborts the
// response) when a read fails or the file has become shorter; bytes the file
// gained since the open are not sent.
class FileBody final : public net::BodySource {
 public:
  // `pool` does the reads; it outlives every request.
  FileBody(runtime::BlockingPool& pool, OpenedFile file, std::shared_ptr<ByteRateLimiter> limiter);
  ~FileBody() override;

  std::optional<std::uint64_t> size() const override { return end_ - start_; }
  net::Task<Result<std::string, std::string>> next() override;
  // Without a limiter, before anything was read for next().
  bool sends_from_file() const override { return !limiter_ && sent_ == 0 && !pending_; }
  // sendfile on the pool: up to 16 MiB per call, as much as the socket takes.
  net::Task<Result<FileSend, std::string>> send_from_file(int socket) override;

 private:
  struct ReadSlot;

  // The next block of the file, and the read of the one after it started.
  net::Task<Result<std::string, std::string>> take_block();
  void start_read(const boost::asio::any_io_executor& executor);
  net::Task<Result<std::string, std::string>> paced(const boost::asio::any_io_executor& executor);

  runtime::BlockingPool& pool_;
  std::shared_ptr<db::UniqueFd> fd_;
  std::shared_ptr<ByteRateLimiter> limiter_;
  std::uint64_t start_;
  std::uint64_t end_;
  std::uint64_t read_to_;  // where the next read begins
  std::uint64_t sent_;     // bytes handed to the connection
  std::size_t block_size_;
  std::string first_;
  std::string block_;           // with a limiter: the block being paced
  std::size_t block_offset_ = 0;
  std::shared_ptr<ReadSlot> pending_;
  std::optional<boost::asio::steady_timer> pacing_timer_;
};

// Says only how long the body is: the answer to HEAD.
class LengthOnlyBody final : public net::BodySource {
 public:
  explicit LengthOnlyBody(std::uint64_t length) : length_(length) {}
  std::optional<std::uint64_t> size() const override { return length_; }
  net::Task<Result<std::string, std::string>> next() override;

 private:
  std::uint64_t length_;
};

// Puts the file's body into `response`: the length alone for HEAD, the
// bytes read with the open when they are the whole body and nothing paces
// it, else a FileBody.
void set_file_body(net::Response& response, runtime::BlockingPool& pool, bool head, OpenedFile file,
                   std::shared_ptr<ByteRateLimiter> limiter);

}  // namespace qm::http
