#pragma once

// The request and response types that every route handler sees, the same
// for HTTP/1.1 and HTTP/2, plaintext and TLS.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "network/address.hpp"

namespace qm::net {

template <class T>
using Task = boost::asio::awaitable<T>;

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  void add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first field of that name, if any.
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);

enum class HttpVersion { Http10, Http11, Http2 };

// Why reading a request body stopped short.
struct BodyError {
  enum class Kind { LengthLimit, Io };
  Kind kind;
  std::string text;  // "length limit exceeded" for LengthLimit

  static BodyError length_limit() { return {Kind::LengthLimit, "length limit exceeded"}; }
  static BodyError io(std::string text) { return {Kind::Io, std::move(text)}; }
};

// The connection's side of a request body: pieces as they arrive.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Up to max bytes (at least one unless the body has ended); an empty
  // string once the whole body has been read.
  virtual Task<Result<std::string, std::string>> read(std::size_t max) = 0;
  // The length the client declared, when it declared one.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
};

// Path parameters after percent-decoding, in pattern order.
class PathParams {
 public:
  void add(std::string name, std::string value) {
    params_.push_back({std::move(name), std::move(value)});
  }
  const std::string* find(std::string_view name) const {
    for (const auto& p : params_)
      if (p.first == name) return &p.second;
    return nullptr;
  }
  auto begin() const { return params_.begin(); }
  auto end() const { return params_.end(); }
  std::size_t size() const { return params_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

inline constexpr std::uint64_t kDefaultBodyLimit = 2'097'152;

class Request {
 public:
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target as received ("/a?b" or "http://h/a?b")
  std::string path;    // path of the target, still percent-encoded
  std::optional<std::string> query;      // text after '?', when there is a '?'
  std::optional<std::string> authority;  // absolute-form target or HTTP/2 ":authority"
  HttpVersion version = HttpVersion::Http11;
  Headers headers;
  SocketAddress remote;  // the TCP peer of the connection
  PathParams params;     // filled by the router

  // The path and query as they appear in an origin-form target.
  std::string path_and_query() const;

  // The body limit in force; the router sets the route's limit.
  std::uint64_t body_limit = kDefaultBodyLimit;

  // The next piece of the body (at most max bytes), an empty string at its
  // end. Fails with LengthLimit as soon as the declared length or the bytes
  // read pass body_limit.
  Task<Result<std::string, BodyError>> read_body_chunk(std::size_t max = 65536);
  // The whole body, within body_limit.
  Task<Result<std::string, BodyError>> read_body();
  // The body length the client announced, when it announced one.
  std::optional<std::uint64_t> declared_body_length() const {
    return body_ ? body_->declared_length() : std::nullopt;
  }

  // True on an HTTP/1.1 connection, whose socket a 101 answer may take over.
  bool can_upgrade() const { return can_upgrade_; }

  // Set by the connection that received the request.
  void attach_body(std::shared_ptr<BodyStream> body) { body_ = std::move(body); }
  void set_can_upgrade(bool can) { can_upgrade_ = can; }

 private:
  std::shared_ptr<BodyStream> body_;
  std::uint64_t body_read_ = 0;
  bool body_finished_ = false;
  bool can_upgrade_ = false;
};

// A response body produced piece by piece (a file download, a paced stream).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The exact length, when known in advance; sent as Content-Length.
  virtual std::optional<std::uint64_t> size() const { return std::nullopt; }
  // The next piece; an empty string at the end. An error aborts the
  // response mid-way (the connection or the HTTP/2 stream is reset).
  virtual Task<Result<std::string, std::string>> next() = 0;

  // A body that lies in a file may skip user memory on a plaintext
  // HTTP/1.1 connection: when this says so, the connection calls
  // send_from_file() instead of next() until the body is done.
  virtual bool sends_from_file() const { return false; }
  struct FileSend {
    std::uint64_t sent = 0;  // 0: the socket takes nothing more for now
    bool done = false;       // the whole body is sent
  };
  // Sends what the (non-blocking) socket takes of the rest of the body; an
  // error aborts the response like one of next().
  virtual Task<Result<FileSend, std::string>> send_from_file(int socket);
};

struct UpgradedConnection;  // network/upgrade.hpp, for the WebSocket layer only
using UpgradeHandler = std::function<void(std::unique_ptr<UpgradedConnection>)>;

struct Response {
  unsigned status = 200;
  Headers headers;
  std::variant<std::string, std::shared_ptr<BodySource>> body;
  // When set on a request that can_upgrade(), the connection writes nothing
  // itself: it hands its socket and the request to this handler and stops
  // serving HTTP on it.
  UpgradeHandler upgrade;

  static Response empty(unsigned status);
  static Response text(unsigned status, std::string body,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response stream(unsigned status, std::shared_ptr<BodySource> source,
                         std::string content_type);
};

// Reason phrase of a status code ("Permanent Redirect"), empty when unknown.
std::string_view reason_phrase(unsigned status);

}  // namespace qm::net
