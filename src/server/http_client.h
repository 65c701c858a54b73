// The agent's HTTP client: POST one body to a URL and read the reply, with a
// time limit over the whole exchange, proxies and certificate locations taken
// from the environment once, verified TLS under the agent's own policy and no
// host OpenSSL configuration (tls_policy.h), HTTP/2 when the server offers it,
// gzip, and one pool of connections reused by every call from every thread.
// `httpClient()` is the client of the process; tests make their own with
// shorter limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/identity.h"
#include "server/server_url.h"

namespace zanto {

// Where the network is reached through, read from the environment when a
// client is made and never again (a transfer never looks at the environment).
struct NetworkSettings {
  std::string httpProxy;    // for http URLs; empty: direct
  std::string httpsProxy;   // for https URLs; empty: direct
  std::string noProxy;      // hosts reached directly: a list as NoProxyList reads it
  std::string caFile;       // trusted roots instead of the system bundle; empty: the system's
  std::string caDirectory;  // trusted roots instead of the system directory; empty: the system's

  // HTTPS_PROXY, HTTP_PROXY, NO_PROXY (each under its upper-case name, else
  // its lower-case one; an empty value counts as unset), SSL_CERT_FILE and
  // SSL_CERT_DIR.
  static NetworkSettings fromEnvironment();
};

struct HttpClientOptions {
  std::chrono::milliseconds timeLimit{60'000};  // one exchange, every redirect hop included
  std::chrono::milliseconds connectLimit{30'000};
  std::chrono::milliseconds tlsHandshakeLimit{10'000};
  std::chrono::milliseconds idleClose{90'000};
  std::size_t maxIdleConnections = 100;
  NetworkSettings network = NetworkSettings::fromEnvironment();
};

// A reply body is read up to this many bytes after decompression; the rest is left unread.
inline constexpr std::size_t maxReplyBytes = 10'485'760;
// Redirects followed in a row; one more fails the exchange.
inline constexpr int maxRedirects = 10;

struct HttpReply {
  int status = 0;
  std::string statusText;  // "503 Service Unavailable": the code and the reason phrase
  std::string body;        // at most maxReplyBytes, what arrived before any read error
  std::string protocol;    // "HTTP/1.1", "HTTP/2"
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` as application/json, following redirects (301, 302, 303,
  // 307, 308) with the same POST and body; the identity goes only to the
  // origin of `url`, and never over http after https. The error is the
  // transfer's (a redirect's target included) when no reply arrived, of the
  // kind that tells which (transfer_error.h); any reply, whatever its
  // status, is a value. Safe to call from any number of threads at once.
  Result<HttpReply> post(const ServerUrl& url, const Identity* identity, std::string_view body) const;
  // The same for a URL not yet parsed: one that cannot be used is the error.
  Result<HttpReply> post(std::string_view url, const Identity* identity, std::string_view body) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The client of the process, made on first use with the default limits and
// the environment of that moment; call it once at start-up, before threads.
HttpClient& httpClient();

}  // namespace zanto
