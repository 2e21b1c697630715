// The async signals of one route worker: its stop signal (a watched flag
// whose writing end sits in the worker map) and its outgoing wake-up channel.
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
  // One queued notification is enough: readers test the flags before every
  // wait, so a ring that does not land (see OutgoingChannel) loses nothing.
  Notify notify;

  // True once a stop was asked for or the writing end is gone.
  bool stopped() const { return stop.load() || sender_gone.load(); }
  void signal() noexcept { notify.try_send(boost::system::error_code{}); }
};

// The wake-up channel of a route. Wake-ups coalesce into one flag: each only
// asks for a push, and a push sends at most one frame. The doorbell only
// rouses a waiting worker; the flag is the truth, so a doorbell ring lost to
// Asio 1.81's channel state after a cancelled receive (try_send then fails
// until the next receive starts) loses nothing. Never blocks; any thread.
class OutgoingChannel final : public task_bridge::OutgoingWake {
 public:
  explicit OutgoingChannel(const boost::asio::any_io_executor& ex) : doorbell_(ex, 1) {}
  void wake() noexcept override {
    pending_.store(true);
    doorbell_.try_send(boost::system::error_code{});
  }
  // True once per batch of wake-ups.
  bool take() { return pending_.exchange(false); }
  Notify& doorbell() { return doorbell_; }

 private:
  std::atomic<bool> pending_{false};
  Notify doorbell_;
};

}  // namespace velmora::relay::detail
