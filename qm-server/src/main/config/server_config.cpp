/*
 * Builds a ServerConfig from the command line and the environment, driven by one table of option
 * definitions that also produces the help text. walk_command_line converts each option given on
 * the command line into a per-option slot, or stops at help, at version, or at the first usage
 * error. parse_server_config then fills each field from its slot, otherwise from its environment
 * variable, and otherwise leaves the field's initial value in place. Both sources share convert,
 * which performs the UTF-8 check and the number parsing. Usage errors, help and version all end as
 * a ConfigExit carrying the text to print.
 */
#include "main/config/server_config.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "base/utf8.hpp"
#include "base/version.hpp"
#include "main/config/value_text.hpp"

// The POSIX process environment, a null-terminated array of "NAME=value" strings read by
// process_environment.
extern char** environ;

namespace qm::config {
namespace {


// Port and Unsigned32 differ only in their upper bound; Flag takes no value on the command line.
enum class ValueKind { Text, Port, Unsigned32, Unsigned64, Flag };

// A converted value: text for text options, a number, or a flag's state.
using OptionValue = std::variant<std::string, std::uint64_t, bool>;

struct OptionDefinition {
  char short_flag;  // '\0' when the option has none
  std::string_view long_flag;
  std::string_view env_var;
  std::string_view value_name;
  ValueKind kind;
  const char* default_value;  // nullptr: none (flags, and the optional fields)
  std::string_view help;
  bool hide_env_value;  // secrets: the help output never shows their values
  // Moves a converted value into its ServerConfig field; the macros below generate one of these
  // for each option.
  void (*assign)(ServerConfig&, OptionValue&&);
};

// The string is moved out of the value, which is fine because each slot is assigned only once.
std::string take_text(OptionValue& v) { return std::move(std::get<std::string>(v)); }
std::uint64_t take_number(const OptionValue& v) { return std::get<std::uint64_t>(v); }

// The lambdas capture nothing, so they convert to the plain function pointer that assign holds.
#define QM_ASSIGN(field, expr) [](ServerConfig& c, OptionValue&& v) { c.field = expr; }
#define QM_TEXT(field) QM_ASSIGN(field, take_text(v))
// The number is narrowed to the field's type; convert has already bounded Port values to 65535 and
// Unsigned32 values to 4294967295.
#define QM_NUMBER(field) QM_ASSIGN(field, static_cast<decltype(c.field)>(take_number(v)))
#define QM_FLAG(field) QM_ASSIGN(field, std::get<bool>(v))

// In declaration order of ServerConfig, which is also the order of the help.
constexpr std::array<OptionDefinition, 26> kOptions{{
    {'i', "ip", "IP_ADDR", "IP", ValueKind::Text, "127.0.0.1", "IP address to bind to", false,
     QM_TEXT(ip)},
    {'p', "port", "PORT", "PORT", ValueKind::Port, "443", "Port to listen on (Secure Gateway)",
     false, QM_NUMBER(port)},
    {'\0', "http-port", "HTTP_PORT", "HTTP_PORT", ValueKind::Port, "80", "HTTP Redirect port",
     false, QM_NUMBER(http_port)},
    {'d', "storage-dir", "STORAGE_DIR", "STORAGE_DIR", ValueKind::Text, "uploads",
     "Directory to store uploaded files", false, QM_TEXT(storage_dir)},
    {'\0', "drive-dir", "DRIVE_DIR", "DRIVE_DIR", ValueKind::Text, "uploads/server_drive",
     "Directory for the persistent Server Drive", false, QM_TEXT(drive_dir)},
    {'a', "admin", "ADMIN_USER", "ADMIN_USER", ValueKind::Text, nullptr, "Admin username", false,
     QM_TEXT(admin_user)},
    {'w', "password", "ADMIN_PASS", "ADMIN_PASSWORD", ValueKind::Text, nullptr, "Admin password",
     true, QM_TEXT(admin_password)},
    {'v', "voice-port", "VOICE_PORT", "VOICE_PORT", ValueKind::Port, "4077",
     "Voice server UDP port", false, QM_NUMBER(voice_port)},
    {'\0', "video-port", "VIDEO_PORT", "VIDEO_PORT", ValueKind::Port, "4078",
     "Video server UDP port", false, QM_NUMBER(video_port)},
    {'s', "secret", "JWT_SECRET", "JWT_SECRET", ValueKind::Text, nullptr,
     "JWT Secret for session signing", true, QM_TEXT(jwt_secret)},
    {'\0', "db-path", "DATABASE_PATH", "DB_PATH", ValueKind::Text, "quillmesh.db",
     "Path to the SQLite database file", false, QM_TEXT(db_path)},
    {'\0', "retention-days", "RETENTION_DAYS", "MEDIA_RETENTION_DAYS", ValueKind::Unsigned32, "0",
     "Number of days to keep chat media before pruning (0 = keep forever)", false,
     QM_NUMBER(media_retention_days)},
    {'\0', "perm-cache-size", "PERMISSION_CACHE_SIZE", "PERMISSION_CACHE_SIZE",
     ValueKind::Unsigned64, "1000",
     "Max number of user permission entries to keep in RAM (Default: 1000)", false,
     QM_NUMBER(permission_cache_size)},
    {'\0', "tls-cert", "TLS_CERT_PATH", "TLS_CERT", ValueKind::Text, nullptr,
     "Path to the SSL/TLS certificate file (.pem)", false, QM_TEXT(tls_cert)},
    {'\0', "tls-key", "TLS_KEY_PATH", "TLS_KEY", ValueKind::Text, nullptr,
     "Path to the SSL/TLS private key file (.key)", false, QM_TEXT(tls_key)},
    {'\0', "giphy-key", "GIPHY_API_KEY", "GIPHY_API_KEY", ValueKind::Text, nullptr,
     "Giphy API Key for GIF searches", true, QM_TEXT(giphy_api_key)},
    {'\0', "klipy-key", "KLIPY_API_KEY", "KLIPY_API_KEY", ValueKind::Text, nullptr,
     "Klipy API Key for GIF searches (Tenor alternative)", true, QM_TEXT(klipy_api_key)},
    {'\0', "giphy-url", "GIPHY_URL", "GIPHY_URL", ValueKind::Text, "https://api.giphy.com",
     "Base address of the Giphy API", false, QM_TEXT(giphy_url)},
    {'\0', "klipy-url", "KLIPY_URL", "KLIPY_URL", ValueKind::Text, "https://api.klipy.com",
     "Base address of the Klipy API", false, QM_TEXT(klipy_url)},
    {'\0', "domain", "DOMAIN", "DOMAIN", ValueKind::Text, nullptr,
     "Domain name for Automatic HTTPS (e.g. chat.example.com)", false, QM_TEXT(domain)},
    {'\0', "email", "ACME_EMAIL", "EMAIL", ValueKind::Text, nullptr,
     "Email address for Let's Encrypt (required if using --domain)", false, QM_TEXT(email)},
    {'\0', "no-tls", "NO_TLS", "NO_TLS", ValueKind::Flag, nullptr,
     "Disable TLS (HTTP/WS only) - Use this when running behind a reverse proxy like "
     "Caddy/Nginx",
     false, QM_FLAG(no_tls)},
    {'\0', "trust-proxy", "TRUST_PROXY", "TRUST_PROXY", ValueKind::Flag, nullptr,
     "Trust X-Forwarded-For from the reverse proxy for client IPs. REQUIRED when running behind "
     "Caddy/Nginx (Mode A) \u2014 otherwise every client shares the proxy's IP and one user "
     "tripping the login rate limit bans everyone. Only enable when the server is reachable "
     "exclusively through the proxy",
     false, QM_FLAG(trust_proxy)},
    {'\0', "log-dir", "LOG_DIR", "LOG_DIR", ValueKind::Text, "logs",
     "Directory to write server log files (empty string disables file logging)", false,
     QM_TEXT(log_dir)},
    {'\0', "log-max-size-mb", "LOG_MAX_SIZE_MB", "LOG_MAX_SIZE_MB", ValueKind::Unsigned32, "50",
     "Max log file size in MB before rotating to a new file", false, QM_NUMBER(log_max_size_mb)},
    {'\0', "log-max-files", "LOG_MAX_FILES", "LOG_MAX_FILES", ValueKind::Unsigned64, "5",
     "Number of rotated log files to keep (oldest are deleted)", false, QM_NUMBER(log_max_files)},
}};

#undef QM_FLAG
#undef QM_NUMBER
#undef QM_TEXT
#undef QM_ASSIGN

// Every kind except Flag reads a value after the option name.
bool takes_value(const OptionDefinition& o) { return o.kind != ValueKind::Flag; }

// Every long flag the parser knows, help and version last.
constexpr auto kLongFlags = [] {
  // Built at compile time. unknown_argument draws its suggestions from these names, so help and
  // version can be suggested as well.
  std::array<std::string_view, kOptions.size() + 2> names{};
  for (std::size_t i = 0; i < kOptions.size(); ++i) names[i] = kOptions[i].long_flag;
  names[kOptions.size()] = "help";
  names[kOptions.size() + 1] = "version";
  return names;
}();

// The only values a flag accepts from the environment, and the candidates for a flag-value
// suggestion.
constexpr std::array<std::string_view, 2> kFlagValues{"true", "false"};

// How usage errors name an option: "--port <PORT>", or "--no-tls" for a flag.
std::string display_name(const OptionDefinition& o) {
  if (!takes_value(o)) return fmt::format("--{}", o.long_flag);
  return fmt::format("--{} <{}>", o.long_flag, o.value_name);
}

// A usage error's message (after "error: ") and whether the usage line follows.
struct UsageError {
  std::string message;
  // False by default: value errors are printed without the usage line, while unknown, repeated or
  // over-valued arguments get it.
  bool with_usage = false;
};

UsageError invalid_utf8() { return {"invalid UTF-8 was detected in one or more arguments", true}; }

// The candidate most like `value`, when one is more than 0.7 alike; on a tie
// the later one.
template <class Candidates>
std::string_view most_similar(std::string_view value, const Candidates& candidates) {
  double best = 0.7;
  std::string_view chosen;
  for (std::string_view candidate : candidates) {
    const double score = jaro_similarity(value, candidate);
    // Ties replace only an already chosen candidate, so a score of exactly 0.7 with nothing chosen
    // yet is still refused.
    if (score > best || (score == best && !chosen.empty())) {
      best = score;
      chosen = candidate;
    }
  }
  return chosen;
}

std::variant<OptionValue, UsageError> convert(const OptionDefinition& o, std::string_view raw) {
  // Produces, for example, "invalid value 'x' for '--port <PORT>': " followed by the reason.
  const auto invalid = [&](std::string_view reason) {
    return UsageError{fmt::format("invalid value '{}' for '{}': {}", raw, display_name(o), reason)};
  };
  // The UTF-8 check comes before the kind, so even text options reject invalid bytes.
  if (!is_valid_utf8(raw)) return invalid_utf8();
  switch (o.kind) {
    case ValueKind::Text:
      return OptionValue{std::string(raw)};
    case ValueKind::Port:
    case ValueKind::Unsigned32: {
      // Parsed as signed so that "-1" reaches the range check and is reported as "-1 is not in
      // 0..=65535" rather than as a parse failure.
      const auto parsed = parse_signed_decimal(raw);
      if (const auto* error = std::get_if<IntegerError>(&parsed))
        return invalid(integer_error_text(*error));
      const std::int64_t number = std::get<std::int64_t>(parsed);
      const std::int64_t upper = o.kind == ValueKind::Port ? 65535 : 4294967295;
      if (number < 0 || number > upper)
        return invalid(fmt::format("{} is not in 0..={}", number, upper));
      return OptionValue{static_cast<std::uint64_t>(number)};
    }
    case ValueKind::Unsigned64: {
      // 64-bit values are parsed unsigned directly, so only the parser's own errors can reject
      // them.
      const auto parsed = parse_unsigned_decimal(raw);
      if (const auto* error = std::get_if<IntegerError>(&parsed))
        return invalid(integer_error_text(*error));
      return OptionValue{std::get<std::uint64_t>(parsed)};
    }
    case ValueKind::Flag: {
      // Only the environment gives a flag a value.
      if (raw == "true") return OptionValue{true};
      if (raw == "false") return OptionValue{false};
      // An empty environment value is reported as a missing value; anything else that is not
      // "true" or "false" is reported as invalid, and the possible values are always listed.
      std::string message =
          raw.empty()
              ? fmt::format("a value is required for '{}' but none was supplied", display_name(o))
              : fmt::format("invalid value '{}' for '{}'", raw, display_name(o));
      message += "\n  [possible values: true, false]";
      // A suggestion is offered only for a non-empty value with a close enough match.
      if (const auto similar = most_similar(raw, kFlagValues); !raw.empty() && !similar.empty())
        message += fmt::format("\n\n  tip: a similar value exists: '{}'", similar);
      return UsageError{std::move(message)};
    }
  }
  return invalid_utf8();
}

std::string program_name(std::span<const std::string> args) {
  // Without a usable argv[0], the fixed command name is used.
  if (args.empty() || args[0].empty()) return kCommandName;
  std::string_view path = args[0];
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  // An empty or ".." last component falls back to the command name; other names are made valid
  // UTF-8 so they can be printed.
  if (path.empty() || path == "/" || path == "..") return kCommandName;
  return to_valid_utf8(path);
}

std::string help_text(std::string_view program, const Environment& env) {
  std::string out = fmt::format("Usage: {} [OPTIONS]\n\nOptions:\n", program);
  const auto entry = [&out](std::string_view flags, std::string_view body) {
    out += fmt::format("  {}\n          {}\n", flags, body);
  };
  for (const OptionDefinition& o : kOptions) {
    // Four spaces take the place of a "-x, " prefix, so every long flag starts in the same column.
    std::string flags = o.short_flag ? fmt::format("-{}, ", o.short_flag) : std::string(4, ' ');
    flags += fmt::format("--{}", o.long_flag);
    if (takes_value(o)) flags += fmt::format(" <{}>", o.value_name);

    std::string body(o.help);
    // Secret options show only the variable's name. Others show its current value, or nothing
    // after '=' when it is unset, for example "[env: PORT=8443]".
    if (o.hide_env_value) {
      body += fmt::format(" [env: {}]", o.env_var);
    } else {
      const auto found = env.find(o.env_var);
      body += fmt::format(" [env: {}={}]", o.env_var,
                          found == env.end() ? std::string() : to_valid_utf8(found->second));
    }
    // Only value options with a table default show one; flags and the optional fields show none.
    if (takes_value(o) && o.default_value) body += fmt::format(" [default: {}]", o.default_value);
    entry(flags, body);
  }
  // Help and version are not in the table, so their entries are appended after all options.
  entry("-h, --help", "Print help");
  entry("-V, --version", "Print version");
  return out;
}

ConfigExit usage_exit(const UsageError& error, std::string_view program) {
  std::string text = "error: " + error.message;
  if (error.with_usage) text += fmt::format("\n\nUsage: {} [OPTIONS]", program);
  text += "\n\nFor more information, try '--help'.\n";
  // Usage errors carry 2 in the first field, where help and version carry 0, and put their text in
  // the last field, where help and version use the second.
  return ConfigExit{2, {}, std::move(text)};
}

const OptionDefinition* find_long(std::string_view name) {
  for (const OptionDefinition& o : kOptions)
    if (o.long_flag == name) return &o;
  return nullptr;
}

const OptionDefinition* find_short(char c) {
  for (const OptionDefinition& o : kOptions)
    if (o.short_flag == c) return &o;
  return nullptr;
}

UsageError unknown_argument(std::string_view argument, bool offer_similar_long) {
  // The argument is made valid UTF-8 so the message can be printed.
  std::string message = fmt::format("unexpected argument '{}' found", to_valid_utf8(argument));
  if (offer_similar_long) {
    // Drops the leading "--" and compares the rest with every long flag. Only long forms get this
    // suggestion.
    const std::string_view similar = most_similar(argument.substr(2), kLongFlags);
    if (!similar.empty())
      message += fmt::format("\n\n  tip: a similar argument exists: '--{}'", similar);
  }
  return {std::move(message), true};
}

enum class Request { None, Help, Version };

// The walk over the command line: every option given there, converted.
struct CommandLine {
  // One slot per kOptions entry, at the same index; an empty slot means the option was not on the
  // command line.
  std::array<std::optional<OptionValue>, kOptions.size()> values;
  Request request = Request::None;
};

std::variant<CommandLine, UsageError> walk_command_line(std::span<const std::string> args) {
  CommandLine line;
  const auto slot = [&line](const OptionDefinition& o) -> std::optional<OptionValue>& {
    // The index is found by pointer difference, so o must be an element of kOptions itself.
    return line.values[static_cast<std::size_t>(&o - kOptions.data())];
  };
  const auto repeated = [](const OptionDefinition& o) {
    return UsageError{
        fmt::format("the argument '{}' cannot be used multiple times", display_name(o)), true};
  };
  // A value option's value: `attached` when present, else the next argument.
  const auto take_value = [&](const OptionDefinition& o, std::optional<std::string_view> attached,
                              std::size_t& i) -> std::optional<UsageError> {
    std::string_view raw;
    if (attached) {
      raw = *attached;
    } else if (i + 1 < args.size()) {
      raw = args[++i];
    } else {
      return UsageError{
          fmt::format("a value is required for '{}' but none was supplied", display_name(o))};
    }
    // The repeat check comes after the value is found, so a repeated option with no value left is
    // reported as missing its value.
    if (slot(o)) return repeated(o);
    auto converted = convert(o, raw);
    if (auto* error = std::get_if<UsageError>(&converted)) return std::move(*error);
    slot(o) = std::get<OptionValue>(std::move(converted));
    return std::nullopt;
  };

  // Starts at 1 to skip the program name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() > 2 && arg.starts_with("--")) {
      const auto eq = arg.find('=');
      // For "--port=8443", '=' is at 6, so the name is "port", the attached value is "8443", and
      // flag_text is "--port". Without '=', the name runs to the end.
      const std::string_view name = arg.substr(2, eq == std::string_view::npos ? eq : eq - 2);
      std::optional<std::string_view> attached;
      if (eq != std::string_view::npos) attached = arg.substr(eq + 1);
      const std::string_view flag_text = arg.substr(0, name.size() + 2);
      // Help and version end the walk at once. "--help --bogus" prints help, while "--bogus
      // --help" has already failed.
      if (name == "help" || name == "version") {
        if (attached)
          return UsageError{
              fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                          to_valid_utf8(*attached), flag_text),
              true};
        line.request = name == "help" ? Request::Help : Request::Version;
        return line;
      }
      const OptionDefinition* o = find_long(name);
      if (!o) return unknown_argument(flag_text, true);
      // A flag given on the command line means true and accepts no attached value, so
      // "--no-tls=false" is an error.
      if (!takes_value(*o)) {
        if (attached)
          return UsageError{
              fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                          to_valid_utf8(*attached), display_name(*o)),
              true};
        if (slot(*o)) return repeated(*o);
        // Built in place: assigning a temporary variant makes g++ 12 at -O2
        // warn that its string member may be read uninitialised.
        slot(*o).emplace(std::in_place_type<bool>, true);
        continue;
      }
      if (auto error = take_value(*o, attached, i)) return std::move(*error);
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
      const char c = arg[1];
      // Only the second character is looked at, so "-hx" also asks for help.
      if (c == 'h') {
        line.request = Request::Help;
        return line;
      }
      if (c == 'V') {
        line.request = Request::Version;
        return line;
      }
      // A byte at or above 0x80 starts a multi-byte character, which no short flag can be.
      const OptionDefinition* o = static_cast<unsigned char>(c) < 0x80 ? find_short(c) : nullptr;
      if (!o) {
        // Name the whole character, not just its first byte.
        std::size_t length = 1;
        // UTF-8 continuation bytes match 10xxxxxx, so "-é" is named with both of its bytes.
        while (1 + length < arg.size() &&
               (static_cast<unsigned char>(arg[1 + length]) & 0xC0) == 0x80)
          ++length;
        return unknown_argument(fmt::format("-{}", arg.substr(1, length)), false);
      }
      std::optional<std::string_view> attached;
      // "-p8443" and "-p=8443" both give "8443", while "-p" alone takes the next argument.
      if (arg.size() > 2) {
        std::string_view rest = arg.substr(2);
        if (rest.starts_with('=')) rest.remove_prefix(1);
        attached = rest;
      }
      if (auto error = take_value(*o, attached, i)) return std::move(*error);
    } else {
      return unknown_argument(arg, false);
    }
  }
  return line;
}

}  // namespace

Environment process_environment() {
  Environment env;
  // Entries without '=' are skipped. The split is at the first '=', so values may themselves
  // contain '='.
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text = *entry;
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

ConfigOutcome parse_server_config(std::span<const std::string> args, const Environment& env) {
  const std::string program = program_name(args);
  auto walked = walk_command_line(args);
  // Command-line errors are reported before any help or version request is honoured.
  if (auto* error = std::get_if<UsageError>(&walked)) return usage_exit(*error, program);
  CommandLine& line = std::get<CommandLine>(walked);
  if (line.request == Request::Help) return ConfigExit{0, help_text(program, env), {}};
  if (line.request == Request::Version)
    return ConfigExit{0, fmt::format("{} {}\n", kCommandName, qm::kServerVersion), {}};

  ServerConfig config;
  for (std::size_t i = 0; i < kOptions.size(); ++i) {
    const OptionDefinition& o = kOptions[i];
    // A command-line value wins over the environment variable of the same option.
    if (line.values[i]) {
      o.assign(config, std::move(*line.values[i]));
      continue;
    }
    const auto found = env.find(o.env_var);
    if (found == env.end()) continue;  // the record's own initial value is the default
    // Environment values go through the same conversion. The first bad one, in table order, ends
    // parsing with a usage error.
    auto converted = convert(o, found->second);
    if (auto* error = std::get_if<UsageError>(&converted)) return usage_exit(*error, program);
    o.assign(config, std::get<OptionValue>(std::move(converted)));
  }
  return config;
}

}  // namespace qm::config
