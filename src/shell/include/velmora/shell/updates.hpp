// Application updates: the update manifest, the signed package, the slot that
// keeps one downloaded package in memory, and the four update commands.
//
// Manifest (JSON at the configured endpoint):
//   {"version": "0.1.16", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// "notes" and "pub_date" may be missing or null; unknown keys are ignored.
// "signature" is the base64 of the package's minisign signature text, the
// same wrapping as the configured public key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"
#include "velmora/common/semver.hpp"
#include "velmora/shell/minisign.hpp"

namespace velmora::shell {

// The manifest's key for this build's packages.
inline constexpr std::string_view update_platform_key = "linux-x86_64";
// The flag that asks an installer for its passive mode (progress, no questions).
inline constexpr std::string_view installer_passive_flag = "--passive";

struct UpdaterConfig {
  std::string endpoint;         // manifest URL
  std::string public_key;       // base64 of the minisign public-key text
  std::string current_version;  // semantic version of the running program
  std::string platform_key = std::string(update_platform_key);
  std::size_t max_manifest_bytes = 1u << 20;
  std::size_t max_package_bytes = std::size_t{512} << 20;
  long connect_timeout_ms = 15'000;
  long manifest_timeout_ms = 30'000;
  long stall_timeout_s = 30;  // a transfer below 1 byte/s for this long fails
  std::string extra_ca_file;  // a PEM CA trusted beside the system roots (test servers)
};

// The reply of check_for_update when an update is offered.
struct UpdateInfo {
  std::string version;
  std::string notes;  // empty when the manifest has none
};
json::Value to_json(const UpdateInfo& info);

// One offer of the endpoint.
struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::string package_url;
  std::string signature;  // decoded minisign signature text
};

// Talks to the endpoint. Blocking: run it on the blocking pool. Any thread.
class Updater {
 public:
  // Fails when the public key or the current version cannot be read.
  static Result<Updater> create(UpdaterConfig config);

  // Nothing when the endpoint offers no version above the running one.
  Result<std::optional<Update>> check() const;
  // The whole package, verified against the public key.
  Result<std::vector<std::uint8_t>> download(const Update& update) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, MinisignPublicKey key, SemVer current);
  UpdaterConfig config_;
  MinisignPublicKey key_;
  SemVer current_;
};

// Reads a manifest body; exposed for tests. Any thread.
Result<std::optional<Update>> parse_update_manifest(std::string_view body, const SemVer& current,
                                                    std::string_view platform_key);

struct DownloadedUpdate {
  std::string version;
  std::vector<std::uint8_t> package;
};

// Managed state: at most one downloaded package, kept in memory only. The
// lock is held only to compare, store or take. Any thread.
class PendingUpdate {
 public:
  bool holds_version(std::string_view version) const;
  void store(DownloadedUpdate update);
  std::optional<DownloadedUpdate> take();
  void clear();

 private:
  mutable std::mutex mutex_;
  std::optional<DownloadedUpdate> slot_;
};

// Starts a verified package. Any thread.
class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  virtual Status install(const DownloadedUpdate& update) = 0;
};

// Writes the package to a private temporary folder (0700) as an executable
// and starts it detached, in its own session, with installer_passive_flag.
class DetachedInstaller final : public PackageInstaller {
 public:
  explicit DetachedInstaller(std::filesystem::path temp_root = {});  // empty: $TMPDIR or /tmp
  Status install(const DownloadedUpdate& update) override;

 private:
  std::filesystem::path temp_root_;
};

// The update commands. The first three block on the network: run them on
// the blocking pool. Failures carry the updater's message texts.
Result<std::optional<UpdateInfo>> check_for_update(const UpdaterConfig& config);
Status download_update(const UpdaterConfig& config, PendingUpdate& pending);
// On success calls `exit_after_install` (which in the program runs the exit
// clean-up and ends the process with 0); returns only on failure or when
// that callback returns.
Status install_update(const UpdaterConfig& config, PendingUpdate& pending, PackageInstaller& installer,
                      const std::function<void()>& exit_after_install);
void clear_pending_update(PendingUpdate& pending);

}  // namespace velmora::shell
