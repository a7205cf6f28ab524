#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace qm::config {

// The start-up configuration, read once from the command line and the
// environment and never changed afterwards.
struct ServerConfig {
  std::string ip = "127.0.0.1";
  std::uint16_t port = 443;
  std::uint16_t http_port = 80;
  std::string storage_dir = "uploads";
  std::string drive_dir = "uploads/server_drive";
  std::optional<std::string> admin_user;
  std::optional<std::string> admin_password;
  std::uint16_t voice_port = 4077;
  std::uint16_t video_port = 4078;
  std::optional<std::string> jwt_secret;
  std::string db_path = "quillmesh.db";
  // Accepted and validated only: retention follows the server setting.
  std::uint32_t media_retention_days = 0;
  std::uint64_t permission_cache_size = 1000;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  std::optional<std::string> giphy_api_key;
  std::optional<std::string> klipy_api_key;
  // Scheme, host and port of each GIF service's API.
  std::string giphy_url = "https://api.giphy.com";
  std::string klipy_url = "https://api.klipy.com";
  // Accepted and without effect.
  std::optional<std::string> domain;
  std::optional<std::string> email;
  bool no_tls = false;
  bool trust_proxy = false;
  std::string log_dir = "logs";
  std::uint32_t log_max_size_mb = 50;
  std::uint64_t log_max_files = 5;

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

// Environment variables by name, as raw bytes (not necessarily UTF-8).
using Environment = std::map<std::string, std::string, std::less<>>;

// A snapshot of the process environment.
Environment process_environment();

// Parsing ended the run instead of producing a configuration: help or version
// (status 0, text for standard output) or a usage error (status 2, text for
// standard error). The texts end with a line feed.
struct ConfigExit {
  int status = 0;
  std::string stdout_text;
  std::string stderr_text;

  friend bool operator==(const ConfigExit&, const ConfigExit&) = default;
};

using ConfigOutcome = std::variant<ServerConfig, ConfigExit>;

// Resolves every option from `args` (args[0] is the program's path, the rest
// are options) and `env`: the command line wins over the environment, the
// environment over the default.
ConfigOutcome parse_server_config(std::span<const std::string> args, const Environment& env);

// The version line's text.
inline constexpr const char* kCommandName = "qm-server";

}  // namespace qm::config
