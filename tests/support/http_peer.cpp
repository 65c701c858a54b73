/*
 * Plays the server's side of each connection on that connection's own thread. serve() wraps the
 * descriptor in a PeerStream, gathers bytes until a whole request is there, records it, asks the
 * handler for a PeerReply and writes it out, then goes round for the next request. The threads
 * share the recorded requests and handshakes under mutex_, and counters that are atomic. The
 * handler is called without the lock, so it can run on several threads at once.
 */
#include "support/http_peer.h"

#include <openssl/ssl.h>
#include <zlib.h>

#include <stdexcept>

namespace zanto::testing {

std::optional<std::string> PeerRequest::header(std::string_view name) const {
  return headerIn(headers, name);
}

std::vector<std::string> PeerRequest::headerNames() const {
  std::vector<std::string> names;
  for (const auto& header : headers) names.push_back(header.first);
  return names;
}

PeerReply PeerReply::ok(std::string body) {
  PeerReply reply;
  reply.body = std::move(body);
  return reply;
}

PeerReply PeerReply::redirect(int status, std::string location) {
  PeerReply reply;
  reply.status = status;
  reply.reason = "Redirect";
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

std::string gzipped(std::string_view data) {
  // Window bits 15 is zlib's largest window; adding 16 makes it write a gzip header and trailer
  // instead of zlib's own.
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound gives the worst-case size, so one deflate() call with Z_FINISH has room to end
  // the stream, and any code but Z_STREAM_END is an error.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int code = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  // Frees zlib's state before the check, so that the throw does not leak it.
  deflateEnd(&stream);
  if (code != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

namespace {

SSL_CTX* peerContext(const PeerTls& tls) {
  SSL_CTX* context = serverContext("HttpPeer", tls.certificateFile, tls.keyFile);
  // The versions are set, not left to a configuration file this process may have read.
  if (SSL_CTX_set_min_proto_version(context, 0) != 1 ||
      SSL_CTX_set_max_proto_version(context, tls.maxVersion) != 1 ||
      (!tls.groups.empty() && SSL_CTX_set1_groups_list(context, tls.groups.c_str()) != 1)) {
    // The context belongs to this function until it is returned, so it is freed before the throw.
    SSL_CTX_free(context);
    throw std::runtime_error("HttpPeer: cannot limit TLS to version " + std::to_string(tls.maxVersion) +
                             " and groups " + tls.groups);
  }
  return context;
}

}  // namespace

// server_ is built last because its threads may call serve() before this constructor returns; the
// handler and the context must be in place by then.
HttpPeer::HttpPeer(PeerHandler handler, std::optional<PeerTls> tls)
    : handler_(std::move(handler)),
      tls_(tls ? peerContext(*tls) : nullptr),
      server_("HttpPeer", [this](int fd, int number) { serve(fd, number); }) {}

HttpPeer::~HttpPeer() {
  server_.stop();  // before the handler and the context it uses go
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

std::string HttpPeer::url(std::string_view path, std::string_view host) const {
  return std::string(tls_ != nullptr ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(server_.port()) + std::string(path);
}

std::vector<PeerRequest> HttpPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<PeerHandshake> HttpPeer::handshakes() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

void HttpPeer::serve(int fd, int number) {
  PeerStream stream(fd, tls_);
  if (!stream.failed() && tls_ != nullptr) {
    ++(stream.resumed() ? resumedHandshakes_ : fullHandshakes_);
    std::lock_guard lock(mutex_);
    handshakes_.push_back({stream.version(), stream.group()});
  }
  // Lives as long as the connection: bytes read beyond one request stay here and begin the next
  // one.
  std::string buffer;
  char chunk[65536];
  bool open = !stream.failed();
  while (open) {
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      const long n = stream.read(chunk, sizeof chunk);
      if (n <= 0) {
        // An end of stream counts only when nothing of a next request has arrived; a read error or
        // a head cut short does not.
        if (n == 0 && buffer.empty()) ++closedByClient_;
        open = false;
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (!open) break;

    PeerRequest request;
    request.connection = number;
    if (!parseRequestHead(std::string_view(buffer).substr(0, headEnd), request.method, request.target,
                          request.headers)) {
      break;
    }
    const std::size_t bodyLength = contentLength(request.headers);
    // The 4 is the blank line's "\r\n\r\n". A head of 100 bytes with Content-Length 5 gives a
    // total of 109, the body at offsets 104 to 108.
    const std::size_t total = headEnd + 4 + bodyLength;
    while (buffer.size() < total) {
      const long n = stream.read(chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    // A request cut short is neither recorded nor answered.
    if (buffer.size() < total) break;
    request.raw = buffer.substr(0, total);
    request.body = buffer.substr(headEnd + 4, bodyLength);
    buffer.erase(0, total);
    {
      // Recorded before the handler runs, so a test that has its reply already finds the request
      // in requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }

    PeerReply reply = handler_(request);
    if (reply.delay.count() > 0 && !server_.pause(reply.delay)) break;
    if (reply.neverAnswer) {
      // stop() cuts this wait short, so the hour does not hold up the test's end.
      server_.pause(std::chrono::hours(1));
      break;
    }
    const std::string body = reply.gzip ? gzipped(reply.body) : reply.body;
    std::string head = reply.statusLine.empty()
                           ? "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason
                           : reply.statusLine;
    head += "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (reply.gzip) head += "Content-Encoding: gzip\r\n";
    // The size is that of the bytes sent, so after compression when gzip is set.
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (reply.close) head += "Connection: close\r\n";
    head += "\r\n";
    if (!stream.write(head)) break;
    if (reply.trickleBytes == 0) {
      if (!stream.write(body)) break;
    } else {
      // With trickleBytes 4, a body of 10 bytes goes out as 4, 4 and 2, with a pause after each
      // piece, the last included. A failed write or a stopping server clears `open`, which ends
      // the outer loop too.
      for (std::size_t at = 0; at < body.size() && open; at += reply.trickleBytes) {
        open = stream.write(std::string_view(body).substr(at, reply.trickleBytes)) &&
               server_.pause(reply.trickleEvery);
      }
    }
    if (reply.close) break;
  }
}

}  // namespace zanto::testing
