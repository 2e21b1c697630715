#include "agent_server_files.hpp"

#include <cstdio>

namespace velmora::testing {
namespace {

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// application/x-www-form-urlencoded value of `key` in a query.
std::optional<std::string> query_value(const std::string& target, const std::string& key) {
  // Splits the text after the first '?' on '&' and decodes the first pair that starts with key=. A
  // '+' becomes a space and %XX is read as hex, so path=a%2Fb+c gives "a/b c". A target with no
  // query, or without the key, gives nullopt.
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string query = target.substr(q + 1);
  std::size_t start = 0;
  while (start <= query.size()) {
    const auto end = std::min(query.find('&', start), query.size());
    const std::string pair = query.substr(start, end - start);
    if (pair.rfind(key + "=", 0) == 0) {
      std::string out;
      const std::string raw = pair.substr(key.size() + 1);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') out += ' ';
        else if (raw[i] == '%' && i + 2 < raw.size()) {
          out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else out += raw[i];
      }
      return out;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

bool AgentServerFiles::is_listing(const std::string& path) const {
  constexpr std::string_view kPrefix = "/v1/sessions/", kSuffix = "/artifacts";
  // With a session id, only that session's exact listing path matches. Without one, any
  // single-segment id matches: /v1/sessions/abc/artifacts passes because its first '/' after the
  // prefix starts the suffix. /v1/sessions/a/b/artifacts fails that test, and
  // /v1/sessions//artifacts fails the length test.
  if (!session_id_.empty()) return path == std::string(kPrefix) + session_id_ + std::string(kSuffix);
  return path.size() > kPrefix.size() + kSuffix.size() && path.starts_with(kPrefix) &&
         path.ends_with(kSuffix) && path.find('/', kPrefix.size()) == path.size() - kSuffix.size();
}

void AgentServerFiles::install(AgentServerStandin& server) {
  {
    std::lock_guard lock(mutex_);
    port_ = server.port();
  }
  server.set_http_handler([this](const AgentServerStandin::HttpRequest& request) { return answer(request); });
}

void AgentServerFiles::add(File file) {
  std::lock_guard lock(mutex_);
  files_.push_back(std::move(file));
}

void AgentServerFiles::set_listing(std::string body) {
  std::lock_guard lock(mutex_);
  listing_ = std::move(body);
}

std::vector<std::string> AgentServerFiles::downloads() const {
  std::lock_guard lock(mutex_);
  return downloads_;
}

std::optional<AgentServerStandin::HttpReply> AgentServerFiles::answer(
    const AgentServerStandin::HttpRequest& request) {
  using Reply = AgentServerStandin::HttpReply;
  std::lock_guard lock(mutex_);
  if (request.method != "GET") return std::nullopt;
  if (is_listing(request.path)) {
    if (listing_) return Reply{200, *listing_};
    std::string body = R"({"artifacts":[)";
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const File& f = files_[i];
      // Without an explicit name, the name is the text after the last '/'. When the path has no
      // '/', rfind gives npos, npos + 1 wraps to 0, and the whole path is used.
      const std::string name = f.name.value_or(f.path.substr(f.path.rfind('/') + 1));
      char when[64];
      std::snprintf(when, sizeof when, "%.3f", f.modified_at);
      body += (i ? "," : "") + std::string(R"({"path":)") + json_string(f.path) +
              R"(,"abs_path":null,"name":)" + json_string(name) + R"(,"kind":"file","size":)" +
              std::to_string(f.body.size()) + R"(,"modified_at":)" + when + "}";
    }
    return Reply{200, body + "]}"};
  }
  constexpr std::string_view kDownload = "/download";
  // A download path is a listing path plus /download, so the same session match applies to both.
  if (!request.path.ends_with(kDownload) ||
      !is_listing(request.path.substr(0, request.path.size() - kDownload.size())))
    return std::nullopt;
  const auto path = query_value(request.target, "path");
  if (!path) return Reply{400, "{}"};
  // The redirect's Location appends redirected=1, so the followed request is served normally. Both
  // requests are recorded, so a redirected file appears twice in downloads_.
  const bool followed_redirect = query_value(request.target, "redirected").has_value();
  downloads_.push_back(*path);
  for (const File& f : files_) {
    if (f.path != *path) continue;
    Reply reply{200, f.body};
    reply.content_type = f.content_type;
    switch (followed_redirect ? Serve::normal : f.serve) {
      case Serve::normal:
        break;
      case Serve::redirect:
        reply = Reply{302, ""};
        reply.headers.emplace_back(
            "Location", "http://127.0.0.1:" + std::to_string(port_) + request.target + "&redirected=1");
        break;
      case Serve::stall_midway:
        reply.declared_length = f.body.size();
        reply.body = f.body.substr(0, f.body.size() / 2);
        reply.stall_after_body = true;
        break;
      case Serve::over_cap:
        // Announces this fixed length while sending no body at all.
        reply.declared_length = 104'831'945;
        reply.body.clear();
        break;
      case Serve::no_type:
        reply.content_type = "";
        break;
      case Serve::short_body:
        reply.declared_length = f.body.size() + 1;
        break;
      case Serve::drip:
        reply.drip_every = std::chrono::milliseconds(20);
        break;
    }
    return reply;
  }
  // A download whose path matches no added file gets 404; a request with no path query was already
  // answered 400.
  return Reply{404, "{}"};
}

}  // namespace velmora::testing
