// The local agent server's conversations, inbox and delivery endpoint, served
// by the stand-in through its HTTP handler: sessions and their messages that a
// test changes while the desktop polls them, pending inbox items and the
// resolutions written to them, and the messages delivered into desktop
// conversations. Any thread may call every member.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_server_standin.hpp"

namespace velmora::testing {

class AgentServerConversations {
 public:
  struct Session {
    std::string session_id;
    std::optional<std::string> title;
    std::optional<std::string> updated_at;
    std::string liveness = "idle";
  };
  struct Resolution {
    std::string item_id;
    std::string resolution;
  };
  struct Delivery {
    std::string conversation_id;
    std::string content;
    std::string delivery_id;
  };

  // Installs itself as the stand-in's HTTP handler; once destroyed, the
  // handler serves nothing (requests in flight finish first).
  explicit AgentServerConversations(AgentServerStandin& server);
  ~AgentServerConversations();
  AgentServerConversations(const AgentServerConversations&) = delete;
  AgentServerConversations& operator=(const AgentServerConversations&) = delete;

  void set_sessions(std::vector<Session> sessions);
  void set_liveness(const std::string& session_id, const std::string& liveness);
  void set_updated_at(const std::string& session_id, const std::string& updated_at);
  void remove_session(const std::string& session_id);
  // Messages are whole JSON objects, oldest first.
  void set_messages(const std::string& session_id, std::vector<std::string> messages_json);
  void add_message(const std::string& session_id, const std::string& role, const std::string& text);

  // An inbox item as its JSON object text; it stays pending until resolved.
  void add_inbox_item(std::string item_json);
  std::vector<Resolution> resolutions() const;
  // Replaces the inbox listing's reply.
  void set_inbox_reply(std::optional<AgentServerStandin::HttpReply> reply);
  // Replaces the resolve endpoint's {"ok":true} reply.
  void set_resolve_reply(std::optional<AgentServerStandin::HttpReply> reply);

  // What the delivery endpoint answers: "started", "steered", or a whole
  // reply in place of the normal one. `on_delivery` runs after recording.
  void set_delivery_outcome(std::string delivery);
  void set_delivery_reply(std::optional<AgentServerStandin::HttpReply> reply);
  void set_on_delivery(std::function<void(const Delivery&)> hook);
  std::vector<Delivery> deliveries() const;

  // Requests served per path ("/v1/sessions", "/v1/inbox", ...; message and
  // resolve paths counted under "/v1/sessions/*/messages", "/v1/inbox/*/resolve").
  std::map<std::string, std::size_t> request_counts() const;
  std::size_t request_count(const std::string& path) const;
  // Waits until `path` (as counted above) has been served `count` times.
  bool wait_for_requests(const std::string& path, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000)) const;

 private:
  std::optional<AgentServerStandin::HttpReply> serve(const AgentServerStandin::HttpRequest& request);

  struct Hook {
    std::mutex mutex;
    AgentServerConversations* owner = nullptr;
  };
  std::shared_ptr<Hook> hook_ = std::make_shared<Hook>();
  std::string token_;
  mutable std::mutex mutex_;
  mutable std::condition_variable served_;
  std::vector<Session> sessions_;
  std::map<std::string, std::vector<std::string>> messages_;
  struct Item {
    std::string id;
    std::string json;
    bool pending = true;
  };
  std::vector<Item> inbox_;
  std::vector<Resolution> resolutions_;
  std::optional<AgentServerStandin::HttpReply> inbox_reply_;
  std::optional<AgentServerStandin::HttpReply> resolve_reply_;
  std::string delivery_ = "started";
  std::optional<AgentServerStandin::HttpReply> delivery_reply_;
  std::function<void(const Delivery&)> on_delivery_;
  std::vector<Delivery> deliveries_;
  std::map<std::string, std::size_t> counts_;
};

}  // namespace velmora::testing
