// A stand-in for the voice model's download site: plain HTTP/1.1 on
// 127.0.0.1, a real socket server on its own thread, one connection at a
// time, "Connection: close". Routes serve a body, a redirect or an error; a
// body may declare a false length or pause part-way until the test releases
// it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velmora::testing {

class ModelDownloadServer {
 public:
  struct Route {
    int status = 200;
    std::string location;    // sent as the Location header when not empty
    std::string body;        // sent first
    std::uint64_t zeros = 0;  // then this many zero bytes (large bodies without memory)
    std::optional<std::uint64_t> content_length;  // declared instead of the true length
    bool send_length = true;  // false: no Content-Length, the body ends at the close
    std::optional<std::uint64_t> hold_after;      // pause after this many body bytes until release()
  };

  ModelDownloadServer();
  ~ModelDownloadServer();
  ModelDownloadServer(const ModelDownloadServer&) = delete;
  ModelDownloadServer& operator=(const ModelDownloadServer&) = delete;

  // Sets the reply for `path`; unknown paths answer 404. Any thread.
  void route(const std::string& path, Route route);
  // Routes /hop<n> … /hop1 each redirecting to the next lower one, and /hop0
  // serving `target`. Any thread.
  void redirect_chain(int hops, Route target);
  std::string url(const std::string& path) const;
  int hits(const std::string& path) const;
  int requests() const;

  // Waits until a held body has paused; false after `timeout`. Any thread.
  bool wait_until_held(std::chrono::milliseconds timeout);
  // Lets a held body (and any later one) continue. Any thread.
  void release();

 private:
  void serve();
  void handle(int fd);
  bool send_all(int fd, const char* data, std::size_t size);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
  int requests_ = 0;
  bool held_ = false;
  bool released_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velmora::testing
