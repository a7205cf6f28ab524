/*
 * Builds the header values for served files; these are functions of their arguments alone.
 * mime_type_for binary-searches a compile-time table of lower-case extensions, and a static_assert
 * keeps the table sorted. content_disposition quotes the name and, when it has bytes a quoted
 * string cannot carry as they are, adds a percent-encoded filename* form. range_start reads the
 * start offset from a "bytes=N-" value and falls back to 0, the whole file, for anything else.
 */
#include "http/file_headers.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"

namespace qm::http {

namespace {

// The extension must be lower case because lookups lower the key before searching.
struct MimeEntry {
  std::string_view extension;  // lower case
  std::string_view type;
};

// Sorted by extension, for a binary search.
constexpr auto kMimeTypes = std::to_array<MimeEntry>({
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"abw", "application/x-abiword"},
    {"ai", "application/postscript"},
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"apk", "application/vnd.android.package-archive"},
    {"apng", "image/apng"},
    {"asc", "application/pgp-signature"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz", "application/x-bzip"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/x-c"},
    {"cc", "text/x-c"},
    {"cpp", "text/x-c"},
    {"crt", "application/x-x509-ca-cert"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"deb", "application/vnd.debian.binary-package"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eml", "message/rfc822"},
    {"eot", "application/vnd.ms-fontobject"},
    {"eps", "application/postscript"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"h", "text/x-c"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"hpp", "text/x-c"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"iso", "application/x-iso9660-image"},
    {"jar", "application/java-archive"},
    {"java", "text/x-java-source"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"jxl", "image/jxl"},
    {"key", "application/vnd.apple.keynote"},
    {"kml", "application/vnd.google-earth.kml+xml"},
    {"log", "text/plain"},
    {"m3u", "audio/x-mpegurl"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "text/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"msi", "application/x-msdownload"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"pem", "application/x-pem-file"},
    {"php", "application/x-httpd-php"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"py", "text/x-python"},
    {"rar", "application/vnd.rar"},
    {"rpm", "application/x-rpm"},
    {"rs", "text/x-rust"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"sql", "application/sql"},
    {"srt", "application/x-subrip"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"tar", "application/x-tar"},
    {"tgz", "application/x-gzip"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "application/toml"},
    {"ts", "video/mp2t"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vcf", "text/vcard"},
    {"vtt", "text/vtt"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"xz", "application/x-xz"},
    {"yaml", "text/x-yaml"},
    {"yml", "text/x-yaml"},
    {"zip", "application/zip"},
    {"zst", "application/zstd"},
});

// The strict "<" also rejects duplicate extensions, which would make lower_bound's match
// ambiguous.
constexpr bool sorted_by_extension() {
  for (std::size_t i = 1; i < kMimeTypes.size(); ++i)
    if (!(kMimeTypes[i - 1].extension < kMimeTypes[i].extension)) return false;
  return true;
}
static_assert(sorted_by_extension(), "the MIME table must stay sorted by extension");

constexpr std::string_view kOctetStream = "application/octet-stream";

// C0 control bytes and DEL.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// RFC 8187 attr-char: what filename*= may carry without a percent escape.
bool is_attr_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string_view mime_type_for(std::string_view file_name) {
  // Only the last dot counts: "a.tar.gz" looks up "gz". ".profile" has its only dot at 0 and gets
  // octet-stream. "name." looks up an empty extension, which finds no entry.
  std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kOctetStream;
  // "PHOTO.JPG" becomes "jpg".
  std::string extension = ascii_lowered(file_name.substr(dot + 1));
  auto it = std::lower_bound(kMimeTypes.begin(), kMimeTypes.end(), extension,
                             [](const MimeEntry& entry, const std::string& key) { return entry.extension < key; });
  // lower_bound returns the first entry not below the key, so it still has to be compared for an
  // exact match.
  if (it == kMimeTypes.end() || it->extension != extension) return kOctetStream;
  return it->type;
}

std::string content_disposition(std::string_view file_name) {
  // The short form is used only when the name needs neither escaping nor replacement.
  const bool plain = std::none_of(file_name.begin(), file_name.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return is_control(c) || c == '"' || c == '\\';
  });
  std::string out = "attachment; filename=\"";
  if (plain) {
    out += file_name;
    out += '"';
    return out;
  }
  // The quoted fallback escapes '"' and '\', and turns control bytes into "_". For a"b it writes
  // filename="a\"b".
  for (char ch : file_name) {
    auto c = static_cast<unsigned char>(ch);
    if (is_control(c)) {
      out += '_';
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += "\"; filename*=UTF-8''";
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Each byte outside attr-char becomes %XX, so UTF-8 stays exact byte for byte: a space becomes
  // %20, and the two bytes C3 A9 become %C3%A9.
  for (char ch : file_name) {
    auto c = static_cast<unsigned char>(ch);
    if (is_attr_char(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::uint64_t range_start(std::string_view value, std::uint64_t size) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    // Any byte other than a tab or 0x20 to 0x7e rejects the whole value.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return 0;
  }
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return 0;
  value.remove_prefix(kUnit.size());
  // The number ends at the first '-', or at the end of the value if there is none. "bytes=100-200"
  // gives "100", and the suffix form "bytes=-500" gives an empty number, hence 0.
  std::string_view number = value.substr(0, value.find('-'));
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return 0;
  std::uint64_t start = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return 0;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // This checks that start * 10 + digit fits in 64 bits before computing it. An overflowing
    // value gives 0.
    if (start > (UINT64_MAX - digit) / 10) return 0;
    start = start * 10 + digit;
  }
  // With size 1000, "bytes=999-" gives 999, while "bytes=1000-" and "bytes=0-" give 0.
  return start > 0 && start < size ? start : 0;
}

}  // namespace qm::http
