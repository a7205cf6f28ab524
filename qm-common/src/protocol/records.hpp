/*
 * Declares the protocol's records together with their JSON mappings, which are built from the
 * QM_JSON_* macros of the codec header. QM_JSON_NAMES gives an enum one wire name per enumerator,
 * in enumerator order. QM_JSON_RECORD lists a struct's fields, and QM_FIELD_DEFAULT attaches an
 * explicit value to a field. RichContent wraps a variant over nine nested kinds, which
 * QM_JSON_ENUM registers in the same order. Each struct defaults operator==, so two records are
 * equal when every member compares equal in declaration order.
 */
#pragma once

// The records that travel inside protocol messages: the chat message with its
// attachments, reactions and rich content, and the shared user, channel,
// group, voice, slash-command, drive and token records.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/datetime.hpp"
#include "json/codec.hpp"

namespace qm {

// ---- rich content ----------------------------------------------------------

enum class VideoProvider { YouTube, Vimeo, Twitch, Direct, Unknown };
// The five names match the five enumerators one to one and in order, so reordering either side
// alone changes which value each name maps to.
QM_JSON_NAMES(VideoProvider, "YouTube", "Vimeo", "Twitch", "Direct", "Unknown")

enum class AudioProvider { SoundCloud, Spotify, Direct, Unknown };
QM_JSON_NAMES(AudioProvider, "SoundCloud", "Spotify", "Direct", "Unknown")

enum class GifSource { Giphy, Klipy, Direct, Unknown };
QM_JSON_NAMES(GifSource, "Giphy", "Klipy", "Direct", "Unknown")

enum class TextStyle { Bold, Italic, Code, Strikethrough, Underline };
QM_JSON_NAMES(TextStyle, "Bold", "Italic", "Code", "Strikethrough", "Underline")

struct TextFormat {
  // With start and end both 0 and style Bold, a default TextFormat covers an empty span at offset
  // 0.
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  TextStyle style = TextStyle::Bold;
  friend bool operator==(const TextFormat&, const TextFormat&) = default;
};
QM_JSON_RECORD(TextFormat, QM_FIELD(start), QM_FIELD(end), QM_FIELD(style))

struct RichContent {
  struct LinkPreview {
    std::string url;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> image_url;
    std::optional<std::string> site_name;
    friend bool operator==(const LinkPreview&, const LinkPreview&) = default;
  };
  struct Image {
    std::string url;
    std::optional<std::string> thumbnail_url;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> alt_text;
    friend bool operator==(const Image&, const Image&) = default;
  };
  struct Video {
    std::string url;
    std::optional<std::string> thumbnail_url;
    std::optional<std::string> title;
    std::optional<std::uint32_t> duration;
    VideoProvider provider = VideoProvider::Unknown;
    friend bool operator==(const Video&, const Video&) = default;
  };
  struct Gif {
    std::string url;
    std::optional<std::string> preview_url;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    GifSource source = GifSource::Unknown;
    friend bool operator==(const Gif&, const Gif&) = default;
  };
  struct Audio {
    std::string url;
    std::optional<std::string> title;
    std::optional<std::uint32_t> duration;
    AudioProvider provider = AudioProvider::Unknown;
    friend bool operator==(const Audio&, const Audio&) = default;
  };
  struct CodeBlock {
    std::optional<std::string> language;
    std::string code;
    friend bool operator==(const CodeBlock&, const CodeBlock&) = default;
  };
  struct Mention {
    std::int64_t user_id = 0;
    std::string username;
    friend bool operator==(const Mention&, const Mention&) = default;
  };
  struct ChannelLink {
    std::int64_t channel_id = 0;
    std::string channel_name;
    friend bool operator==(const ChannelLink&, const ChannelLink&) = default;
  };
  struct FormattedText {
    std::string text;
    std::vector<TextFormat> formatting;
    friend bool operator==(const FormattedText&, const FormattedText&) = default;
  };

  // The alternative that is set decides the record written, and the alternatives are listed in the
  // same order as the QM_STRUCT entries of QM_JSON_ENUM below.
  std::variant<LinkPreview, Image, Video, Gif, Audio, CodeBlock, Mention, ChannelLink, FormattedText> value;

  // A default RichContent holds a LinkPreview with an empty url, because a variant
  // default-constructs its first alternative.
  RichContent() = default;
  // Accepts anything the variant accepts, such as an Image. The requires clause keeps copies and
  // moves of RichContent itself, including non-const lvalues, away from this template and on the
  // implicit constructors.
  template <class V>
    requires(!std::is_same_v<std::decay_t<V>, RichContent>)
  RichContent(V&& v) : value(std::forward<V>(v)) {}
  // Two values are equal only when the same alternative is set and the two payloads compare equal.
  friend bool operator==(const RichContent&, const RichContent&) = default;
};
QM_JSON_RECORD(RichContent::LinkPreview, QM_FIELD(url), QM_FIELD(title), QM_FIELD(description),
               QM_FIELD(image_url), QM_FIELD(site_name))
QM_JSON_RECORD(RichContent::Image, QM_FIELD(url), QM_FIELD(thumbnail_url), QM_FIELD(width),
               QM_FIELD(height), QM_FIELD(alt_text))
QM_JSON_RECORD(RichContent::Video, QM_FIELD(url), QM_FIELD(thumbnail_url), QM_FIELD(title),
               QM_FIELD(duration), QM_FIELD(provider))
QM_JSON_RECORD(RichContent::Gif, QM_FIELD(url), QM_FIELD(preview_url), QM_FIELD(width), QM_FIELD(height),
               QM_FIELD(source))
QM_JSON_RECORD(RichContent::Audio, QM_FIELD(url), QM_FIELD(title), QM_FIELD(duration), QM_FIELD(provider))
QM_JSON_RECORD(RichContent::CodeBlock, QM_FIELD(language), QM_FIELD(code))
QM_JSON_RECORD(RichContent::Mention, QM_FIELD(user_id), QM_FIELD(username))
QM_JSON_RECORD(RichContent::ChannelLink, QM_FIELD(channel_id), QM_FIELD(channel_name))
QM_JSON_RECORD(RichContent::FormattedText, QM_FIELD(text), QM_FIELD(formatting))
QM_JSON_ENUM(RichContent, QM_STRUCT(LinkPreview), QM_STRUCT(Image), QM_STRUCT(Video), QM_STRUCT(Gif),
             QM_STRUCT(Audio), QM_STRUCT(CodeBlock), QM_STRUCT(Mention), QM_STRUCT(ChannelLink),
             QM_STRUCT(FormattedText))

// ---- the chat message ------------------------------------------------------

struct Attachment {
  // Both id and size are plain integers, and only thumbnail_url may be absent.
  std::int64_t id = 0;
  std::string filename;
  std::string file_type;
  std::uint64_t size = 0;
  std::string url;
  std::optional<std::string> thumbnail_url;
  friend bool operator==(const Attachment&, const Attachment&) = default;
};
QM_JSON_RECORD(Attachment, QM_FIELD(id), QM_FIELD(filename), QM_FIELD(file_type), QM_FIELD(size),
               QM_FIELD(url), QM_FIELD(thumbnail_url))

struct Reaction {
  std::string emoji;
  // count is stored next to user_ids, and nothing in this type derives one from the other.
  std::int32_t count = 0;
  std::vector<std::int64_t> user_ids;
  bool reacted = false;
  friend bool operator==(const Reaction&, const Reaction&) = default;
};
QM_JSON_RECORD(Reaction, QM_FIELD(emoji), QM_FIELD(count), QM_FIELD(user_ids), QM_FIELD(reacted))

// The mark of a message addressed to everyone; its one wire name is "all".
enum class BroadcastMention { All };
// With a single enumerator, All can only be written as "all" and only "all" maps back to it.
QM_JSON_NAMES(BroadcastMention, "all")

struct Message {
  std::int64_t id = 0;
  std::string content;
  std::int64_t user_id = 0;
  std::string username;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> avatar_color;
  std::optional<std::string> accent_color;
  // created_at is a plain DateTime, while updated_at is optional.
  DateTime created_at;
  std::optional<DateTime> updated_at;
  // channel_id and recipient_id are independent optionals, so this type lets either, both or
  // neither be set.
  std::optional<std::int64_t> channel_id;
  std::optional<std::int64_t> recipient_id;
  std::optional<std::int64_t> parent_id;
  std::optional<std::string> parent_author;
  std::optional<std::string> parent_content;
  // Wrapping each list in an optional keeps an absent list apart from an empty one.
  std::optional<std::vector<RichContent>> rich_content;
  std::optional<std::vector<Attachment>> attachments;
  std::optional<std::vector<Reaction>> reactions;
  std::optional<std::vector<std::int64_t>> mentions;
  bool is_pinned = false;
  bool is_bot = false;
  // The only field of Message given an explicit default: an empty optional.
  std::optional<BroadcastMention> broadcast_mention;
  friend bool operator==(const Message&, const Message&) = default;
};
QM_JSON_RECORD(Message, QM_FIELD(id), QM_FIELD(content), QM_FIELD(user_id), QM_FIELD(username),
               QM_FIELD(display_name), QM_FIELD(avatar_url), QM_FIELD(avatar_color), QM_FIELD(accent_color),
               QM_FIELD(created_at), QM_FIELD(updated_at), QM_FIELD(channel_id), QM_FIELD(recipient_id),
               QM_FIELD(parent_id), QM_FIELD(parent_author), QM_FIELD(parent_content),
               QM_FIELD(rich_content), QM_FIELD(attachments), QM_FIELD(reactions), QM_FIELD(mentions),
               QM_FIELD(is_pinned), QM_FIELD(is_bot),
               QM_FIELD_DEFAULT(broadcast_mention, std::optional<BroadcastMention>{}))

// ---- shared records --------------------------------------------------------

// The user as the store returns it; it never crosses the wire as such.
struct UserInfo {
  // UserInfo has no QM_JSON_RECORD here, so this header gives it no JSON mapping.
  std::int64_t id = 0;
  std::string username;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> avatar_color;
  std::optional<std::string> accent_color;
  DateTime created_at;
  DateTime last_seen;
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

struct UserGroup {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> color;
  std::int32_t position = 0;
  bool is_default = false;
  DateTime created_at;
  // member_count is optional, unlike position and is_default.
  std::optional<std::int32_t> member_count;
  friend bool operator==(const UserGroup&, const UserGroup&) = default;
};
QM_JSON_RECORD(UserGroup, QM_FIELD(id), QM_FIELD(name), QM_FIELD(description), QM_FIELD(color),
               QM_FIELD(position), QM_FIELD(is_default), QM_FIELD(created_at), QM_FIELD(member_count))

// A permission name and the channel the grant is limited to (none: server-wide).
using PermissionGrant = std::pair<std::string, std::optional<std::int64_t>>;

struct UserListEntry {
  std::int64_t id = 0;
  std::string username;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> avatar_color;
  std::optional<std::string> accent_color;
  DateTime created_at;
  DateTime last_seen;
  std::vector<UserGroup> groups;
  // Each entry pairs a permission name with an optional channel, where no channel means a
  // server-wide grant.
  std::vector<PermissionGrant> permissions;
  bool is_online = false;
  std::optional<std::int64_t> unread_count;
  std::optional<std::int64_t> timeout_until;  // Unix seconds
  friend bool operator==(const UserListEntry&, const UserListEntry&) = default;
};
QM_JSON_RECORD(UserListEntry, QM_FIELD(id), QM_FIELD(username), QM_FIELD(display_name), QM_FIELD(avatar_url),
               QM_FIELD(avatar_color), QM_FIELD(accent_color), QM_FIELD(created_at), QM_FIELD(last_seen),
               QM_FIELD(groups), QM_FIELD(permissions), QM_FIELD(is_online), QM_FIELD(unread_count),
               QM_FIELD(timeout_until))

struct Channel {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  std::int64_t created_by = 0;
  // Unlike UserListEntry's signed unread_count, this one is unsigned.
  std::optional<std::uint64_t> unread_count;
  // is_text and is_voice are separate flags, so the type allows both, either or neither to be set.
  bool is_text = false;
  bool is_voice = false;
  bool is_private = false;
  std::optional<std::uint32_t> slow_mode_delay;
  std::int32_t position = 0;
  friend bool operator==(const Channel&, const Channel&) = default;
};
QM_JSON_RECORD(Channel, QM_FIELD(id), QM_FIELD(name), QM_FIELD(description), QM_FIELD(created_by),
               QM_FIELD(unread_count), QM_FIELD(is_text), QM_FIELD(is_voice), QM_FIELD(is_private),
               QM_FIELD(slow_mode_delay), QM_FIELD(position))

struct VoiceParticipant {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::int64_t channel_id = 0;
  std::string username;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  DateTime joined_at;
  bool is_speaking = false;
  bool is_muted = false;
  bool is_deafened = false;
  friend bool operator==(const VoiceParticipant&, const VoiceParticipant&) = default;
};
QM_JSON_RECORD(VoiceParticipant, QM_FIELD(id), QM_FIELD(user_id), QM_FIELD(channel_id), QM_FIELD(username),
               QM_FIELD(display_name), QM_FIELD(avatar_url), QM_FIELD(joined_at), QM_FIELD(is_speaking),
               QM_FIELD(is_muted), QM_FIELD(is_deafened))

enum class SlashCommandType { Text, Webhook, Action };
QM_JSON_NAMES(SlashCommandType, "Text", "Webhook", "Action")

struct SlashCommand {
  std::int64_t id = 0;
  std::string name;
  std::string description;
  // A default SlashCommand has type Text, and webhook_url is optional whatever the type.
  SlashCommandType command_type = SlashCommandType::Text;
  std::string response;
  std::optional<std::string> webhook_url;
  std::optional<std::string> required_permission;
  DateTime created_at;
  friend bool operator==(const SlashCommand&, const SlashCommand&) = default;
};
QM_JSON_RECORD(SlashCommand, QM_FIELD(id), QM_FIELD(name), QM_FIELD(description), QM_FIELD(command_type),
               QM_FIELD(response), QM_FIELD(webhook_url), QM_FIELD(required_permission),
               QM_FIELD(created_at))

struct DriveItem {
  std::string id;  // path relative to the drive root
  std::string name;
  bool is_folder = false;
  std::uint64_t size = 0;
  DateTime created_at;
  DateTime updated_at;
  friend bool operator==(const DriveItem&, const DriveItem&) = default;
};
// The fields are declared in struct order here, while write_drive_item_sorted writes them
// alphabetically.
QM_JSON_RECORD(DriveItem, QM_FIELD(id), QM_FIELD(name), QM_FIELD(is_folder), QM_FIELD(size),
               QM_FIELD(created_at), QM_FIELD(updated_at))

// A drive item as the HTTP listing sends it: its keys in sorted order.
void write_drive_item_sorted(std::string& out, const DriveItem& item);

// The payload of a session token.
struct Claims {
  std::string sub;  // the user id as decimal text
  std::string username;
  // Unsigned, so exp cannot hold a time before 1970.
  std::uint64_t exp = 0;  // Unix seconds
  std::int64_t token_version = 0;
  friend bool operator==(const Claims&, const Claims&) = default;
};
// token_version is the only Claims field given an explicit value, 0.
QM_JSON_RECORD(Claims, QM_FIELD(sub), QM_FIELD(username), QM_FIELD(exp),
               QM_FIELD_DEFAULT(token_version, std::int64_t{0}))

// ---- lists kept as JSON text by the message store ----------------------------

std::string rich_content_to_json(const std::vector<RichContent>& items);
// Returns nullopt when decoding fails for any reason, and the error details are not passed on.
std::optional<std::vector<RichContent>> rich_content_from_json(std::string_view text);
std::string mentions_to_json(const std::vector<std::int64_t>& ids);
std::optional<std::vector<std::int64_t>> mentions_from_json(std::string_view text);

}  // namespace qm
