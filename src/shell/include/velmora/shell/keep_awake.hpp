// Keep-awake: a thread that holds off system sleep while it runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "velmora/platform/sleep_inhibitor.hpp"

namespace velmora::shell {

// How often the keep-awake thread renews its request.
inline constexpr std::chrono::milliseconds kKeepAwakePeriod{30'000};

// One running keep-awake thread. Move-only; releasing it stops the thread
// (`stop_keep_awake`). Owned and used by one thread at a time.
class KeepAwakeHandle {
 public:
  KeepAwakeHandle(KeepAwakeHandle&&) noexcept;
  KeepAwakeHandle& operator=(KeepAwakeHandle&&) noexcept;
  ~KeepAwakeHandle();

  // Whether this handle still owns a thread (false after stop or a move).
  bool running() const noexcept;

  struct Shared;  // the stop flag the thread shares

 private:
  KeepAwakeHandle(std::shared_ptr<Shared> shared, std::thread thread);

  std::shared_ptr<Shared> stop_;
  std::thread thread_;

  friend KeepAwakeHandle start_keep_awake(platform::SleepInhibitorFactory, std::chrono::milliseconds);
  friend void stop_keep_awake(KeepAwakeHandle&);
};

// Starts the keep-awake thread: it takes the sleep hold at once and renews it
// every `period` until stopped, then gives it back. When the hold cannot be
// taken (no system bus, logind refuses) one line goes to stderr and the thread
// keeps trying quietly. A thread that cannot be created ends the program.
// A null `make_inhibitor` runs the thread without holding anything.
KeepAwakeHandle start_keep_awake(platform::SleepInhibitorFactory make_inhibitor,
                                 std::chrono::milliseconds period = kKeepAwakePeriod);

// Sets the stop flag, wakes the thread and joins it. The thread's wait is
// interruptible, so this returns as soon as the thread has released its hold,
// not after the rest of its period. No effect on a stopped handle.
void stop_keep_awake(KeepAwakeHandle& handle);

// Managed state: a lock around the running keep-awake thread, if any. The
// shell calls it on the main thread; the lock serialises all callers.
class KeepAwakeState {
 public:
  // `make_inhibitor` is what `set_keep_awake` starts new threads with.
  explicit KeepAwakeState(std::optional<KeepAwakeHandle> initial = std::nullopt,
                          platform::SleepInhibitorFactory make_inhibitor = nullptr);

  // Takes the handle out, leaving the state empty (run events at exit).
  std::optional<KeepAwakeHandle> take();
  // Whether a thread runs.
  bool running();
  // Starts or stops the thread under the lock, then rewrites `desktop.json`
  // in `state_dir` while still holding it; returns whether the thread runs.
  bool set(bool enabled, const std::filesystem::path& state_dir);

 private:
  std::mutex lock_;
  std::optional<KeepAwakeHandle> handle_;
  platform::SleepInhibitorFactory make_inhibitor_;
};

// Command set_keep_awake: starts or stops the thread as asked, rewrites
// `desktop.json` with the outcome (failures ignored) and returns whether the
// thread runs now.
bool set_keep_awake(KeepAwakeState& state, bool enabled);

// Command get_keep_awake: whether the thread runs. Does not read the file.
bool get_keep_awake(KeepAwakeState& state);

// Exit run events: takes the handle out and stops it.
void stop_keep_awake_at_exit(KeepAwakeState& state);

}  // namespace velmora::shell
