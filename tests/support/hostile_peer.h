// A peer that stands between the agent and the stand-in server and misbehaves
// in the ways a real server or network can and the stand-in server cannot:
// it holds a request without answering, trickles a reply, resets the
// connection half-way through a body, sends whatever bytes the test gives
// (a gzip bomb, a redirect), speaks TLS with whatever certificate the test
// gives and changes it on the fly. Asked to, it forwards each request to the
// stand-in server instead (optionally to another path) and passes the reply
// back on the agent's connection, which stays open; that is how it is "well
// again". It keeps every request it received, with the time it arrived, so a
// test sees what reached it (which headers, which body) and when.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_peer.h"
#include "support/loopback_server.h"

namespace zanto::testing {

struct HostileRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, and so on
  std::chrono::steady_clock::time_point arrived;

  // The first header of that name, without regard to case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct HostileAnswer {
  enum class Kind {
    forward,  // to the upstream server, at `target` (empty: the request's own)
    bytes,    // `bytes` as they are, then the connection stays open (or see `reset`)
    silence,  // nothing, ever: the connection is held until the client gives up
  };
  Kind kind = Kind::forward;
  std::string target;
  std::string bytes;
  std::chrono::milliseconds delay{0};         // before anything is written
  std::size_t trickleBytes = 0;               // when not 0, `bytes` go out in pieces this big...
  std::chrono::milliseconds trickleEvery{0};  // ...this far apart
  bool reset = false;                         // once `bytes` are out, the connection is reset (RST)

  static HostileAnswer forwarded(std::string target = {});
  static HostileAnswer raw(std::string bytes);
  static HostileAnswer silent();
};

using HostileHandler = std::function<HostileAnswer(const HostileRequest&)>;

// A whole HTTP/1.1 reply: status line, `headers`, Content-Length and `body`.
std::string httpReply(int status, std::string_view reason, std::string_view body,
                      const std::vector<std::pair<std::string, std::string>>& headers = {});

// The gzip form of `prefix` followed by `size` bytes of 'a', made piecewise,
// so a reply that inflates to gigabytes costs the test a megabyte.
std::string gzipBomb(std::string_view prefix, std::size_t size);

class HostilePeer {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port) and forwards to 127.0.0.1:`upstreamPort`.
  explicit HostilePeer(int upstreamPort, std::optional<PeerTls> tls = std::nullopt, int port = 0);
  ~HostilePeer();
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  [[nodiscard]] int port() const { return server_.port(); }
  // "http://127.0.0.1:PORT" + path, https with TLS.
  [[nodiscard]] std::string url(std::string_view path = "") const;

  // How later requests are answered; at first every one is forwarded.
  void setHandler(HostileHandler handler);
  // Forwards every later request.
  void heal() {
    setHandler([](const HostileRequest&) { return HostileAnswer::forwarded(); });
  }
  // Later handshakes present this certificate (a peer made with TLS only); every open connection is dropped,
  // as a server that restarts with a new certificate would.
  void useCertificate(const PeerTls& tls);

  [[nodiscard]] std::vector<HostileRequest> requests() const;

 private:
  void serve(int fd, int number);

  int upstreamPort_;
  bool tls_;
  mutable std::mutex mutex_;
  HostileHandler handler_;
  SSL_CTX* context_;  // of the certificate now in use
  std::vector<HostileRequest> requests_;
  LoopbackServer server_;  // last: its threads use the members above
};

}  // namespace zanto::testing
