#pragma once

// An HTTP/2 connection's input on its way to nghttp2, with the request path a
// client sends again and again handed over already decoded. HPACK never
// indexes ":path", so a client repeating a long path (a token in the query)
// sends it Huffman-coded with every request, and nghttp2 decodes it bit by
// bit each time: about a microsecond for a 200-byte path, more than the rest
// of the token check. The connection keeps the last coded path with its
// decoding (made by nghttp2's own decoder), and a HEADERS frame carrying the
// same coded bytes reaches the session with the path as a plain literal
// instead. The session sees the same header list either way: a literal's
// Huffman coding is only its spelling on the wire.
//
// Budget per request: one pass over the header block's field prefixes and a
// compare of the coded path; on a repeat, one copy of the frame into a
// buffer kept by the connection. No allocation once the buffers have grown.

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qm::net {

class Http2PathMemo {
 public:
  Http2PathMemo();
  ~Http2PathMemo();
  Http2PathMemo(const Http2PathMemo&) = delete;
  Http2PathMemo& operator=(const Http2PathMemo&) = delete;

  // Feeds the connection's next bytes (the client preface first) to
  // `session`, as nghttp2_session_mem_recv would take them. Frames are
  // followed across calls; only a HEADERS frame that lies whole in `data`
  // may be replaced. Returns nghttp2's error (negative) or 0.
  int receive(nghttp2_session* session, const std::uint8_t* data, std::size_t size);

  // HEADERS frames handed over with their path decoded here, for tests.
  std::uint64_t replaced() const { return replaced_; }

 private:
  // Fills frame_ with `frame` (header and payload) carrying its path
  // uncoded; false to pass the frame on as it came.
  bool rewrite(const std::uint8_t* frame, std::size_t size);
  // Makes coded_/plain_ the given coded path and its decoding by nghttp2;
  // false when nghttp2 refuses it (the session will say so itself).
  bool learn(const std::uint8_t* coded, std::size_t size);

  // Where the input stands: preface bytes still to pass, a frame header
  // being collected across reads, payload bytes still to pass.
  std::size_t preface_left_;
  std::uint8_t head_[9] = {};
  std::size_t head_have_ = 0;
  std::size_t payload_left_ = 0;

  std::string coded_;  // the last Huffman-coded path, as sent
  std::string plain_;  // its decoding
  std::vector<std::uint8_t> frame_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::uint64_t replaced_ = 0;
};

}  // namespace qm::net
