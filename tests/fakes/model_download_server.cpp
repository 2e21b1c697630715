/*
 * Runs an HTTP/1.1 server on a kernel-chosen loopback port. The constructor binds, reads back the
 * port and starts a thread running serve(), which accepts one connection at a time and hands it to
 * handle(). handle() reads the request path, counts it and copies the matching Route under mutex_,
 * then writes the head and the body; the body may pause at hold_after until release() or shutdown.
 * held_, released_ and stopping_ carry signals between the test's threads and the server thread
 * through mutex_ and changed_. The destructor wakes a paused handler and then the polling loop
 * through stop_pipe_ before joining.
 */
#include "model_download_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace velmora::testing {
namespace {

constexpr int kIoTimeoutMs = 5000;

// Any status outside the five listed gets the word "Status" as its reason phrase.
std::string reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// The request line's path, once the whole head has arrived.
std::optional<std::string> read_request_path(int fd) {
  std::string head;
  char buffer[4096];
  // Stops with nothing on a 5-second silence, a closed connection, or once more than 64 KiB have
  // arrived without a blank line.
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kIoTimeoutMs) <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0 || head.size() > 65536) return std::nullopt;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // The path is the text between the first two spaces, so "GET /hop2 HTTP/1.1" yields "/hop2"; a
  // query string stays part of it.
  const std::size_t sp1 = head.find(' ');
  const std::size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return std::nullopt;
  return head.substr(sp1 + 1, sp2 - sp1 - 1);
}

}  // namespace

ModelDownloadServer::ModelDownloadServer() {
  // The port in addr stays zero, so bind takes any free port and getsockname reads back which one.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0)
    throw std::runtime_error("model download server: cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// stopping_ is set under the lock before notify, so a handler waiting at hold_after sees it and
// returns. The pipe byte then wakes poll in serve(). The descriptors are closed only after join,
// so the thread never uses a closed one.
ModelDownloadServer::~ModelDownloadServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  (void)::write(stop_pipe_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void ModelDownloadServer::route(const std::string& path, Route route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

// For hops = 2, /hop2 redirects to /hop1, /hop1 to /hop0, and /hop0 serves target. With hops = 0
// only /hop0 is routed. Each Location is an absolute URL on this server's port.
void ModelDownloadServer::redirect_chain(int hops, Route target) {
  for (int i = hops; i > 0; --i) {
    Route hop;
    hop.status = 302;
    hop.location = url("/hop" + std::to_string(i - 1));
    route("/hop" + std::to_string(i), std::move(hop));
  }
  route("/hop0", std::move(target));
}

std::string ModelDownloadServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int ModelDownloadServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

int ModelDownloadServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// held_ is never cleared, so once any body has paused this returns true at once.
bool ModelDownloadServer::wait_until_held(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return held_; });
}

// released_ stays set, so each later hold passes without stopping.
void ModelDownloadServer::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

void ModelDownloadServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The stop pipe is checked before accepting, so after the destructor's byte no further
    // connection is taken.
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Makes a send fail after 5 seconds against a client that stops reading, so the loop can get
    // back to the stop pipe.
    timeval tv{kIoTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    handle(fd);
    ::close(fd);
  }
}

bool ModelDownloadServer::send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE to the
    // test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void ModelDownloadServer::handle(int fd) {
  const std::optional<std::string> path = read_request_path(fd);
  if (!path) return;
  Route route;
  {
    std::lock_guard lock(mutex_);
    ++requests_;
    // Each request with a readable path counts, unknown paths included.
    ++hits_[*path];
    auto it = routes_.find(*path);
    // The route is copied, so the body goes out without holding the lock.
    if (it != routes_.end()) route = it->second;
    else route = Route{.status = 404, .body = "no such file"};
  }
  // true_length decides how many bytes go out. content_length changes only the declared header, so
  // the bytes sent can differ from the number announced.
  const std::uint64_t true_length = route.body.size() + route.zeros;
  std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " + reason_of(route.status) + "\r\n";
  if (route.send_length)
    head += "Content-Length: " + std::to_string(route.content_length.value_or(true_length)) + "\r\n";
  if (!route.location.empty()) head += "Location: " + route.location + "\r\n";
  head += "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
  if (!send_all(fd, head.data(), head.size())) return;

  // The body in pieces: first `body`, then zeros, pausing once at hold_after.
  static const std::vector<char> zeros(65536, 0);
  std::uint64_t sent = 0;
  while (sent < true_length) {
    // The head is already sent when the pause happens. hold_after = 0 pauses before the first body
    // byte, and a value beyond true_length never pauses.
    if (route.hold_after && sent == *route.hold_after) {
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_ || stopping_; });
      if (stopping_) return;
    }
    // Example with body "abc", zeros 100000 and hold_after 3: the first piece is the 3 body bytes,
    // then the pause, then zeros in pieces of 65536 and 34464.
    std::uint64_t limit = true_length;
    if (route.hold_after && sent < *route.hold_after) limit = std::min(limit, *route.hold_after);
    const char* data;
    std::size_t size;
    if (sent < route.body.size()) {
      data = route.body.data() + sent;
      size = static_cast<std::size_t>(std::min<std::uint64_t>(route.body.size(), limit) - sent);
    } else {
      data = zeros.data();
      size = static_cast<std::size_t>(std::min<std::uint64_t>(limit - sent, zeros.size()));
    }
    size = std::min<std::size_t>(size, zeros.size());
    if (!send_all(fd, data, size)) return;
    sent += size;
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read to the end before the socket closes.
  char drain[256];
  // The drain ends when the client closes or sends nothing for a second.
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 1000) > 0 && ::recv(fd, drain, sizeof drain, 0) > 0) {
  }
}

}  // namespace velmora::testing
