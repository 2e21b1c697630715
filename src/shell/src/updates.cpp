/*
 * Checks a JSON update manifest over HTTP, downloads the offered package, verifies it against a
 * minisign public key and starts it as a detached installer. Updater::create validates the
 * configuration. check fetches and parses the manifest, and download fetches the package and
 * checks its signature before returning it. download_update keeps a verified package in
 * PendingUpdate. install_update takes that package back if it still matches the offer, or
 * downloads again, then installs and calls the exit callback. Each entry point fetches the
 * manifest afresh, so only the currently offered version is stored or installed.
 */
#include "velmora/shell/updates.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "velmora/common/file_io.hpp"
#include "velmora/common/http_client.hpp"

extern char** environ;

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;

// Supplies a reason when the reply carries none, so 404 reads "404 Not Found". Any status not
// listed gives an empty text, and status_text then prints the bare number, as in "418".
std::string canonical_reason(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

struct Response {
  long status = 0;
  std::string reason;
  std::vector<std::uint8_t> body;
};

// too_large marks a body over the cap; the status and reason are still filled, but the body stays
// empty.
struct Transfer {
  bool too_large = false;
  Response response;
};

// A redirect may not leave HTTPS: a manifest or package asked for over HTTPS
// is never fetched in the clear.
std::string redirect_schemes(const std::string& url) {
  return url.rfind("https://", 0) == 0 ? "https" : "http,https";
}

// One GET; the body is capped at `max_bytes` (`too_large` then reports it).
Result<Transfer> http_get(const UpdaterConfig& config, const std::string& url, const char* accept,
                          std::size_t max_bytes, long total_timeout_ms) {
  // Plain HTTP is allowed for the first request; redirect_schemes decides what later hops may use,
  // and at most five are followed.
  http::Request request;
  request.url = url;
  request.header_lines.emplace_back(accept);
  request.user_agent = "velmora-updater/" + config.current_version;
  request.protocols = "http,https";
  request.max_redirects = 5;
  request.redirect_protocols = redirect_schemes(url);
  request.connect_timeout = std::chrono::milliseconds(config.connect_timeout_ms);
  request.no_progress_timeout = std::chrono::seconds(config.stall_timeout_s);
  // A total timeout of 0 sets none, so only the connect and stall timeouts bound the transfer;
  // download passes 0.
  if (total_timeout_ms > 0) request.total_timeout = std::chrono::milliseconds(total_timeout_ms);
  request.max_body_bytes = max_bytes;
  request.extra_ca_file = config.extra_ca_file;
  http::Response reply = http::perform(std::move(request));

  Transfer transfer;
  transfer.response.status = reply.status;
  transfer.response.reason = reply.reason.empty() ? canonical_reason(reply.status) : reply.reason;
  if (reply.outcome == http::Response::Outcome::too_large) {
    transfer.too_large = true;
    return transfer;
  }
  // Any outcome other than complete or too_large becomes a failure carrying the client's error
  // text, and the status is dropped.
  if (reply.outcome != http::Response::Outcome::complete) return fail(reply.error);
  transfer.response.body.assign(reply.body.begin(), reply.body.end());
  return transfer;
}

std::string status_text(const Response& r) {
  return r.reason.empty() ? std::to_string(r.status) : std::to_string(r.status) + " " + r.reason;
}

bool is_success(long status) { return status >= 200 && status < 300; }

// A JSON null counts as absent, so "notes": null is accepted like a missing key.
const json::Value* optional_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && !v->is_null() ? v : nullptr;
}

}  // namespace

json::Value to_json(const UpdateInfo& info) {
  return json::Value::object({{"version", info.version}, {"notes", info.notes}});
}

Result<std::optional<Update>> parse_update_manifest(std::string_view body, const SemVer& current,
                                                    std::string_view platform_key) {
  json::ParseOptions options;
  options.max_depth = 16;
  auto parsed = json::parse(body, options);
  if (!parsed) return fail("invalid update manifest: " + parsed.error());
  const json::Value& root = *parsed;
  if (!root.is_object()) return fail("invalid update manifest: " + json::type_mismatch(root, "a map"));
  const json::Value* version = root.find("version");
  if (!version) return fail("invalid update manifest: missing field `version`");
  if (!version->is_string())
    return fail("invalid update manifest: `version`: " + json::type_mismatch(*version, "a string"));
  auto offered = SemVer::parse(version->as_string());
  if (!offered) return fail("invalid update manifest: `version` is not a semantic version");
  std::optional<std::string> notes;
  if (const json::Value* n = optional_member(root, "notes")) {
    if (!n->is_string())
      return fail("invalid update manifest: `notes`: " + json::type_mismatch(*n, "a string"));
    notes = n->as_string();
  }
  // pub_date is only type-checked and then ignored.
  if (const json::Value* d = optional_member(root, "pub_date"); d && !d->is_string())
    return fail("invalid update manifest: `pub_date`: " + json::type_mismatch(*d, "a string"));
  const json::Value* platforms = root.find("platforms");
  if (!platforms) return fail("invalid update manifest: missing field `platforms`");
  if (!platforms->is_object())
    return fail("invalid update manifest: `platforms`: " + json::type_mismatch(*platforms, "a map"));

  // All shared fields are checked before this comparison, so a malformed manifest fails even when
  // it offers nothing new. An equal or older version returns an empty optional, and the platform
  // entry is never read.
  if (compare(*offered, current) <= 0) return std::optional<Update>{};

  const json::Value* entry = platforms->find(platform_key);
  if (!entry) return fail("the update manifest offers no package for " + std::string(platform_key));
  if (!entry->is_object())
    return fail("invalid update manifest: `" + std::string(platform_key) +
                "`: " + json::type_mismatch(*entry, "a map"));
  const json::Value* url = entry->find("url");
  const json::Value* signature = entry->find("signature");
  if (!url || !url->is_string())
    return fail("invalid update manifest: `url`: " +
                (url ? json::type_mismatch(*url, "a string") : "missing"));
  if (!signature || !signature->is_string())
    return fail("invalid update manifest: `signature`: " +
                (signature ? json::type_mismatch(*signature, "a string") : "missing"));
  // The manifest's signature is base64 that decodes to the text later passed to verify_minisign.
  auto signature_text = decode_base64(signature->as_string());
  if (!signature_text) return fail("invalid update manifest: `signature` is not base64 text");
  return std::optional<Update>{
      Update{version->as_string(), std::move(notes), url->as_string(), std::move(*signature_text)}};
}

Updater::Updater(UpdaterConfig config, MinisignPublicKey key, SemVer current)
    : config_(std::move(config)), key_(key), current_(std::move(current)) {}

Result<Updater> Updater::create(UpdaterConfig config) {
  // Checks run in the order key, running version, endpoint, so a config with several faults
  // reports the first.
  auto key_text = decode_base64(config.public_key);
  if (!key_text) return fail("invalid update public key: not base64 text");
  auto key = parse_minisign_public_key(*key_text);
  if (!key) return std::move(key).take_error();
  auto current = SemVer::parse(config.current_version);
  if (!current) return fail("the running version is not a semantic version");
  if (config.endpoint.empty()) return fail("no update endpoint is configured");
  return Updater(std::move(config), *key, std::move(*current));
}

Result<std::optional<Update>> Updater::check() const {
  auto got = http_get(config_, config_.endpoint, "Accept: application/json", config_.max_manifest_bytes,
                      config_.manifest_timeout_ms);
  if (!got) return fail("Could not fetch the update manifest: " + got.error());
  // A status of 0 skips this check. A non-2xx status is reported before the size test, so an
  // oversized error page still shows its status.
  if (got->response.status != 0 && !is_success(got->response.status))
    return fail("Update check failed with status: " + status_text(got->response));
  if (got->too_large) return fail("the update manifest is too large");
  const auto& body = got->response.body;
  // The body bytes are viewed as text without a copy; parse_update_manifest does all validation.
  return parse_update_manifest(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                               current_, config_.platform_key);
}

Result<std::vector<std::uint8_t>> Updater::download(const Update& update) const {
  auto got =
      http_get(config_, update.package_url, "Accept: application/octet-stream", config_.max_package_bytes, 0);
  if (!got) return fail("Could not download the update: " + got.error());
  if (got->response.status != 0 && !is_success(got->response.status))
    return fail("Download request failed with status: " + status_text(got->response));
  if (got->too_large)
    return fail("the update package is larger than " + std::to_string(config_.max_package_bytes) + " bytes");
  // The package is returned only after its signature verifies; on a mismatch, verify_minisign's
  // error is returned and the bytes are dropped.
  VELMORA_TRY(verify_minisign(key_, update.signature, got->response.body));
  return std::move(got->response.body);
}

bool PendingUpdate::holds_version(std::string_view version) const {
  std::lock_guard lock(mutex_);
  return slot_ && slot_->version == version;
}

void PendingUpdate::store(DownloadedUpdate update) {
  std::optional<DownloadedUpdate> old;
  {
    std::lock_guard lock(mutex_);
    // std::exchange moves the previous package, if any, out under the lock, so other threads see
    // either the old slot or the new one.
    old = std::exchange(slot_, std::move(update));
  }
  // `old`, possibly hundreds of MiB, is freed outside the lock.
}

std::optional<DownloadedUpdate> PendingUpdate::take() {
  std::lock_guard lock(mutex_);
  // Leaves the slot empty, so a stored package is handed out only once.
  return std::exchange(slot_, std::nullopt);
}

void PendingUpdate::clear() { (void)take(); }

DetachedInstaller::DetachedInstaller(fs::path temp_root) : temp_root_(std::move(temp_root)) {}

Status DetachedInstaller::install(const DownloadedUpdate& update) {
  fs::path root = temp_root_;
  if (root.empty()) {
    const char* tmpdir = std::getenv("TMPDIR");
    // TMPDIR is used only when it is an absolute path; otherwise the installer goes under /tmp.
    root = tmpdir && tmpdir[0] == '/' ? tmpdir : "/tmp";
  }
  // mkdtemp makes the folder 0700, so nobody else can swap the file.
  std::string dir_template = (root / "velmora-update-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in dir_template, which afterwards holds the created directory's
  // path.
  if (!::mkdtemp(dir_template.data()))
    return fail("Could not prepare the update: " + std::error_code(errno, std::generic_category()).message());
  const fs::path file = fs::path(dir_template) / "velmora-installer";
  // O_EXCL and O_NOFOLLOW make the open fail if the name already exists or is a symlink; mode 0700
  // makes the file executable by its owner only.
  file_io::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!fd.valid())
    return fail("Could not prepare the update: " + std::error_code(errno, std::generic_category()).message());
  const auto& bytes = update.package;
  if (auto written = file_io::write_all(
          fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      !written)
    return fail("Could not prepare the update: " + written.error());
  // The data is flushed and the descriptor closed, each checked, before the file is run.
  if (::fsync(fd.get()) != 0 || fd.close() != 0) return fail("Could not prepare the update: write failed");

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The child's standard input, output and error are all opened on /dev/null.
  for (int stream = 0; stream < 3; ++stream)
    posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
  // Sockets and files this process holds stay here, whatever their flags.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Its own session: the installer outlives this process and its terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string program = file.string();
  std::string flag(installer_passive_flag);
  // The installer gets its own path as argv[0] and the passive flag as its only argument, and it
  // inherits this process's environment.
  char* argv[] = {program.data(), flag.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number rather than setting errno, so rc is what gets translated.
  if (rc != 0)
    return fail("Could not start the update installer: " +
                std::error_code(rc, std::generic_category()).message());
  return success();
}

Result<std::optional<UpdateInfo>> check_for_update(const UpdaterConfig& config) {
  auto updater = Updater::create(config);
  if (!updater) return std::move(updater).take_error();
  auto update = updater->check();
  if (!update) return std::move(update).take_error();
  // No newer version gives an empty result, not an error; missing notes become an empty string.
  if (!*update) return std::optional<UpdateInfo>{};
  return std::optional<UpdateInfo>{UpdateInfo{(*update)->version, (*update)->notes.value_or("")}};
}

namespace {

// The updater and the version it found above the running one.
struct Offer {
  Updater updater;
  Update update;
};

Result<Offer> offered_update(const UpdaterConfig& config) {
  auto updater = Updater::create(config);
  if (!updater) return std::move(updater).take_error();
  auto update = updater->check();
  if (!update) return std::move(update).take_error();
  // Here a missing update is an error, because both callers need something to download.
  if (!*update) return fail("no update available");
  return Offer{std::move(*updater), std::move(**update)};
}

}  // namespace

Status download_update(const UpdaterConfig& config, PendingUpdate& pending) {
  auto offered = offered_update(config);
  if (!offered) return std::move(offered).take_error();
  const Update& offer = offered->update;
  // When a package for the offered version is already held, it is kept and nothing is downloaded.
  if (pending.holds_version(offer.version)) return success();
  auto package = offered->updater.download(offer);
  if (!package) return std::move(package).take_error();
  pending.store(DownloadedUpdate{offer.version, std::move(*package)});
  return success();
}

Status install_update(const UpdaterConfig& config, PendingUpdate& pending, PackageInstaller& installer,
                      const std::function<void()>& exit_after_install) {
  auto offered = offered_update(config);
  if (!offered) return std::move(offered).take_error();
  const Update& offer = offered->update;
  // take empties the pending slot, so whatever happens below, the package is no longer held there
  // afterwards.
  std::optional<DownloadedUpdate> kept = pending.take();
  if (!kept || kept->version != offer.version) {
    // A stale package is freed before the new download, so this function does not hold the old and
    // the new package at once.
    kept.reset();
    auto package = offered->updater.download(offer);
    if (!package) return std::move(package).take_error();
    kept = DownloadedUpdate{offer.version, std::move(*package)};
  }
  VELMORA_TRY(installer.install(*kept));
  // The exit callback runs only after the installer has started; any failure above returns before
  // it.
  exit_after_install();
  return success();
}

void clear_pending_update(PendingUpdate& pending) { pending.clear(); }

}  // namespace velmora::shell
