// The first process of a user owns "<identifier>-sic", a Unix stream socket,
// while it holds an exclusive flock on "<identifier>-sim"; both live in a
// private runtime folder. A later start that cannot take the lock connects,
// sends its arguments and working folder, and waits for one ack byte. The
// lock (released by the kernel when a process dies) tells a live owner from
// a stale socket left by a crash.
//
// Message: "VSI2", u32 payload length, then u32 argument count, each
// argument as u32 length + bytes, the working folder and the activation
// token (startup-notification id or xdg-activation token, maybe empty) each
// as u32 length + bytes; integers little-endian; at most 64 KiB of payload.
//
// The listener serves every connection at once on one poll loop, each with
// its own deadline, so peers that stall cannot hold up a real second start.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "velmora/common/file_io.hpp"
#include "velmora/platform_linux/single_instance.hpp"

namespace velmora::platform_linux {
namespace {

using platform::InstanceClaim;
using platform::InstanceGuard;
using platform::InstanceOptions;
using platform::InstanceRole;
using platform::SecondStart;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kMagic[4] = {'V', 'S', 'I', '2'};
constexpr std::uint32_t kMaxPayloadBytes = 64 * 1024;
constexpr std::uint32_t kMaxArgs = 4096;
constexpr std::size_t kMaxConnections = 256;  // beyond this the oldest waiting peer is dropped
constexpr char kAck = 'K';

using file_io::errno_text;
using file_io::UniqueFd;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string encode_payload(const SecondStart& start, std::size_t arg_count) {
  std::string payload;
  put_u32(payload, static_cast<std::uint32_t>(arg_count));
  auto put_text = [&](const std::string& s) {
    put_u32(payload, static_cast<std::uint32_t>(std::min<std::size_t>(s.size(), kMaxPayloadBytes + 1)));
    payload += s;
  };
  for (std::size_t i = 0; i < arg_count; ++i) put_text(start.args[i]);
  put_text(start.working_dir);
  put_text(start.activation_token);
  return payload;
}

// The message with as many leading arguments as fit; `dropped` counts the
// rest. Fails only when not even the working folder and token fit.
Result<std::string> encode(const SecondStart& start, std::size_t& dropped) {
  std::size_t count = std::min<std::size_t>(start.args.size(), kMaxArgs);
  // Sizes first, so a long list costs one pass rather than one per argument dropped.
  std::size_t fixed = 4 + 4 + start.working_dir.size() + 4 + start.activation_token.size();
  std::size_t total = fixed;
  for (std::size_t i = 0; i < count; ++i) total += 4 + start.args[i].size();
  while (count > 0 && total > kMaxPayloadBytes) total -= 4 + start.args[--count].size();
  if (total > kMaxPayloadBytes) return fail("the working folder is too long to hand over");
  dropped = start.args.size() - count;
  std::string payload = encode_payload(start, count);
  std::string message(kMagic, sizeof kMagic);
  put_u32(message, static_cast<std::uint32_t>(payload.size()));
  return message + payload;
}

// Parses a payload; nullopt for anything that is not exactly one message.
std::optional<SecondStart> decode(std::string_view payload) {
  std::size_t pos = 0;
  auto take_u32 = [&](std::uint32_t& v) {
    if (payload.size() - pos < 4) return false;
    v = get_u32(payload.data() + pos);
    pos += 4;
    return true;
  };
  auto take_text = [&](std::string& s) {
    std::uint32_t len;
    if (!take_u32(len) || payload.size() - pos < len) return false;
    s.assign(payload.substr(pos, len));
    pos += len;
    return true;
  };
  SecondStart start;
  std::uint32_t count;
  if (!take_u32(count) || count > kMaxArgs) return std::nullopt;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string arg;
    if (!take_text(arg)) return std::nullopt;
    start.args.push_back(std::move(arg));
  }
  if (!take_text(start.working_dir) || !take_text(start.activation_token) || pos != payload.size())
    return std::nullopt;
  return start;
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(left));
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (p.revents & events);
}

bool read_exact(int fd, char* out, std::size_t n, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < n) {
    if (!wait_for(fd, POLLIN, deadline)) return false;
    ssize_t r = ::recv(fd, out + done, n - done, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    ssize_t w = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// A folder only this user can enter: created 0700, or an existing one that
// is a real folder owned by us without group or other access.
Status ensure_private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("could not create " + dir.string() + ": " + errno_text(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return fail("could not inspect " + dir.string() + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return fail(dir.string() + " is not a private folder of this user");
  return success();
}

Result<fs::path> runtime_folder(const InstanceOptions& options) {
  if (!options.runtime_dir.empty()) {
    VELMORA_TRY(ensure_private_folder(options.runtime_dir));
    return options.runtime_dir;
  }
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/') {
    if (ensure_private_folder(xdg).ok()) return fs::path(xdg);
  }
  fs::path fallback = "/tmp/" + options.identifier + "-" + std::to_string(::getuid());
  VELMORA_TRY(ensure_private_folder(fallback));
  return fallback;
}

sockaddr_un socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

class UnixSocketGuard final : public InstanceGuard {
 public:
  UnixSocketGuard(UniqueFd lock, UniqueFd listener, fs::path socket_path, int peer_timeout_ms,
                  std::function<void(SecondStart)> on_second)
      : peer_timeout_ms_(peer_timeout_ms),
        lock_(std::move(lock)),
        listener_(std::move(listener)),
        stop_(::eventfd(0, EFD_CLOEXEC)),
        socket_path_(std::move(socket_path)),
        on_second_(std::move(on_second)) {
    thread_ = std::thread([this] { serve(); });
  }

  ~UnixSocketGuard() override {
    std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
    // Still holding the lock, so the socket is ours to remove.
    ::unlink(socket_path_.c_str());
  }

 private:
  struct Peer {
    UniqueFd fd;
    Clock::time_point deadline;
    std::string data;
  };

  void serve() {
    std::vector<Peer> peers;
    std::vector<pollfd> fds;
    while (true) {
      const auto now = Clock::now();
      std::erase_if(peers, [&](const Peer& p) { return p.deadline <= now; });
      int timeout = -1;
      for (const auto& p : peers) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      }
      fds.assign({{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}});
      for (const auto& p : peers) fds.push_back({p.fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      // Peers first: `fds` matches `peers` only until peers change.
      std::vector<bool> done(peers.size(), false);
      for (std::size_t i = 0; i < peers.size(); ++i)
        if (fds[2 + i].revents) done[i] = !read_some(peers[i]);
      std::size_t k = 0;
      std::erase_if(peers, [&](const Peer&) { return done[k++]; });
      if (fds[0].revents & POLLIN) accept_all(peers);
    }
  }

  void accept_all(std::vector<Peer>& peers) {
    while (true) {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (conn.get() < 0) return;  // EAGAIN: none left (or a transient error)
      ucred peer{};
      socklen_t len = sizeof peer;
      if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid())
        continue;
      if (peers.size() >= kMaxConnections) peers.erase(peers.begin());
      peers.push_back({std::move(conn), Clock::now() + std::chrono::milliseconds(peer_timeout_ms_), {}});
    }
  }

  // Reads what has arrived; false once the peer is finished with (answered,
  // gone, or sent anything but one well-formed message from this user).
  bool read_some(Peer& p) {
    char buf[4096];
    while (true) {
      std::size_t want = sizeof buf;
      if (p.data.size() >= 8)
        want = std::min<std::size_t>(want, 8 + get_u32(p.data.data() + 4) - p.data.size());
      else want = 8 - p.data.size();
      const ssize_t r = ::recv(p.fd.get(), buf, want, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (r <= 0) return false;
      p.data.append(buf, static_cast<std::size_t>(r));
      if (p.data.size() < 8) continue;
      if (std::memcmp(p.data.data(), kMagic, 4) != 0) return false;
      const std::uint32_t size = get_u32(p.data.data() + 4);
      if (size > kMaxPayloadBytes) return false;
      if (p.data.size() < 8 + std::size_t{size}) continue;
      auto start = decode(std::string_view(p.data).substr(8));
      if (!start) return false;
      on_second_(std::move(*start));
      (void)!::send(p.fd.get(), &kAck, 1, MSG_NOSIGNAL);  // one byte always fits a fresh socket
      return false;
    }
  }

  int peer_timeout_ms_;
  UniqueFd lock_;
  UniqueFd listener_;
  UniqueFd stop_;
  fs::path socket_path_;
  std::function<void(SecondStart)> on_second_;
  std::thread thread_;
};

// Sends `message` and waits for the ack; false when nobody listens.
Result<bool> hand_over(const sockaddr_un& addr, const std::string& message, Clock::time_point deadline) {
  // Non-blocking, so a full backlog is a retry rather than a wait without end.
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return fail("could not create a socket: " + errno_text(errno));
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ECONNREFUSED || errno == ENOENT || errno == EAGAIN) return false;
    return fail("could not reach the running instance: " + errno_text(errno));
  }
  char ack = 0;
  if (!send_all(sock.get(), message, deadline) || !read_exact(sock.get(), &ack, 1, deadline) || ack != kAck)
    return fail("the running instance did not answer");
  return true;
}

}  // namespace

Result<InstanceClaim> claim_single_instance(const InstanceOptions& options, const SecondStart& self,
                                            std::function<void(SecondStart)> on_second_start) {
  auto dir = runtime_folder(options);
  if (!dir) return std::move(dir).take_error();
  const fs::path lock_path = *dir / (options.identifier + "-sim");
  const fs::path socket_path = *dir / (options.identifier + "-sic");
  if (socket_path.native().size() >= sizeof(sockaddr_un{}.sun_path))
    return fail("the single-instance socket path is too long: " + socket_path.string());
  const sockaddr_un addr = socket_address(socket_path);
  std::size_t dropped = 0;
  auto message = encode(self, dropped);
  if (!message) return std::move(message).take_error();

  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return fail("could not open " + lock_path.string() + ": " + errno_text(errno));

  const auto deadline = Clock::now() + std::chrono::milliseconds(options.handover_timeout_ms);
  while (true) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // Whatever socket is there was left by a process that no longer holds
      // the lock, so it is stale.
      ::unlink(socket_path.c_str());
      UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (listener.get() < 0) return fail("could not create a socket: " + errno_text(errno));
      if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(listener.get(), SOMAXCONN) != 0)
        return fail("could not listen on " + socket_path.string() + ": " + errno_text(errno));
      InstanceClaim claim;
      claim.role = InstanceRole::primary;
      claim.guard = std::make_unique<UnixSocketGuard>(std::move(lock), std::move(listener), socket_path,
                                                      options.peer_timeout_ms, std::move(on_second_start));
      return claim;
    }
    if (errno != EWOULDBLOCK && errno != EINTR)
      return fail("could not lock " + lock_path.string() + ": " + errno_text(errno));
    // A live owner: hand over, or wait while it is still setting up its socket.
    auto handed = hand_over(addr, *message, deadline);
    if (!handed) return std::move(handed).take_error();
    if (*handed) return InstanceClaim{InstanceRole::secondary, nullptr, dropped};
    if (Clock::now() >= deadline) return fail("the running instance does not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace velmora::platform_linux
