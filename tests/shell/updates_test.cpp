// The updater against a test update site on 127.0.0.1, with packages signed
// at test time by the minisign tool (its own implementation, not ours).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "download_site.hpp"
#include "fake_relay.hpp"
#include "file_text.hpp"
#include "velmora/shell/updates.hpp"

namespace velmora::shell {
namespace {

using velmora::test::read_file;
using velmora::test::write_file;

namespace fs = std::filesystem;
using velmora::testing::TestHttpServer;

// Standard base64 with padding. For example, "M" is one leftover byte: n is 0x4D0000, its top two
// 6-bit groups are 19 and 16, and the output is "TQ==".
std::string base64(const std::string& in) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Full 3-byte groups become four characters each; the stop condition leaves any one or two
  // trailing bytes for the padded branches below.
  for (; i + 2 < in.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int k = 3; k >= 0; --k) out.push_back(alphabet[(n >> (6 * k)) & 63]);
  }
  if (in.size() - i == 1) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], '='};
  }
  return out;
}

// A minisign key pair made by the minisign tool in a temporary folder.
class MinisignKey {
 public:
  // -G makes a key pair, -f lets it overwrite existing files and -W leaves the secret key without
  // a password, so signing needs no prompt. ok_ records whether the tool exited with status 0.
  MinisignKey(const fs::path& dir, const std::string& name)
      : pub_(dir / (name + ".pub")), sec_(dir / (name + ".key")) {
    std::string cmd =
        "minisign -G -f -W -p '" + pub_.string() + "' -s '" + sec_.string() + "' >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  bool ok() const { return ok_; }
  // The configured form: base64 of the public-key text.
  std::string public_key_setting() const { return base64(read_file(pub_)); }
  // The manifest form: base64 of the signature text for `package`.
  std::string sign(const fs::path& package, bool legacy = false) const {
    // The signature goes next to the package with a .minisig suffix; with legacy set, -l asks the
    // tool for its older signature format.
    fs::path sig = package;
    sig += ".minisig";
    std::string cmd = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + sec_.string() +
                      "' -m '" + package.string() + "' -x '" + sig.string() + "' >/dev/null 2>&1";
    // An empty string marks failure; publish asserts against it, so an unsigned package is never
    // served.
    if (std::system(cmd.c_str()) != 0) return {};
    return base64(read_file(sig));
  }

 private:
  fs::path pub_, sec_;
  bool ok_ = false;
};

class RecordingInstaller : public PackageInstaller {
 public:
  // The update is recorded before refuse is checked, so even a refused install shows up in
  // installed.
  Status install(const DownloadedUpdate& update) override {
    installed.push_back(update);
    if (refuse) return fail("installer refused");
    return success();
  }
  std::vector<DownloadedUpdate> installed;
  bool refuse = false;
};

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

class UpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-updates-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    key_ = std::make_unique<MinisignKey>(dir_, "release");
    ASSERT_TRUE(key_->ok()) << "minisign could not make a key";
    // Each test's manifest lives on the local server, so a check never leaves the machine.
    config_.endpoint = server_.url("/latest.json");
    config_.public_key = key_->public_key_setting();
    // Every version comparison in these tests is made against 0.1.15.
    config_.current_version = "0.1.15";
    // Generous: on a loaded machine a TLS handshake under ASan takes seconds,
    // and no test here waits for one of these to run out.
    config_.connect_timeout_ms = 30'000;
    config_.manifest_timeout_ms = 60'000;
    config_.stall_timeout_s = 30;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Publishes `content` as version `version`, signed by `signer` (the release key by default).
  void publish(const std::string& version, const std::string& content, const MinisignKey* signer = nullptr,
               const char* notes = "Fixes", bool legacy = false) {
    // The package is written to disk so the tool can sign it; the server then serves the same
    // bytes from memory.
    fs::path file = dir_ / ("pkg-" + version);
    write_file(file, content);
    std::string signature = (signer ? signer : key_.get())->sign(file, legacy);
    ASSERT_FALSE(signature.empty());
    const std::string path = "/pkg/" + version;
    server_.route(path, {200, "OK", content});
    std::string manifest = "{\"version\":\"" + version + "\",";
    if (notes) manifest += "\"notes\":\"" + std::string(notes) + "\",";
    // The windows-x86_64 entry holds unusable values, so a check succeeds only if it selects the
    // linux-x86_64 entry.
    manifest +=
        "\"pub_date\":\"2026-12-01T00:00:00Z\",\"platforms\":{\"windows-x86_64\":{\"url\":\"x\","
        "\"signature\":\"y\"},\"linux-x86_64\":{\"url\":\"" +
        server_.url(path) + "\",\"signature\":\"" + signature + "\"}}}";
    // Each publish replaces the manifest route, so the latest call decides what the next check
    // sees.
    server_.route("/latest.json", {200, "OK", manifest, "application/json"});
  }

  fs::path dir_;
  TestHttpServer server_;
  std::unique_ptr<MinisignKey> key_;
  UpdaterConfig config_;
  PendingUpdate pending_;
  RecordingInstaller installer_;
  int exits_ = 0;
  // Counts exit requests in place of ending the process, so the tests can check that install asks
  // for exactly one.
  std::function<void()> exit_ = [this] { ++exits_; };
};

TEST_F(UpdatesTest, NoNewerVersionMeansNoUpdateAndTheSlotIsLeftAlone) {
  // Offers cover the same version, older versions and a pre-release of the current one; in
  // semantic-version order, 0.1.15-rc.1 sorts before 0.1.15.
  for (const char* offered : {"0.1.15", "0.1.14", "0.1.15-rc.1", "0.0.99"}) {
    publish(offered, "old package");
    pending_.store({"9.9.9", bytes("kept")});
    auto info = check_for_update(config_);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_FALSE(*info) << offered;
    EXPECT_EQ(download_update(config_, pending_).error(), "no update available");
    EXPECT_EQ(install_update(config_, pending_, installer_, exit_).error(), "no update available");
    // The slot was filled with 9.9.9 before each round; a "no update" outcome from download or
    // install must leave it unchanged.
    EXPECT_TRUE(pending_.holds_version("9.9.9"));
  }
  EXPECT_EQ(server_.hits("/pkg/0.1.15"), 0);
  EXPECT_TRUE(installer_.installed.empty());
}

TEST_F(UpdatesTest, NewerVersionIsOfferedWithItsNotes) {
  publish("0.2.0", "new package");
  auto info = check_for_update(config_);
  ASSERT_TRUE(info.ok()) << info.error();
  ASSERT_TRUE(*info);
  // to_json keeps only the version and the notes; the date, platforms and signature stay out of
  // the result.
  EXPECT_EQ(json::write(to_json(**info)), R"({"version":"0.2.0","notes":"Fixes"})");
  publish("0.1.16-beta.2", "beta", nullptr, nullptr);
  info = check_for_update(config_);
  ASSERT_TRUE(info.ok() && *info);
  // With the notes field missing, the result reports empty notes, and the pre-release
  // 0.1.16-beta.2 still counts as newer than 0.1.15.
  EXPECT_EQ(json::write(to_json(**info)), R"({"version":"0.1.16-beta.2","notes":""})");
  EXPECT_EQ(server_.hits("/pkg/0.2.0"), 0) << "a check downloads nothing";
}

TEST_F(UpdatesTest, SameVersionIsDownloadedOnceAndInstallReusesTheBytes) {
  publish("0.2.0", "package bytes v0.2.0");
  ASSERT_TRUE(download_update(config_, pending_).ok());
  ASSERT_TRUE(download_update(config_, pending_).ok());
  // The second download finds the same version already kept and does not fetch the package again.
  EXPECT_EQ(server_.hits("/pkg/0.2.0"), 1);
  EXPECT_EQ(server_.hits("/latest.json"), 2) << "every call checks the endpoint";

  auto requests = server_.requests();
  auto pkg = std::find_if(requests.begin(), requests.end(), [](auto& r) { return r.path == "/pkg/0.2.0"; });
  ASSERT_NE(pkg, requests.end());
  // Header names are looked up in lower case, and the user agent carries the current version, not
  // the offered one.
  EXPECT_EQ(pkg->headers["accept"], "application/octet-stream");
  EXPECT_EQ(pkg->headers["user-agent"], "velmora-updater/0.1.15");

  ASSERT_TRUE(install_update(config_, pending_, installer_, exit_).ok());
  EXPECT_EQ(server_.hits("/pkg/0.2.0"), 1) << "the kept package is installed without a new download";
  // Install also checks the manifest first, which is the third fetch, and then installs the kept
  // bytes.
  EXPECT_EQ(server_.hits("/latest.json"), 3);
  ASSERT_EQ(installer_.installed.size(), 1u);
  EXPECT_EQ(installer_.installed[0].version, "0.2.0");
  EXPECT_EQ(installer_.installed[0].package, bytes("package bytes v0.2.0"));
  EXPECT_EQ(exits_, 1);
  // After a successful install the slot is empty, and the exit callback ran once.
  EXPECT_FALSE(pending_.take()) << "install empties the slot";
}

TEST_F(UpdatesTest, ANewerOfferReplacesTheKeptPackage) {
  publish("0.2.0", "v0.2.0");
  ASSERT_TRUE(download_update(config_, pending_).ok());
  // The 0.3.0 package uses the legacy signature format, so both formats are accepted. Because
  // 0.3.0 is newer than the kept 0.2.0, install downloads again rather than reusing the kept
  // bytes.
  publish("0.3.0", "v0.3.0", nullptr, "Fixes", /*legacy=*/true);
  ASSERT_TRUE(install_update(config_, pending_, installer_, exit_).ok());
  ASSERT_EQ(installer_.installed.size(), 1u);
  EXPECT_EQ(installer_.installed[0].version, "0.3.0");
  EXPECT_EQ(installer_.installed[0].package, bytes("v0.3.0"));

  ASSERT_TRUE(download_update(config_, pending_).ok());
  EXPECT_TRUE(pending_.holds_version("0.3.0"));
  clear_pending_update(pending_);
  EXPECT_FALSE(pending_.holds_version("0.3.0"));
  // Clearing an already empty slot is allowed and does nothing.
  clear_pending_update(pending_);  // an empty slot stays empty
}

TEST_F(UpdatesTest, BadSignaturesAreNeitherKeptNorInstalled) {
  MinisignKey other(dir_, "other");
  ASSERT_TRUE(other.ok());
  publish("0.2.0", "signed by a stranger", &other);
  // This slot holds an older version; the rejected download below must not replace it or clear it.
  pending_.store({"0.1.0", bytes("kept")});
  Status s = download_update(config_, pending_);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("signed with another key"), std::string::npos) << s.error();
  EXPECT_TRUE(pending_.holds_version("0.1.0")) << "a failed download leaves the slot as it was";

  // Right key, wrong bytes: the site serves something other than what was signed.
  publish("0.2.1", "genuine");
  // The route is overwritten after signing, so the signature is for "genuine" while the server
  // sends "tampered".
  server_.route("/pkg/0.2.1", {200, "OK", "tampered"});
  s = download_update(config_, pending_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "the update signature does not match the package");
  // Install tries to download the offered 0.2.1 and fails on the same signature check, so the
  // installer is never called and no exit is asked for.
  s = install_update(config_, pending_, installer_, exit_);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(installer_.installed.empty());
  EXPECT_EQ(exits_, 0);
  // Unlike a failed download, a failed install takes the kept package out, so the slot ends up
  // empty.
  EXPECT_FALSE(pending_.take()) << "a failed install leaves the slot empty";
}

TEST_F(UpdatesTest, HttpFailuresCarryTheStatus) {
  publish("0.2.0", "x");
  server_.route("/pkg/0.2.0", {404, "Not Found", "gone", "text/plain"});
  // Download errors carry the numeric status and the reason phrase together.
  EXPECT_EQ(download_update(config_, pending_).error(), "Download request failed with status: 404 Not Found");
  server_.route("/latest.json", {503, "Service Unavailable", "busy", "text/plain"});
  auto info = check_for_update(config_);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(), "Update check failed with status: 503 Service Unavailable");
  // Port 1 on the loopback address has no listener, so the connection fails and the check reports
  // an error.
  config_.endpoint = "http://127.0.0.1:1/latest.json";
  EXPECT_FALSE(check_for_update(config_).ok());
}

TEST_F(UpdatesTest, RedirectsNeverLeaveHttps) {
  const auto tls = relay::fakes::TestTlsMaterial::make();
  TestHttpServer secure(TestHttpServer::Tls{tls.server_cert_pem, tls.server_key_pem});
  write_file(dir_ / "ca.pem", tls.ca_pem);
  // The test CA file lets the client trust the local TLS server's certificate.
  config_.extra_ca_file = (dir_ / "ca.pem").string();
  // The plain site also gets a manifest here, so zero hits on it below show that no request was
  // ever made there.
  publish("0.2.0", "package");  // the plain site serves the package and a manifest
  const std::string signature = key_->sign(dir_ / "pkg-0.2.0", false);
  ASSERT_FALSE(signature.empty());
  // The HTTPS manifest, reached through a redirect within HTTPS, offers an
  // HTTPS package address that redirects to the plain site.
  secure.route("/latest.json", {.status = 302, .location = secure.url("/manifest.json")});
  secure.route("/manifest.json",
               {.body = "{\"version\":\"0.2.0\",\"platforms\":{\"linux-x86_64\":{\"url\":\"" +
                        secure.url("/pkg") + "\",\"signature\":\"" + signature + "\"}}}"});
  secure.route("/pkg", {.status = 302, .location = server_.url("/pkg/0.2.0")});
  config_.endpoint = secure.url("/latest.json");

  auto info = check_for_update(config_);
  ASSERT_TRUE(info.ok()) << info.error();
  ASSERT_TRUE(info->has_value());
  Status s = download_update(config_, pending_);
  ASSERT_FALSE(s.ok());
  // rfind with position 0 tests whether the error starts with the prefix; the rest of the message
  // comes from the transfer and is not checked.
  EXPECT_EQ(s.error().rfind("Could not download the update: ", 0), 0u) << s.error();
  // The redirect to plain HTTP is refused before any request reaches the plain site, and nothing
  // is kept.
  EXPECT_EQ(server_.hits("/pkg/0.2.0"), 0);
  EXPECT_FALSE(pending_.take());

  // The same rule holds for the manifest: a redirect from HTTPS to plain HTTP fails the check.
  secure.route("/latest.json", {.status = 302, .location = server_.url("/latest.json")});
  info = check_for_update(config_);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().rfind("Could not fetch the update manifest: ", 0), 0u) << info.error();
  EXPECT_EQ(server_.hits("/latest.json"), 0);
}

TEST_F(UpdatesTest, OversizedPackagesAreRefused) {
  config_.max_package_bytes = 4096;
  publish("0.2.0", std::string(10000, 'p'));
  Status s = download_update(config_, pending_);
  ASSERT_FALSE(s.ok());
  // With a Content-Length over the cap, the download is refused with the cap stated in bytes.
  EXPECT_EQ(s.error(), "the update package is larger than 4096 bytes");
  // Without a Content-Length the cap applies while reading.
  server_.route("/pkg/0.2.0", {200, "OK", std::string(10000, 'p'), "application/octet-stream", false});
  s = download_update(config_, pending_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "the update package is larger than 4096 bytes");
  // Neither refusal puts anything in the slot.
  EXPECT_FALSE(pending_.take());
}

TEST_F(UpdatesTest, MalformedOrHugeManifestsFailTheCheck) {
  struct Case {
    std::string body;
    std::string error_part;
  } cases[] = {
      {R"({"version":15,"platforms":{}})", "`version`: invalid type: integer `15`, expected a string"},
      {R"({"version":"0.2","platforms":{}})", "not a semantic version"},
      {R"({"version":"v0.2.0","platforms":{}})", "not a semantic version"},
      {R"({"version":"0.2.0","notes":["a"],"platforms":{}})", "`notes`: invalid type: sequence"},
      {R"({"version":"0.2.0","platforms":[]})", "`platforms`: invalid type: sequence"},
      {R"({"version":"0.2.0"})", "missing field `platforms`"},
      {R"({"version":"0.2.0","platforms":{}})", "offers no package for linux-x86_64"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":1,"signature":"x"}}})", "`url`"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"u","signature":"%%"}}})", "not base64"},
      {R"({"version":"0.2.0","version":"0.3.0","platforms":{}})", "invalid update manifest"},
      {R"([1,2])", "invalid type: sequence, expected a map"},
      {"not json", "invalid update manifest"},
      {"{\"version\":\"0.2.0\",\"notes\":\"" + std::string(2 << 20, 'n') + "\",\"platforms\":{}}",
       "the update manifest is too large"},
      {std::string(10000, '[') + std::string(10000, ']'), "invalid update manifest"},
  };
  for (const auto& c : cases) {
    server_.route("/latest.json", {200, "OK", c.body, "application/json"});
    auto info = check_for_update(config_);
    ASSERT_FALSE(info.ok()) << c.body.substr(0, 80);
    EXPECT_NE(info.error().find(c.error_part), std::string::npos) << info.error();
  }
}

TEST_F(UpdatesTest, AnUnreadablePublicKeyFailsEveryCommand) {
  publish("0.2.0", "x");
  // This is valid base64 whose decoded text is not a minisign public key.
  config_.public_key = base64("untrusted comment: nothing\nnot a key\n");
  EXPECT_EQ(check_for_update(config_).error(), "invalid update public key");
  // "***" is not base64 at all, and the download fails on it as well.
  config_.public_key = "***";
  EXPECT_FALSE(download_update(config_, pending_).ok());
}

TEST_F(UpdatesTest, TheDetachedInstallerStartsAPrivateCopyInPassiveMode) {
  const fs::path marker = dir_ / "ran";
  // A descriptor this process opened without close-on-exec must not reach the installer.
  int leaky[2];
  // pipe() sets no close-on-exec flag, so this read end would be passed to a child unless the
  // installer closes it.
  ASSERT_EQ(pipe(leaky), 0);
  const std::string fd = std::to_string(leaky[0]);
  // The script writes its own arguments, the permission bits of its folder and whether descriptor
  // fd is still open. It writes to a .tmp file and then renames it, so the polling loop never
  // reads a half-written marker.
  const std::string script =
      "#!/bin/sh\nif [ -e /proc/$$/fd/" + fd + " ]; then L=leaked; else L=closed; fi\n" +
      "printf '%s|%s|%s' \"$*\" \"$(stat -c %a \"$(dirname \"$0\")\")\" \"$L\" > '" + marker.string() +
      ".tmp' && mv '" + marker.string() + ".tmp' '" + marker.string() + "'\n";
  publish("0.2.0", script);
  DetachedInstaller installer(dir_);
  ASSERT_TRUE(install_update(config_, pending_, installer, exit_).ok());
  EXPECT_EQ(exits_, 1);
  // The installer runs detached, so the test polls for up to 100 times 50 ms, which is five
  // seconds.
  for (int i = 0; i < 100 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(marker)) << "the installer did not run";
  // The copy must be started with only --passive, from a folder with mode 700, and without the
  // inherited descriptor.
  EXPECT_EQ(read_file(marker), "--passive|700|closed");
  close(leaky[0]);
  close(leaky[1]);
}

}  // namespace
}  // namespace velmora::shell
