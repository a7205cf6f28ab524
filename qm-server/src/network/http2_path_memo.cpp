#include "network/http2_path_memo.hpp"

#include <algorithm>
#include <cstring>

#include "network/http_serving.hpp"

namespace qm::net {

namespace {

constexpr std::size_t kFrameHeader = 9;
// Our SETTINGS leave the largest frame a client may send at its default; a
// replacement that would not fit is not made.
constexpr std::size_t kMaxFramePayload = 16384;
// Shorter coded paths cost nghttp2 less to decode than a copy of the frame.
constexpr std::size_t kShortestCoded = 32;
// Longer ones are not kept: memory, and their decoding must stay within
// what the session takes as a literal's length.
constexpr std::size_t kLongestCoded = 4096;
// The static table's two ":path" entries.
constexpr std::uint64_t kPathIndexes[] = {4, 5};

// An HPACK integer with a prefix of `bits` bits, read at `at`; false when it
// runs past `end` or grows beyond any length a frame can hold.
bool read_hpack_int(const std::uint8_t* bytes, std::size_t end, std::size_t& at, int bits, std::uint64_t& out) {
  if (at >= end) return false;
  const std::uint64_t max = (std::uint64_t{1} << bits) - 1;
  out = bytes[at++] & max;
  if (out < max) return true;
  for (int shift = 0; shift <= 28; shift += 7) {
    if (at >= end) return false;
    const std::uint8_t c = bytes[at++];
    out += static_cast<std::uint64_t>(c & 0x7f) << shift;
    if ((c & 0x80) == 0) return true;
  }
  return false;
}

std::size_t hpack_int_size(std::uint64_t value, int bits) {
  const std::uint64_t max = (std::uint64_t{1} << bits) - 1;
  if (value < max) return 1;
  std::size_t size = 2;
  for (value -= max; value >= 0x80; value >>= 7) ++size;
  return size;
}

std::uint8_t* write_hpack_int(std::uint8_t* out, std::uint64_t value, int bits, std::uint8_t high) {
  const std::uint64_t max = (std::uint64_t{1} << bits) - 1;
  if (value < max) {
    *out++ = static_cast<std::uint8_t>(high | value);
    return out;
  }
  *out++ = static_cast<std::uint8_t>(high | max);
  for (value -= max; value >= 0x80; value >>= 7) *out++ = static_cast<std::uint8_t>(0x80 | (value & 0x7f));
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

std::size_t frame_length(const std::uint8_t* head) {
  return (std::size_t{head[0]} << 16) | (std::size_t{head[1]} << 8) | head[2];
}

int feed_session(nghttp2_session* session, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ssize_t taken = nghttp2_session_mem_recv(session, data, size);
  return taken < 0 ? static_cast<int>(taken) : 0;
}

}  // namespace

Http2PathMemo::Http2PathMemo() : preface_left_(kHttp2Preface.size()) {}

Http2PathMemo::~Http2PathMemo() {
  if (inflater_ != nullptr) nghttp2_hd_inflate_del(inflater_);
}

int Http2PathMemo::receive(nghttp2_session* session, const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  std::size_t passed = 0;  // bytes of `data` handed to the session so far
  while (at < size) {
    if (preface_left_ > 0 || payload_left_ > 0) {
      std::size_t& left = preface_left_ > 0 ? preface_left_ : payload_left_;
      const std::size_t n = std::min(left, size - at);
      left -= n;
      at += n;
      continue;
    }
    if (head_have_ == 0 && size - at >= kFrameHeader) {
      const std::uint8_t* head = data + at;
      const std::size_t length = frame_length(head);
      if (head[3] == NGHTTP2_HEADERS && (head[4] & NGHTTP2_FLAG_END_HEADERS) != 0 &&
          size - at - kFrameHeader >= length && rewrite(head, kFrameHeader + length)) {
        if (int rv = feed_session(session, data + passed, at - passed); rv < 0) return rv;
        if (int rv = feed_session(session, frame_.data(), frame_.size()); rv < 0) return rv;
        ++replaced_;
        passed = at + kFrameHeader + length;
      }
      at += kFrameHeader;
      payload_left_ = length;
      continue;
    }
    // A frame header split between reads: only followed.
    const std::size_t n = std::min(kFrameHeader - head_have_, size - at);
    std::memcpy(head_ + head_have_, data + at, n);
    head_have_ += n;
    at += n;
    if (head_have_ == kFrameHeader) {
      payload_left_ = frame_length(head_);
      head_have_ = 0;
    }
  }
  return feed_session(session, data + passed, size - passed);
}

bool Http2PathMemo::rewrite(const std::uint8_t* frame, std::size_t size) {
  const std::uint8_t flags = frame[4];
  const std::uint8_t* payload = frame + kFrameHeader;
  const std::size_t length = size - kFrameHeader;
  std::size_t at = 0;
  std::size_t end = length;
  if ((flags & NGHTTP2_FLAG_PADDED) != 0) {
    if (length < 1 || payload[0] > length - 1) return false;
    end = length - payload[0];
    at = 1;
  }
  if ((flags & NGHTTP2_FLAG_PRIORITY) != 0) {
    if (end - at < 5) return false;
    at += 5;
  }
  // The header block's fields, up to the first Huffman-coded ":path" literal.
  while (at < end) {
    const std::uint8_t first = payload[at];
    std::uint64_t value = 0;
    if ((first & 0x80) != 0) {  // indexed field
      if (!read_hpack_int(payload, end, at, 7, value)) return false;
      continue;
    }
    if ((first & 0xe0) == 0x20) {  // table size update
      if (!read_hpack_int(payload, end, at, 5, value)) return false;
      continue;
    }
    std::uint64_t name = 0;
    if (!read_hpack_int(payload, end, at, (first & 0x40) != 0 ? 6 : 4, name)) return false;
    if (name == 0) {  // the name as a literal
      std::uint64_t name_length = 0;
      if (!read_hpack_int(payload, end, at, 7, name_length) || name_length > end - at) return false;
      at += name_length;
    }
    const std::size_t length_at = at;
    if (at >= end) return false;
    const bool huffman = (payload[at] & 0x80) != 0;
    std::uint64_t value_length = 0;
    if (!read_hpack_int(payload, end, at, 7, value_length) || value_length > end - at) return false;
    const bool path = std::find(std::begin(kPathIndexes), std::end(kPathIndexes), name) != std::end(kPathIndexes);
    if (!path || !huffman || value_length < kShortestCoded || value_length > kLongestCoded) {
      at += value_length;
      continue;
    }
    const std::uint8_t* coded = payload + at;
    const bool known = coded_.size() == value_length && std::memcmp(coded_.data(), coded, value_length) == 0;
    if (!known && !learn(coded, value_length)) return false;

    const std::size_t rest = length - (at + value_length);
    const std::size_t new_length = length_at + hpack_int_size(plain_.size(), 7) + plain_.size() + rest;
    if (new_length > kMaxFramePayload) return false;
    frame_.resize(kFrameHeader + new_length);
    std::uint8_t* out = frame_.data();
    out[0] = static_cast<std::uint8_t>(new_length >> 16);
    out[1] = static_cast<std::uint8_t>(new_length >> 8);
    out[2] = static_cast<std::uint8_t>(new_length);
    std::memcpy(out + 3, frame + 3, kFrameHeader - 3);
    out += kFrameHeader;
    std::memcpy(out, payload, length_at);
    out = write_hpack_int(out + length_at, plain_.size(), 7, 0);
    std::memcpy(out, plain_.data(), plain_.size());
    std::memcpy(out + plain_.size(), coded + value_length, rest);
    return true;
  }
  return false;
}

bool Http2PathMemo::learn(const std::uint8_t* coded, std::size_t size) {
  coded_.clear();
  plain_.clear();
  if (inflater_ == nullptr && nghttp2_hd_inflate_new(&inflater_) != 0) {
    inflater_ = nullptr;
    return false;
  }
  // A block of one field, ":path" without indexing, decoded as the session
  // would decode it.
  std::vector<std::uint8_t> block(1 + hpack_int_size(size, 7) + size);
  block[0] = 0x04;
  std::uint8_t* value = write_hpack_int(block.data() + 1, size, 7, 0x80);
  std::memcpy(value, coded, size);
  const std::uint8_t* in = block.data();
  std::size_t left = block.size();
  std::string decoded;
  bool emitted = false;
  for (;;) {
    nghttp2_nv field{};
    int inflate_flags = 0;
    const ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &field, &inflate_flags, in, left, 1);
    if (n < 0 || (n == 0 && inflate_flags == 0)) {
      // The inflater is left mid-block; the next learning starts afresh.
      nghttp2_hd_inflate_del(inflater_);
      inflater_ = nullptr;
      return false;
    }
    in += n;
    left -= static_cast<std::size_t>(n);
    if ((inflate_flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      decoded.assign(reinterpret_cast<const char*>(field.value), field.valuelen);
      emitted = true;
    }
    if ((inflate_flags & NGHTTP2_HD_INFLATE_FINAL) != 0) break;
  }
  nghttp2_hd_inflate_end_headers(inflater_);
  if (!emitted) return false;
  coded_.assign(reinterpret_cast<const char*>(coded), size);
  plain_ = std::move(decoded);
  return true;
}

}  // namespace qm::net
