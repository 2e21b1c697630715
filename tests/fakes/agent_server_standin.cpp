/*
 * Runs a loopback server whose acceptor thread hands each accepted connection's raw descriptor to
 * a worker thread running handle(). handle() reads one HTTP request. A plain request is answered
 * by the installed handler, then by the fixed reply for its path, else 404. A WebSocket request to
 * /ws/session/ instead plays the next queued script and records every message the desktop sends.
 * All shared state sits under mutex_, and changed_ is notified after each recorded change. The
 * destructor sets stopping_, shuts down open sockets, wakes the blocked accept with a connection
 * of its own, and then joins every thread.
 */
#include "agent_server_standin.hpp"

#include <sys/socket.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>

namespace velmora::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// The listening socket lives in the acceptor thread; it is woken by a
// connection of our own when the server stops.
struct Listener {
  explicit Listener(std::uint16_t port)
      : acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), port)) {}
  net::io_context io;
  tcp::acceptor acceptor;
};

}  // namespace

AgentServerStandin::Step AgentServerStandin::event(const std::string& type, const std::string& data_json) {
  std::string text = R"({"type":")" + type + "\"";
  if (!data_json.empty()) text += R"(,"data":)" + data_json;
  text += "}";
  return send(std::move(text));
}

AgentServerStandin::AgentServerStandin(Options options) : token_(std::move(options.token)) {
  // Held by shared_ptr so that the acceptor thread's copy keeps the io_context and acceptor alive
  // for as long as the thread runs.
  auto listener = std::make_shared<Listener>(options.port);
  // Read after binding, so a requested port 0 becomes the real port that tests connect to.
  port_ = listener->acceptor.local_endpoint().port();
  acceptor_ = std::thread([this, listener] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(listener->io);
      listener->acceptor.accept(socket, ec);
      // The lock is taken only after accept returns. Accept blocks without it, so the destructor's
      // wake connection is accepted and then discarded here once stopping_ is set.
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (ec) continue;
      // The descriptor is released so this socket's destruction leaves it open; the worker wraps
      // it in a socket of its own, which closes it.
      const int fd = socket.release(ec);
      if (ec) continue;
      // Kept so the destructor can shut the connection down and unblock the worker's reads.
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { handle(fd); });
    }
  });
}

AgentServerStandin::~AgentServerStandin() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Also set so that sessions waiting in a hold step end during shutdown.
    released_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  {
    net::io_context io;
    tcp::socket wake(io);
    boost::system::error_code ec;
    // Connecting wakes the acceptor thread's blocking accept; a failed connect is ignored.
    wake.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
  }
  // The acceptor is joined first, so no worker can be added after the list is swapped out below.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void AgentServerStandin::add_script(Script script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
}

void AgentServerStandin::set_upgrade(Upgrade upgrade) {
  std::lock_guard lock(mutex_);
  upgrade_ = upgrade;
}

void AgentServerStandin::set_http_reply(const std::string& path, HttpReply reply) {
  std::lock_guard lock(mutex_);
  http_[path] = std::move(reply);
}

void AgentServerStandin::set_http_handler(HttpHandler handler) {
  std::lock_guard lock(mutex_);
  http_handler_ = std::move(handler);
}

std::vector<AgentServerStandin::HttpRequest> AgentServerStandin::http_requests() const {
  std::lock_guard lock(mutex_);
  return http_requests_;
}

std::size_t AgentServerStandin::abandoned_replies() const {
  std::lock_guard lock(mutex_);
  return abandoned_replies_;
}

void AgentServerStandin::abandoned() {
  {
    std::lock_guard lock(mutex_);
    // Connections cut by the destructor's shutdown are not counted as abandoned.
    if (stopping_) return;
    ++abandoned_replies_;
  }
  changed_.notify_all();
}

std::vector<AgentServerStandin::SessionRecord> AgentServerStandin::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::vector<std::string> AgentServerStandin::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool AgentServerStandin::wait_until(const std::function<bool()>& condition,
                                    std::chrono::milliseconds timeout) const {
  // Checks the condition without the lock, then sleeps on changed_ until the next notified change
  // or the shared deadline. After the deadline it reports the condition one last time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    bool timed_out = false;
    {
      std::unique_lock lock(mutex_);
      timed_out = changed_.wait_until(lock, deadline) == std::cv_status::timeout;
    }
    // Asked without the lock: conditions read the stand-in through its members.
    if (timed_out) return condition();
  }
}

void AgentServerStandin::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

void AgentServerStandin::open_gate() {
  {
    std::lock_guard lock(mutex_);
    // A counter rather than a flag, so several openings made before any gate is reached let that
    // many gate steps pass.
    ++gates_opened_;
  }
  changed_.notify_all();
}

void AgentServerStandin::handle(int fd) {
  net::io_context io;
  tcp::socket socket(io, tcp::v4(), fd);
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  boost::system::error_code ec;
  // Exactly one request is read per connection; on a read error the worker returns and the socket
  // closes the descriptor.
  http::read(socket, buffer, request, ec);
  if (ec) return;
  const std::string target(request.target());
  // Only the task socket upgrades; other paths (the page's /ws/events among
  // them) get a plain 404 like any unknown request.
  if (!websocket::is_upgrade(request) || target.rfind("/ws/session/", 0) != 0) {
    // path is the target up to '?', so /v1/inbox/x/resolve?y=1 is matched as /v1/inbox/x/resolve.
    // A missing token header is recorded as empty.
    HttpRequest seen{std::string(request.method_string()), target, target.substr(0, target.find('?')),
                     std::string(request["x-marrowgate-token"]), request.body()};
    HttpHandler handler;
    {
      std::lock_guard lock(mutex_);
      http_requests_.push_back(seen);
      handler = http_handler_;
    }
    changed_.notify_all();
    std::optional<HttpReply> handled = handler ? handler(seen) : std::nullopt;
    HttpReply reply{404, "{}"};
    if (handled) {
      reply = std::move(*handled);
    } else {
      std::lock_guard lock(mutex_);
      if (auto it = http_.find(seen.path); it != http_.end()) reply = it->second;
    }
    // Stalls by reading until the client closes or the destructor shuts the socket down, then
    // counts an abandoned reply.
    if (reply.stall) {
      char byte;
      while (::recv(fd, &byte, 1, 0) > 0) {
      }
      abandoned();
      return;
    }
    const std::string content_type = reply.content_type.value_or("application/json");
    // status_line replaces the whole first line verbatim. An empty content_type sends no
    // Content-Type header, and send_length false leaves the body to end when the connection
    // closes.
    std::string head =
        reply.status_line.value_or("HTTP/1.1 " + std::to_string(reply.status) + " Reply") + "\r\n";
    if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (reply.send_length)
      head += "Content-Length: " + std::to_string(reply.declared_length.value_or(reply.body.size())) + "\r\n";
    head += "Connection: close\r\n\r\n";
    net::write(socket, net::buffer(head), ec);
    if (!ec && reply.drip_every.count() > 0) {
      const std::uint64_t length = reply.declared_length.value_or(reply.body.size());
      // Cycles through the body one byte at a time: a body of "abc" with declared length 5 sends
      // a, b, c, a, b. An empty body sends nothing, and stopping_ cuts the wait short.
      for (std::uint64_t sent = 0; sent < length && !reply.body.empty(); ++sent) {
        {
          std::unique_lock lock(mutex_);
          if (changed_.wait_for(lock, reply.drip_every, [&] { return stopping_; })) return;
        }
        net::write(socket, net::buffer(&reply.body[sent % reply.body.size()], 1), ec);
        if (ec) {
          abandoned();
          return;
        }
      }
    } else if (!ec) {
      net::write(socket, net::buffer(reply.body), ec);
    }
    // Holds the connection after the body until the client goes away. Unlike a stall, this is not
    // counted as abandoned.
    if (reply.stall_after_body) {
      char byte;
      while (::recv(fd, &byte, 1, 0) > 0) {
      }
      return;
    }
    // Shutting down the send side marks the end of the body; the socket closes once this worker
    // returns.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    return;
  }

  Upgrade upgrade;
  std::size_t index;
  Script script;
  const std::string protocol(request[http::field::sec_websocket_protocol]);
  {
    std::lock_guard lock(mutex_);
    upgrade = upgrade_;
    index = sessions_.size();
    // The session is recorded before it is answered, so silent and refused upgrades also appear in
    // sessions().
    sessions_.push_back({target, protocol, {}, false});
    // Takes the next queued script, or else reuses the last one taken. If no script was ever
    // added, the session just records messages until the desktop disconnects.
    if (!scripts_.empty()) {
      last_script_ = std::move(scripts_.front());
      scripts_.pop_front();
    }
    script = last_script_;
  }
  changed_.notify_all();
  // index stays valid because sessions_ only grows.
  auto mark_ended = [&] {
    {
      std::lock_guard lock(mutex_);
      sessions_[index].ended = true;
    }
    changed_.notify_all();
  };
  if (upgrade == Upgrade::silent) {
    char byte;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
    mark_ended();
    return;
  }
  // The subprotocol must be exactly "marrowgate, " followed by the token; anything else gets 401.
  const bool token_ok = protocol == "marrowgate, " + token_;
  if (upgrade == Upgrade::refuse || !token_ok) {
    http::response<http::string_body> response{http::status::unauthorized, 11};
    response.prepare_payload();
    http::write(socket, response, ec);
    mark_ended();
    return;
  }
  websocket::stream<tcp::socket> ws(std::move(socket));
  // Echoes only "marrowgate" as the accepted subprotocol.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, "marrowgate"); }));
  ws.accept(request, ec);
  if (ec) return mark_ended();

  // Records each message both in its own session and in the global arrival-ordered list.
  auto read_one = [&]() -> bool {
    beast::flat_buffer in;
    ws.read(in, ec);
    if (ec) return false;
    {
      std::lock_guard lock(mutex_);
      sessions_[index].received.push_back(beast::buffers_to_string(in.data()));
      received_.push_back(sessions_[index].received.back());
    }
    changed_.notify_all();
    return true;
  };
  for (const auto& step : script) {
    switch (step.kind) {
      case Step::Kind::send:
      case Step::Kind::send_binary:
        ws.text(step.kind == Step::Kind::send);
        // A write error stops the repeats and ends the session.
        for (std::size_t i = 0; i < step.times && !ec; ++i) ws.write(net::buffer(step.text), ec);
        if (ec) return mark_ended();
        break;
      case Step::Kind::expect:
        if (!read_one()) return mark_ended();
        break;
      case Step::Kind::close:
        // A close failure is ignored; the reads after the script then fail and end the session.
        ws.close(websocket::close_code::normal, ec);
        break;
      case Step::Kind::drop:
        ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        ws.next_layer().close(ec);
        return mark_ended();
      case Step::Kind::hold: {
        std::unique_lock lock(mutex_);
        // Passes once release() or the destructor sets released_; that flag is never cleared, so
        // later hold steps pass at once.
        changed_.wait(lock, [&] { return released_; });
        break;
      }
      case Step::Kind::gate: {
        std::unique_lock lock(mutex_);
        // Openings and passes are counted across all sessions, so each gate consumes one opening.
        // During shutdown a gate passes without one.
        changed_.wait(lock, [&] { return stopping_ || gates_opened_ > gates_passed_; });
        ++gates_passed_;
        break;
      }
    }
  }
  // After the script, keeps recording desktop messages until a read fails.
  while (read_one()) {
  }
  mark_ended();
}

}  // namespace velmora::testing
