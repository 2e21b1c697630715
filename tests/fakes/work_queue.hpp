// Work handed to a main thread that a test drives: queued from any thread,
// run when the test pumps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace velmora::fakes {

class WorkQueue {
 public:
  void push(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    queued_.notify_all();
  }
  // Runs what is queued, and what that queues, until none is left.
  void pump() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  // Waits until something is queued; false when `deadline` passes first.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return queued_.wait_until(lock, deadline, [&] { return !queue_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace velmora::fakes
