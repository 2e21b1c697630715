// Awaiting blocking work from a coroutine on the runtime's scheduler. Apart
// from runtime.hpp so code that never awaits does not compile Asio's
// coroutine headers.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <type_traits>
#include <utility>

#include "velmora/common/runtime.hpp"

namespace velmora {

// Which of the runtime's pools runs the work: the general blocking pool
// (files, the secret store, state saves, relay HTTP), or the local I/O pool
// (calls to the local agent server and artifact transfers), so a slow local
// server never holds a thread relay work needs.
enum class BlockingPool { general, local_io };

// Runs `work` on `pool` and resumes the awaiting coroutine on its own
// executor with the result; no scheduler thread waits meanwhile. `work` must
// be copyable and return a value. Not a coroutine itself, so it keeps no frame
// of its own; GCC 12 destroys some temporaries that live across a suspension
// twice, so callers pass a lambda of plain captures or await a named
// variable.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> co_run_blocking(Runtime& runtime, F work,
                                                                 BlockingPool pool = BlockingPool::general) {
  using T = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(T)>(
      [runtime = &runtime, pool](auto handler, F job) {
        auto ex = boost::asio::get_associated_executor(handler);
        auto owned = std::make_shared<decltype(handler)>(std::move(handler));
        auto task = [owned, ex, job = std::move(job)]() mutable {
          auto result = std::make_shared<T>(job());
          boost::asio::post(ex, [owned, result] { std::move (*owned)(std::move(*result)); });
        };
        if (pool == BlockingPool::local_io) runtime->spawn_local_io(std::move(task));
        else runtime->spawn_blocking(std::move(task));
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace velmora
