#include "server/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/build_info.h"
#include "server/curl_handles.h"
#include "server/no_proxy_list.h"
#include "server/origin.h"
#include "server/reason_phrase.h"
#include "server/tls_policy.h"
#include "server/transfer_engine.h"
#include "server/transfer_error.h"
#include "server/trusted_roots.h"

// How the client is built, and why: docs/ARCHITECTURE.md ("The HTTP client"),
// which is to be kept in step with this file.
namespace zanto {
namespace {

using Clock = std::chrono::steady_clock;

std::string environmentValue(const char* name) {
  // The agent never changes its own environment (children get theirs built apart), so no
  // setenv can race with this.
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  return value != nullptr ? value : "";
}

// The upper-case name wins when both are set: it is the documented one, the
// lower-case name the conventional fallback.
std::string proxyVariable(const char* upper, const char* lower) {
  std::string value = environmentValue(upper);
  return value.empty() ? environmentValue(lower) : value;
}

// curl drops a header written "Name:" with nothing but blanks after it; "Name;" sends it
// empty, which is all a blank value is on the wire (a field value has no surrounding blanks).
std::string headerLine(std::string_view name, std::string_view value) {
  std::string line(name);
  if (value.find_first_not_of(" \t") == std::string_view::npos) return line + ";";
  return line.append(": ").append(value);
}

std::string describeLimit(std::chrono::milliseconds limit) {
  const bool whole = limit.count() % 1000 == 0;
  const auto count = whole ? limit.count() / 1000 : limit.count();
  const char* unit =
      count == 1 ? (whole ? " secondo" : " millisecondo") : (whole ? " secondi" : " millisecondi");
  return std::to_string(count) + unit;
}

class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }
  bool add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list_, line.c_str());
    if (grown == nullptr) return false;
    list_ = grown;
    return true;
  }
  [[nodiscard]] curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// One request on the wire, and what came back of it.
struct Hop {
  std::string url;
  std::string_view body;
  const Identity* identity = nullptr;

  // Filled by the transfer.
  int status = 0;
  std::string protocol;
  std::string reason;
  bool headersDone = false;  // a final (non-1xx) header block has ended: a reply has arrived
  std::string received;
  std::string redirectUrl;  // the Location of a 3xx reply, resolved against `url`
  std::array<char, CURL_ERROR_SIZE> errorText{};

  void clearReply() {
    status = 0;
    protocol.clear();
    reason.clear();
    headersDone = false;
    received.clear();
    redirectUrl.clear();
    errorText.fill('\0');
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto& hop = *static_cast<Hop*>(userdata);
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // "HTTP/1.1 404 Not Found\r\n"; curl writes HTTP/2 replies as "HTTP/2 200 \r\n".
    std::string_view rest = line;
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    const std::size_t space = rest.find(' ');
    hop.protocol = std::string(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    int code = 0;
    const auto parsed = std::from_chars(rest.data(), rest.data() + rest.size(), code);
    hop.status = parsed.ec == std::errc{} ? code : 0;
    rest.remove_prefix(static_cast<std::size_t>(parsed.ptr - rest.data()));
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    hop.reason = std::string(rest);
    hop.headersDone = false;
  } else if ((line == "\r\n" || line == "\n") && hop.status >= 200) {
    hop.headersDone = true;
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto& hop = *static_cast<Hop*>(userdata);
  const size_t length = size * count;
  const size_t room = maxReplyBytes - hop.received.size();
  if (length > room) {
    hop.received.append(data, room);
    return 0;  // stops the transfer: what is beyond the cap is never read
  }
  hop.received.append(data, length);
  return length;
}

Error hopError(const Hop& hop, ErrorKind kind, std::string_view text) {
  return Error{redactedUrl(hop.url) + ": " + std::string(text), kind};
}

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

NetworkSettings NetworkSettings::fromEnvironment() {
  NetworkSettings settings;
  settings.httpProxy = proxyVariable("HTTP_PROXY", "http_proxy");
  settings.httpsProxy = proxyVariable("HTTPS_PROXY", "https_proxy");
  settings.noProxy = proxyVariable("NO_PROXY", "no_proxy");
  settings.caFile = environmentValue("SSL_CERT_FILE");
  settings.caDirectory = environmentValue("SSL_CERT_DIR");
  return settings;
}

struct HttpClient::Impl {
  explicit Impl(HttpClientOptions options)
      : options(std::move(options)),
        roots(chooseTrustedRoots(this->options.network.caFile, this->options.network.caDirectory,
                                 [](const std::string& path) {
                                   std::error_code error;
                                   return std::filesystem::exists(path, error);
                                 })),
        store(sharedStore(roots)),
        noProxy(this->options.network.noProxy),
        engine({this->options.maxIdleConnections, this->options.idleClose, this->options.tlsHandshakeLimit},
               store.get()) {
    if (share) {
      curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Impl::lock);
      curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
      curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  static void lock(CURL* /*easy*/, curl_lock_data data, curl_lock_access /*access*/, void* self) {
    static_cast<Impl*>(self)->locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL* /*easy*/, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->locks.at(static_cast<std::size_t>(data)).unlock();
  }

  // Null when the roots cannot be read.
  static std::unique_ptr<TrustedStore> sharedStore(const TrustedRoots& roots) {
    Result<std::unique_ptr<TrustedStore>> loaded = TrustedStore::load(roots);
    return loaded ? std::move(loaded).value() : nullptr;
  }

  // One hop: its headers, its options, and what came of it.
  Status perform(Hop& hop, const Origin& origin, std::chrono::milliseconds remaining);
  static bool addHeaders(HeaderList& headers, const Identity* identity);
  void setOptions(CURL* easy, Hop& hop, const Origin& origin, std::chrono::milliseconds remaining,
                  const HeaderList& headers) const;
  // Reads the reply's status and Location, or turns curl's failure into an Error of its kind.
  Status finish(CURL* easy, Hop& hop, const TransferEngine::Outcome& outcome) const;

  // First: parsing a root or starting curl makes OpenSSL read its
  // configuration file unless it has been started without one.
  bool tlsStarted = startTlsWithoutConfiguration();
  HttpClientOptions options;
  TrustedRoots roots;
  std::unique_ptr<TrustedStore> store;  // outlives the engine, which asks it at each new connection
  NoProxyList noProxy;
  TransferEngine engine;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Last: it is cleaned up first, while the locks it calls back into still exist.
  curl::Share share{curl_share_init()};
};

Status HttpClient::Impl::perform(Hop& hop, const Origin& origin, std::chrono::milliseconds remaining) {
  // Without roots every server certificate is refused: say where they were looked for.
  if (origin.scheme == "https" && roots.none()) return hopError(hop, ErrorKind::tls, noTrustedRootsMessage());

  HeaderList headers;
  curl::Easy easy(addHeaders(headers, hop.identity) ? curl_easy_init() : nullptr);
  if (!easy) return hopError(hop, ErrorKind::other, "memoria esaurita");
  setOptions(easy.get(), hop, origin, remaining, headers);
  const TransferEngine::Outcome outcome = engine.perform(easy.get());
  return finish(easy.get(), hop, outcome);
}

bool HttpClient::Impl::addHeaders(HeaderList& headers, const Identity* identity) {
  bool built = true;
  built = built && headers.add("Content-Type: application/json");
  built = built && headers.add("User-Agent: ZantoAgent/" + std::string(agentVersion));
  if (identity != nullptr) {
    built = built && headers.add(headerLine("X-Agent-Id", identity->agentId));
    built = built && headers.add(headerLine("X-Agent-Secret", identity->secret));
  }
  // What curl would add unasked.
  return built && headers.add("Accept:") && headers.add("Expect:");
}

void HttpClient::Impl::setOptions(CURL* easy, Hop& hop, const Origin& origin,
                                  std::chrono::milliseconds remaining, const HeaderList& headers) const {
  const NetworkSettings& network = options.network;
  const auto connectLimit = std::min(options.connectLimit, remaining);
  const long maxAge = static_cast<long>(std::chrono::ceil<std::chrono::seconds>(options.idleClose).count());
  static constexpr char noBody[] = "";

  curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, hop.errorText.data());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, maxAge);
  // A name is kept as long as an idle connection: curl's own 60 seconds end
  // just before each check-in (one every 60 seconds and a little), which
  // would resolve the server's name every time. The engine's reset of an
  // idle pool drops the names with the connections.
  curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, maxAge);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // Always set, so that curl never loads its built-in default: null with the
  // shared store (the engine puts it into every TLS context), the places
  // themselves without it.
  const auto place = [&](const std::string& path) { return store || path.empty() ? nullptr : path.c_str(); };
  curl_easy_setopt(easy, CURLOPT_CAINFO, place(roots.file));
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, place(roots.file));
  curl_easy_setopt(easy, CURLOPT_CAPATH, place(roots.directory));
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, place(roots.directory));
  // Always set, so that curl never consults the environment itself. An empty
  // proxy is none; an empty list of curl's own leaves the choice made here.
  const std::string& schemeProxy = origin.scheme == "https" ? network.httpsProxy : network.httpProxy;
  curl_easy_setopt(easy, CURLOPT_PROXY, noProxy.matches(origin) ? "" : schemeProxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);  // the proxy never sees our headers
  if (share) curl_easy_setopt(easy, CURLOPT_SHARE, share.get());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body.empty() ? noBody : hop.body.data());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
}

Status HttpClient::Impl::finish(CURL* easy, Hop& hop, const TransferEngine::Outcome& outcome) const {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  const char* redirect = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
    hop.redirectUrl = redirect;
  }
  // Once a reply has arrived, a failure while reading its body (the cap, the
  // time limit, a dropped connection) only cuts the body short.
  if (outcome.code == CURLE_OK || hop.headersDone) {
    if (status != 0) hop.status = static_cast<int>(status);
    return {};
  }
  if (outcome.tlsHandshakeTimedOut) {
    return hopError(hop, ErrorKind::timeout,
                    "handshake TLS non concluso entro " + describeLimit(options.tlsHandshakeLimit));
  }
  TransferFailure failure{.code = outcome.code};
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &failure.systemError);
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &failure.proxyStatus);
  return transferError(redactedUrl(hop.url), failure, hop.errorText.data());
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpClient::~HttpClient() = default;

Result<HttpReply> HttpClient::post(std::string_view url, const Identity* identity,
                                   std::string_view body) const {
  Result<ServerUrl> parsed = ServerUrl::parse(url);
  if (!parsed) return parsed.error();
  return post(parsed.value(), identity, body);
}

Result<HttpReply> HttpClient::post(const ServerUrl& url, const Identity* identity,
                                   std::string_view body) const {
  const auto deadline = Clock::now() + impl_->options.timeLimit;
  const Origin& home = url.origin();
  if (identity != nullptr && (!fitsInHeader(identity->agentId) || !fitsInHeader(identity->secret))) {
    return Error{std::string(unsendableIdentity), ErrorKind::invalidInput};
  }

  Hop hop;
  hop.url = url.text();
  hop.body = body;
  hop.identity = identity;
  Origin here = home;
  for (int redirects = 0;; ++redirects) {
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return hopError(hop, ErrorKind::timeout, transferWords(ErrorKind::timeout));
    if (Status sent = impl_->perform(hop, here, remaining); !sent) return sent.error();

    if (!isFollowedRedirect(hop.status) || hop.redirectUrl.empty()) break;
    if (redirects == maxRedirects) {
      return Error{url.redacted() + ": interrotto dopo " + std::to_string(maxRedirects) + " reindirizzamenti",
                   ErrorKind::protocol};
    }
    Result<ServerUrl> next = ServerUrl::parse(hop.redirectUrl);
    if (!next)
      return hopError(hop, ErrorKind::protocol, "reindirizzamento rifiutato: " + next.error().message);
    // Whatever went over TLS never continues in the clear.
    if (here.scheme == "https" && next.value().origin().scheme == "http") {
      return hopError(hop, ErrorKind::protocol,
                      "reindirizzamento da https a http rifiutato: " + redactedUrl(hop.redirectUrl));
    }
    // Every followed status repeats the POST as it was, body included: the
    // body is a check-in or a result, and a GET would drop it while its 200
    // still counted as delivered.
    // The secret goes to the caller's origin alone.
    hop.identity = next.value().origin() == home ? identity : nullptr;
    here = next.value().origin();
    hop.url = std::move(hop.redirectUrl);
    hop.clearReply();
  }
  HttpReply reply;
  reply.status = hop.status;
  const bool http1 = hop.protocol.rfind("HTTP/1", 0) == 0;
  const std::string_view phrase =
      http1 && !hop.reason.empty() ? std::string_view(hop.reason) : reasonPhrase(hop.status);
  reply.statusText = std::to_string(hop.status) + " " + std::string(phrase);
  reply.body = std::move(hop.received);
  reply.protocol = std::move(hop.protocol);
  return reply;
}

HttpClient& httpClient() {
  // Never destroyed: command tasks may still be posting while the process
  // exits, and the pool's thread must outlive every one of them.
  static auto* const client = new HttpClient();
  return *client;
}

}  // namespace zanto
