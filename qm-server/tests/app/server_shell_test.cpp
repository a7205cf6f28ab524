// The built server as its operator sees it: command line, exit statuses,
// console and log file, and the shut-down on a signal.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qm-server/tests/support/server_process.hpp"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built server binary in a fresh directory per test and checks what an operator sees of
// it: usage errors that end the process before start-up touches the directory, shut-down on SIGINT
// or SIGTERM with status 0, matching console and log-file lines, close-on-exec descriptors, and
// how NO_COLOR, QM_LOG and --log-dir shape the output. Each serving test starts the server through
// start_on_free_ports with plaintext arguments, waits for the shut-down listener and for it to
// serve, then signals it and waits for its status.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets its own temporary directory, removed afterwards, so the emptiness check and the
// per-run subdirectories see no earlier run's files.
class ServerShell : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ServerShell, HelpVersionAndUsageErrorsEndTheProcess) {
  const Finished version = run_server_to_end(dir_, {"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "qm-server 0.9.100\n");
  EXPECT_EQ(version.err, "");

  // The help text names ADMIN_PASS as the source of the password but must never print the value it
  // holds.
  const Finished help = run_server_to_end(dir_, {"--help"}, {{"ADMIN_PASS", "hunter2"}});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: qm-server [OPTIONS]\n\nOptions:\n")) << help.out;
  EXPECT_NE(help.out.find("Admin password [env: ADMIN_PASS]\n"), std::string::npos);
  EXPECT_EQ(help.out.find("hunter2"), std::string::npos);
  EXPECT_EQ(help.err, "");

  // 70000 is above 65535, so the parser refuses it with status 2 and writes only to standard
  // error.
  const Finished refused = run_server_to_end(dir_, {"--port", "70000"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "error: invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535\n\nFor "
            "more information, try '--help'.\n");

  // NO_TLS feeds --no-tls, which accepts only true or false; "yes" is a usage error with status 2.
  const Finished bad_flag = run_server_to_end(dir_, {}, {{"NO_TLS", "yes"}});
  EXPECT_EQ(bad_flag.status, 2);
  EXPECT_EQ(bad_flag.err,
            "error: invalid value 'yes' for '--no-tls'\n  [possible values: true, false]\n\nFor "
            "more information, try '--help'.\n");
  // Nothing of start-up ran.
  EXPECT_TRUE(fs::is_empty(dir_));
}

// The log lines of the console as shown without colours (time stamps cut
// off); the relays' own lines, which carry no time, are left out.
std::vector<std::string> console_messages(const std::string& out) {
  std::vector<std::string> messages;
  for (const std::string& line : lines_of(out)) {
    if (line.starts_with("Voice server listening") || line.starts_with("[VideoServer]")) continue;
    // A line of 9 characters or fewer fails this check and is kept whole, so a malformed line
    // shows up in the comparison below.
    EXPECT_EQ(line.size() > 9 ? line[2] : '?', ':') << line;
    messages.push_back(line.size() > 9 ? line.substr(9) : line);
  }
  return messages;
}

TEST_F(ServerShell, SignalsShutDownInOrderWithStatusZero) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    // Each signal runs in its own subdirectory, so its log file holds only its own run.
    const std::string work = dir_ + "/" + std::to_string(signal_number);
    fs::create_directories(work);
    auto served = qm::testing::start_on_free_ports(work, plaintext_args, {{"NO_COLOR", "1"}});
    auto& server = *served.process;
    const FreePorts& ports = served.ports;
    ASSERT_TRUE(server.wait_for_output("Starting Quillmesh server v0.9.100\n")) << server.err();
    ASSERT_TRUE(server.wait_for_shutdown_listener());
    ASSERT_TRUE(served.serving) << server.out() << server.err();
    // A peer that goes away must not end the server.
    EXPECT_NE(server.signal_mask("SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
    server.signal(signal_number);
    EXPECT_EQ(server.wait(), 0);
    EXPECT_EQ(server.err(), "");
    // SIGTERM is expected to log the same "Ctrl+C received" line as SIGINT.
    const std::vector<std::pair<std::string, std::string>> messages = {
        {"qm_server", "Starting Quillmesh server v0.9.100"},
        {"qm_server::network", "Mode: PROXY / INSECURE (Plaintext)"},
        {"qm_server::network", "Server listening on http://127.0.0.1:" + std::to_string(ports.gateway)},
        {"qm_server", "Ctrl+C received, shutting down..."},
        {"qm_server", "Shutting down core systems..."},
        {"qm_server", "Database connection closed. Goodbye!"},
    };
    std::vector<std::string> expected_console;
    for (const auto& m : messages) expected_console.push_back(" INFO " + m.second);
    EXPECT_EQ(console_messages(server.out()), expected_console);

    // The same lines in the log file, every one of them written by the exit.
    const auto file_lines = lines_of(read_file(work + "/logs/qm-server.log"));
    // Exactly these lines and no more reach the file, so none is lost by exiting.
    ASSERT_EQ(file_lines.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      ASSERT_GT(file_lines[i].size(), 27u);
      // After a 26-character time stamp with 'T' at index 10 and '.' at 19, the line carries "Z",
      // the level, the target and the message.
      EXPECT_EQ(file_lines[i].substr(26), "Z  INFO " + messages[i].first + ": " + messages[i].second);
      EXPECT_EQ(file_lines[i][10], 'T');
      EXPECT_EQ(file_lines[i][19], '.');
    }
  }
}

TEST_F(ServerShell, EveryDescriptorOfTheServerIsClosedOnExec) {
  auto served = qm::testing::start_on_free_ports(dir_, plaintext_args, {});
  auto& server = *served.process;
  // Every descriptor start-up opens: log file, database, sockets, listener.
  ASSERT_TRUE(server.wait_for_shutdown_listener());
  ASSERT_TRUE(served.serving) << server.out() << server.err();
  const std::string fd_dir = "/proc/" + std::to_string(server.pid()) + "/fdinfo";
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(fd_dir)) {
    const int fd = std::stoi(entry.path().filename().string());
    // Descriptors 0 to 2 are the inherited standard streams and are not checked.
    if (fd <= 2) continue;
    const std::string info = read_file(entry.path());
    // The probe's connection, served and closed meanwhile, leaves nothing.
    if (info.empty()) continue;
    const auto at = info.find("flags:");
    ASSERT_NE(at, std::string::npos);
    // The flags value follows "flags:" in octal; 02000000 is O_CLOEXEC on Linux.
    const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    std::error_code gone;
    EXPECT_NE(flags & 02000000, 0u)
        << "descriptor " << fd << " -> "
        << fs::read_symlink("/proc/" + std::to_string(server.pid()) + "/fd/" + std::to_string(fd), gone);
    ++checked;
  }
  // At least one descriptor must have been checked, or an empty listing would pass unnoticed.
  EXPECT_GT(checked, 0);
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0);
}

TEST_F(ServerShell, ColoursFilterAndLogDirectoryFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    bool colours;
    bool lines;       // whether INFO lines pass the filter
    std::string err;  // standard error before the shut-down
    bool log_file;
  };
  // A plain file where the log directory should be.
  std::ofstream(dir_ + "/blocker") << "x";
  // Each case gives the environment, extra arguments, whether escapes appear, whether INFO lines
  // pass the filter, the expected standard error and whether a log file is written.
  const std::vector<Case> cases = {
      {{}, {}, true, true, "", true},
      {{{"NO_COLOR", ""}}, {}, true, true, "", true},
      {{{"NO_COLOR", "1"}}, {}, false, true, "", true},
      // Present and empty: nothing passes.
      {{{"NO_COLOR", "1"}, {"QM_LOG", ""}}, {}, false, false, "", true},
      {{{"NO_COLOR", "1"}, {"QM_LOG", "warn"}}, {}, false, false, "", true},
      {{{"NO_COLOR", "1"}, {"QM_LOG", "warn,qm_server=info"}}, {}, false, true, "", true},
      // One bad directive: the whole text is ignored for "info".
      {{{"NO_COLOR", "1"}, {"QM_LOG", "warn,qm_server=loud"}}, {}, false, true, "", true},
      {{{"NO_COLOR", "1"}}, {"--log-dir="}, false, true, "", false},
      {{{"NO_COLOR", "1"}},
       {"--log-dir", "../blocker"},
       false,
       true,
       "Warning: could not initialize log file in '../blocker': File exists (os error 17)\n",
       false},
  };
  int index = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(index);
    const std::string work = dir_ + "/run" + std::to_string(index++);
    fs::create_directories(work);
    auto served = qm::testing::start_on_free_ports(
        work,
        [&](const FreePorts& ports) {
          std::vector<std::string> args = plaintext_args(ports);
          args.insert(args.end(), test.args.begin(), test.args.end());
          return args;
        },
        test.env);
    auto& server = *served.process;
    ASSERT_TRUE(server.wait_for_shutdown_listener());
    ASSERT_TRUE(served.serving) << server.out() << server.err();
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(), 0);
    EXPECT_EQ(server.err(), test.err);
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(server.out())) {
      if (!line.starts_with("Voice server listening") && !line.starts_with("[VideoServer]"))
        lines.push_back(line);
    }
    // A filter that passes INFO shows six lines: start, mode, listening, Ctrl+C, core shut-down
    // and database closed; a blocking filter shows none.
    EXPECT_EQ(lines.size(), test.lines ? 6u : 0u) << server.out();
    for (const auto& line : lines) {
      EXPECT_EQ(line.find('\x1b') != std::string::npos, test.colours) << line;
    }
    if (test.colours && !lines.empty()) {
      // With colours the time stamp is dimmed and the level is green.
      EXPECT_TRUE(lines[0].starts_with("\x1b[2m")) << lines[0];
      EXPECT_NE(lines[0].find("\x1b[0m \x1b[32m INFO\x1b[0m Starting"), std::string::npos);
    }
    // An empty --log-dir and the blocked directory both leave no log file; otherwise the file
    // holds exactly the console's lines.
    EXPECT_EQ(fs::exists(work + "/logs/qm-server.log"), test.log_file);
    if (test.log_file) {
      EXPECT_EQ(lines_of(read_file(work + "/logs/qm-server.log")).size(), lines.size());
    } else {
      EXPECT_FALSE(fs::exists(work + "/logs"));
    }
  }
}

}  // namespace
}  // namespace qm::testing
