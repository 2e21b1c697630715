// The one async runtime: a multi-threaded Asio scheduler for tasks and
// coroutines, a pool for blocking work, and a second pool for the calls to
// the local agent server and artifact transfers, so a slow local server
// never holds a thread the relay route workers or the IPC commands need.
// Started at start-up,
// stopped at exit. Asio itself stays out of this header: it only declares
// io_context, and code that runs on it includes <boost/asio/io_context.hpp>.
#pragma once

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace velmora {

class Runtime {
 public:
  // worker_threads 0 means one per processor the process may run on (at least 2).
  explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 8, unsigned local_io_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs a short task on a worker thread. Any thread.
  void spawn(std::function<void()> task);
  // Runs work that may block (files, hashing, HTTP) on the blocking pool. Any thread.
  void spawn_blocking(std::function<void()> task);
  // Runs a blocking call to the local agent server, or an artifact transfer,
  // on the local I/O pool. Any thread.
  void spawn_local_io(std::function<void()> task);
  // True once shutdown has begun: long transfers poll it to end early.
  bool stopping() const;
  // The scheduler, for coroutines and timers.
  boost::asio::io_context& io();
  // Stops accepting work, cancels what waits and joins every thread. Idempotent.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
