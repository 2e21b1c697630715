/*
 * Serves the session, message, inbox and remote-delivery routes of a test agent server, keeping
 * everything in memory so tests can set it up and inspect it afterwards. The constructor installs
 * a handler on the server that passes each request to serve for as long as this object is alive.
 * serve claims only its own paths, rejects a token other than the server's, counts the request,
 * builds the reply from the stored state and wakes any waiter. Setters and readers share mutex_
 * with serve, so tests can change replies or read results while requests are being served. The
 * test-set reply overrides replace only the answer to a request, not what it records.
 */
#include "agent_server_conversations.hpp"

#include <algorithm>

#include "velmora/common/json.hpp"

namespace velmora::testing {

namespace {

using Reply = AgentServerStandin::HttpReply;

// Wraps a JSON value as a reply body, with status 200 unless a status is given.
Reply json_reply(const json::Value& value, int status = 200) { return Reply{status, json::write(value)}; }

// Returns the raw value of the first `name=` pair in the query, or empty when there is no '?' or
// no such pair; nothing is percent-decoded. For '/v1/inbox?session_id=s1&state=pending' and name
// 'state', the first pair fails the prefix test and the second yields 'pending'.
std::string query_value(const std::string& target, const std::string& name) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string rest = target.substr(q + 1);
  std::size_t at = 0;
  while (at <= rest.size()) {
    const auto amp = rest.find('&', at);
    const std::string pair = rest.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    // Matching 'name=' only at the start of a pair keeps 'id' from matching 'session_id=...'.
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return {};
}

// "/v1/sessions/<id>/messages" -> <id>; "" when `path` has another form.
std::string middle_segment(const std::string& path, const std::string& prefix, const std::string& suffix) {
  // The path must be strictly longer than prefix plus suffix, which rejects an empty id:
  // '/v1/sessions//messages' is exactly that length and gives "".
  if (path.size() <= prefix.size() + suffix.size() || path.rfind(prefix, 0) != 0 ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
    return {};
  std::string id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // An id that contains '/' means a deeper path, e.g. '/v1/sessions/a/b/messages' gives 'a/b', so
  // it is rejected.
  return id.find('/') == std::string::npos ? id : std::string();
}

}  // namespace

// The handler keeps its own copy of hook_ rather than `this`, and reaches the object only through
// hook->owner while holding hook->mutex.
AgentServerConversations::AgentServerConversations(AgentServerStandin& server) : token_(server.token()) {
  hook_->owner = this;
  server.set_http_handler(
      [hook = hook_](const AgentServerStandin::HttpRequest& request) -> std::optional<Reply> {
        std::lock_guard lock(hook->mutex);
        return hook->owner ? hook->owner->serve(request) : std::nullopt;
      });
}

// Clearing owner under the same mutex waits for any serve already in progress and makes later
// requests return nullopt, so the server never calls into a destroyed object.
AgentServerConversations::~AgentServerConversations() {
  std::lock_guard lock(hook_->mutex);
  hook_->owner = nullptr;
}

void AgentServerConversations::set_sessions(std::vector<Session> sessions) {
  std::lock_guard lock(mutex_);
  sessions_ = std::move(sessions);
}

// Every session with this id is updated; an unknown id changes nothing.
void AgentServerConversations::set_liveness(const std::string& session_id, const std::string& liveness) {
  std::lock_guard lock(mutex_);
  for (auto& s : sessions_)
    if (s.session_id == session_id) s.liveness = liveness;
}

void AgentServerConversations::set_updated_at(const std::string& session_id, const std::string& updated_at) {
  std::lock_guard lock(mutex_);
  for (auto& s : sessions_)
    if (s.session_id == session_id) s.updated_at = updated_at;
}

// The session's messages go too, so a later GET of its messages answers 404.
void AgentServerConversations::remove_session(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [&](const Session& s) { return s.session_id == session_id; });
  messages_.erase(session_id);
}

// serve splices each string verbatim into the messages array, so each one must already be a single
// JSON value.
void AgentServerConversations::set_messages(const std::string& session_id,
                                            std::vector<std::string> messages) {
  std::lock_guard lock(mutex_);
  messages_[session_id] = std::move(messages);
}

void AgentServerConversations::add_message(const std::string& session_id, const std::string& role,
                                           const std::string& text) {
  std::lock_guard lock(mutex_);
  // Stored as serialised JSON, the same form that set_messages takes.
  messages_[session_id].push_back(json::write(json::Value::object({{"role", role}, {"content", text}})));
}

// The id comes from the item's own 'id' string, or stays empty. An empty id can never be resolved,
// because resolve ids are never empty. Every item starts out pending.
void AgentServerConversations::add_inbox_item(std::string item_json) {
  auto parsed = json::parse(item_json);
  std::string id;
  if (parsed && parsed->is_object())
    if (const auto* v = parsed->find("id"); v && v->is_string()) id = v->as_string();
  std::lock_guard lock(mutex_);
  inbox_.push_back({std::move(id), std::move(item_json), true});
}

std::vector<AgentServerConversations::Resolution> AgentServerConversations::resolutions() const {
  std::lock_guard lock(mutex_);
  return resolutions_;
}

void AgentServerConversations::set_inbox_reply(std::optional<Reply> reply) {
  std::lock_guard lock(mutex_);
  inbox_reply_ = std::move(reply);
}

void AgentServerConversations::set_resolve_reply(std::optional<Reply> reply) {
  std::lock_guard lock(mutex_);
  resolve_reply_ = std::move(reply);
}

void AgentServerConversations::set_delivery_outcome(std::string delivery) {
  std::lock_guard lock(mutex_);
  delivery_ = std::move(delivery);
}

void AgentServerConversations::set_delivery_reply(std::optional<Reply> reply) {
  std::lock_guard lock(mutex_);
  delivery_reply_ = std::move(reply);
}

void AgentServerConversations::set_on_delivery(std::function<void(const Delivery&)> hook) {
  std::lock_guard lock(mutex_);
  on_delivery_ = std::move(hook);
}

std::vector<AgentServerConversations::Delivery> AgentServerConversations::deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

std::map<std::string, std::size_t> AgentServerConversations::request_counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

std::size_t AgentServerConversations::request_count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  // A path that was never requested reads as 0.
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

// Blocks until the counter for path reaches count or the timeout passes. served_ is notified after
// each claimed request. The predicate is checked first, so a count already reached returns true at
// once.
bool AgentServerConversations::wait_for_requests(const std::string& path, std::size_t count,
                                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return served_.wait_for(lock, timeout, [&] {
    auto it = counts_.find(path);
    return it != counts_.end() && it->second >= count;
  });
}

std::optional<Reply> AgentServerConversations::serve(const AgentServerStandin::HttpRequest& request) {
  const std::string& path = request.path;
  const std::string message_id = middle_segment(path, "/v1/sessions/", "/messages");
  const std::string resolve_id = middle_segment(path, "/v1/inbox/", "/resolve");
  const std::string deliver_id = middle_segment(path, "/v1/velmora/remote/conversations/", "/deliver");
  // Only these paths are claimed. Any other path returns nullopt, and the request is not answered
  // here.
  const bool ours = path == "/v1/sessions" || path == "/v1/inbox" || !message_id.empty() ||
                    !resolve_id.empty() || !deliver_id.empty();
  if (!ours) return std::nullopt;
  // A wrong token is turned away before counting, so unauthorised requests neither count nor wake
  // wait_for_requests.
  if (request.token != token_) return Reply{401, R"({"error":"unauthorized"})"};

  // The hook and the delivery are copied out of the locked block, and the hook runs after it. This
  // lets the hook call back into methods that take mutex_.
  std::function<void(const Delivery&)> hook;
  std::optional<Delivery> delivered;
  std::optional<Reply> reply;
  {
    std::lock_guard lock(mutex_);
    if (path == "/v1/sessions" && request.method == "GET") {
      ++counts_[path];
      json::Array list;
      for (const auto& s : sessions_) {
        auto entry = json::Value::object({{"session_id", s.session_id}, {"liveness", s.liveness}});
        if (s.title) entry.set("title", *s.title);
        if (s.updated_at) entry.set("updated_at", *s.updated_at);
        list.push_back(std::move(entry));
      }
      reply = json_reply(json::Value::object({{"sessions", json::Value(std::move(list))}}));
    } else if (!message_id.empty() && request.method == "GET") {
      ++counts_["/v1/sessions/*/messages"];
      auto it = messages_.find(message_id);
      if (it == messages_.end()) {
        reply = Reply{404, R"({"error":"not found"})"};
      } else {
        std::string body = R"({"messages":[)";
        for (std::size_t i = 0; i < it->second.size(); ++i) body += (i ? "," : "") + it->second[i];
        reply = Reply{200, body + "]}"};
      }
    } else if (path == "/v1/inbox" && request.method == "GET") {
      ++counts_[path];
      // With no session_id in the query, session is empty, so items that carry a string session_id
      // are skipped. Items without a string session_id are listed for every session.
      const std::string session = query_value(request.target, "session_id");
      const bool pending_only = query_value(request.target, "state") == "pending";
      std::string body = R"({"items":[)";
      bool first = true;
      for (const auto& item : inbox_) {
        if (pending_only && !item.pending) continue;
        auto parsed = json::parse(item.json);
        const json::Value* sid = parsed && parsed->is_object() ? parsed->find("session_id") : nullptr;
        if (sid && sid->is_string() && sid->as_string() != session) continue;
        body += (first ? "" : ",") + item.json;
        first = false;
      }
      // An override reply replaces the body, but the request is still counted.
      reply = inbox_reply_ ? *inbox_reply_ : Reply{200, body + "]}"};
    } else if (!resolve_id.empty() && request.method == "POST") {
      ++counts_["/v1/inbox/*/resolve"];
      auto body = json::parse(request.body);
      const json::Value* resolution = body && body->is_object() ? body->find("resolution") : nullptr;
      auto item =
          std::find_if(inbox_.begin(), inbox_.end(), [&](const Item& i) { return i.id == resolve_id; });
      // 409 covers a missing or non-string resolution, an unknown id and an item already resolved,
      // so resolving the same id twice fails the second time.
      if (!resolution || !resolution->is_string() || item == inbox_.end() || !item->pending) {
        reply = Reply{409, R"({"error":"not pending"})"};
      } else {
        item->pending = false;
        resolutions_.push_back({resolve_id, resolution->as_string()});
        // The resolution is recorded before the override reply is chosen, so even a forced error
        // reply leaves the item resolved.
        reply = resolve_reply_ ? *resolve_reply_ : Reply{200, R"({"ok":true})"};
      }
    } else if (!deliver_id.empty() && request.method == "POST") {
      ++counts_["/v1/velmora/remote/conversations/*/deliver"];
      auto body = json::parse(request.body);
      const json::Value* content = body && body->is_object() ? body->find("content") : nullptr;
      const json::Value* id = body && body->is_object() ? body->find("delivery_id") : nullptr;
      if (!content || !content->is_string() || !id || !id->is_string()) {
        reply = Reply{400, R"({"error":"bad request"})"};
      } else {
        // The delivery is recorded before any override too. The default reply echoes the
        // configured delivery outcome and the request's delivery_id.
        delivered = Delivery{deliver_id, content->as_string(), id->as_string()};
        deliveries_.push_back(*delivered);
        hook = on_delivery_;
        reply = delivery_reply_
                    ? *delivery_reply_
                    : json_reply(json::Value::object(
                          {{"ok", true}, {"delivery", delivery_}, {"delivery_id", id->as_string()}}));
      }
    } else {
      // A claimed path with the wrong method, e.g. POST /v1/sessions, gets 405 and is not counted.
      reply = Reply{405, R"({"error":"method"})"};
    }
  }
  if (hook && delivered) hook(*delivered);
  // Wakes every waiter in wait_for_requests after each claimed, authorised request, whatever
  // status it got.
  served_.notify_all();
  return reply;
}

}  // namespace velmora::testing
