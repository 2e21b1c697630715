// A small HTTP/1.1 server on 127.0.0.1 standing in for the sites the shell
// downloads from (the update site, the voice model's download site): fixed
// replies per path, a real socket server on its own thread, one connection at
// a time, "Connection: close", plain or over TLS with a given certificate.
// It records every request. A reply may redirect, carry a large generated
// body, declare a false length or pause part-way
// until the test releases it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

// Any thread may call every member.
class TestHttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string reason;  // empty: the usual phrase for `status`
    std::string body;    // sent first
    std::string content_type = "application/octet-stream";
    bool send_content_length = true;  // false: the body ends when the connection closes
    std::string location;             // sent as the Location header when not empty
    std::uint64_t zeros = 0;          // after `body`, this many zero bytes, generated as they are sent
    std::optional<std::uint64_t> content_length;  // declared instead of the true length
    std::string content_length_text;              // declared verbatim when not empty (past 2^64, say)
    std::optional<std::uint64_t> hold_after;      // pause after this many body bytes until release()
  };
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
  };

  // The server's certificate chain and key, PEM.
  struct Tls {
    std::string cert_pem;
    std::string key_pem;
  };

  TestHttpServer();
  explicit TestHttpServer(const Tls& tls);  // serves HTTPS
  // Stopping lets a held body go (the connection ends without the rest).
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Sets the reply for `path`; unknown paths answer 404.
  void route(const std::string& path, Reply reply);
  // Routes /hop<n> … /hop1 each redirecting (302) to the next lower one, and
  // /hop0 serving `target`.
  void redirect_chain(int hops, Reply target);
  std::string url(const std::string& path) const;
  int hits(const std::string& path) const;
  std::vector<Request> requests() const;

  // Waits until a held body has paused; false after `timeout`.
  bool wait_until_held(std::chrono::milliseconds timeout);
  // Lets a held body (and any later one) continue.
  void release();

 private:
  void serve();
  struct Conn;
  void handle(Conn& conn);
  bool send_body(Conn& conn, const Reply& reply);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Reply> routes_;
  std::vector<Request> requests_;
  bool held_ = false;
  bool released_ = false;
  bool stopping_ = false;
  std::thread thread_;
  void* tls_ctx_ = nullptr;  // SSL_CTX when serving HTTPS
};

}  // namespace velmora::testing
