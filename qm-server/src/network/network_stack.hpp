#pragma once

// Puts the server on the network: the gateway in one of its three modes, the
// HTTP-to-HTTPS redirector beside the TLS modes, and the wait for shut-down.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "network/router.hpp"
#include "network/tls_config.hpp"

namespace qm::net {

// What the network stack reads of the server's configuration.
struct NetworkOptions {
  std::string ip = "127.0.0.1";
  std::uint16_t port = 443;
  std::uint16_t http_port = 80;
  bool no_tls = false;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  // Where SelfSigned mode keeps its files.
  std::string self_signed_cert_path = kSelfSignedCertPath;
  std::string self_signed_key_path = kSelfSignedKeyPath;
  // A TLS client must finish its handshake within this.
  std::chrono::milliseconds tls_handshake_timeout{10'000};
};

enum class GatewayMode { Proxy, ManualTls, SelfSigned };
GatewayMode choose_gateway_mode(const NetworkOptions& options);

// The error half is the failure's display text.
using NetworkResult = Result<void, std::string>;

// Serves the router until serving fails. In Proxy mode the gateway is served
// here and the operation ends when it fails; in the TLS modes the gateway and
// the redirector run as tasks of their own and the operation ends only when
// one of them fails. File work runs on `blocking` (the pool for blocking work).
Task<NetworkResult> run_network_stack(const NetworkOptions& options, Router router,
                                      boost::asio::any_io_executor blocking);

// Serving one listener, for the pieces above and for tests. Both log their
// "listening on" line first and end only when serving fails.
Task<NetworkResult> run_secure_gateway(SocketAddress address, TlsContext tls,
                                       std::shared_ptr<const Router> router,
                                       std::chrono::milliseconds handshake_timeout);
Task<NetworkResult> run_http_redirector(SocketAddress address);

struct ShutdownOutcome {
  enum class Cause { NetworkStack, CtrlC };
  Cause cause = Cause::CtrlC;
  NetworkResult network;  // the network stack's result when it ended first
};

// Completes at the first of: the network stack ending, SIGINT or SIGTERM.
// When the signal handler cannot be installed it completes at once as if
// Ctrl+C had been pressed.
Task<ShutdownOutcome> wait_for_shutdown(Task<NetworkResult> network_stack);

// Logs why the server stops, closes the database pool through the callback,
// logs the goodbye line and returns the process exit status: 0 after Ctrl+C,
// 1 when the network stack failed.
Task<int> orderly_stop(const ShutdownOutcome& outcome, std::function<Task<void>()> close_database);

}  // namespace qm::net
