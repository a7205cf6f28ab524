#pragma once

// A request body that the connection hands out in pieces of a fixed size, so
// readers meet every split of their input. Free of the test framework: the
// fuzz targets use it too.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "network/http_message.hpp"

namespace qm::testing {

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

}  // namespace qm::testing
