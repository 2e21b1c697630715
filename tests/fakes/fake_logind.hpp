// A private D-Bus daemon with a stand-in systemd-logind on it, for testing the
// real sleep inhibitor layer. Inhibit hands out one end of a pipe and keeps
// the other, so the test can see whether the caller still holds its lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace velmora::test {

class FakeLogind {
 public:
  // Starts dbus-daemon and serves org.freedesktop.login1 on it; nullptr and
  // `why` on failure.
  static std::unique_ptr<FakeLogind> start(std::string& why);
  ~FakeLogind();

  // The bus address, for DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& address() const;
  int inhibit_calls() const;
  // Arguments of the last Inhibit call: what, who, why, mode.
  std::vector<std::string> last_arguments() const;
  // Whether the caller still holds the descriptor of the last lock handed out.
  bool last_lock_held() const;

  struct Impl;

 private:
  explicit FakeLogind(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::test
