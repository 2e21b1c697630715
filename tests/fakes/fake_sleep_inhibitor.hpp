// A sleep inhibitor that counts what the keep-awake thread asks of it.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "velmora/platform/sleep_inhibitor.hpp"

namespace velmora::test {

struct SleepInhibitorLog {
  std::atomic<int> created{0};
  std::atomic<int> acquires{0};
  std::atomic<int> releases{0};
  std::atomic<bool> held{false};
};

class FakeSleepInhibitor final : public platform::SleepInhibitor {
 public:
  FakeSleepInhibitor(std::shared_ptr<SleepInhibitorLog> log, std::string failure)
      : log_(std::move(log)), failure_(std::move(failure)) {}

  Status acquire() override {
    ++log_->acquires;
    if (!failure_.empty()) return fail(failure_);
    log_->held = true;
    return success();
  }
  void release() override {
    ++log_->releases;
    log_->held = false;
  }

 private:
  std::shared_ptr<SleepInhibitorLog> log_;
  std::string failure_;
};

// A factory whose inhibitors report into `log`; a non-empty `failure` makes
// every acquire fail with that text.
inline platform::SleepInhibitorFactory fake_sleep_inhibitors(std::shared_ptr<SleepInhibitorLog> log,
                                                             std::string failure = {}) {
  return [log, failure]() -> std::unique_ptr<platform::SleepInhibitor> {
    ++log->created;
    return std::make_unique<FakeSleepInhibitor>(log, failure);
  };
}

}  // namespace velmora::test
