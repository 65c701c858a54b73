// What the in-process test peers share: a TCP listener on 127.0.0.1 that
// serves each accepted connection on a thread of its own, and one accepted
// connection read and written plainly or over TLS.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zanto::testing {

class LoopbackServer {
 public:
  // Runs on a thread of its own for each accepted connection, numbered from
  // 1; the server closes `fd` once it returns.
  using Serve = std::function<void(int fd, int number)>;

  // Listens on 127.0.0.1:`port` (0: any free port); throws
  // std::runtime_error naming `owner` when it cannot.
  LoopbackServer(std::string_view owner, Serve serve, int port = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Ends every connection and waits for their threads; accepts no more. The
  // owner calls it before anything its Serve uses goes away.
  void stop();

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int accepts() const { return accepts_.load(); }
  // Waits `length`; false, at once, when the server is stopping.
  bool pause(std::chrono::milliseconds length) const;
  // Shuts every open connection down, as a server that restarts would.
  void dropConnections();
  // A descriptor, such as a connection onward, that stop() and
  // dropConnections() shut down as well while it is tracked.
  void track(int fd);
  void untrack(int fd);

 private:
  void acceptLoop();

  Serve serve_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::atomic<int> accepts_{0};

  mutable std::mutex mutex_;
  mutable std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<int> openFds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A TLS server context with this certificate chain and key, whatever their
// strength (the client is under test, not the peer); throws
// std::runtime_error naming `owner` when they cannot be loaded.
SSL_CTX* serverContext(std::string_view owner, const std::string& certificateFile,
                       const std::string& keyFile);

// One accepted connection, plain or, given a context, TLS (the handshake is
// done here).
class PeerStream {
 public:
  PeerStream(int fd, SSL_CTX* tls);
  ~PeerStream();
  PeerStream(const PeerStream&) = delete;
  PeerStream& operator=(const PeerStream&) = delete;

  [[nodiscard]] bool failed() const { return failed_; }  // the TLS handshake failed
  // The TLS handshake resumed an earlier session instead of a full one.
  [[nodiscard]] bool resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }
  // What the handshake agreed on: "TLSv1.3"; the key exchange's short name ("X25519"), empty when none.
  [[nodiscard]] std::string version() const;
  [[nodiscard]] std::string group() const;
  // Bytes read, 0 at end of stream, -1 on error.
  long read(char* buffer, std::size_t size);
  bool write(std::string_view data);

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool failed_ = false;
};

// HTTP/1.1 head fields, in the order sent.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first header of that name, without regard to case.
std::optional<std::string> headerIn(const HeaderList& headers, std::string_view name);
// The value of Content-Length, 0 when there is none.
std::size_t contentLength(const HeaderList& headers);
// The "Name: value" lines after the first line of `head` (a request's or a
// reply's, without the blank line); false when one is malformed.
bool parseHeaders(std::string_view head, HeaderList& headers);
// A request's head: its method and target, then its header lines.
bool parseRequestHead(std::string_view head, std::string& method, std::string& target, HeaderList& headers);

}  // namespace zanto::testing
