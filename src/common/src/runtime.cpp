/*
 * Runs tasks on three executors: an io_context driven by worker threads that the constructor
 * starts, and two thread pools, one for blocking work and one for local I/O. A work guard keeps
 * the workers' run() alive while the queue is empty. shutdown, called directly or from the
 * destructor, sets the stopping flag, releases the guard, then stops and joins each executor in
 * turn.
 */
#include "velmora/common/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velmora {

namespace {

// The processors this process may run on (its affinity, as `nproc` counts),
// not every one the machine has: scheduler threads beyond them only contend
// for the queue and wake one another.
unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // hardware_concurrency may return 0; the constructor's floor of two workers covers that.
  return std::thread::hardware_concurrency();
}

}  // namespace

struct Runtime::Impl {
  boost::asio::io_context io;
  // Held in an optional so shutdown can release it; while it exists, run() waits for more work
  // instead of returning.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;
  boost::asio::thread_pool blocking;
  boost::asio::thread_pool local_io;
  std::atomic<bool> stopping{false};
  std::once_flag stopped;

  Impl(unsigned blocking_threads, unsigned local_io_threads)
      : blocking(blocking_threads), local_io(local_io_threads) {}
};

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads, unsigned local_io_threads)
    : impl_(std::make_unique<Impl>(blocking_threads == 0 ? 1 : blocking_threads,
                                   local_io_threads == 0 ? 1 : local_io_threads)) {
  // Zero asks for one worker per usable processor, never fewer than two; zero pool sizes were
  // raised to one just above.
  if (worker_threads == 0) worker_threads = std::max(2u, usable_processors());
  impl_->guard.emplace(impl_->io.get_executor());
  for (unsigned i = 0; i < worker_threads; ++i) impl_->workers.emplace_back([this] { impl_->io.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) { boost::asio::post(impl_->io, std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> task) {
  boost::asio::post(impl_->blocking, std::move(task));
}

void Runtime::spawn_local_io(std::function<void()> task) {
  boost::asio::post(impl_->local_io, std::move(task));
}

bool Runtime::stopping() const { return impl_->stopping.load(); }

boost::asio::io_context& Runtime::io() { return impl_->io; }

void Runtime::shutdown() {
  // call_once lets the destructor run after an explicit shutdown without stopping or joining
  // anything twice.
  std::call_once(impl_->stopped, [this] {
    impl_->stopping.store(true);
    impl_->guard.reset();
    impl_->io.stop();
    for (auto& t : impl_->workers)
      if (t.joinable()) t.join();
    // stop comes before join, so join does not wait for the pool's queue to drain.
    impl_->blocking.stop();
    impl_->blocking.join();
    impl_->local_io.stop();
    impl_->local_io.join();
  });
}

}  // namespace velmora
