/*
 * Serves fixed HTTP/1.1 replies, plain or over TLS, on a loopback port from one background thread.
 * serve() waits on the listening socket and the stop pipe, accepts one connection, does the TLS
 * handshake when a context is set, and passes it to handle(). handle() reads the request head,
 * records it, copies the route's reply and writes the headers; send_body() then streams the body
 * and the generated zeros, pausing at hold_after until release() or destruction. routes_,
 * requests_, tls_ctx_ and the held_/released_/stopping_ flags are shared with test threads under
 * mutex_, and changed_ wakes whoever waits on the flags.
 */
#include "download_site.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace velmora::testing {
namespace {

// Bounds each wait for a socket to become readable or writable; it also becomes the TLS socket
// timeout (5000 / 1000 = 5 seconds).
constexpr int kIoTimeoutMs = 5000;
// How long handle() waits for the client to close after the reply before giving up on draining.
constexpr int kDrainTimeoutMs = 1000;
// The head loop stops once this much has arrived even without a blank line, and may overshoot by
// up to one 4096-byte read.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// Zeros go out in pieces of at most this size: 150000 zeros after an empty body go as 65536, 65536
// and 18928 bytes.
constexpr std::size_t kZeroPieceBytes = 64 * 1024;

// Used only when Reply::reason is empty; any unlisted status gets "Unknown".
std::string reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// Waits until `fd` is ready for `events`; false on time-out, error or once
// the server is stopping (the stop pipe stays readable from then on).
bool wait_ready(int fd, short events, int stop_fd, int timeout_ms) {
  // The stop pipe is never drained, so once the server stops, every later wait returns false at
  // once.
  pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  if (::poll(fds, 2, timeout_ms) <= 0 || fds[1].revents) return false;
  // Hang-up and error count as ready, so the following read or write reports them instead of
  // waiting out the timeout.
  return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
}

}  // namespace

// One accepted connection, plain or TLS.
struct TestHttpServer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  // Copied from the server so each I/O wait on this connection ends as soon as the server stops.
  int stop_fd = -1;

  ~Conn() {
    if (ssl) SSL_free(ssl);
  }
  ssize_t receive(char* buf, std::size_t size) {
    // Bytes OpenSSL has already decrypted and buffered do not show on the socket, so polling for
    // them could wait for nothing; the wait is skipped then.
    if (!(ssl && SSL_pending(ssl) > 0) && !wait_ready(fd, POLLIN, stop_fd, kIoTimeoutMs)) return -1;
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(size));
    return ::recv(fd, buf, size, 0);
  }
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      if (!wait_ready(fd, POLLOUT, stop_fd, kIoTimeoutMs)) return false;
      const ssize_t n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                            : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;  // the client may hang up early (size caps): fine
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

// The delegated constructor has already bound the socket and started the thread; tls_ctx_ is set
// under mutex_ because serve() reads it for each connection.
TestHttpServer::TestHttpServer(const Tls& tls) : TestHttpServer() {
  // A client that hangs up mid-body must not end the test process: TLS
  // writes cannot pass MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(tls.cert_pem.data(), static_cast<int>(tls.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(tls.key_pem.data(), static_cast<int>(tls.key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  const bool ok =
      ctx && cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context holds its own references to the certificate and key, so the parsed copies and
  // buffers are freed whether loading worked or not.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  // The delegated constructor has finished, so this throw runs the destructor, which stops the
  // thread; tls_ctx_ is still null there.
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("test HTTPS server could not load its certificate");
  }
  std::lock_guard lock(mutex_);
  tls_ctx_ = ctx;
}

TestHttpServer::TestHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the kernel for a free one; getsockname() reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0)
    throw std::runtime_error("test HTTP server could not listen");
  port_ = ntohs(addr.sin_port);
  // Started last, once port_ and the stop pipe are set up.
  thread_ = std::thread([this] { serve(); });
}

// stopping_ frees a body held in send_body(); the pipe byte wakes serve() and every I/O wait; the
// thread is joined before its descriptors are closed.
TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  (void)!::write(stop_pipe_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
}

void TestHttpServer::route(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(reply);
}

// With hops = 2: /hop2 redirects to /hop1, /hop1 to /hop0, and /hop0 serves target; hops <= 0
// routes only /hop0. Each Location is an absolute URL from url().
void TestHttpServer::redirect_chain(int hops, Reply target) {
  for (int i = hops; i > 0; --i) {
    Reply hop;
    hop.status = 302;
    hop.location = url("/hop" + std::to_string(i - 1));
    route("/hop" + std::to_string(i), std::move(hop));
  }
  route("/hop0", std::move(target));
}

std::string TestHttpServer::url(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return std::string(tls_ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

int TestHttpServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(
      std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.path == path; }));
}

std::vector<TestHttpServer::Request> TestHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// held_ is never reset, so once any body has paused, this returns true at once.
bool TestHttpServer::wait_until_held(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return held_; });
}

// released_ is never reset either, so every later hold_after passes without pausing.
void TestHttpServer::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

// The next connection is accepted only after handle() returns, so requests are served strictly one
// at a time.
void TestHttpServer::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Stop is checked before accepting, so queued connections are left unanswered.
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Conn conn;
      conn.fd = fd;
      conn.stop_fd = stop_pipe_[0];
      SSL_CTX* ctx = nullptr;
      {
        std::lock_guard lock(mutex_);
        ctx = static_cast<SSL_CTX*>(tls_ctx_);
      }
      bool ready = true;
      if (ctx) {
        // The handshake blocks; a client that never sends one gives up the
        // connection after the usual wait.
        timeval limit{kIoTimeoutMs / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        conn.ssl = SSL_new(ctx);
        // A failed handshake closes the connection without recording a request.
        ready = conn.ssl && SSL_set_fd(conn.ssl, fd) == 1 && SSL_accept(conn.ssl) == 1;
      }
      if (ready) handle(conn);
      if (conn.ssl) {
        SSL_free(conn.ssl);
        conn.ssl = nullptr;
      }
      ::close(fd);
    }
  }
}

void TestHttpServer::handle(Conn& conn) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestBytes) {
    const ssize_t n = conn.receive(buf, sizeof buf);
    // A time-out, stop or close before the head is complete records nothing and sends no reply.
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::istringstream in(head);
  Request request;
  std::string line, version;
  std::getline(in, line);
  std::istringstream(line) >> request.method >> request.path >> version;
  // getline splits on '\n' only, so each header line keeps its '\r' and the blank line reads as
  // "\r".
  while (std::getline(in, line) && line != "\r") {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (!value.empty() && value.back() == '\r') value.pop_back();
    // A repeated header keeps its last value.
    request.headers[name] = value;
  }
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    // Recorded before routing, so hits() counts 404s as well.
    requests_.push_back(request);
    auto it = routes_.find(request.path);
    // The reply is copied so the lock is not held while sending.
    if (it != routes_.end()) reply = it->second;
    else reply = Reply{.status = 404, .body = "no such file", .content_type = "text/plain"};
  }
  const std::uint64_t true_length = reply.body.size() + reply.zeros;
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                    (reply.reason.empty() ? reason_of(reply.status) : reply.reason) + "\r\n";
  out += "Content-Type: " + reply.content_type + "\r\n";
  // The verbatim text wins, then the declared content_length, then the true length;
  // send_content_length = false sends none of them.
  if (!reply.content_length_text.empty()) out += "Content-Length: " + reply.content_length_text + "\r\n";
  else if (reply.send_content_length)
    out += "Content-Length: " + std::to_string(reply.content_length.value_or(true_length)) + "\r\n";
  if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
  out += "Connection: close\r\n\r\n";
  // On a failed send, serve() just closes the socket, without a shutdown or drain.
  if (!conn.send_all(out) || !send_body(conn, reply)) return;
  if (conn.ssl) SSL_shutdown(conn.ssl);
  ::shutdown(conn.fd, SHUT_WR);
  // Closing with unread request bytes would reset the connection and could
  // cut off the body the client has not read yet; wait for its close.
  while (wait_ready(conn.fd, POLLIN, stop_pipe_[0], kDrainTimeoutMs) &&
         ::recv(conn.fd, buf, sizeof buf, 0) > 0) {
  }
}

bool TestHttpServer::send_body(Conn& conn, const Reply& reply) {
  static const std::string zeros(kZeroPieceBytes, '\0');
  const std::string_view body = reply.body;
  // Body 10 bytes, 100 zeros, hold_after 50: 10 body bytes, then 40 zeros, the pause, then the
  // last 60 zeros.
  const std::uint64_t total = body.size() + reply.zeros;
  std::uint64_t sent = 0;
  while (sent < total) {
    // hold_after = 0 pauses right after the headers; a value at or past total never pauses.
    if (reply.hold_after && sent == *reply.hold_after) {
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_ || stopping_; });
      // On stop the rest of the body is dropped and handle() returns without a shutdown.
      if (stopping_) return false;
    }
    std::uint64_t end = total;
    // Before the hold point, pieces end exactly there so the pause comes after hold_after bytes.
    if (reply.hold_after && sent < *reply.hold_after) end = std::min(end, *reply.hold_after);
    const std::string_view piece =
        sent < body.size()
            ? body.substr(sent, std::min<std::uint64_t>(end, body.size()) - sent)
            : std::string_view(zeros).substr(0, std::min<std::uint64_t>(end - sent, zeros.size()));
    if (!conn.send_all(piece)) return false;
    sent += piece.size();
  }
  return true;
}

}  // namespace velmora::testing
