// Stand-in for the local agent server in the frame's end-to-end run. Started
// by the shell as `<bin> --host 127.0.0.1 --port <port>`; serves HTTP/1.1 on
// that port: GET /v1/health answers {"status":"ok"}, POST /probe stores its
// body in $FENWHIST_STATE_DIR/probe.json, OPTIONS answers CORS preflights.
// At start it writes its port and API token to $FENWHIST_STATE_DIR/sidecar.json.
// Ends when its parent is gone or after two minutes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

void reply(int fd, const char* status, const std::string& body) {
  std::string head = std::string("HTTP/1.1 ") + status +
                     "\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n"
                     "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\nContent-Type: application/json\r\n"
                     "Connection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
  const char* p = head.data();
  std::size_t left = head.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Reads one request: the head up to the blank line, then as many body bytes as Content-Length
// names. A missing length means no body. Gives up without a reply on a 5-second silence, a closed
// connection or more than 1 MiB of data.
void serve(int fd) {
  std::string data;
  char buf[4096];
  std::size_t header_end = std::string::npos;
  std::size_t content_length = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
    // The length is looked up only once, when the blank line first appears, and only inside the
    // head.
    if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
      for (const char* key : {"Content-Length:", "content-length:"}) {
        auto at = data.find(key);
        // 15 is the length of either header name, and strtoul skips the space after the colon.
        if (at != std::string::npos && at < header_end) content_length = std::strtoul(data.c_str() + at + 15, nullptr, 10);
      }
    }
    // For example, a blank line at offset 100 and a length of 20 need 124 bytes: the 4-byte
    // separator, then the body.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
    if (data.size() > (1u << 20)) return;
  }
  const std::string line = data.substr(0, data.find("\r\n"));
  const std::string body = data.substr(header_end + 4, content_length);
  // rfind at position 0 is a prefix test. The space after each path keeps longer paths, such as
  // /v1/healthz, from matching.
  if (line.rfind("OPTIONS ", 0) == 0) return reply(fd, "204 No Content", "");
  if (line.rfind("GET /v1/health ", 0) == 0) return reply(fd, "200 OK", R"({"status":"ok"})");
  if (line.rfind("POST /probe ", 0) == 0) {
    const char* dir = std::getenv("FENWHIST_STATE_DIR");
    const std::string path = std::string(dir ? dir : ".") + "/probe.json";
    { std::ofstream(path + ".tmp") << body; }
    // The body is written beside the target and renamed over it, so a reader sees the old or the
    // new file, never a partial one.
    std::rename((path + ".tmp").c_str(), path.c_str());
    return reply(fd, "200 OK", "{}");
  }
  reply(fd, "404 Not Found", "{}");
}

}  // namespace

// Binds the loopback address whatever --host says; without --port the port stays 0.
int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
    std::perror("frame_sidecar_standin: listen");
    return 1;
  }
  {
    const char* dir = std::getenv("FENWHIST_STATE_DIR");
    const char* token = std::getenv("FENWHIST_API_TOKEN");
    const std::string path = std::string(dir ? dir : ".") + "/sidecar.json";
    { std::ofstream(path + ".tmp") << "{\"port\":" << port << ",\"token\":\"" << (token ? token : "") << "\"}"; }
    // The token is written as given, or empty when FENWHIST_API_TOKEN is unset. It uses the same
    // write-then-rename as /probe.
    std::rename((path + ".tmp").c_str(), path.c_str());
  }
  // When the parent exits, the process is reparented and getppid changes, which ends the loop. The
  // 500 ms poll runs that check and the deadline at least twice a second.
  const pid_t parent = ::getppid();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline && ::getppid() == parent) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each connection is served to the end before the next is accepted.
    serve(fd);
    ::close(fd);
  }
  return 0;
}
