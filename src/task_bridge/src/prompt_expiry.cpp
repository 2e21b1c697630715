/*
 * Wakes the sessions whose task has a prompt past its deadline, all from one repeating timer
 * shared by the bridge. `watch` files a callback under the task's route, session and task key and
 * arms the timer when none is running. Each period `check` reads every task record once, collects
 * the keys that are due and calls the callbacks registered under them. The timer re-arms itself
 * while any watcher remains and stops when it is cancelled or the map has emptied. The handle
 * `watch` returns removes only its own callback, found by id, when its last copy goes.
 */
#include "prompt_expiry.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "velmora/remote_state/remote_service.hpp"

namespace velmora::task_bridge::detail {

namespace net = boost::asio;

// The approval is tested first, then the interaction. An id without a deadline, or a deadline
// without an id, never counts as due. For example, a deadline of 1000 at now_ms 1000 is due, and
// at 999 it is not.
bool prompt_due(const remote::PersistedRemoteTask& task, std::uint64_t now_ms) {
  if (task.pending_approval_id && task.pending_approval_expires_at_ms &&
      *task.pending_approval_expires_at_ms <= now_ms)
    return true;
  return task.pending_interaction_id && task.pending_interaction_expires_at_ms &&
         *task.pending_interaction_expires_at_ms <= now_ms;
}

// The timer lives in its own pending wait only, so nothing holds it past the
// io_context's shutdown; it runs while something is watched.
struct PromptExpiry::State : std::enable_shared_from_this<State> {
  using Key = std::tuple<std::string, std::string, std::string>;
  struct Watcher {
    std::uint64_t id = 0;
    std::function<void()> due;
  };

  State(net::io_context& context, std::shared_ptr<remote::RemoteInner> state, std::chrono::milliseconds every)
      : io(context), inner(std::move(state)), period(every) {}

  // The handler holds both the state and the timer, so each lives exactly as long as a wait is
  // pending. `running` is cleared under the lock only when the chain stops, which lets a later
  // `watch` start a new one.
  void arm(std::shared_ptr<net::steady_timer> timer) {
    timer->expires_after(period);
    timer->async_wait([self = shared_from_this(), timer](boost::system::error_code ec) {
      if (!ec) self->check();
      std::lock_guard lock(self->mutex);
      if (ec || self->watchers.empty()) {
        self->running = false;
        return;
      }
      self->arm(timer);
    });
  }

  // Keys are gathered inside `with_state`, and the callbacks are copied under the mutex and then
  // run with no lock held, so a callback may call `watch` or drop its handle without deadlocking.
  // A task stays due until its record changes, so its callbacks run again at every check until
  // then.
  void check() {
    const std::uint64_t now = inner->now_ms();
    std::vector<Key> due;
    (void)inner->with_state([&](remote::RemoteState& state) -> Result<bool> {
      for (const auto& t : state.persisted.tasks)
        if (prompt_due(t, now)) due.emplace_back(t.route_id, t.remote_session_id, t.task_id);
      return true;
    });
    std::vector<std::function<void()>> wakes;
    {
      std::lock_guard lock(mutex);
      for (const auto& key : due) {
        auto [first, last] = watchers.equal_range(key);
        for (auto it = first; it != last; ++it) wakes.push_back(it->second.due);
      }
    }
    for (const auto& wake : wakes) wake();
  }

  net::io_context& io;
  const std::shared_ptr<remote::RemoteInner> inner;
  const std::chrono::milliseconds period;
  std::mutex mutex;
  // A multimap, because several sessions may watch the same route, session and task; the id tells
  // their entries apart.
  std::multimap<Key, Watcher> watchers;
  std::uint64_t next_id = 0;
  bool running = false;
};

PromptExpiry::PromptExpiry(net::io_context& io, std::shared_ptr<remote::RemoteInner> inner,
                           std::chrono::milliseconds period)
    : state_(std::make_shared<State>(io, std::move(inner), period)) {}

PromptExpiry::Watch PromptExpiry::watch(std::string route_id, std::string remote_session_id,
                                        std::string task_id, std::function<void()> due) {
  State::Key key{std::move(route_id), std::move(remote_session_id), std::move(task_id)};
  std::uint64_t id = 0;
  // Decided under the lock so that, of several concurrent first watchers, only one arms the timer.
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    id = ++state_->next_id;
    state_->watchers.emplace(key, State::Watcher{id, std::move(due)});
    start = !state_->running;
    state_->running = true;
  }
  if (start) state_->arm(std::make_shared<net::steady_timer>(state_->io));
  // A null pointer with a custom deleter: the deleter removes the entry matching both key and id
  // and does nothing when the entry is already gone. It holds `state` so that removal still works
  // after the PromptExpiry itself is destroyed.
  return Watch(static_cast<void*>(nullptr), [state = state_, key = std::move(key), id](void*) {
    std::lock_guard lock(state->mutex);
    auto [first, last] = state->watchers.equal_range(key);
    for (auto it = first; it != last; ++it) {
      if (it->second.id != id) continue;
      state->watchers.erase(it);
      return;
    }
  });
}

}  // namespace velmora::task_bridge::detail
