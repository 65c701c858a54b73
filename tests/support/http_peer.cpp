#include "support/http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace zanto::testing {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// One accepted connection, plain or TLS.
class Stream {
 public:
  Stream(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls != nullptr) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd);
      if (SSL_accept(ssl_) != 1) failed_ = true;
    }
  }
  ~Stream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  bool failed() const { return failed_; }
  // Bytes read, 0 at end of stream, -1 on error.
  long read(char* buffer, std::size_t size) {
    if (ssl_ == nullptr) return ::recv(fd_, buffer, size, 0);
    const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
    if (n > 0) return n;
    return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  bool write(std::string_view data) {
    while (!data.empty()) {
      long n = 0;
      if (ssl_ == nullptr) {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      } else {
        n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool failed_ = false;
};

// Parses "Name: value" lines; false when the head is malformed.
bool parseHead(std::string_view head, PeerRequest& request) {
  const std::size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  const std::size_t first = requestLine.find(' ');
  const std::size_t second = requestLine.find(' ', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return false;
  request.method = std::string(requestLine.substr(0, first));
  request.target = std::string(requestLine.substr(first + 1, second - first - 1));
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return true;
}

}  // namespace

std::optional<std::string> PeerRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return std::nullopt;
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
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int code = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (code != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

HttpPeer::HttpPeer(PeerHandler handler, std::optional<PeerTls> tls) : handler_(std::move(handler)) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test
  if (tls) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr ||
        SSL_CTX_use_certificate_chain_file(context, tls->certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("HttpPeer: cannot load the certificate or key");
    }
    tls_ = context;
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("HttpPeer: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread(&HttpPeer::acceptLoop, this);
}

HttpPeer::~HttpPeer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  acceptor_.join();
  for (std::thread& worker : workers_) worker.join();
  ::close(listenFd_);
  ::close(wakeFd_);
  if (tls_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::string HttpPeer::url(std::string_view path, std::string_view host) const {
  return std::string(tls_ != nullptr ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port_) + std::string(path);
}

std::vector<PeerRequest> HttpPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpPeer::pause(std::chrono::milliseconds length) {
  std::unique_lock lock(mutex_);
  return !stopped_.wait_for(lock, length, [&] { return stopping_; });
}

void HttpPeer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if ((fds[1].revents & POLLIN) != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int noDelay = 1;  // replies go out at once, not after the client's delayed ACK
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    const int number = ++accepts_;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    openFds_.push_back(fd);
    workers_.emplace_back(&HttpPeer::serve, this, fd, number);
  }
}

void HttpPeer::serve(int fd, int number) {
  Stream stream(fd, static_cast<SSL_CTX*>(tls_));
  std::string buffer;
  char chunk[65536];
  bool open = !stream.failed();
  while (open) {
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      const long n = stream.read(chunk, sizeof chunk);
      if (n <= 0) {
        if (n == 0 && buffer.empty()) ++closedByClient_;
        open = false;
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (!open) break;

    PeerRequest request;
    request.connection = number;
    if (!parseHead(std::string_view(buffer).substr(0, headEnd), request)) break;
    std::size_t bodyLength = 0;
    if (auto length = request.header("Content-Length")) {
      std::from_chars(length->data(), length->data() + length->size(), bodyLength);
    }
    const std::size_t total = headEnd + 4 + bodyLength;
    while (buffer.size() < total) {
      const long n = stream.read(chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (buffer.size() < total) break;
    request.raw = buffer.substr(0, total);
    request.body = buffer.substr(headEnd + 4, bodyLength);
    buffer.erase(0, total);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }

    PeerReply reply = handler_(request);
    if (reply.delay.count() > 0 && !pause(reply.delay)) break;
    if (reply.neverAnswer) {
      pause(std::chrono::hours(1));
      break;
    }
    const std::string body = reply.gzip ? gzipped(reply.body) : reply.body;
    std::string head = reply.statusLine.empty()
                           ? "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason
                           : reply.statusLine;
    head += "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (reply.gzip) head += "Content-Encoding: gzip\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (reply.close) head += "Connection: close\r\n";
    head += "\r\n";
    if (!stream.write(head)) break;
    if (reply.trickleBytes == 0) {
      if (!stream.write(body)) break;
    } else {
      for (std::size_t at = 0; at < body.size() && open; at += reply.trickleBytes) {
        open =
            stream.write(std::string_view(body).substr(at, reply.trickleBytes)) && pause(reply.trickleEvery);
      }
    }
    if (reply.close) break;
  }
  std::lock_guard lock(mutex_);
  std::erase(openFds_, fd);
  ::close(fd);
}

}  // namespace zanto::testing
