#include "velmora/shell/updates.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "velmora/common/file_io.hpp"

extern char** environ;

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string canonical_reason(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

struct Response {
  long status = 0;
  std::string reason;
  std::vector<std::uint8_t> body;
};

struct Transfer {
  std::size_t max_bytes = 0;
  bool too_large = false;
  Response response;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // Every response of a redirect chain starts afresh with its status line.
    t->response.reason.clear();
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == line.npos ? line.npos : line.find(' ', sp1 + 1);
    if (sp2 != line.npos) {
      std::string_view reason = line.substr(sp2 + 1);
      while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
      t->response.reason = std::string(reason);
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->response.body.size() + n > t->max_bytes) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->response.body.insert(t->response.body.end(), data, data + n);
  return n;
}

// One GET; the body is capped at `max_bytes` (`too_large` then reports it).
Result<Transfer> http_get(const UpdaterConfig& config, const std::string& url, const char* accept,
                          std::size_t max_bytes, long total_timeout_ms) {
  init_curl_once();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail("could not start an HTTP request");
  Transfer transfer;
  transfer.max_bytes = max_bytes;
  char error[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, accept));
  const std::string user_agent = "velmora-updater/" + config.current_version;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, config.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, config.stall_timeout_s);
  if (total_timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total_timeout_ms);
  if (max_bytes < std::size_t{1} << 62)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  if (rc == CURLE_FILESIZE_EXCEEDED) transfer.too_large = true;
  if (transfer.response.reason.empty()) transfer.response.reason = canonical_reason(transfer.response.status);
  if (transfer.too_large) return transfer;
  if (rc != CURLE_OK) return fail(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
  return transfer;
}

std::string status_text(const Response& r) {
  return r.reason.empty() ? std::to_string(r.status) : std::to_string(r.status) + " " + r.reason;
}

bool is_success(long status) { return status >= 200 && status < 300; }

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
    if (!n->is_string()) return fail("invalid update manifest: `notes`: " + json::type_mismatch(*n, "a string"));
    notes = n->as_string();
  }
  if (const json::Value* d = optional_member(root, "pub_date"); d && !d->is_string())
    return fail("invalid update manifest: `pub_date`: " + json::type_mismatch(*d, "a string"));
  const json::Value* platforms = root.find("platforms");
  if (!platforms) return fail("invalid update manifest: missing field `platforms`");
  if (!platforms->is_object())
    return fail("invalid update manifest: `platforms`: " + json::type_mismatch(*platforms, "a map"));

  if (compare(*offered, current) <= 0) return std::optional<Update>{};

  const json::Value* entry = platforms->find(platform_key);
  if (!entry) return fail("the update manifest offers no package for " + std::string(platform_key));
  if (!entry->is_object())
    return fail("invalid update manifest: `" + std::string(platform_key) + "`: " + json::type_mismatch(*entry, "a map"));
  const json::Value* url = entry->find("url");
  const json::Value* signature = entry->find("signature");
  if (!url || !url->is_string())
    return fail("invalid update manifest: `url`: " + (url ? json::type_mismatch(*url, "a string") : "missing"));
  if (!signature || !signature->is_string())
    return fail("invalid update manifest: `signature`: " +
                (signature ? json::type_mismatch(*signature, "a string") : "missing"));
  auto signature_text = decode_base64(signature->as_string());
  if (!signature_text) return fail("invalid update manifest: `signature` is not base64 text");
  return std::optional<Update>{Update{version->as_string(), std::move(notes), url->as_string(),
                                      std::move(*signature_text)}};
}

Updater::Updater(UpdaterConfig config, MinisignPublicKey key, SemVer current)
    : config_(std::move(config)), key_(key), current_(std::move(current)) {}

Result<Updater> Updater::create(UpdaterConfig config) {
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
  if (got->response.status != 0 && !is_success(got->response.status))
    return fail("Update check failed with status: " + status_text(got->response));
  if (got->too_large) return fail("the update manifest is too large");
  const auto& body = got->response.body;
  return parse_update_manifest(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                               current_, config_.platform_key);
}

Result<std::vector<std::uint8_t>> Updater::download(const Update& update) const {
  auto got = http_get(config_, update.package_url, "Accept: application/octet-stream",
                      config_.max_package_bytes, 0);
  if (!got) return fail("Could not download the update: " + got.error());
  if (got->response.status != 0 && !is_success(got->response.status))
    return fail("Download request failed with status: " + status_text(got->response));
  if (got->too_large)
    return fail("the update package is larger than " + std::to_string(config_.max_package_bytes) + " bytes");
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
    old = std::exchange(slot_, std::move(update));
  }
  // `old`, possibly hundreds of MiB, is freed outside the lock.
}

std::optional<DownloadedUpdate> PendingUpdate::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(slot_, std::nullopt);
}

void PendingUpdate::clear() { (void)take(); }

DetachedInstaller::DetachedInstaller(fs::path temp_root) : temp_root_(std::move(temp_root)) {}

Status DetachedInstaller::install(const DownloadedUpdate& update) {
  fs::path root = temp_root_;
  if (root.empty()) {
    const char* tmpdir = std::getenv("TMPDIR");
    root = tmpdir && tmpdir[0] == '/' ? tmpdir : "/tmp";
  }
  // mkdtemp makes the folder 0700, so nobody else can swap the file.
  std::string dir_template = (root / "velmora-update-XXXXXX").string();
  if (!::mkdtemp(dir_template.data()))
    return fail("Could not prepare the update: " + std::error_code(errno, std::generic_category()).message());
  const fs::path file = fs::path(dir_template) / "velmora-installer";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0)
    return fail("Could not prepare the update: " + std::error_code(errno, std::generic_category()).message());
  const auto& bytes = update.package;
  if (auto written = file_io::write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      !written) {
    ::close(fd);
    return fail("Could not prepare the update: " + written.error());
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return fail("Could not prepare the update: write failed");

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int stream = 0; stream < 3; ++stream)
    posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
  // Sockets and files this process holds stay here, whatever their flags.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Its own session: the installer outlives this process and its terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string program = file.string();
  std::string flag(installer_passive_flag);
  char* argv[] = {program.data(), flag.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("Could not start the update installer: " + std::error_code(rc, std::generic_category()).message());
  return success();
}

Result<std::optional<UpdateInfo>> check_for_update(const UpdaterConfig& config) {
  auto updater = Updater::create(config);
  if (!updater) return std::move(updater).take_error();
  auto update = updater->check();
  if (!update) return std::move(update).take_error();
  if (!*update) return std::optional<UpdateInfo>{};
  return std::optional<UpdateInfo>{UpdateInfo{(*update)->version, (*update)->notes.value_or("")}};
}

Status download_update(const UpdaterConfig& config, PendingUpdate& pending) {
  auto updater = Updater::create(config);
  if (!updater) return std::move(updater).take_error();
  auto update = updater->check();
  if (!update) return std::move(update).take_error();
  if (!*update) return fail("no update available");
  const Update& offer = **update;
  if (pending.holds_version(offer.version)) return success();
  auto package = updater->download(offer);
  if (!package) return std::move(package).take_error();
  pending.store(DownloadedUpdate{offer.version, std::move(*package)});
  return success();
}

Status install_update(const UpdaterConfig& config, PendingUpdate& pending, PackageInstaller& installer,
                      const std::function<void()>& exit_after_install) {
  auto updater = Updater::create(config);
  if (!updater) return std::move(updater).take_error();
  auto update = updater->check();
  if (!update) return std::move(update).take_error();
  if (!*update) return fail("no update available");
  const Update& offer = **update;
  std::optional<DownloadedUpdate> kept = pending.take();
  if (!kept || kept->version != offer.version) {
    kept.reset();
    auto package = updater->download(offer);
    if (!package) return std::move(package).take_error();
    kept = DownloadedUpdate{offer.version, std::move(*package)};
  }
  VELMORA_TRY(installer.install(*kept));
  exit_after_install();
  return success();
}

void clear_pending_update(PendingUpdate& pending) { pending.clear(); }

}  // namespace velmora::shell
