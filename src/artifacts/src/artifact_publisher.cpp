/*
 * Runs one publication for a Remote task. `upload_remote_artifact` lists the local session's files
 * on the local agent server and keeps those modified since the request's start, less a 2-second
 * slack. Each kept file is downloaded into a `WipedBuffer`, then handed to `publish_one`.
 * `publish_one` encrypts the file and calls `grant_and_upload`, which obtains a signed grant from
 * the relay, checks it and streams the file up with the grant's token. Each artifact the relay
 * stores becomes an `ArtifactCreated` event, and any failure only drops that one file. `Publisher`
 * adapts this to the task bridge, holding the service weakly.
 */
#include "velmora/artifacts/artifact_publisher.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "velmora/artifacts/artifact_format.hpp"
#include "velmora/common/encoding.hpp"
#include "velmora/common/file_io.hpp"
#include "velmora/local_agent/artifacts.hpp"
#include "velmora/relay/relay_https.hpp"
#include "velmora/relay/relay_signing.hpp"
#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_crypto/crypto.hpp"
#include "velmora/remote_crypto/secret_text.hpp"
#include "velmora/remote_state/remote_service.hpp"

namespace velmora::artifacts {
namespace {

namespace ev = remote_protocol::event;

// The grant is a signed POST to the first path. The upload is a PUT of the encrypted file to the
// second, authorized by the grant's token.
constexpr std::string_view kGrantPath = "/v1/artifacts/grants";
constexpr std::string_view kUploadPath = "/v1/artifacts";
// The upload source reads at most 4,096 bytes per call, whatever room the transport offers.
constexpr std::size_t kUploadReadBytes = 4'096;

// Grows without leaving a copy of the plaintext behind: every buffer it
// gives up, and its last one, is wiped over its whole allocation.
class WipedBuffer {
 public:
  WipedBuffer() = default;
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { release(); }

  // Never shrinks. The old bytes are copied over and the old allocation is wiped before it is
  // freed.
  void reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    auto next = std::make_unique<std::uint8_t[]>(capacity);
    if (size_ > 0) std::memcpy(next.get(), data_.get(), size_);
    release_storage();
    data_ = std::move(next);
    capacity_ = capacity;
  }
  void append(std::string_view bytes) {
    // Grows to at least double: capacity 10 holding 10 bytes, appending 4, becomes 20. Since
    // `size_` never exceeds `capacity_`, the subtraction cannot wrap.
    if (bytes.size() > capacity_ - size_) reserve(std::max(capacity_ * 2, size_ + bytes.size()));
    std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  // The view is invalidated by any later growth or `release`.
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  // Leaves an empty buffer that can be filled again.
  void release() {
    release_storage();
    size_ = 0;
    capacity_ = 0;
  }

 private:
  void release_storage() {
    if (data_) remote::secure_wipe(data_.get(), capacity_);
    data_.reset();
  }
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

void wipe(std::string& text) { remote::wipe_text(text); }

// Request headers carry the capability token or the upload token.
struct WipeHeaders {
  relay::RelayHeaders& headers;
  ~WipeHeaders() {
    for (auto& header : headers) wipe(header.second);
  }
};

// Wipes the referenced string when the scope ends, on any path.
struct WipeText {
  std::string& text;
  ~WipeText() { wipe(text); }
};

// A request without a stop callback is never stopped.
bool stopped(const task_bridge::ArtifactRequest& req) { return req.stopped && req.stopped(); }

// Takes a Content-Type value and keeps the bare type: "text/plain; charset=utf-8" becomes
// "text/plain". A missing header, a non-ASCII value or a type that fails the media-type rules is
// refused.
Result<std::string> media_type_of(const std::optional<std::string>& value) {
  constexpr const char* kInvalid = "invalid local artifact media type";
  if (!value) return fail(kInvalid);
  if (!is_ascii_header_value(*value)) return fail(kInvalid);
  std::string_view type = std::string_view(*value).substr(0, value->find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  if (!is_valid_media_type(type)) return fail(kInvalid);
  return std::string(type);
}

// What the download's head declared: the cleaned media type and the length.
struct Download {
  std::string media_type;
  std::uint64_t length = 0;
};

// The local agent server's limits of one publication's calls.
local_agent::ArtifactLimits local_limits(const LocalLimits& limits) {
  // Passes the publication's bounds through and caps each download at the plaintext limit the
  // encryption accepts.
  return {.connect_timeout = limits.connect_timeout,
          .stall_limit = limits.stall_limit,
          .listing_timeout = limits.listing_timeout,
          .download_floor = limits.download_floor,
          .download_bytes_per_second = limits.download_bytes_per_second,
          .max_download_bytes = MAX_LOCAL_ARTIFACT_BYTES};
}

Result<Download> download(const local_agent::Endpoint& endpoint, const task_bridge::ArtifactRequest& req,
                          const LocalArtifact& entry, const LocalLimits& limits, WipedBuffer& plaintext) {
  Download out;
  auto head = local_agent::download_local_artifact(
      endpoint, req.local_session_id, entry.path, local_limits(limits), [&] { return stopped(req); },
      [&](const local_agent::ArtifactHead& h) -> Status {
        auto type = media_type_of(h.content_type);
        if (!type) return std::move(type).take_error();
        out.length = h.length;
        out.media_type = std::move(*type);
        // Reserving the declared length up front means a body of that length needs no regrowth, so
        // it leaves no partial copies behind.
        plaintext.reserve(static_cast<std::size_t>(h.length));
        return success();
      },
      [&](std::string_view bytes) { plaintext.append(bytes); });
  if (!head) return std::move(head).take_error();
  return out;
}

Result<std::vector<LocalArtifact>> list_artifacts(const local_agent::Endpoint& endpoint,
                                                  const task_bridge::ArtifactRequest& req,
                                                  const LocalLimits& limits) {
  // The stop predicate is passed in, so a stop also cuts the listing short.
  auto body = local_agent::fetch_local_artifact_list(endpoint, req.local_session_id, local_limits(limits),
                                                     [&] { return stopped(req); });
  if (!body) return std::move(body).take_error();
  auto list = local_agent::read_local_artifact_list(*body);
  // More than 80 entries rejects the whole listing rather than truncating it.
  if (!list || list->artifacts.size() > MAX_LOCAL_ARTIFACT_LIST_ENTRIES)
    return fail("invalid local artifact list");
  return std::move(list->artifacts);
}

// A relay reply that must be 201 with exactly the record `read` accepts;
// `call` names the call in the transport and status failures.
template <class Reader>
auto created_record(const relay::RelayHttpResult& reply, const std::string& call, const char* invalid,
                    Reader read) -> decltype(read(std::string_view{})) {
  using RO = relay::RelayHttpResult::Outcome;
  // Checked in order: transport reachability, then status 201, then an oversized or failed reply
  // body, then the record itself. The reader's own error is replaced by the fixed `invalid` text.
  if (reply.outcome == RO::unreachable) return fail(call + " is unreachable");
  if (reply.status != 201) return fail(call + " failed");
  if (reply.outcome == RO::too_large) return fail("Remote HTTP response is too large");
  if (reply.outcome == RO::read_failed) return fail("Remote HTTP response failed");
  auto record = read(reply.body);
  if (!record) return fail(invalid);
  return record;
}

// One grant-and-upload attempt of an encrypted file.
Status grant_and_upload(remote::RemoteService& service, const relay::RelayHttpsClient& client,
                        const task_bridge::ArtifactRequest& req, const LocalLimits& limits,
                        const ArtifactGrantRequest& grant_request, const EncryptedArtifact& file) {
  // One predicate serves both the grant and the upload, so a stop ends either transfer.
  const std::function<bool()> cancelled = [&] { return stopped(req); };
  auto& inner = *service.inner();
  std::string body;
  if (!write_artifact_grant_request(grant_request, body))
    return fail("could not encode Remote artifact grant");
  // The route's capability secret signs the grant. A failed load and an absent secret fail
  // differently.
  auto loaded = inner.protected_storage().load_capability_secret(grant_request.route_id);
  if (!loaded.ok()) return std::move(loaded).take_error();
  if (!*loaded) return fail("Remote capability is unavailable");
  const std::string& token = (*loaded)->token;  // wiped with the secret

  relay::RelayHttpRequest grant{"POST", std::string(kGrantPath), {}, body, {}, 0};
  // The guard is in place before any header exists, so the signed headers are wiped on every path.
  WipeHeaders wipe_grant_headers{grant.headers};
  // The signature covers method, path, route, the "desktop" role and the body, using the
  // capability token and the identity seed.
  auto signed_headers = relay::sign_relay_request("POST", kGrantPath, grant_request.route_id, "desktop", body,
                                                  token, inner.keys().identity_seed);
  if (!signed_headers.ok()) return std::move(signed_headers).take_error();
  grant.headers = std::move(*signed_headers);
  grant.headers.emplace_back("Content-Type", "application/json");
  grant.headers.emplace_back("Cache-Control", "no-store");
  // The grant is a small exchange, so it gets only the upload floor as its whole deadline.
  grant.total_timeout = limits.upload_floor;
  grant.cancelled = cancelled;
  // Replies over 16,384 bytes are not accepted.
  const relay::RelayHttpResult granted = client.send(grant, MAX_ARTIFACT_RELAY_REPLY_BYTES);
  auto grant_reply = created_record(granted, "Remote artifact grant",
                                    "invalid Remote artifact grant response", read_grant_response);
  if (!grant_reply) return std::move(grant_reply).take_error();
  // From here, the upload token is wiped on any return.
  WipeText wipe_upload_token{grant_reply->upload_token};
  // The grant is verified before any ciphertext leaves the machine.
  VELMORA_TRY(check_artifact_grant(*grant_reply, grant_request, inner.now_ms()));

  // The upload reads through its own descriptor starting at offset 0. `close_reader` outlives the
  // send, so the descriptor copied into the body source stays open for the whole transfer.
  auto reader = file.open_reader();
  if (!reader) return std::move(reader).take_error();
  const file_io::UniqueFd close_reader(*reader);
  relay::RelayHttpRequest upload;
  WipeHeaders wipe_upload_headers{upload.headers};
  upload.method = "PUT";
  upload.path = std::string(kUploadPath);
  // Built in place: a copy out of an initializer list would leave the token behind.
  upload.headers.reserve(6);
  upload.headers.emplace_back("Authorization", remote::join_secret({"Artifact ", grant_reply->upload_token}));
  upload.headers.emplace_back("Content-Type", "application/octet-stream");
  // Content-Length and the body source size both equal the file's ciphertext size.
  upload.headers.emplace_back("Content-Length", std::to_string(file.ciphertext_size()));
  upload.headers.emplace_back("X-Velmora-Route-Id", grant_request.route_id);
  upload.headers.emplace_back("X-Velmora-Artifact-Id", grant_request.artifact_id);
  upload.headers.emplace_back("Cache-Control", "no-store");
  upload.body_source_size = file.ciphertext_size();
  // The deadline is the floor plus the size at the relay rate: the 104,857,600-byte maximum at
  // 262,144 B/s takes 400 s, plus 30 s, so 430 s.
  upload.total_timeout =
      transfer_deadline(limits.upload_floor, file.ciphertext_size(), limits.upload_bytes_per_second);
  upload.cancelled = cancelled;
  // Returns the bytes read, 0 at end of file, or nothing on a read error. Interrupted reads are
  // retried.
  upload.body_source = [fd = *reader](std::span<char> out) -> std::optional<std::size_t> {
    while (true) {
      const ssize_t n = ::read(fd, out.data(), std::min(out.size(), kUploadReadBytes));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::nullopt;
    }
  };
  const relay::RelayHttpResult stored = client.send(upload, MAX_ARTIFACT_RELAY_REPLY_BYTES);
  auto stored_reply = created_record(stored, "Remote artifact upload",
                                     "invalid Remote artifact upload response", read_stored_response);
  if (!stored_reply) return std::move(stored_reply).take_error();
  // A 201 alone is not enough: the record must say "stored" for this very artifact id.
  if (stored_reply->status != "stored" || stored_reply->artifact_id != grant_request.artifact_id)
    return fail("Remote artifact upload response mismatch");
  return success();
}

// Everything after the download: at most two attempts, each with a fresh id,
// expiry and encryption. Nothing means the artifact is dropped.
std::optional<ev::ArtifactCreated> publish_one(remote::RemoteService& service,
                                               const relay::RelayHttpsClient& client,
                                               const task_bridge::ArtifactRequest& req,
                                               const LocalLimits& limits, const LocalArtifact& entry,
                                               const Download& downloaded,
                                               std::span<const std::uint8_t> plaintext) {
  auto& inner = *service.inner();
  // The plaintext hash is computed once and shared by every attempt.
  const std::string sha256 = remote::b64url_encode(remote::sha256(plaintext));
  // Without a paired device for the route there is no key to encrypt for, so the file is dropped.
  auto device = remote::get_device(inner, req.route_id);
  if (!device) return std::nullopt;
  for (int attempt = 0; attempt < ARTIFACT_UPLOAD_ATTEMPTS; ++attempt) {
    if (stopped(req)) return std::nullopt;
    auto artifact_id = remote::random_message_id();
    // A failed id draw uses up one of the two attempts.
    if (!artifact_id) continue;  // counts as a failed attempt
    const std::uint64_t now = inner.now_ms();
    // An expiry that would overflow drops the artifact.
    if (now > std::numeric_limits<std::uint64_t>::max() - ARTIFACT_LIFETIME_MS) return std::nullopt;
    const std::uint64_t expires_at = now + ARTIFACT_LIFETIME_MS;
    // The context borrows these strings. They all outlive the encryption call that reads them.
    const ArtifactContext context{req.route_id, *artifact_id,     req.remote_session_id,
                                  req.task_id,  entry.name,       downloaded.media_type,
                                  sha256,       plaintext.size(), expires_at};
    auto file = encrypt_remote_artifact(inner.keys(), *device, context, plaintext);
    // An encryption failure is not retried. Only grant and upload failures lead to a second
    // attempt.
    if (!file) return std::nullopt;
    const ArtifactGrantRequest grant{req.route_id, *artifact_id, file->ciphertext_sha256(),
                                     file->ciphertext_size(), expires_at};
    // A failed attempt discards its encrypted file and retries with a new id, expiry and
    // encryption. The first success is announced with the same id, size, hash and expiry it was
    // granted under.
    if (grant_and_upload(service, client, req, limits, grant, *file))
      return ev::ArtifactCreated{
          req.task_id,
          *artifact_id,
          entry.name,
          downloaded.media_type,
          plaintext.size(),
          sha256,
          std::string(remote_protocol::ARTIFACT_UPLOAD_URL),  // the program's relay, as the phone knows it
          expires_at};
  }
  return std::nullopt;  // "Remote artifact upload did not complete"
}

class Publisher final : public task_bridge::ArtifactPublisher {
 public:
  Publisher(std::shared_ptr<remote::RemoteService> service,
            std::shared_ptr<const relay::RelayHttpsClient> relay, LocalLimits limits)
      : service_(std::move(service)), relay_(std::move(relay)), limits_(limits) {}
  // Once the service is gone, a publication yields no events.
  std::vector<ev::ArtifactCreated> publish(const task_bridge::ArtifactRequest& request) override {
    auto service = service_.lock();
    if (!service) return {};
    return upload_remote_artifact(*service, *relay_, request, limits_);
  }

 private:
  // Whoever owns the bridge that owns this publisher owns the service: no cycle.
  std::weak_ptr<remote::RemoteService> service_;
  std::shared_ptr<const relay::RelayHttpsClient> relay_;
  LocalLimits limits_;
};

}  // namespace

Status check_artifact_grant(const GrantResponse& grant, const ArtifactGrantRequest& request,
                            std::uint64_t now_ms) {
  // The grant window saturates instead of wrapping near the top of the range.
  const std::uint64_t latest = now_ms > std::numeric_limits<std::uint64_t>::max() - MAX_UPLOAD_GRANT_WINDOW_MS
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : now_ms + MAX_UPLOAD_GRANT_WINDOW_MS;
  // For example, with now = 1,000,000 ms the upload expiry must lie above 1,000,000 and at most
  // 1,330,000, and never after the artifact's own expiry. The token must also decode as a 32-byte
  // key.
  const bool ok =
      grant.artifact_id == request.artifact_id && grant.ciphertext_sha256 == request.ciphertext_sha256 &&
      grant.ciphertext_size == request.ciphertext_size && grant.expires_at == request.expires_at &&
      remote::decode_b64_key32(grant.upload_token).has_value() && now_ms < grant.upload_expires_at &&
      grant.upload_expires_at <= latest && grant.upload_expires_at <= grant.expires_at;
  if (!ok) return fail("Remote artifact grant response mismatch");
  return success();
}

std::vector<ev::ArtifactCreated> upload_remote_artifact(remote::RemoteService& service,
                                                        const relay::RelayHttpsClient& relay,
                                                        const task_bridge::ArtifactRequest& request,
                                                        const LocalLimits& limits) {
  std::vector<ev::ArtifactCreated> published;
  // A stop before the listing publishes nothing.
  if (stopped(request)) return published;
  const auto& metadata = service.inner()->metadata();
  // The local agent server's address and token come from the service's metadata.
  const local_agent::Endpoint endpoint{metadata.ws_base, metadata.api_token};
  auto listed = list_artifacts(endpoint, request, limits);
  // A failed or rejected listing yields an empty result, not an error.
  if (!listed) return published;
  // For example, since_ms 10,000 gives a window start of 8.0 s. Anything below 2,000 ms starts at
  // 0, which avoids unsigned wrap.
  const double window_start_s =
      request.since_ms < ARTIFACT_MODIFIED_SLACK_MS
          ? 0.0
          : static_cast<double>(request.since_ms - ARTIFACT_MODIFIED_SLACK_MS) / 1000.0;
  collect_publishable_artifact(*listed, window_start_s);
  // Entries are handled one at a time, in listing order. A stop ends the loop before the next
  // entry.
  for (const LocalArtifact& entry : *listed) {
    if (stopped(request)) break;
    // A fresh buffer per entry is wiped when its iteration ends, whether the entry was published
    // or not.
    WipedBuffer plaintext;
    auto downloaded = download(endpoint, request, entry, limits, plaintext);
    // A failed download skips only that entry.
    if (!downloaded) continue;
    if (auto created = publish_one(service, relay, request, limits, entry, *downloaded, plaintext.bytes()))
      published.push_back(std::move(*created));
  }
  return published;
}

std::shared_ptr<task_bridge::ArtifactPublisher> make_artifact_publisher(
    std::shared_ptr<remote::RemoteService> service, std::shared_ptr<const relay::RelayHttpsClient> relay,
    LocalLimits limits) {
  // `limits` is copied into the publisher and applies to every publication it runs.
  return std::make_shared<Publisher>(std::move(service), std::move(relay), limits);
}

}  // namespace velmora::artifacts
