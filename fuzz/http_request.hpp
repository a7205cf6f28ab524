#pragma once

// A request whose body the connection hands out in pieces of a given size,
// and a runner that drives one of the routes' coroutines to its end.

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "network/http_message.hpp"

namespace qm::fuzz {

class PiecesBody final : public net::BodyStream {
 public:
  PiecesBody(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  net::Task<Result<std::string, std::string>> read(std::size_t max) override {
    const std::size_t n = std::min({piece_, max, data_.size() - offset_});
    std::string out = data_.substr(offset_, n);
    offset_ += n;
    co_return Result<std::string, std::string>(std::move(out));
  }
  std::optional<std::uint64_t> declared_length() const override { return std::nullopt; }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t offset_ = 0;
};

// Runs one coroutine to its end on a private io_context and gives its value.
template <class T>
T run_to_end(net::Task<T> op) {
  boost::asio::io_context io;
  std::optional<T> value;
  boost::asio::co_spawn(
      io, [&]() -> net::Task<void> { value.emplace(co_await std::move(op)); },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  io.run();
  return std::move(*value);
}

}  // namespace qm::fuzz
