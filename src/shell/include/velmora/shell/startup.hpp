// Start-up values that live for one process: the local agent server's port,
// the API token and the initialisation script of window `main`.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "velmora/common/result.hpp"

namespace velmora::shell {

inline constexpr std::uint16_t kFallbackServerPort = 8765;
// The page's platform global: this is the Linux build.
inline constexpr std::string_view kPagePlatform = "linux";

// What start-up hands to the setup hook, once.
struct LaunchContext {
  std::string api_token;    // 64 lower-case hex digits
  std::string ws_base;      // "ws://127.0.0.1:" + port
  std::string init_script;  // the four window globals
  std::uint16_t port = 0;
};

// Binds 127.0.0.1:0 (backlog 128), reads the chosen port and closes the
// listener; 8765 when any step fails. Never fails. Any thread.
std::uint16_t pick_server_port();

// Fills a buffer from the operating system's random source; failure is an
// error, never a weaker source.
using RandomSource = std::function<Status(std::span<std::uint8_t>)>;
RandomSource system_random_source();

// Two random version-4 UUIDs, each as 32 lower-case hex digits, joined.
// Fails only when the random source fails. Any thread.
Result<std::string> make_api_token(const RandomSource& random = system_random_source());

std::string http_base(std::uint16_t port);
std::string ws_base(std::uint16_t port);

// A double-quoted JavaScript string literal of `text`.
std::string quote_script_string(std::string_view text);

// "window.__FENWHIST_HTTP__=...;window.__FENWHIST_WS__=...;
// window.__FENWHIST_API_TOKEN__=...;window.__VXQ_PLATFORM__=...;" (one line).
std::string build_init_script(std::string_view http_base, std::string_view ws_base,
                              std::string_view api_token, std::string_view platform = kPagePlatform);

// Port, token, bases and script in one go; fails only with the random source.
Result<LaunchContext> make_launch_context(const RandomSource& random = system_random_source());

}  // namespace velmora::shell
