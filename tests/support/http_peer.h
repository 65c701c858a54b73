// An HTTP/1.1 server on 127.0.0.1, in the test's own process, that answers
// whatever the test tells it: any status line, headers, body (gzip on demand),
// delays, a body trickled out piece by piece, or no answer at all. It keeps
// every request byte for byte and counts the connections it accepted, so tests
// see exactly what the client put on the wire and how often it connected.
// Optionally it speaks TLS (HTTP/1.1 only, no ALPN), with session tickets,
// counts full and resumed handshakes and keeps what each one agreed on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/loopback_server.h"

namespace zanto::testing {

struct PeerRequest {
  std::string raw;  // the head and the body exactly as received
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, and so on

  // The first header of that name, without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> headerNames() const;
};

struct PeerReply {
  int status = 200;
  std::string reason = "OK";
  std::string statusLine;  // sent instead of "HTTP/1.1 <status> <reason>" when not empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool gzip = false;                   // the body goes out gzip-compressed with "Content-Encoding: gzip"
  std::chrono::milliseconds delay{0};  // before anything is sent
  bool neverAnswer = false;            // holds the connection open, silent, until the peer stops
  std::size_t trickleBytes = 0;        // when not 0, the body goes out in pieces this big...
  std::chrono::milliseconds trickleEvery{0};  // ...this far apart
  bool close = false;                         // the connection is closed after the reply

  static PeerReply ok(std::string body = "{}");  // 200 with `body`
  static PeerReply redirect(int status, std::string location);
};

using PeerHandler = std::function<PeerReply(const PeerRequest&)>;

struct PeerTls {
  std::string certificateFile, keyFile;
  // The highest version it takes, from the lowest OpenSSL knows: TLS1_2_VERSION; 0, the highest.
  int maxVersion = 0;
  // The key exchanges it takes, as OpenSSL lists them ("P-384:X25519"); empty: OpenSSL's.
  std::string groups{};
};

// What one finished TLS handshake agreed on, as the peer saw it.
struct PeerHandshake {
  std::string version;  // "TLSv1.2", "TLSv1.3"
  std::string group;    // the key exchange: "X25519", "prime256v1" (P-256), "secp384r1" (P-384)
  bool operator==(const PeerHandshake&) const = default;
  friend void PrintTo(const PeerHandshake& handshake, std::ostream* out) {
    *out << handshake.version << " " << handshake.group;
  }
};

class HttpPeer {
 public:
  explicit HttpPeer(PeerHandler handler, std::optional<PeerTls> tls = std::nullopt);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  int port() const { return server_.port(); }
  // "http://127.0.0.1:PORT" + path, https with TLS; `host` replaces 127.0.0.1.
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;

  std::vector<PeerRequest> requests() const;
  int accepts() const { return server_.accepts(); }
  int closedByClient() const { return closedByClient_.load(); }  // connections the client ended
  // Finished TLS handshakes: full ones, and those that resumed an earlier session.
  int fullHandshakes() const { return fullHandshakes_.load(); }
  int resumedHandshakes() const { return resumedHandshakes_.load(); }
  // Every finished handshake, in the order they ended.
  std::vector<PeerHandshake> handshakes() const;
  // Shuts every open connection down, as a server that closes idle ones would.
  void dropConnections() { server_.dropConnections(); }

 private:
  void serve(int fd, int number);

  PeerHandler handler_;
  SSL_CTX* tls_;
  std::atomic<int> closedByClient_{0};
  std::atomic<int> fullHandshakes_{0};
  std::atomic<int> resumedHandshakes_{0};
  mutable std::mutex mutex_;
  std::vector<PeerRequest> requests_;
  std::vector<PeerHandshake> handshakes_;
  LoopbackServer server_;  // last: its threads use the members above
};

// The gzip form of `data`.
std::string gzipped(std::string_view data);

}  // namespace zanto::testing
