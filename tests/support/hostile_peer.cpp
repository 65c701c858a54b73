#include "support/hostile_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace zanto::testing {
namespace {

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const long n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// One whole reply read from the upstream server, or nothing when it went away first.
std::optional<std::string> readReply(int fd) {
  std::string buffer;
  char chunk[65536];
  std::size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    const long n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  HeaderList headers;
  if (!parseHeaders(std::string_view(buffer).substr(0, headEnd), headers)) return std::nullopt;
  const bool framed = headerIn(headers, "Content-Length").has_value();
  const std::size_t total = headEnd + 4 + contentLength(headers);
  for (;;) {
    if (framed && buffer.size() >= total) break;
    const long n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      if (framed) return std::nullopt;
      break;  // no length: the body ends with the connection
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  buffer.resize(framed ? total : buffer.size());
  return buffer;
}

}  // namespace

std::optional<std::string> HostileRequest::header(std::string_view name) const {
  return headerIn(headers, name);
}

HostileAnswer HostileAnswer::forwarded(std::string target) {
  HostileAnswer answer;
  answer.target = std::move(target);
  return answer;
}

HostileAnswer HostileAnswer::raw(std::string bytes) {
  HostileAnswer answer;
  answer.kind = Kind::bytes;
  answer.bytes = std::move(bytes);
  return answer;
}

HostileAnswer HostileAnswer::silent() {
  HostileAnswer answer;
  answer.kind = Kind::silence;
  return answer;
}

std::string httpReply(int status, std::string_view reason, std::string_view body,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [name, value] : headers) reply += name + ": " + value + "\r\n";
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return reply.append(body);
}

std::string gzipBomb(std::string_view prefix, std::size_t size) {
  // Compressing a gigabyte takes seconds. A full flush resets the compressor and aligns its
  // output to a byte, so every mebibyte of 'a' after one compresses to the same bytes: those
  // are compressed once and repeated, with the checksum combined piece by piece.
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  const auto deflated = [&](std::string_view data, int flush) {
    std::string out;
    char buffer[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    int code = Z_OK;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      code = deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0 || (flush == Z_FINISH && code != Z_STREAM_END));
    return out;
  };
  constexpr std::size_t pieceSize = std::size_t{1} << 20;
  const std::string piece(pieceSize, 'a');
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);  // gzip header: deflate, no name, no time
  out += deflated(prefix, Z_FULL_FLUSH);
  const std::string compressedPiece = deflated(piece, Z_FULL_FLUSH);
  const uLong pieceCrc = crc32(0, reinterpret_cast<const Bytef*>(piece.data()), pieceSize);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(prefix.data()), static_cast<uInt>(prefix.size()));
  std::size_t left = size;
  for (; left >= pieceSize; left -= pieceSize) {
    out += compressedPiece;
    crc = crc32_combine(crc, pieceCrc, static_cast<z_off_t>(pieceSize));
  }
  out += deflated(std::string_view(piece).substr(0, left), Z_FINISH);
  crc = crc32_combine(crc, crc32(0, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(left)),
                      static_cast<z_off_t>(left));
  deflateEnd(&stream);
  const auto total = static_cast<std::uint32_t>(prefix.size() + size);
  for (const std::uint32_t word : {static_cast<std::uint32_t>(crc), total}) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((word >> shift) & 0xff);
  }
  return out;
}

HostilePeer::HostilePeer(int upstreamPort, std::optional<PeerTls> tls, int port)
    : upstreamPort_(upstreamPort),
      tls_(tls.has_value()),
      handler_([](const HostileRequest&) { return HostileAnswer::forwarded(); }),
      context_(tls ? serverContext("HostilePeer", tls->certificateFile, tls->keyFile) : nullptr),
      server_(
          "HostilePeer", [this](int fd, int number) { serve(fd, number); }, port) {}

HostilePeer::~HostilePeer() {
  server_.stop();  // before the handler and the context it uses go
  if (context_ != nullptr) SSL_CTX_free(context_);
}

std::string HostilePeer::url(std::string_view path) const {
  return std::string(tls_ ? "https://" : "http://") + "127.0.0.1:" + std::to_string(server_.port()) +
         std::string(path);
}

void HostilePeer::setHandler(HostileHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void HostilePeer::useCertificate(const PeerTls& tls) {
  SSL_CTX* fresh = serverContext("HostilePeer", tls.certificateFile, tls.keyFile);
  {
    const std::lock_guard lock(mutex_);
    // Each connection made from the old context holds a reference of its own.
    if (context_ != nullptr) SSL_CTX_free(context_);
    context_ = fresh;
  }
  server_.dropConnections();
}

std::vector<HostileRequest> HostilePeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HostilePeer::serve(int fd, int number) {
  // A reference of its own, so that a certificate changed meanwhile cannot
  // free the context under the handshake.
  SSL_CTX* context = nullptr;
  {
    const std::lock_guard lock(mutex_);
    if (context_ != nullptr && SSL_CTX_up_ref(context_) == 1) context = context_;
  }
  PeerStream stream(fd, context);
  if (context != nullptr) SSL_CTX_free(context);
  std::string buffer;
  char chunk[65536];
  bool open = !stream.failed();
  bool reset = false;
  while (open) {
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      const long n = stream.read(chunk, sizeof chunk);
      if (n <= 0) {
        open = false;
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (!open) break;

    HostileRequest request;
    request.connection = number;
    request.arrived = std::chrono::steady_clock::now();
    const std::string head = buffer.substr(0, headEnd);  // the buffer grows below
    if (!parseRequestHead(head, request.method, request.target, request.headers)) break;
    const std::size_t total = headEnd + 4 + contentLength(request.headers);
    while (buffer.size() < total) {
      const long n = stream.read(chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (buffer.size() < total) break;
    // "\r\nName: value..." to the end, as it is forwarded
    const std::string headers = head.substr(std::min(head.find("\r\n"), head.size()));
    request.body = buffer.substr(headEnd + 4, total - headEnd - 4);
    buffer.erase(0, total);
    HostileHandler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      handler = handler_;
    }

    const HostileAnswer answer = handler(request);
    if (answer.delay.count() > 0 && !server_.pause(answer.delay)) break;
    switch (answer.kind) {
      case HostileAnswer::Kind::forward: {
        // A connection of its own for each request: the stand-in server closes idle ones
        // sooner than the agent does, and a forward must not fail for that.
        const int upstream = connectTo(upstreamPort_);
        if (upstream >= 0) server_.track(upstream);
        const std::string target = answer.target.empty() ? request.target : answer.target;
        std::optional<std::string> reply;
        if (upstream >= 0 && sendAll(upstream, request.method + " " + target + " HTTP/1.1" + headers +
                                                   "\r\n\r\n" + request.body)) {
          reply = readReply(upstream);
        }
        if (upstream >= 0) {
          server_.untrack(upstream);
          ::close(upstream);
        }
        if (!reply) {
          (void)stream.write(
              httpReply(502, "Bad Gateway", "the stand-in server did not answer", {{"Connection", "close"}}));
          open = false;
        } else {
          open = stream.write(*reply);
        }
        break;
      }
      case HostileAnswer::Kind::bytes:
        if (answer.trickleBytes == 0) {
          open = stream.write(answer.bytes);
        } else {
          for (std::size_t at = 0; at < answer.bytes.size() && open; at += answer.trickleBytes) {
            open = stream.write(std::string_view(answer.bytes).substr(at, answer.trickleBytes)) &&
                   server_.pause(answer.trickleEvery);
          }
        }
        if (answer.reset) {
          reset = true;
          open = false;
        }
        break;
      case HostileAnswer::Kind::silence:
        // Whatever more arrives is ignored; the end of the stream ends the wait.
        while (stream.read(chunk, sizeof chunk) > 0) {
        }
        open = false;
        break;
    }
  }
  if (reset) {
    const linger abort{1, 0};  // close() then sends RST instead of FIN
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
}

}  // namespace zanto::testing
