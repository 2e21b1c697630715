// The stand-in for the local agent server on 127.0.0.1, the one every test
// and the end-to-end runs use: the task WebSocket /ws/session/<id>?agent=tamsel
// (the subprotocol must carry the API token) and its HTTP calls. Each
// WebSocket session plays the script set for it step by step; every text the
// desktop writes is recorded byte for byte. HTTP requests are answered by the
// handler, then by the fixed reply set for their path, else 404. Real sockets,
// a thread per connection; any thread may call every member.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

class AgentServerStandin {
 public:
  struct Step {
    enum class Kind {
      send,         // send `text` as one text message
      send_binary,  // send `text` as one binary message
      expect,       // wait for the desktop's next message (recorded)
      close,        // close the WebSocket normally
      drop,         // drop the TCP connection without a close frame
      hold,         // wait until the test calls release()
      gate,         // wait for the next open_gate() call (each gate takes one)
    } kind = Kind::send;
    std::string text;
    std::size_t times = 1;  // send kinds: the text goes out this many times
  };
  using Script = std::vector<Step>;

  static Step send(std::string text) { return {Step::Kind::send, std::move(text)}; }
  static Step expect() { return {Step::Kind::expect, {}}; }
  // An event of the server: {"type": type, "data": data} (data omitted when empty).
  static Step event(const std::string& type, const std::string& data_json = {});
  static Step ready() { return event("ready"); }
  static Step hold() { return {Step::Kind::hold, {}}; }
  static Step gate() { return {Step::Kind::gate, {}}; }

  // How the server treats a WebSocket request.
  enum class Upgrade { answer, silent /* accept TCP, read the request, never answer */, refuse };

  struct SessionRecord {
    std::string target;       // request target, e.g. /ws/session/x?agent=tamsel
    std::string subprotocol;  // Sec-WebSocket-Protocol as sent
    std::vector<std::string> received;
    bool ended = false;  // the desktop side closed or dropped
  };

  struct Options {
    std::string token = "0123456789abcdef";
    std::uint16_t port = 0;  // 0: any free port
  };
  explicit AgentServerStandin(Options options);
  explicit AgentServerStandin(std::string token = "0123456789abcdef")
      : AgentServerStandin(Options{std::move(token), 0}) {}
  ~AgentServerStandin();
  AgentServerStandin(const AgentServerStandin&) = delete;
  AgentServerStandin& operator=(const AgentServerStandin&) = delete;

  std::uint16_t port() const { return port_; }
  std::string ws_base() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  const std::string& token() const { return token_; }

  // Scripts are taken one per WebSocket session in order; the last one is
  // reused when the queue runs out.
  void add_script(Script script);
  void set_upgrade(Upgrade upgrade);
  // An HTTP reply (GET /v1/sessions, /v1/sessions/<id>/messages, ...).
  struct HttpReply {
    int status = 200;
    std::string body;
    bool send_length = true;                                   // false: the body ends with the connection
    std::optional<std::uint64_t> declared_length;              // announced instead of the true length
    bool stall = false;                                        // read the request, never answer
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type and length
    std::optional<std::string> content_type;  // application/json unless set; empty: none sent
    bool stall_after_body = false;            // hold the connection open once the body is written
    std::optional<std::string> status_line;   // sent verbatim instead of "HTTP/1.1 <status> Reply"
    // Non-zero: after the head, one byte of the body (repeated from its start)
    // per interval until the declared length is sent; it never stalls.
    std::chrono::milliseconds drip_every{0};
  };
  struct HttpRequest {
    std::string method;
    std::string target;  // as sent, query included
    std::string path;    // target without the query
    std::string token;   // x-marrowgate-token
    std::string body;
  };
  void set_http_reply(const std::string& path, HttpReply reply);
  // Asked first for every HTTP request; std::nullopt leaves it to the fixed
  // replies. Runs on the connection's thread without the stand-in's lock.
  using HttpHandler = std::function<std::optional<HttpReply>(const HttpRequest&)>;
  void set_http_handler(HttpHandler handler);
  std::vector<HttpRequest> http_requests() const;
  // Stalled or dripping replies whose client went away before they ended.
  std::size_t abandoned_replies() const;

  std::vector<SessionRecord> sessions() const;
  // All desktop messages of every session, in arrival order.
  std::vector<std::string> received() const;
  // Waits until `condition` holds (checked under the lock after each change).
  bool wait_until(const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000)) const;
  void release();
  // Lets one gate step pass, now or when a session next reaches one.
  void open_gate();

 private:
  void serve();
  void handle(int fd);
  void play(int fd, std::size_t index);
  void abandoned();

  std::string token_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Script> scripts_;
  Script last_script_;
  Upgrade upgrade_ = Upgrade::answer;
  std::map<std::string, HttpReply> http_;
  HttpHandler http_handler_;
  std::vector<HttpRequest> http_requests_;
  std::size_t abandoned_replies_ = 0;
  std::vector<SessionRecord> sessions_;
  std::vector<std::string> received_;
  std::vector<int> open_fds_;
  bool released_ = false;
  std::uint64_t gates_opened_ = 0;
  std::uint64_t gates_passed_ = 0;
  bool stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace velmora::testing
