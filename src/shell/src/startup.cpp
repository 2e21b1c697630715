/*
 * Prepares what a launch needs: a free loopback port for the server, a random API token, and the
 * page's init script that carries both. make_launch_context picks the port first, then the token,
 * then builds the http and ws bases and the script. Only the token's random source can make it
 * fail, since port trouble falls back to kFallbackServerPort.
 */
#include "velmora/shell/startup.hpp"

#include "velmora/common/encoding.hpp"
#include "velmora/common/file_io.hpp"
#include "velmora/common/json.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace velmora::shell {

// Binds port 0 so the kernel picks a free loopback port, reads the port back with getsockname, and
// closes the socket when listener goes out of scope. A failure at any step returns
// kFallbackServerPort.
std::uint16_t pick_server_port() {
  const file_io::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = listener.get();
  if (fd < 0) return kFallbackServerPort;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::uint16_t port = kFallbackServerPort;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 128) == 0) {
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) port = ntohs(bound.sin_port);
  }
  return port;
}

RandomSource system_random_source() {
  // Loops because getrandom may return fewer bytes than asked for or be interrupted. EINTR is
  // retried, and any other error fails the whole fill.
  return [](std::span<std::uint8_t> out) -> Status {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(std::string("the system random source failed: ") + std::strerror(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return success();
  };
}

// Builds two 16-byte random blocks shaped as version-4 UUIDs and appends them with append_hex.
// Each block fixes 6 bits, leaving 122 random.
Result<std::string> make_api_token(const RandomSource& random) {
  std::string token;
  token.reserve(64);
  for (int uuid = 0; uuid < 2; ++uuid) {
    std::array<std::uint8_t, 16> bytes{};
    VELMORA_TRY(random(bytes));
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 9562 variant
    append_hex(token, bytes);
  }
  return token;
}

std::string http_base(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }
std::string ws_base(std::uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port); }

// A JSON string literal is a valid script string literal.
std::string quote_script_string(std::string_view text) { return json::quote(text); }

std::string build_init_script(std::string_view http, std::string_view ws, std::string_view token,
                              std::string_view platform) {
  // Every value goes through a JSON quote, so text holding quotes or backslashes stays inside its
  // string literal.
  return "window.__FENWHIST_HTTP__=" + quote_script_string(http) +
         ";window.__FENWHIST_WS__=" + quote_script_string(ws) +
         ";window.__FENWHIST_API_TOKEN__=" + quote_script_string(token) +
         ";window.__VXQ_PLATFORM__=" + quote_script_string(platform) + ";";
}

Result<LaunchContext> make_launch_context(const RandomSource& random) {
  LaunchContext launch;
  launch.port = pick_server_port();
  auto token = make_api_token(random);
  // A random-source failure stops the launch before any further field is filled in.
  if (!token) return std::move(token).take_error();
  launch.api_token = std::move(*token);
  launch.ws_base = ws_base(launch.port);
  launch.init_script = build_init_script(http_base(launch.port), launch.ws_base, launch.api_token);
  return launch;
}

}  // namespace velmora::shell
