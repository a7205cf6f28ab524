/*
 * Holds the parts of the protocol records written by hand. A drive item is written with its keys
 * in alphabetical order, and the rich-content and mention lists that the message store keeps as
 * JSON text are encoded and decoded through the generic codec. The decoders return nullopt on any
 * failure, so the error details are dropped.
 */
#include "protocol/records.hpp"

namespace qm {

// The key order is fixed here by hand and does not follow the field order declared for DriveItem's
// record.
void write_drive_item_sorted(std::string& out, const DriveItem& item) {
  out += "{\"created_at\":";
  json::write_datetime(out, item.created_at);
  out += ",\"id\":";
  json::write_string(out, item.id);
  out += ",\"is_folder\":";
  json::write_bool(out, item.is_folder);
  out += ",\"name\":";
  json::write_string(out, item.name);
  out += ",\"size\":";
  json::write_integer(out, item.size);
  out += ",\"updated_at\":";
  json::write_datetime(out, item.updated_at);
  out += '}';
}

std::string rich_content_to_json(const std::vector<RichContent>& items) { return json::encode(items); }

std::optional<std::vector<RichContent>> rich_content_from_json(std::string_view text) {
  auto decoded = json::decode<std::vector<RichContent>>(text);
  if (!decoded) return std::nullopt;
  return std::move(decoded).value();
}

std::string mentions_to_json(const std::vector<std::int64_t>& ids) { return json::encode(ids); }

std::optional<std::vector<std::int64_t>> mentions_from_json(std::string_view text) {
  auto decoded = json::decode<std::vector<std::int64_t>>(text);
  if (!decoded) return std::nullopt;
  return std::move(decoded).value();
}

}  // namespace qm
