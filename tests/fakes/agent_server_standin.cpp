// Stand-in for the local agent server in the end-to-end runs (the frame's and
// the settings one). Started by the shell as `<bin> --host 127.0.0.1 --port
// <port>`; serves HTTP/1.1 on that port with what the page needs past its
// start screen:
//   GET /v1/health    {"status":"ok","model":"standin-model"}
//   GET /v1/settings  {"onboarding_completed":true}
//   GET /ws/events    404 (the page keeps running without its event socket)
//   POST /probe        stores the body in $FENWHIST_STATE_DIR/probe.json
//   POST /probe/<name> stores the body in $FENWHIST_STATE_DIR/probe-<name>.json
//                      (<name>: lower-case letters and '-')
//   OPTIONS            CORS preflight
// At start it writes its port and API token to $FENWHIST_STATE_DIR/sidecar.json;
// every request line is appended to $FENWHIST_STATE_DIR/requests.log.
// Ends when its parent is gone or after three minutes.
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

std::string state_file(const std::string& name) {
  const char* dir = std::getenv("FENWHIST_STATE_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

void write_atomically(const std::string& path, const std::string& text) {
  { std::ofstream(path + ".tmp") << text; }
  std::rename((path + ".tmp").c_str(), path.c_str());
}

void reply(int fd, const char* status, const std::string& body) {
  std::string head = std::string("HTTP/1.1 ") + status +
                     "\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n"
                     "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\nContent-Type: application/json\r\n"
                     "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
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

bool valid_probe_name(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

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
    if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
      for (const char* key : {"Content-Length:", "content-length:"}) {
        auto at = data.find(key);
        if (at != std::string::npos && at < header_end)
          content_length = std::strtoul(data.c_str() + at + std::strlen(key), nullptr, 10);
      }
    }
    if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
    if (data.size() > (1u << 20)) return;
  }
  const std::string line = data.substr(0, data.find("\r\n"));
  const std::string body = data.substr(header_end + 4, content_length);
  { std::ofstream(state_file("requests.log"), std::ios::app) << line << '\n'; }
  if (line.rfind("OPTIONS ", 0) == 0) return reply(fd, "204 No Content", "");
  if (line.rfind("GET /v1/health ", 0) == 0)
    return reply(fd, "200 OK", R"({"status":"ok","model":"standin-model"})");
  if (line.rfind("GET /v1/settings ", 0) == 0) return reply(fd, "200 OK", R"({"onboarding_completed":true})");
  if (line.rfind("POST /probe ", 0) == 0) {
    write_atomically(state_file("probe.json"), body);
    return reply(fd, "200 OK", "{}");
  }
  if (line.rfind("POST /probe/", 0) == 0) {
    const std::string name = line.substr(12, line.find(' ', 12) - 12);
    if (!valid_probe_name(name)) return reply(fd, "400 Bad Request", "{}");
    write_atomically(state_file("probe-" + name + ".json"), body);
    return reply(fd, "200 OK", "{}");
  }
  reply(fd, "404 Not Found", "{}");
}

}  // namespace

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
    std::perror("e2e_sidecar_standin: listen");
    return 1;
  }
  {
    const char* token = std::getenv("FENWHIST_API_TOKEN");
    write_atomically(state_file("sidecar.json"),
                     "{\"port\":" + std::to_string(port) + ",\"token\":\"" + (token ? token : "") + "\"}");
  }
  const pid_t parent = ::getppid();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (std::chrono::steady_clock::now() < deadline && ::getppid() == parent) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
  return 0;
}
