#include "serve.h"

#include <httplib.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <memory>
#include <thread>

#include "admin_api.h"
#include "agent_api.h"
#include "base/log.h"
#include "base/write_all.h"
#include "json_values.h"
#include "options.h"
#include "server_state.h"
#include "shutdown_flag.h"

namespace zanto::devserver {
namespace {

constexpr std::size_t maxRequestBytes = std::size_t{16} * 1024 * 1024;
// Each open keep-alive connection holds a worker, and one agent with many
// commands in flight opens as many connections as it has results to post.
constexpr std::size_t workerThreads = 256;
// Longer than an agent keeps an idle connection (90 seconds), so that the
// agent, not the server, ends it and check-ins reuse one connection.
constexpr std::int64_t defaultKeepAliveSeconds = 120;
constexpr std::size_t workerStackSize = std::size_t{512} * 1024;

struct ServeOptions {
  HostPort listen{"127.0.0.1", 0};
  HostPort admin{"127.0.0.1", 0};
  std::string cert, key;
  std::chrono::seconds exitAfter{0};                        // 0: until a signal
  std::chrono::seconds keepAlive{defaultKeepAliveSeconds};  // of an idle agent connection
  Settings settings;
};

Result<ServeOptions> serveOptions(const std::vector<std::string>& arguments) {
  KnownOptions known{
      {"listen", "admin", "token", "cert", "key", "state", "interval", "history", "exit-after", "keep-alive"},
      {"verbose", "log"}};
  Result<Options> parsed = Options::parse(arguments, known);
  if (!parsed) return parsed.error();
  const Options& options = parsed.value();
  ServeOptions serve;
  for (auto [name, target] : {std::pair{"listen", &serve.listen}, std::pair{"admin", &serve.admin}}) {
    if (std::optional<std::string> text = options.value(name)) {
      Result<HostPort> address = parseHostPort(*text);
      if (!address) return Error{"--" + std::string(name) + ": " + address.error().message};
      *target = address.value();
    }
  }
  if (!isLoopback(serve.admin.host) && serve.admin.host != "localhost") {
    return Error{"--admin must be a loopback address"};
  }
  serve.settings.tokens = options.values("token");
  if (serve.settings.tokens.empty()) return Error{"give at least one --token"};
  serve.cert = options.value("cert").value_or("");
  serve.key = options.value("key").value_or("");
  if (serve.cert.empty() != serve.key.empty()) return Error{"--cert and --key go together"};
  if (std::optional<std::string> state = options.value("state")) serve.settings.stateFile = *state;
  serve.settings.verbose = options.has("verbose") || options.has("log");

  Result<std::int64_t> interval = options.integer("interval", 60, INT32_MIN, INT32_MAX);
  Result<std::int64_t> history = options.integer("history", 1000, 1, 1'000'000);
  Result<std::int64_t> exitAfter = options.integer("exit-after", 0, 0, std::int64_t{7} * 24 * 3600);
  Result<std::int64_t> keepAlive = options.integer("keep-alive", defaultKeepAliveSeconds, 1, 3600);
  for (const auto* number : {&interval, &history, &exitAfter, &keepAlive}) {
    if (!*number) return number->error();
  }
  serve.settings.interval = interval.value();
  serve.settings.historyLimit = static_cast<std::size_t>(history.value());
  serve.exitAfter = std::chrono::seconds(exitAfter.value());
  serve.keepAlive = std::chrono::seconds(keepAlive.value());
  return serve;
}

void configure(httplib::Server& server, std::chrono::seconds keepAlive) {
  server.set_payload_max_length(maxRequestBytes);
  server.set_keep_alive_max_count(100);  // agents keep their connections
  // The library's 5 seconds would close the connection between any two check-ins.
  server.set_keep_alive_timeout(keepAlive.count());
  // A reply goes out as two writes, headers and body: with Nagle's algorithm
  // the body waits for the client's delayed acknowledgement of the headers,
  // some 40 ms on every exchange over a kept connection.
  server.set_tcp_nodelay(true);
  // The library's default adds SO_REUSEPORT, which would let a second
  // server share a port that is in use instead of failing.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.new_task_queue = [] { return new httplib::ThreadPool(workerThreads); };
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, const std::exception_ptr&) {
        response.status = 500;
        response.set_content(dumped(nlohmann::json{{"error", "internal error"}}), "application/json");
      });
}

// Binds `server` to `address`; the port it got.
Result<int> bind(httplib::Server& server, const HostPort& address) {
  int port = address.port;
  if (port == 0) {
    port = server.bind_to_any_port(address.host);
  } else if (!server.bind_to_port(address.host, port)) {
    port = -1;
  }
  if (port < 0) return Error{"cannot listen on " + address.host + ":" + std::to_string(address.port)};
  return port;
}

std::string urlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

void writeLine(const std::string& line) { (void)writeAll(STDOUT_FILENO, line + "\n"); }

// Waits for SIGINT or SIGTERM (blocked in every thread, so only this wait
// takes them), or until `limit` has passed when it is not zero.
void awaitStop(const sigset_t& signals, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::chrono::nanoseconds wait = std::chrono::hours(1);
    if (limit.count() > 0) {
      wait = deadline - std::chrono::steady_clock::now();
      if (wait <= std::chrono::nanoseconds::zero()) return;
    }
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    timespec timeout{static_cast<time_t>(seconds.count()), static_cast<long>((wait - seconds).count())};
    if (sigtimedwait(&signals, nullptr, &timeout) > 0) return;
  }
}

}  // namespace

int serve(const std::vector<std::string>& arguments) {
  Result<ServeOptions> parsed = serveOptions(arguments);
  if (!parsed) {
    std::cerr << "zanto-devserver serve: " << parsed.error().message << '\n';
    return 2;
  }
  ServeOptions& options = parsed.value();

  // Before any thread starts, so that every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  (void)std::signal(SIGPIPE, SIG_IGN);  // a peer that goes away is an error of one write, not of the server

  // The library starts every thread of its two pools with the default stack,
  // 8 MiB: 2 x 256 workers would reserve 4 GiB, more than the whole address
  // space of a 32-bit machine. A worker answers one request at a time and
  // needs a small part of that, as the agent's command tasks do. (Only there:
  // ThreadSanitizer refuses to start threads that small.)
  if constexpr (sizeof(void*) == 4) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, workerStackSize);
    const int stackError = pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
    if (stackError != 0) {
      std::cerr << "zanto-devserver serve: " << systemError("pthread_setattr_default_np", stackError).message
                << '\n';
      return 1;
    }
  }

  ServerState state(options.settings);
  if (Status loaded = state.load(); !loaded) {
    std::cerr << "zanto-devserver serve: " << loaded.error().message << '\n';
    return 1;
  }
  bool https = !options.cert.empty();
  std::unique_ptr<httplib::Server> agentServer;
  if (https) {
    auto secure = std::make_unique<httplib::SSLServer>(options.cert.c_str(), options.key.c_str());
    if (!secure->is_valid()) {
      std::cerr << "zanto-devserver serve: cannot use the certificate " << options.cert << " with the key "
                << options.key << '\n';
      return 1;
    }
    agentServer = std::move(secure);
  } else {
    agentServer = std::make_unique<httplib::Server>();
  }
  httplib::Server adminServer;
  ShutdownFlag shutdown;
  configure(*agentServer, options.keepAlive);
  configure(adminServer, std::chrono::seconds(defaultKeepAliveSeconds));
  mountAgentApi(*agentServer, state, shutdown);
  mountAdminApi(adminServer, state);

  const Result<int> agentPort = bind(*agentServer, options.listen);
  const Result<int> adminPort = agentPort ? bind(adminServer, options.admin) : agentPort;
  if (!adminPort) {
    std::cerr << "zanto-devserver serve: " << adminPort.error().message << '\n';
    return 1;
  }

  bool failed = false;
  std::mutex failedMutex;
  auto run = [&](httplib::Server& server) {
    if (!server.listen_after_bind() && !shutdown.raised()) {
      std::lock_guard lock(failedMutex);
      failed = true;
      kill(getpid(), SIGTERM);
    }
  };
  std::thread agentThread(run, std::ref(*agentServer));
  std::thread adminThread(run, std::ref(adminServer));
  // A stop that comes before a server runs would be lost, so the ports are
  // announced only once both accept.
  while (!(agentServer->is_running() && adminServer.is_running()) && !shutdown.raised()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(failedMutex);
    if (failed) break;
  }

  writeLine("listening agent=" + std::string(https ? "https" : "http") + "://" +
            urlHost(options.listen.host) + ":" + std::to_string(agentPort.value()) + " admin=http://" +
            urlHost(options.admin.host) + ":" + std::to_string(adminPort.value()));
  setLogDescriptor(STDOUT_FILENO);

  awaitStop(signals, options.exitAfter);
  shutdown.raise();
  agentServer->stop();
  adminServer.stop();
  agentThread.join();
  adminThread.join();
  std::lock_guard lock(failedMutex);
  return failed ? 1 : 0;
}

}  // namespace zanto::devserver
