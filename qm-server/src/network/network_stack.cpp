// Listeners, the per-connection task, the gateway modes and the shut-down wait.

#include "network/network_stack.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "logging/log.hpp"
#include "logging/os_error.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/worker_group.hpp"
#include "network/http_serving.hpp"
#include "network/redirect.hpp"
#include "network/transport.hpp"
#include "runtime/spawn.hpp"

namespace qm::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Certificate work goes to the pool for blocking work when there is one.
template <class F>
Task<std::invoke_result_t<F&>> on_blocking(runtime::BlockingPool* pool, F f) {
  if (pool == nullptr) co_return f();
  auto job = runtime::run_blocking(*pool, std::move(f));
  auto result = co_await std::move(job);
  co_return result;
}

constexpr std::chrono::seconds kShortageWarningEvery{10};

// "Address already in use (os error 98)", as the server reports OS failures.
std::string os_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return log::os_error_text(std::error_code(ec.value(), std::system_category()));
  return ec.message();
}

// A connection's task: whatever it throws ends only that connection, and is
// logged.
void spawn_detached(asio::any_io_executor ex, Task<void> task) {
  runtime::spawn_logged(std::move(ex), std::move(task), log::kNetwork, "connection");
}

// Connections go to the runtime's worker contexts in turn when the
// listener's context keeps a group of them: one thread runs each, so a
// connection needs no strand there (a strand's executor copies are heap
// objects, held by every pending wait, and every handler pays its
// dispatch). Otherwise they get strands of the io_context itself, so they
// run in parallel whatever executor the listener runs on.
asio::any_io_executor connection_executor(const asio::any_io_executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  if (auto* group = runtime::WorkerGroup::find(asio::query(ex, asio::execution::context)))
    if (auto picked = group->next()) return *picked;
  if (const auto* io = ex.target<IoExecutor>()) return asio::make_strand(*io);
  if (const auto* strand = ex.target<asio::strand<IoExecutor>>())
    return asio::make_strand(strand->get_inner_executor());
  return asio::make_strand(ex);
}

SocketAddress peer_of(const tcp::socket& socket) {
  error_code ec;
  tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return {};
  auto address = ep.address();
  return SocketAddress{address.to_string(), ep.port(), address.is_v6()};
}

// Picks the protocol from the first bytes: the HTTP/2 preface, or HTTP/1.1.
// They count against the first request's header time.
Task<void> serve_stream(AnyStream stream, std::shared_ptr<const Router> router, SocketAddress remote,
                        HttpTimeouts timeouts) {
  const SteadyClock::time_point header_by = SteadyClock::now() + timeouts.header;
  std::string first;
  {
    ReadDeadline deadline(stream);
    deadline.arm(header_by);
    char buf[kHttp2Preface.size()];
    while (first.size() < kHttp2Preface.size()) {
      auto [ec, n] = co_await stream.async_read_some(
          asio::buffer(buf, kHttp2Preface.size() - first.size()), kUse);
      if (ec) co_return;
      first.append(buf, n);
      if (!kHttp2Preface.starts_with(first)) break;
    }
  }
  stream.unread(first);
  // Tasks are made before they are awaited throughout this directory: g++ 12
  // destroys a coroutine's by-value arguments twice when the call sits in the
  // co_await expression itself.
  Task<void> serve =
      first == kHttp2Preface
          ? serve_http2(std::move(stream), std::move(router), std::move(remote), timeouts)
          : serve_http1(std::move(stream), std::move(router), std::move(remote), timeouts, header_by);
  co_await std::move(serve);
}

Task<void> serve_tls_connection(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                                std::shared_ptr<const Router> router,
                                std::chrono::milliseconds handshake_timeout, HttpTimeouts timeouts) {
  SocketAddress remote = peer_of(socket);
  auto ex = socket.get_executor();
  auto tls_socket = std::make_shared<TlsSocket>(std::move(socket), *tls);
  // A client that does not finish its handshake in time is dropped silently.
  auto done = std::make_shared<bool>(false);
  asio::steady_timer watchdog(ex);
  watchdog.expires_after(handshake_timeout);
  watchdog.async_wait([weak = std::weak_ptr<TlsSocket>(tls_socket), done](error_code ec) {
    if (ec || *done) return;
    if (auto s = weak.lock()) {
      error_code ignored;
      s->next_layer().close(ignored);
    }
  });
  auto [ec] = co_await tls_socket->async_handshake(asio::ssl::stream_base::server, kUse);
  *done = true;
  watchdog.cancel();
  if (ec) co_return;
  Task<void> serve = serve_stream(make_tls_stream(std::move(tls_socket)), std::move(router),
                                  std::move(remote), timeouts);
  co_await std::move(serve);
}

Task<void> serve_plain_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                  HttpTimeouts timeouts) {
  SocketAddress remote = peer_of(socket);
  Task<void> serve = serve_stream(make_plain_stream(std::move(socket)), std::move(router),
                                  std::move(remote), timeouts);
  co_await std::move(serve);
}

// A restarted server is a new process started from this one: it must not
// inherit the listener it is about to bind, nor hold its clients' connections.
// FD_CLOEXEC is the only descriptor flag there is, so it is set without
// reading the flags first: one system call per accepted connection, not two.
void close_on_exec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// Out of descriptors, nothing that needs one may run: the check and the
// text below touch neither the error's category object nor a file (a
// sanitizer build checks such calls with a pipe, and would fail them).
bool out_of_descriptors(const error_code& ec) {
  return &ec.category() == &boost::system::system_category() &&
         (ec.value() == EMFILE || ec.value() == ENFILE);
}

std::string shortage_text(const error_code& ec) {
  return fmt::format("{} (os error {})", std::strerror(ec.value()), ec.value());
}

// Binds, then accepts for ever; a failed accept is retried after 50 ms. Out
// of descriptors, the pending clients wait in the listen queue and are taken
// as soon as a descriptor frees; the shortage is logged at most every 10 s.
template <class OnAccept>
Task<NetworkResult> accept_loop(SocketAddress address, OnAccept on_accept) {
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  auto ip = asio::ip::make_address(address.ip, ec);
  if (ec) co_return Err(os_text(ec));
  tcp::endpoint endpoint(ip, address.port);
  tcp::acceptor acceptor(ex);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) close_on_exec(acceptor.native_handle());
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Err(os_text(ec));

  asio::steady_timer retry(ex);
  std::optional<SteadyClock::time_point> last_warning;
  for (;;) {
    auto [aec, socket] = co_await acceptor.async_accept(connection_executor(ex), kUse);
    if (aec) {
      asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none)
        co_return Err(std::string("listener stopped"));
      const auto now = SteadyClock::now();
      if (out_of_descriptors(aec) && (!last_warning || now - *last_warning >= kShortageWarningEvery)) {
        last_warning = now;
        QM_WARN(log::kNetwork, "Cannot accept connections on {}: {}; waiting for a descriptor to free",
                address.to_string(), shortage_text(aec));
      }
      retry.expires_after(std::chrono::milliseconds(50));
      co_await retry.async_wait(kUse);
      continue;
    }
    close_on_exec(socket.native_handle());
    on_accept(std::move(socket));
  }
}

Task<NetworkResult> serve_plain(SocketAddress address, std::shared_ptr<const Router> router,
                                HttpTimeouts timeouts) {
  auto loop = accept_loop(address, [router, timeouts](tcp::socket socket) {
    auto ex = socket.get_executor();
    spawn_detached(ex, serve_plain_connection(std::move(socket), router, timeouts));
  });
  NetworkResult result = co_await std::move(loop);
  co_return result;
}

}  // namespace

GatewayMode choose_gateway_mode(const NetworkOptions& options) {
  if (options.no_tls) return GatewayMode::Proxy;
  if (options.tls_cert && options.tls_key) return GatewayMode::ManualTls;
  return GatewayMode::SelfSigned;
}

Task<NetworkResult> run_secure_gateway(SocketAddress address, TlsContext tls,
                                       std::shared_ptr<const Router> router,
                                       std::chrono::milliseconds handshake_timeout,
                                       HttpTimeouts timeouts) {
  QM_INFO(log::kNetwork, "Secure Gateway (Unified WSS/HTTPS) listening on {}", address.to_string());
  SSL_CTX_up_ref(tls.get());
  auto context = std::make_shared<asio::ssl::context>(tls.get());
  auto loop = accept_loop(address, [=](tcp::socket socket) {
    auto ex = socket.get_executor();
    spawn_detached(ex, serve_tls_connection(std::move(socket), context, router, handshake_timeout,
                                            timeouts));
  });
  NetworkResult result = co_await std::move(loop);
  co_return result;
}

Task<NetworkResult> run_http_redirector(SocketAddress address, HttpTimeouts timeouts) {
  QM_INFO(log::kNetwork, "HTTP Redirector listening on {}", address.to_string());
  Router router;
  router.fallback([](Request& request) -> Task<Response> { co_return redirect_to_https(request); });
  auto serving = serve_plain(address, std::make_shared<const Router>(std::move(router)), timeouts);
  NetworkResult result = co_await std::move(serving);
  co_return result;
}

Task<NetworkResult> run_network_stack(const NetworkOptions& options, Router router,
                                      runtime::BlockingPool* pool) {
  std::string gateway_text = options.ip + ":" + std::to_string(options.port);
  auto gateway = parse_socket_address(gateway_text);
  if (!gateway) co_return Err(std::string("invalid socket address syntax"));
  auto shared_router = std::make_shared<const Router>(std::move(router));

  GatewayMode mode = choose_gateway_mode(options);
  if (mode == GatewayMode::Proxy) {
    QM_INFO(log::kNetwork, "Mode: PROXY / INSECURE (Plaintext)");
    QM_INFO(log::kNetwork, "Server listening on http://{}", gateway_text);
    auto serving = serve_plain(*gateway, shared_router, options.http_timeouts);
    NetworkResult result = co_await std::move(serving);
    co_return result;
  }

  auto redirect = parse_socket_address(options.ip + ":" + std::to_string(options.http_port));
  if (!redirect) co_return Err(std::string("invalid socket address syntax"));

  std::string cert_path, key_path;
  if (mode == GatewayMode::ManualTls) {
    QM_INFO(log::kNetwork, "Mode: MANUAL TLS (Secure)");
    cert_path = *options.tls_cert;
    key_path = *options.tls_key;
  } else {
    QM_INFO(log::kNetwork, "Mode: AUTOMATIC SELF-ENCRYPTION (Secure)");
    cert_path = options.self_signed_cert_path;
    key_path = options.self_signed_key_path;
    auto generating = on_blocking(
        pool, [cert_path, key_path] { return generate_self_signed_certificate(cert_path, key_path); });
    auto generated = co_await std::move(generating);
    if (!generated.ok()) co_return Err(std::move(generated).error());
  }
  auto loading = on_blocking(pool, [cert_path, key_path] { return load_tls_config(cert_path, key_path); });
  auto tls = co_await std::move(loading);
  if (!tls.ok()) co_return Err(std::move(tls).error());

  // The two listener tasks report their end here; the first ends the stack.
  auto ex = co_await asio::this_coro::executor;
  using Ended = asio::experimental::concurrent_channel<void(error_code, std::string)>;
  auto ended = std::make_shared<Ended>(ex, 2);
  auto report = [ended](std::exception_ptr e, NetworkResult result) {
    std::string error = e ? "listener failed" : result.ok() ? "listener stopped" : result.error();
    ended->try_send(error_code(), std::move(error));
  };
  asio::co_spawn(ex,
                 run_secure_gateway(*gateway, *tls, shared_router, options.tls_handshake_timeout,
                                    options.http_timeouts),
                 report);
  asio::co_spawn(ex, run_http_redirector(*redirect, options.http_timeouts), report);
  std::string failure = co_await ended->async_receive(asio::use_awaitable);
  co_return Err(std::move(failure));
}

void start_network_stack(asio::io_context& io, NetworkOptions options, Router router,
                         runtime::BlockingPool* pool, std::function<void(NetworkResult)> on_end) {
  auto kept = std::make_shared<NetworkOptions>(std::move(options));
  asio::co_spawn(
      io,
      [kept, router = std::move(router), pool]() mutable -> Task<NetworkResult> {
        auto stack = run_network_stack(*kept, std::move(router), pool);
        NetworkResult result = co_await std::move(stack);
        co_return result;
      },
      [on_end = std::move(on_end)](std::exception_ptr e, NetworkResult result) {
        if (!on_end) return;
        if (e) {
          std::string text = "network stack failed";
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& failure) {
            text = failure.what();
          } catch (...) {
          }
          on_end(Err(std::move(text)));
          return;
        }
        on_end(std::move(result));
      });
}

}  // namespace qm::net
