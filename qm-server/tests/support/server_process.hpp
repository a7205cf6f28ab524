#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <vector>

namespace qm::testing {

// The built qm-server started as a child process in a working directory of
// the test's choosing, with exactly the given environment and no other
// descriptors than its three standard streams.
class ServerProcess {
 public:
  ServerProcess(const std::string& working_dir, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // False once wait() has seen the process end.
  bool running() const { return !exited_; }
  // Reads standard output until it contains `text`; false when the process
  // ends or the time limit passes first.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until the process catches SIGINT and SIGTERM, i.e. start-up is
  // over and it waits for shut-down.
  bool wait_for_shutdown_listener(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until the gateway accepts TCP connections on loopback `port`, i.e.
  // start-up is over and the network stack serves.
  bool wait_for_gateway(unsigned short port, std::chrono::milliseconds limit = std::chrono::seconds(20));
  void signal(int signal_number);
  // A signal mask line of /proc/<pid>/status ("SigIgn", "SigCgt"); 0 when
  // it cannot be read.
  unsigned long long signal_mask(const std::string& field) const;
  // Waits for the exit (killing the process after the limit) and collects the
  // rest of both streams. The exit status, or -1 when it did not exit.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void drain(int timeout_ms);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  bool exited_ = false;
  int status_ = -1;
};

// The path of the built executable.
std::string server_binary();

// Runs the server to completion (for help, version and usage errors).
struct Finished {
  int status;
  std::string out;
  std::string err;
};
Finished run_server_to_end(const std::string& working_dir, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env = {});

// A fresh empty directory under the system's temporary directory.
std::string make_temp_dir();

// The text's lines, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// Ports nobody uses right now: the gateway's on loopback TCP, the relays' on
// UDP of every interface, as the server binds them, and one on TCP of every
// interface for the redirector of the TLS modes.
struct FreePorts {
  unsigned short gateway = 0;
  unsigned short voice = 0;
  unsigned short video = 0;
  unsigned short redirect = 0;
};
FreePorts pick_free_ports();

// The options that keep a test server on its own ports, without TLS.
std::vector<std::string> plaintext_args(const FreePorts& ports);

// A server started on ports picked free just before, with the options
// `args_for` makes of them; `serving` once its gateway accepts connections.
// Another process may take a picked port in between (tests run side by
// side): a server that ends reporting a port in use is started again on
// other ports, a few times.
struct Served {
  std::unique_ptr<ServerProcess> process;
  FreePorts ports;
  bool serving = false;
};
Served start_on_free_ports(const std::string& working_dir,
                           const std::function<std::vector<std::string>(const FreePorts&)>& args_for,
                           const std::map<std::string, std::string>& env);

}  // namespace qm::testing
