// The local agent server's task WebSocket: one local session's conversation
// on /ws/session/<id>?agent=tamsel, the API token offered as a subprotocol.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "velmora/common/result.hpp"
#include "velmora/local_agent/local_sidecar.hpp"

namespace velmora::local_agent {

// Where and how to open a session's socket.
struct TaskSocketAddress {
  std::string host;         // to resolve, without brackets
  std::string port;         // 80 when the base names none
  std::string host_header;  // as the base writes it
  std::string target;
  std::string protocols;  // "marrowgate, <token>", wiped by open_task_socket
};

// A plain ws:// base only (the server listens on the loopback interface):
// "invalid local sidecar URL", or "invalid local sidecar token" for a token
// no header line can carry. Pure.
Result<TaskSocketAddress> task_socket_address(const Endpoint& endpoint, const std::string& local_session_id);

// The socket itself. Beast stays in task_socket.cpp, so the session that
// drives it compiles without Beast's WebSocket templates.
class TaskSocket {
 public:
  explicit TaskSocket(const boost::asio::any_io_executor& ex);
  ~TaskSocket();
  TaskSocket(const TaskSocket&) = delete;
  TaskSocket& operator=(const TaskSocket&) = delete;

  enum class Read { text, other, closed, ended, failed };
  // One message: a text lands in `text`, which is left empty for every
  // other outcome (a binary message, the server's close, the end of the
  // stream, an error).
  boost::asio::awaitable<Read> read(std::string& text);
  // One text message; false when it failed.
  boost::asio::awaitable<bool> write_text(const std::string& text);
  // Called for every control frame (Beast answers pings itself); `close`
  // tells a close frame from a ping or pong.
  void on_control(std::function<void(bool close)> callback);
  // Shuts the connection down at once; a pending read then ends.
  void drop();

 private:
  friend boost::asio::awaitable<Status> open_task_socket(TaskSocket& ws, TaskSocketAddress address,
                                                         std::chrono::milliseconds timeout);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Connects and upgrades `ws`, which then reads messages of at most 16 MiB
// and has no idle time-out; "local sidecar unavailable" when that fails or
// takes longer than `timeout` (a server that takes the connection but never
// answers the upgrade must not hold the task). Runs on `ws`'s executor.
boost::asio::awaitable<Status> open_task_socket(TaskSocket& ws, TaskSocketAddress address,
                                                std::chrono::milliseconds timeout);

}  // namespace velmora::local_agent
