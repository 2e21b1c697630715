// A small HTTP/1.1 server on 127.0.0.1 for tests: fixed replies per path,
// one connection at a time, "Connection: close". It records every request.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

class TestHttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string reason = "OK";
    std::string body;
    std::string content_type = "application/octet-stream";
    bool send_content_length = true;  // false: the body ends when the connection closes
  };
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
  };

  TestHttpServer();
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Sets the reply for `path`; unknown paths answer 404. Any thread.
  void route(const std::string& path, Reply reply);
  std::string url(const std::string& path) const;
  int hits(const std::string& path) const;
  std::vector<Request> requests() const;

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Reply> routes_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace velmora::testing
