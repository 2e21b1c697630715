// The pretty host name that systemd-hostnamed serves on the system bus.
#pragma once

#include <optional>
#include <string>

namespace velmora::platform_linux {

// PrettyHostname of org.freedesktop.hostname1, or nothing when it is empty,
// when no system bus or hostnamed answers within `timeout_ms`, or on any
// error. Blocks the calling thread (never the main thread) for at most about
// `timeout_ms`.
std::optional<std::string> hostnamed_pretty_name(int timeout_ms = 2000);

}  // namespace velmora::platform_linux
