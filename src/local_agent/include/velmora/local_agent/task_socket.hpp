// The local agent server's task WebSocket: one local session's conversation
// on /ws/session/<id>?agent=tamsel, the API token offered as a subprotocol.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <string>

#include "velmora/common/result.hpp"
#include "velmora/local_agent/local_sidecar.hpp"

namespace velmora::local_agent {

using TaskSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Where and how to open a session's socket.
struct TaskSocketAddress {
  std::string host;         // to resolve, without brackets
  std::string port;         // 80 when the base names none
  std::string host_header;  // as the base writes it
  std::string target;
  std::string protocols;  // "marrowgate, <token>"
};

// A plain ws:// base only (the server listens on the loopback interface):
// "invalid local sidecar URL", or "invalid local sidecar token" for a token
// no header line can carry. Pure.
Result<TaskSocketAddress> task_socket_address(const Endpoint& endpoint, const std::string& local_session_id);

// Connects and upgrades `ws`, which then reads messages of at most 16 MiB
// and has no idle time-out; "local sidecar unavailable" when that fails or
// takes longer than `timeout` (a server that takes the connection but never
// answers the upgrade must not hold the task). Runs on `ws`'s executor.
boost::asio::awaitable<Status> open_task_socket(TaskSocket& ws, TaskSocketAddress address,
                                                std::chrono::milliseconds timeout);

}  // namespace velmora::local_agent
