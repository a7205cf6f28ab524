/*
 * Tests parse_server_config, which turns the argument vector and an environment map into either a
 * ServerConfig or a ConfigExit that holds a status and the texts for standard output and error.
 * Each field has a default, a command-line option and usually a variable, and the command line
 * beats the variable, which beats the default. Usage errors end with status 2 and an exact text on
 * standard error. Help and version end with status 0 and their text on standard output. The local
 * parse helper prepends a program path so that each case lists only its options.
 */
#include "main/config/server_config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qm::config {
namespace {

// The options are taken by value, so inserting the program path leaves the caller's vector alone.
// The parser reads the first element as argv[0], and only its last path component appears in usage
// lines.
ConfigOutcome parse(std::vector<std::string> options, Environment env = {}) {
  options.insert(options.begin(), "/usr/local/bin/qm-server");
  return parse_server_config(options, env);
}

TEST(ServerConfig, DefaultsWithNoArgumentsAndNoVariables) {
  const auto outcome = parse({});
  // ASSERT and not EXPECT, because std::get below would throw bad_variant_access if the outcome
  // were a ConfigExit.
  ASSERT_TRUE(std::holds_alternative<ServerConfig>(outcome));
  const auto& c = std::get<ServerConfig>(outcome);
  EXPECT_EQ(c.ip, "127.0.0.1");
  EXPECT_EQ(c.port, 443);
  EXPECT_EQ(c.http_port, 80);
  EXPECT_EQ(c.storage_dir, "uploads");
  EXPECT_EQ(c.drive_dir, "uploads/server_drive");
  EXPECT_EQ(c.voice_port, 4077);
  EXPECT_EQ(c.video_port, 4078);
  EXPECT_EQ(c.db_path, "quillmesh.db");
  EXPECT_EQ(c.media_retention_days, 0u);
  EXPECT_EQ(c.permission_cache_size, 1000u);
  EXPECT_EQ(c.log_dir, "logs");
  EXPECT_EQ(c.log_max_size_mb, 50u);
  EXPECT_EQ(c.log_max_files, 5u);
  EXPECT_EQ(c.giphy_url, "https://api.giphy.com");
  EXPECT_EQ(c.klipy_url, "https://api.klipy.com");
  EXPECT_FALSE(c.no_tls);
  EXPECT_FALSE(c.trust_proxy);
  // Each optional field's address goes through one check. None of these fields has a default, so
  // each must be absent and not an empty string.
  for (const auto* optional : {&c.admin_user, &c.admin_password, &c.jwt_secret, &c.tls_cert,
                               &c.tls_key, &c.giphy_api_key, &c.klipy_api_key, &c.domain, &c.email})
    EXPECT_FALSE(optional->has_value());
}

// Every option reaches its own field, from the command line and from its
// variable alike.
ServerConfig every_field_set() {
  // Built by hand from a default ServerConfig. Comparing a parse against it with whole-struct
  // equality fails if any field is missed, read from the wrong option, or left at its default.
  ServerConfig c;
  c.ip = "0.0.0.0";
  c.port = 8443;
  c.http_port = 8080;
  c.storage_dir = "st";
  c.drive_dir = "dr";
  c.admin_user = "root";
  c.admin_password = "pw";
  c.voice_port = 5000;
  c.video_port = 5001;
  c.jwt_secret = "sec";
  c.db_path = "x.db";
  c.media_retention_days = 30;
  // The largest unsigned 64-bit value, which the cache size must accept.
  c.permission_cache_size = 18446744073709551615u;
  c.tls_cert = "c.pem";
  c.tls_key = "k.key";
  c.giphy_api_key = "gk";
  c.klipy_api_key = "kk";
  c.giphy_url = "http://g.example";
  c.klipy_url = "http://k.example";
  c.domain = "example.org";
  c.email = "a@example.org";
  c.no_tls = true;
  c.trust_proxy = true;
  // Present but empty, which differs from the default of logs. The option form --log-dir= and
  // LOG_DIR set to "" must both give it.
  c.log_dir = "";
  // The largest 32-bit value is accepted, while one more is refused among the usage errors, so
  // this field's range is exactly 32 bits.
  c.log_max_size_mb = 4294967295u;
  c.log_max_files = 7;
  return c;
}

// Long forms only. --log-dir= shows the equals form with an empty value, and --no-tls and
// --trust-proxy take no value at all.
TEST(ServerConfig, EveryLongOptionReachesItsField) {
  const auto outcome = parse({"--ip",
                              "0.0.0.0",
                              "--port",
                              "8443",
                              "--http-port",
                              "8080",
                              "--storage-dir",
                              "st",
                              "--drive-dir",
                              "dr",
                              "--admin",
                              "root",
                              "--password",
                              "pw",
                              "--voice-port",
                              "5000",
                              "--video-port",
                              "5001",
                              "--secret",
                              "sec",
                              "--db-path",
                              "x.db",
                              "--retention-days",
                              "30",
                              "--perm-cache-size",
                              "18446744073709551615",
                              "--tls-cert",
                              "c.pem",
                              "--tls-key",
                              "k.key",
                              "--giphy-key",
                              "gk",
                              "--klipy-key",
                              "kk",
                              "--giphy-url",
                              "http://g.example",
                              "--klipy-url",
                              "http://k.example",
                              "--domain",
                              "example.org",
                              "--email",
                              "a@example.org",
                              "--no-tls",
                              "--trust-proxy",
                              "--log-dir=",
                              "--log-max-size-mb",
                              "4294967295",
                              "--log-max-files",
                              "7"});
  ASSERT_TRUE(std::holds_alternative<ServerConfig>(outcome));
  EXPECT_EQ(std::get<ServerConfig>(outcome), every_field_set());
}

// Flags come from their variables as the literal text true. Other spellings such as 1, yes or True
// are refused, as the usage-error cases show.
TEST(ServerConfig, EveryVariableReachesItsField) {
  const Environment env{{"IP_ADDR", "0.0.0.0"},
                        {"PORT", "8443"},
                        {"HTTP_PORT", "8080"},
                        {"STORAGE_DIR", "st"},
                        {"DRIVE_DIR", "dr"},
                        {"ADMIN_USER", "root"},
                        {"ADMIN_PASS", "pw"},
                        {"VOICE_PORT", "5000"},
                        {"VIDEO_PORT", "5001"},
                        {"JWT_SECRET", "sec"},
                        {"DATABASE_PATH", "x.db"},
                        {"RETENTION_DAYS", "30"},
                        {"PERMISSION_CACHE_SIZE", "18446744073709551615"},
                        {"TLS_CERT_PATH", "c.pem"},
                        {"TLS_KEY_PATH", "k.key"},
                        {"GIPHY_API_KEY", "gk"},
                        {"KLIPY_API_KEY", "kk"},
                        {"GIPHY_URL", "http://g.example"},
                        {"KLIPY_URL", "http://k.example"},
                        {"DOMAIN", "example.org"},
                        {"ACME_EMAIL", "a@example.org"},
                        {"NO_TLS", "true"},
                        {"TRUST_PROXY", "true"},
                        {"LOG_DIR", ""},
                        {"LOG_MAX_SIZE_MB", "4294967295"},
                        {"LOG_MAX_FILES", "7"}};
  // No command-line options, so every field must come from its variable alone.
  const auto outcome = parse({}, env);
  ASSERT_TRUE(std::holds_alternative<ServerConfig>(outcome));
  EXPECT_EQ(std::get<ServerConfig>(outcome), every_field_set());
}

// expected_change edits a default-constructed ServerConfig. A case that expects only defaults
// passes a lambda that does nothing.
struct AcceptedCase {
  std::vector<std::string> args;
  Environment env;
  std::function<void(ServerConfig&)> expected_change;  // applied to the defaults
};

TEST(ServerConfig, AcceptedCommandLinesAndEnvironments) {
  // Precedence runs command line, then variable, then default. A variable is not read at all when
  // its option is on the command line, so PORT=junk raises no error beside --port 1. A value can
  // follow a space or =, or come directly after a short flag, as in -p8443. Only the first =
  // splits, so --ip=a=b gives a=b. Leading plus and zeros pass, so +0443 is 443. The argument
  // after an option is always its value, so --admin --port sets the user name to --port.
  const std::vector<AcceptedCase> cases = {
      // Command line over environment over default.
      {{"--port", "8443"}, {{"PORT", "9000"}}, [](auto& c) { c.port = 8443; }},
      {{}, {{"PORT", "9000"}}, [](auto& c) { c.port = 9000; }},
      // A variable of an option given on the command line is not even read.
      {{"--port", "1"}, {{"PORT", "junk"}}, [](auto& c) { c.port = 1; }},
      {{"--no-tls"}, {{"NO_TLS", "false"}}, [](auto& c) { c.no_tls = true; }},
      {{}, {{"NO_TLS", "false"}, {"TRUST_PROXY", "false"}}, [](auto&) {}},
      // The ways of giving a value.
      {{"--port=8443"}, {}, [](auto& c) { c.port = 8443; }},
      {{"-p", "8443"}, {}, [](auto& c) { c.port = 8443; }},
      {{"-p8443"}, {}, [](auto& c) { c.port = 8443; }},
      {{"-p=8443"}, {}, [](auto& c) { c.port = 8443; }},
      {{"--port", "+0443"}, {}, [](auto& c) { c.port = 443; }},
      {{"--port", "0"}, {}, [](auto& c) { c.port = 0; }},
      {{"--log-dir", ""}, {}, [](auto& c) { c.log_dir = ""; }},
      {{"--ip=a=b"}, {}, [](auto& c) { c.ip = "a=b"; }},
      // The next argument is the value, whatever it looks like.
      {{"--admin", "--port"}, {}, [](auto& c) { c.admin_user = "--port"; }},
      // The short flags.
      {{"-i", "::", "-d", "s", "-a", "u", "-w", "p", "-v", "1", "-s", "x"},
       {},
       [](auto& c) {
         // The six short flags map to ip, storage_dir, admin_user, admin_password, voice_port and
         // jwt_secret. The ip is stored as given.
         c.ip = "::";
         c.storage_dir = "s";
         c.admin_user = "u";
         c.admin_password = "p";
         c.voice_port = 1;
         c.jwt_secret = "x";
       }},
      // An empty variable is set: present and empty.
      {{}, {{"ADMIN_PASS", ""}}, [](auto& c) { c.admin_password = ""; }},
      {{"--retention-days", "30"}, {}, [](auto& c) { c.media_retention_days = 30; }},
      {{}, {{"RETENTION_DAYS", "+30"}}, [](auto& c) { c.media_retention_days = 30; }},
      {{"--domain", "chat.example.org"}, {}, [](auto& c) { c.domain = "chat.example.org"; }},
      {{"--perm-cache-size", "+0"}, {}, [](auto& c) { c.permission_cache_size = 0; }},
      {{},
       {{"LOG_MAX_FILES", "0"}, {"LOG_MAX_SIZE_MB", "0"}},
       [](auto& c) {
         // Zero is accepted for both log limits: the only bounds are the field types' own.
         c.log_max_files = 0;
         c.log_max_size_mb = 0;
       }},
      // Unrelated variables change nothing.
      {{}, {{"HOME", "/root"}, {"QM_LOG", "debug"}}, [](auto&) {}},
  };
  for (const auto& test : cases) {
    // The cases share one loop, so the trace labels any failure with the arguments of its case.
    SCOPED_TRACE(::testing::PrintToString(test.args));
    const auto outcome = parse(test.args, test.env);
    // The streamed message is built only when the assertion fails, and the outcome is then a
    // ConfigExit, so this std::get cannot throw.
    ASSERT_TRUE(std::holds_alternative<ServerConfig>(outcome))
        << std::get<ConfigExit>(outcome).stderr_text;
    ServerConfig expected;
    // Expected values start from the struct's own defaults, so each case also proves that no other
    // field moved.
    test.expected_change(expected);
    EXPECT_EQ(std::get<ServerConfig>(outcome), expected);
  }
}

// usage decides whether the usage line goes between the message and the help hint. Argument-shape
// errors (repeats, unknown arguments, stray values, bad UTF-8) carry it, and value errors do not.
struct RefusedCase {
  std::vector<std::string> args;
  Environment env;
  std::string message;  // after "error: "
  bool usage;           // whether the usage line follows
};

TEST(ServerConfig, UsageErrorsEndWithStatusTwoAndTheirTexts) {
  // Numbers fail in two ways. Text that is no integer of the parse type gets a reason: invalid
  // digit, empty string, too large or too small. An integer outside the field's range gets the
  // range instead. So -1 for a port is reported as not in 0..=65535, while -1 for the cache size
  // is an invalid digit. A value past the parse type, such as 18446744073709551616 for
  // --log-max-files, counts as too large and not out of range.
  const std::vector<RefusedCase> cases = {
      {{"--port", "70000"},
       {},
       "invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535",
       false},
      {{"--port=-1"}, {}, "invalid value '-1' for '--port <PORT>': -1 is not in 0..=65535", false},
      {{},
       {{"PORT", "70000"}},
       "invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535",
       false},
      {{"--log-max-size-mb", "4294967296"},
       {},
       "invalid value '4294967296' for '--log-max-size-mb <LOG_MAX_SIZE_MB>': 4294967296 is not in "
       "0..=4294967295",
       false},
      {{"--perm-cache-size", "-1"},
       {},
       "invalid value '-1' for '--perm-cache-size <PERMISSION_CACHE_SIZE>': invalid digit found in "
       "string",
       false},
      {{"--log-max-files", "18446744073709551616"},
       {},
       "invalid value '18446744073709551616' for '--log-max-files <LOG_MAX_FILES>': number too "
       "large to fit in target type",
       false},
      {{"--video-port", "-99999999999999999999"},
       {},
       "invalid value '-99999999999999999999' for '--video-port <VIDEO_PORT>': number too small "
       "to fit in target type",
       false},
      {{"--http-port="},
       {},
       "invalid value '' for '--http-port <HTTP_PORT>': cannot parse integer from empty string",
       false},
      {{"--port", "80 "},
       {},
       "invalid value '80 ' for '--port <PORT>': invalid digit found in string",
       false},
      {{},
       {{"RETENTION_DAYS", "abc"}},
       "invalid value 'abc' for '--retention-days <MEDIA_RETENTION_DAYS>': invalid digit found in "
       "string",
       false},
      {{"-v"},
       {},
       "a value is required for '--voice-port <VOICE_PORT>' but none was supplied",
       false},
      {{"--ip", "10.0.0.1", "--ip", "10.0.0.2"},
       {},
       "the argument '--ip <IP>' cannot be used multiple times",
       true},
      {{"--no-tls", "--no-tls"}, {}, "the argument '--no-tls' cannot be used multiple times", true},
      {{"--no-tls=true"},
       {},
       "unexpected value 'true' for '--no-tls' found; no more were expected",
       true},
      {{"serve"}, {}, "unexpected argument 'serve' found", true},
      {{"-x"}, {}, "unexpected argument '-x' found", true},
      {{"--bogus-thing=1"}, {}, "unexpected argument '--bogus-thing' found", true},
      {{"--prot", "1"},
       {},
       "unexpected argument '--prot' found\n\n  tip: a similar argument exists: '--port'",
       true},
      {{"--admin", "\xff"}, {}, "invalid UTF-8 was detected in one or more arguments", true},
      {{}, {{"IP_ADDR", "\xc0\xaf"}}, "invalid UTF-8 was detected in one or more arguments", true},
      {{},
       {{"NO_TLS", "1"}},
       "invalid value '1' for '--no-tls'\n  [possible values: true, false]",
       false},
      {{},
       {{"TRUST_PROXY", "yes"}},
       "invalid value 'yes' for '--trust-proxy'\n  [possible values: true, false]",
       false},
      {{},
       {{"NO_TLS", "True"}},
       "invalid value 'True' for '--no-tls'\n  [possible values: true, false]\n\n  tip: a "
       "similar value exists: 'true'",
       false},
      {{},
       {{"NO_TLS", ""}},
       "a value is required for '--no-tls' but none was supplied\n  [possible values: true, "
       "false]",
       false},
      // The first failure on the command line decides; variables come after.
      {{"--port", "x", "--ip"},
       {{"PORT", "y"}},
       "invalid value 'x' for '--port <PORT>': invalid digit found in string",
       false},
      // Variables are checked in the order of the options.
      {{},
       {{"PORT", "x"}, {"IP_ADDR", "\xff"}},
       "invalid UTF-8 was detected in one or more arguments",
       true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.args) + " " + ::testing::PrintToString(test.env));
    const auto outcome = parse(test.args, test.env);
    // A variable's error names the option it stands for, so PORT=70000 reports '--port <PORT>'.
    // Boolean variables take exactly true or false, and an empty NO_TLS counts as no value. The
    // first failure on the command line beats any variable. Variables are checked in option order,
    // so bad UTF-8 in IP_ADDR is reported although PORT=x is invalid too.
    ASSERT_TRUE(std::holds_alternative<ConfigExit>(outcome));
    const auto& exit = std::get<ConfigExit>(outcome);
    // Every refusal ends with status 2, whether it came from an option or a variable.
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.stdout_text, "");
    // The whole standard-error text is rebuilt from its parts and compared byte for byte: the
    // message, an optional usage line, then the help hint with its trailing newline.
    std::string expected = "error: " + test.message;
    if (test.usage) expected += "\n\nUsage: qm-server [OPTIONS]";
    expected += "\n\nFor more information, try '--help'.\n";
    EXPECT_EQ(exit.stderr_text, expected);
  }
}

// Only the last component of argv[0] is shown, so ./build/qmsrv prints as qmsrv.
TEST(ServerConfig, UsageLineNamesTheProgramAsStarted) {
  const auto outcome = parse_server_config(std::vector<std::string>{"./build/qmsrv", "x"}, {});
  EXPECT_EQ(std::get<ConfigExit>(outcome).stderr_text,
            "error: unexpected argument 'x' found\n\nUsage: qmsrv [OPTIONS]\n\nFor more "
            "information, try '--help'.\n");
}

// Version is answered as soon as -V is met. A later --bogus and an unparseable PORT are never
// examined, and the outcome is status 0 with the version line on standard output and nothing on
// standard error.
TEST(ServerConfig, VersionStopsTheWalk) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-V"}, {"--version"}, {"-V", "--bogus"}}) {
    const auto outcome = parse(args, {{"PORT", "not a number"}});
    ASSERT_TRUE(std::holds_alternative<ConfigExit>(outcome));
    EXPECT_EQ(std::get<ConfigExit>(outcome), (ConfigExit{0, "qm-server 0.9.100\n", ""}));
  }
}

TEST(ServerConfig, HelpListsEveryOptionWithItsVariableAndDefault) {
  // Help shows a variable's value for some options only. ADMIN_PASS, JWT_SECRET and the two API
  // keys list the variable name alone, so their values never print. IP_ADDR and NO_TLS show their
  // values, and unset variables of the other options show nothing after the =.
  const Environment env{{"IP_ADDR", "0.0.0.0"}, {"ADMIN_PASS", "hunter2"}, {"JWT_SECRET", "s3cret"},
                        {"GIPHY_API_KEY", "g"}, {"KLIPY_API_KEY", "k"},    {"NO_TLS", "true"}};
  const std::string expected =
      "Usage: qm-server [OPTIONS]\n"
      "\n"
      "Options:\n"
      "  -i, --ip <IP>\n"
      "          IP address to bind to [env: IP_ADDR=0.0.0.0] [default: 127.0.0.1]\n"
      "  -p, --port <PORT>\n"
      "          Port to listen on (Secure Gateway) [env: PORT=] [default: 443]\n"
      "      --http-port <HTTP_PORT>\n"
      "          HTTP Redirect port [env: HTTP_PORT=] [default: 80]\n"
      "  -d, --storage-dir <STORAGE_DIR>\n"
      "          Directory to store uploaded files [env: STORAGE_DIR=] [default: uploads]\n"
      "      --drive-dir <DRIVE_DIR>\n"
      "          Directory for the persistent Server Drive [env: DRIVE_DIR=] [default: "
      "uploads/server_drive]\n"
      "  -a, --admin <ADMIN_USER>\n"
      "          Admin username [env: ADMIN_USER=]\n"
      "  -w, --password <ADMIN_PASSWORD>\n"
      "          Admin password [env: ADMIN_PASS]\n"
      "  -v, --voice-port <VOICE_PORT>\n"
      "          Voice server UDP port [env: VOICE_PORT=] [default: 4077]\n"
      "      --video-port <VIDEO_PORT>\n"
      "          Video server UDP port [env: VIDEO_PORT=] [default: 4078]\n"
      "  -s, --secret <JWT_SECRET>\n"
      "          JWT Secret for session signing [env: JWT_SECRET]\n"
      "      --db-path <DB_PATH>\n"
      "          Path to the SQLite database file [env: DATABASE_PATH=] [default: quillmesh.db]\n"
      "      --retention-days <MEDIA_RETENTION_DAYS>\n"
      "          Number of days to keep chat media before pruning (0 = keep forever) [env: "
      "RETENTION_DAYS=] [default: 0]\n"
      "      --perm-cache-size <PERMISSION_CACHE_SIZE>\n"
      "          Max number of user permission entries to keep in RAM (Default: 1000) [env: "
      "PERMISSION_CACHE_SIZE=] [default: 1000]\n"
      "      --tls-cert <TLS_CERT>\n"
      "          Path to the SSL/TLS certificate file (.pem) [env: TLS_CERT_PATH=]\n"
      "      --tls-key <TLS_KEY>\n"
      "          Path to the SSL/TLS private key file (.key) [env: TLS_KEY_PATH=]\n"
      "      --giphy-key <GIPHY_API_KEY>\n"
      "          Giphy API Key for GIF searches [env: GIPHY_API_KEY]\n"
      "      --klipy-key <KLIPY_API_KEY>\n"
      "          Klipy API Key for GIF searches (Tenor alternative) [env: KLIPY_API_KEY]\n"
      "      --giphy-url <GIPHY_URL>\n"
      "          Base address of the Giphy API [env: GIPHY_URL=] [default: https://api.giphy.com]\n"
      "      --klipy-url <KLIPY_URL>\n"
      "          Base address of the Klipy API [env: KLIPY_URL=] [default: https://api.klipy.com]\n"
      "      --domain <DOMAIN>\n"
      "          Domain name for Automatic HTTPS (e.g. chat.example.com) [env: DOMAIN=]\n"
      "      --email <EMAIL>\n"
      "          Email address for Let's Encrypt (required if using --domain) [env: "
      "ACME_EMAIL=]\n"
      "      --no-tls\n"
      "          Disable TLS (HTTP/WS only) - Use this when running behind a reverse proxy like "
      "Caddy/Nginx [env: NO_TLS=true]\n"
      "      --trust-proxy\n"
      "          Trust X-Forwarded-For from the reverse proxy for client IPs. REQUIRED when "
      "running behind Caddy/Nginx (Mode A) \u2014 otherwise every client shares the proxy's IP "
      "and one user tripping the login rate limit bans everyone. Only enable when the server is "
      "reachable exclusively through the proxy [env: TRUST_PROXY=]\n"
      "      --log-dir <LOG_DIR>\n"
      "          Directory to write server log files (empty string disables file logging) [env: "
      "LOG_DIR=] [default: logs]\n"
      "      --log-max-size-mb <LOG_MAX_SIZE_MB>\n"
      "          Max log file size in MB before rotating to a new file [env: LOG_MAX_SIZE_MB=] "
      "[default: 50]\n"
      "      --log-max-files <LOG_MAX_FILES>\n"
      "          Number of rotated log files to keep (oldest are deleted) [env: LOG_MAX_FILES=] "
      "[default: 5]\n"
      "  -h, --help\n"
      "          Print help\n"
      "  -V, --version\n"
      "          Print version\n";
  // Help wins over arguments on either side: --port 1 before it is valid, --bogus after it would
  // be refused, and both -h and --help must still give status 0 with the full text.
  for (const char* flag : {"-h", "--help"}) {
    const auto outcome = parse({"--port", "1", flag, "--bogus"}, env);
    ASSERT_TRUE(std::holds_alternative<ConfigExit>(outcome));
    const auto& exit = std::get<ConfigExit>(outcome);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.stderr_text, "");
    EXPECT_EQ(exit.stdout_text, expected);
  }
}

}  // namespace
}  // namespace qm::config
