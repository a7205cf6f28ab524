#pragma once

// POST "/api/upload": attachment files with their thumbnails.
//
// Budget per request: each part streams to a staged file in the storage
// folder in writes of 1 MiB on the blocking pool (the part is never held
// whole); one pool hop per thumbnail, which decodes from that file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "network/http_message.hpp"

namespace qm::http {

struct HttpState;

net::Task<net::Response> handle_upload(std::shared_ptr<HttpState> state, net::Request& request);
// A body declared longer than the route's limit: 413 with the upload limit,
// before anything is read.
net::Task<net::Response> handle_upload_too_large(std::shared_ptr<HttpState> state, net::Request& request);

// The upload limit in MiB from the stored setting: none or unreadable 50,
// 0 is 500, else at most 500.
std::uint64_t upload_limit_mb(const std::optional<std::string>& stored);

// The client's file name without folders and drive; "unknown" when nothing
// is left or the last piece is "..".
std::string upload_base_name(const std::optional<std::string>& filename);

// The base name as it goes into a stored name: runs of dots and NUL bytes
// replaced by "_", and shortened inside the name (the extension kept) so that
// "thumb_" + UUID + "_" + it + ".webp" fits the file system's 255 bytes.
std::string storable_base_name(std::string_view base);

// The part's media type as sent, parameters included; application/octet-stream
// when it has none or it is no media type.
std::string upload_content_type(const std::optional<std::string>& declared);

// Whether a thumbnail is made for this declared type (compared byte for byte).
bool wants_thumbnail(std::string_view content_type);

}  // namespace qm::http
