/*
 * Fakes the relay's artifact endpoints for tests: handler() routes requests to grant() and
 * upload(), which share one mutex-guarded state. A grant request is recorded, then answered with a
 * fresh upload token. A later upload is accepted only when it presents that token and matches the
 * grant's ids, size and digest. Tests can queue canned refusals for either path, rewrite grant
 * bodies, and read back grants, stored bodies and the count of rejected grant requests. Grants
 * must come before uploads, since an upload only matches a grant already recorded.
 */
#include "fake_relay_artifacts.hpp"

#include <chrono>

#include "velmora/common/json.hpp"

namespace velmora::relay::fakes {
namespace {

// Returns the value of the first header whose name equals `name` ignoring ASCII case, or an empty
// string when none does; names of different length are skipped before any byte is compared.
std::string header(const FakeRelay::HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(key[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return value;
  }
  return {};
}

// Wall-clock milliseconds since the epoch, the same unit as the grant's `expires_at`, so the two
// can be compared and combined directly.
std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Builds the relay's error body, e.g. "unauthorized" gives {"error":{"code":"unauthorized"}}.
std::string error(std::string_view code) { return R"({"error":{"code":")" + std::string(code) + R"("}})"; }

}  // namespace

FakeRelay::HttpHandler RelayArtifactStore::handler() {
  // Captures `this`, so the store must outlive every connection that can still reach this handler.
  return [this](const FakeRelay::HttpRequest& request) {
    if (request.method == "POST" && request.target == "/v1/artifacts/grants") return grant(request);
    if (request.method == "PUT" && request.target == "/v1/artifacts") return upload(request);
    return FakeRelay::RawReply::json(404, "{}");
  };
}

FakeRelay::RawReply RelayArtifactStore::grant(const FakeRelay::HttpRequest& request) {
  std::lock_guard lock(mutex_);
  auto body = json::parse(request.body);
  Grant g;
  // The body must be an object with exactly these five members. get_u64 fills the grant's size and
  // expiry while it checks their types, so a body with an extra member or a non-integer size fails
  // as a whole.
  const bool shaped = body.ok() && body->is_object() && body->as_object().size() == 5 &&
                      body->find("route_id") && body->find("route_id")->is_string() &&
                      body->find("artifact_id") && body->find("artifact_id")->is_string() &&
                      body->find("ciphertext_sha256") && body->find("ciphertext_sha256")->is_string() &&
                      body->find("ciphertext_size") &&
                      body->find("ciphertext_size")->get_u64(g.ciphertext_size) && body->find("expires_at") &&
                      body->find("expires_at")->get_u64(g.expires_at);
  // Short-circuiting keeps `body` from being dereferenced when it is not shaped. The route named
  // in the body must be the one that signed the request, so a valid signature for another route is
  // still refused and counted.
  if (!request.authenticated || !shaped || body->find("route_id")->as_string() != request.route_id) {
    ++unauthenticated_;
    return FakeRelay::RawReply::json(401, error("unauthorized"));
  }
  g.route_id = request.route_id;
  g.artifact_id = body->find("artifact_id")->as_string();
  g.ciphertext_sha256 = body->find("ciphertext_sha256")->as_string();
  g.upload_token = test_b64url_encode(test_random(32));
  // The upload window is five minutes but never outlasts the artifact, e.g. now 1,000,000 and
  // expires_at 1,100,000 gives 1,100,000 rather than 1,300,000.
  g.upload_expires_at = std::min(wall_ms() + 300'000, g.expires_at);
  // Recorded before any refusal is applied, so refused grants still appear in grants() and their
  // tokens still match uploads.
  grants_.push_back(g);
  if (!grant_refusals_.empty()) {
    auto reply = std::move(grant_refusals_.front());
    grant_refusals_.pop_front();
    return reply;
  }
  std::string text = json::write(json::Value::object({
      {"artifact_id", g.artifact_id},
      {"upload_token", g.upload_token},
      {"upload_expires_at", g.upload_expires_at},
      {"expires_at", g.expires_at},
      {"ciphertext_sha256", g.ciphertext_sha256},
      {"ciphertext_size", g.ciphertext_size},
  }));
  // The editor sees the recorded grant and may return any text, for example to test how the client
  // handles malformed replies; the grant itself is unchanged.
  if (grant_editor_) text = grant_editor_(g, std::move(text));
  return FakeRelay::RawReply::json(201, std::move(text));
}

FakeRelay::RawReply RelayArtifactStore::upload(const FakeRelay::HttpRequest& request) {
  std::lock_guard lock(mutex_);
  const std::string auth = header(request, "Authorization");
  const std::string artifact_id = header(request, "X-Velmora-Artifact-Id");
  const std::string route_id = header(request, "X-Velmora-Route-Id");
  const Grant* match = nullptr;
  for (const Grant& g : grants_)
    if ("Artifact " + g.upload_token == auth) match = &g;
  // Missing or wrong token, a mismatched artifact or route header, or an expired window all give
  // the same 401.
  if (!match || match->artifact_id != artifact_id || match->route_id != route_id ||
      wall_ms() > match->upload_expires_at)
    return FakeRelay::RawReply::json(401, error("unauthorized"));
  // The body is checked against the grant: same length, base64url SHA-256 equal to the granted
  // digest, and a binary content type; otherwise 400.
  if (request.body.size() != match->ciphertext_size ||
      test_b64url_encode(test_sha256(request.body)) != match->ciphertext_sha256 ||
      header(request, "Content-Type") != "application/octet-stream")
    return FakeRelay::RawReply::json(400, error("invalid_artifact"));
  // Refusals apply only to uploads that passed every check, and a refused body is not stored.
  if (!upload_refusals_.empty()) {
    auto reply = std::move(upload_refusals_.front());
    upload_refusals_.pop_front();
    return reply;
  }
  // Artifact ids are unique across all routes: a second upload of the same id gets 409 even with a
  // fresh grant.
  for (const Stored& s : stored_)
    if (s.artifact_id == artifact_id) return FakeRelay::RawReply::json(409, error("artifact_exists"));
  stored_.push_back({route_id, artifact_id, request.body});
  return FakeRelay::RawReply::json(
      201, json::write(json::Value::object({{"status", "stored"}, {"artifact_id", artifact_id}})));
}

// A count of zero or less queues nothing; each queued refusal is its own copy of `reply`.
void RelayArtifactStore::refuse_grants(int count, FakeRelay::RawReply reply) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < count; ++i) grant_refusals_.push_back(reply);
}

void RelayArtifactStore::set_grant_body_editor(std::function<std::string(const Grant&, std::string)> editor) {
  std::lock_guard lock(mutex_);
  grant_editor_ = std::move(editor);
}

void RelayArtifactStore::refuse_uploads(int count, FakeRelay::RawReply reply) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < count; ++i) upload_refusals_.push_back(reply);
}

// Returns copies taken under the lock, so callers may read them while requests keep arriving.
std::vector<RelayArtifactStore::Grant> RelayArtifactStore::grants() const {
  std::lock_guard lock(mutex_);
  return grants_;
}

std::vector<RelayArtifactStore::Stored> RelayArtifactStore::stored() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

int RelayArtifactStore::unauthenticated_grants() const {
  std::lock_guard lock(mutex_);
  return unauthenticated_;
}

}  // namespace velmora::relay::fakes
