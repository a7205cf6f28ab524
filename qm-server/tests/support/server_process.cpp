/*
 * Starts the built server as a forked child whose standard output and error come back through
 * pipes, and collects both into strings while a test waits for some text, for the signal handlers,
 * for a listening gateway or for the exit. drain is the only reader of the pipes; it closes a pipe
 * once it reaches end of file, so the waiters take out_fd_ < 0 to mean the process has ended.
 * pick_free_ports keeps all its sockets open until every port is chosen. start_on_free_ports
 * starts the server again on fresh ports when its output reports "os error 98". wait() reaps the
 * child, killing it after the limit, and the destructor kills and reaps any child that wait() has
 * not seen end.
 */
#include "qm-server/tests/support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qm::testing {

// Throws rather than guessing a path when QM_BINARY_DIR is unset.
std::string server_binary() {
  const char* dir = std::getenv("QM_BINARY_DIR");
  if (!dir) throw std::runtime_error("QM_BINARY_DIR is not set");
  return std::string(dir) + "/qm-server/qm-server";
}

std::string make_temp_dir() {
  std::string pattern = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  pattern += "/qm-app-test-XXXXXX";
  // mkdtemp fills in the trailing XXXXXX inside the string's own buffer, so pattern becomes the
  // path of the created directory.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  // getline drops each '\n', and a final newline yields no empty last line: "a\nb\n" gives {"a",
  // "b"}.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

namespace {

// Binds a socket of `type` to port 0 and keeps it open, so that ports picked
// together differ; the port the system chose.
unsigned short bind_any_port(int type, in_addr_t address, std::vector<int>& open_fds) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // The descriptor is kept for the caller, which closes it only after every port is picked.
  open_fds.push_back(fd);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(address);
  where.sin_port = 0;
  socklen_t length = sizeof where;
  // For a bind to port 0, getsockname reads back the port the system assigned.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0)
    throw std::runtime_error("bind failed");
  return ntohs(where.sin_port);
}

}  // namespace

FreePorts pick_free_ports() {
  std::vector<int> open_fds;
  FreePorts ports;
  ports.gateway = bind_any_port(SOCK_STREAM, INADDR_LOOPBACK, open_fds);
  ports.voice = bind_any_port(SOCK_DGRAM, INADDR_ANY, open_fds);
  ports.video = bind_any_port(SOCK_DGRAM, INADDR_ANY, open_fds);
  ports.redirect = bind_any_port(SOCK_STREAM, INADDR_ANY, open_fds);
  // Once these are closed, another process may take a port before the server binds it;
  // start_on_free_ports copes with that.
  for (int fd : open_fds) ::close(fd);
  return ports;
}

std::vector<std::string> plaintext_args(const FreePorts& ports) {
  return {"--no-tls",     "--port",         std::to_string(ports.gateway),
          "--voice-port", std::to_string(ports.voice), "--video-port",
          std::to_string(ports.video)};
}

Served start_on_free_ports(const std::string& working_dir,
                           const std::function<std::vector<std::string>(const FreePorts&)>& args_for,
                           const std::map<std::string, std::string>& env) {
  Served served;
  // Each attempt picks new ports and starts a new process; assigning the new process destroys the
  // previous one, which kills and reaps it if it still runs.
  for (int attempt = 0; attempt < 5; ++attempt) {
    served.ports = pick_free_ports();
    served.process = std::make_unique<ServerProcess>(working_dir, args_for(served.ports), env);
    served.serving = served.process->wait_for_gateway(served.ports.gateway);
    if (served.serving) break;
    // Lets the failed process end, for up to 5 s, so that all of its output is there to search.
    served.process->wait(std::chrono::seconds(5));
    // Only an address-in-use report leads to another try; any other failure ends the loop with
    // serving false.
    const bool port_taken = (served.process->out() + served.process->err()).find("os error 98") != std::string::npos;
    if (!port_taken) break;
  }
  return served;
}

ServerProcess::ServerProcess(const std::string& working_dir, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) {
  // The O_CLOEXEC flag is not carried by the copies that dup2 makes on 1 and 2, so only those
  // copies survive execve.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const std::string binary = server_binary();
  std::vector<std::string> argv_text{binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  // The map is the whole environment of the child; nothing from the test process's own environment
  // passes through.
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // argv and envp are built before fork, so the child makes only a few system calls before execve.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Whatever the test runner left open must not look like the server's own.
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    // Status 126 means chdir failed and 127 means execve failed; wait() reports both.
    if (::chdir(working_dir.c_str()) != 0) ::_exit(126);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

ServerProcess::~ServerProcess() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void ServerProcess::drain(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  // A timeout or a poll error returns without reading; poll skips entries whose descriptor is -1.
  if (::poll(fds, 2, timeout_ms) <= 0) return;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    // POLLHUP is included so that the read can return 0 and the pipe gets closed.
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
    if (n == 0) {
      ::close(fds[i].fd);
      (i == 0 ? out_fd_ : err_fd_) = -1;
    }
  }
}

bool ServerProcess::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_.find(text) == std::string::npos) {
    // Only standard output is searched; when it has reached end of file, the text can no longer
    // appear.
    if (out_fd_ < 0 || std::chrono::steady_clock::now() > deadline) return false;
    drain(100);
  }
  return true;
}

unsigned long long ServerProcess::signal_mask(const std::string& field) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":"))
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return 0;
}

bool ServerProcess::wait_for_shutdown_listener(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Signal n is bit n-1: SIGINT (2) is bit 1 and SIGTERM (15) is bit 14.
  const unsigned long long wanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
  while (std::chrono::steady_clock::now() < deadline) {
    if ((signal_mask("SigCgt") & wanted) == wanted) return true;
    if (out_fd_ < 0) return false;  // it has ended
    drain(20);
  }
  return false;
}

bool ServerProcess::wait_for_gateway(unsigned short port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    ::close(fd);
    if (connected) return true;
    if (out_fd_ < 0) return false;  // it has ended
    // Draining doubles as the pause between tries and keeps the pipes from filling up and blocking
    // the child.
    drain(20);
  }
  return false;
}

void ServerProcess::signal(int signal_number) { ::kill(pid_, signal_number); }

int ServerProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!exited_) {
    int status = 0;
    // WNOHANG keeps the loop draining, since a child blocked writing to a full pipe could never
    // exit.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      // A death by signal maps to 128 plus the signal number, for example SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      exited_ = true;
      // After the kill, exited_ is set, so running() turns false and the destructor does not kill
      // again.
      status_ = -1;
      break;
    }
    drain(50);
  }
  // The pipes close once the process and anything it started are gone.
  const auto drain_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((out_fd_ >= 0 || err_fd_ >= 0) && std::chrono::steady_clock::now() < drain_deadline)
    drain(100);
  return status_;
}

Finished run_server_to_end(const std::string& working_dir, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  ServerProcess process(working_dir, args, env);
  const int status = process.wait();
  return {status, process.out(), process.err()};
}

}  // namespace qm::testing
