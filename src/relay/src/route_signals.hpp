// The async signals of one route worker: its stop signal (a watched flag
// whose writing end sits in the worker map) and its outgoing wake-up flag.
// One bell serves both, and the live connection's reader and heartbeat ring
// it too, so a waiting worker has exactly one wait: nothing is cancelled
// (and no other thread woken for it) each time it wakes.
// Private: Asio stays out of public headers.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <memory>

#include "velmora/task_bridge/task_bridge.hpp"

namespace velmora::relay::detail {

using Notify = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct StopState {
  explicit StopState(const boost::asio::any_io_executor& ex) : notify(ex, 1) {}
  std::atomic<bool> stop{false};
  std::atomic<bool> sender_gone{false};
  // The worker's bell. A ring carries nothing: waiters test their flags
  // before every wait, so one queued ring is enough.
  Notify notify;

  // True once a stop was asked for or the writing end is gone.
  bool stopped() const { return stop.load() || sender_gone.load(); }
  void signal() noexcept { ring(); }
  void ring() noexcept { notify.try_send(boost::system::error_code{}); }
  // After a wait on the bell was cancelled (it lost a race): Asio 1.81 then
  // leaves the channel refusing rings until the next wait starts, so a ring
  // in between would be lost. Drops any queued ring; the flags hold it.
  void rearm() { notify.reset(); }
};

// The wake-up flag of a route. Wake-ups coalesce into one flag: each only
// asks for a push, and a push sends at most one frame. The bell only rouses
// a waiting worker; the flag is the truth. Never blocks; any thread.
class OutgoingChannel final : public task_bridge::OutgoingWake {
 public:
  explicit OutgoingChannel(std::shared_ptr<StopState> bell) : bell_(std::move(bell)) {}
  void wake() noexcept override {
    pending_.store(true);
    bell_->ring();
  }
  // True once per batch of wake-ups.
  bool take() { return pending_.exchange(false); }

 private:
  std::atomic<bool> pending_{false};
  std::shared_ptr<StopState> bell_;
};

}  // namespace velmora::relay::detail
