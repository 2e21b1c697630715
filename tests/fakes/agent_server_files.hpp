// The local agent server's session files, served through the stand-in's HTTP
// hook: GET /v1/sessions/<id>/artifacts lists them and
// GET /v1/sessions/<id>/artifacts/download?path=<path> serves one. A file can
// be scripted to misbehave the ways a real server might. Any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_server_standin.hpp"

namespace velmora::testing {

class AgentServerFiles {
 public:
  enum class Serve {
    normal,
    redirect,      // 302 to a loopback address that serves the same file
    stall_midway,  // half the body, then nothing while the connection stays open
    over_cap,      // announces a length beyond the largest artifact
    no_type,       // no Content-Type
    short_body,    // announces one byte more than it sends, then closes
    drip,          // the whole body, one byte every 20 ms: never a stall
  };
  struct File {
    std::string path;  // relative; the name is its last segment
    std::string body;
    double modified_at = 0;  // seconds since the Unix epoch
    std::string content_type = "application/octet-stream";
    Serve serve = Serve::normal;
    std::optional<std::string> name;  // listed instead of the path's last segment
  };

  // An empty session id serves the same files for every session.
  explicit AgentServerFiles(std::string session_id = {}) : session_id_(std::move(session_id)) {}

  // Installs the hook on `server`; this object must outlive the server's use of it.
  void install(AgentServerStandin& server);
  void add(File file);
  // The listing's body as sent instead of the one built from the files.
  void set_listing(std::string body);
  // The artifact paths whose download was asked for, in order.
  std::vector<std::string> downloads() const;
  // Whether `path` is the listing of a served session.
  bool is_listing(const std::string& path) const;

 private:
  std::optional<AgentServerStandin::HttpReply> answer(const AgentServerStandin::HttpRequest& request);

  std::string session_id_;
  mutable std::mutex mutex_;
  std::vector<File> files_;
  std::optional<std::string> listing_;
  std::vector<std::string> downloads_;
  std::uint16_t port_ = 0;
};

}  // namespace velmora::testing
