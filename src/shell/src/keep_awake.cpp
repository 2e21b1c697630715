#include "velmora/shell/keep_awake.hpp"

#include <condition_variable>
#include <cstdlib>
#include <utility>

#include "velmora/common/log.hpp"
#include "velmora/shell/desktop_settings.hpp"

namespace velmora::shell {

// The stop flag, with a condition variable so that stop wakes the thread
// instead of waiting out the rest of its period.
struct KeepAwakeHandle::Shared {
  std::mutex lock;
  std::condition_variable wake;
  bool stop = false;
};

namespace {

void keep_awake_worker(std::shared_ptr<KeepAwakeHandle::Shared> shared,
                       platform::SleepInhibitorFactory make_inhibitor, std::chrono::milliseconds period) {
  std::unique_ptr<platform::SleepInhibitor> inhibitor = make_inhibitor ? make_inhibitor() : nullptr;
  bool reported = false;
  std::unique_lock lock(shared->lock);
  while (!shared->stop) {
    if (inhibitor) {
      lock.unlock();
      Status held = inhibitor->acquire();
      lock.lock();
      // One line per thread: without a system bus every renewal would fail.
      if (!held.ok() && !reported) {
        log_line("[fenwhist] keep-awake unavailable: ", held.error());
        reported = true;
      }
    }
    shared->wake.wait_for(lock, period, [&] { return shared->stop; });
  }
  lock.unlock();
  if (inhibitor) inhibitor->release();
}

}  // namespace

KeepAwakeHandle::KeepAwakeHandle(std::shared_ptr<Shared> shared, std::thread thread)
    : stop_(std::move(shared)), thread_(std::move(thread)) {}

KeepAwakeHandle::KeepAwakeHandle(KeepAwakeHandle&&) noexcept = default;

KeepAwakeHandle& KeepAwakeHandle::operator=(KeepAwakeHandle&& other) noexcept {
  if (this != &other) {
    stop_keep_awake(*this);
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

KeepAwakeHandle::~KeepAwakeHandle() { stop_keep_awake(*this); }

bool KeepAwakeHandle::running() const noexcept { return thread_.joinable(); }

KeepAwakeHandle start_keep_awake(platform::SleepInhibitorFactory make_inhibitor,
                                 std::chrono::milliseconds period) {
  auto shared = std::make_shared<KeepAwakeHandle::Shared>();
  try {
    std::thread thread(keep_awake_worker, shared, std::move(make_inhibitor), period);
    return KeepAwakeHandle(std::move(shared), std::move(thread));
  } catch (const std::system_error& e) {
    log_line("failed to spawn thread: ", e.what());
    std::_Exit(101);  // a fatal error, as at start-up
  }
}

void stop_keep_awake(KeepAwakeHandle& handle) {
  if (handle.stop_) {
    {
      std::lock_guard lock(handle.stop_->lock);
      handle.stop_->stop = true;
    }
    handle.stop_->wake.notify_all();
  }
  if (handle.thread_.joinable()) handle.thread_.join();
  handle.stop_.reset();
}

KeepAwakeState::KeepAwakeState(std::optional<KeepAwakeHandle> initial,
                               platform::SleepInhibitorFactory make_inhibitor)
    : handle_(std::move(initial)), make_inhibitor_(std::move(make_inhibitor)) {}

std::optional<KeepAwakeHandle> KeepAwakeState::take() {
  std::lock_guard lock(lock_);
  return std::exchange(handle_, std::nullopt);
}

bool KeepAwakeState::running() {
  std::lock_guard lock(lock_);
  return handle_.has_value();
}

bool KeepAwakeState::set(bool enabled, const std::filesystem::path& state_dir) {
  std::lock_guard lock(lock_);
  if (enabled && !handle_) handle_.emplace(start_keep_awake(make_inhibitor_));
  if (!enabled && handle_) {
    stop_keep_awake(*handle_);
    handle_.reset();
  }
  const bool running = handle_.has_value();
  write_keep_awake_setting(state_dir, running);
  return running;
}

bool set_keep_awake(KeepAwakeState& state, bool enabled) { return state.set(enabled, resolve_state_dir()); }

bool get_keep_awake(KeepAwakeState& state) { return state.running(); }

void stop_keep_awake_at_exit(KeepAwakeState& state) {
  if (auto handle = state.take()) stop_keep_awake(*handle);
}

}  // namespace velmora::shell
