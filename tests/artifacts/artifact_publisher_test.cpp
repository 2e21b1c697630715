// Publication against the local agent server stand-in and the TLS relay
// double: what reaches the phone, what is dropped, and that no wait on the
// local server is unbounded.
#include "velmora/artifacts/artifact_publisher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <set>

#include "publisher_fixture.hpp"
#include "velmora/common/json.hpp"

namespace velmora::artifacts {
namespace {

using Files = velmora::testing::AgentServerFiles;
using testing::kLocalSession;
using Reply = relay::fakes::FakeRelay::RawReply;

// Wall-clock milliseconds since the epoch, the same scale as since_ms and the expiry times.
std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// For the cases where the local server stalls on purpose: short enough that
// each stall ends well inside the case's bound, and still several times what
// a whole healthy request takes on a loaded machine (under 0.5 s), so the
// files served alongside still go out.
// A stall ends at 2 s, the overall deadlines only at 60 s: a call that ends
// within the tests' 30 s bound was ended by its stall limit, with room for a
// loaded machine.
LocalLimits stalling_limits() {
  LocalLimits limits;
  limits.stall_limit = std::chrono::milliseconds(2'000);
  limits.listing_timeout = std::chrono::milliseconds(60'000);
  // With the listing timeout and the download floor at 60 s, a stall can only be ended by the 2 s
  // stall limit.
  limits.download_floor = std::chrono::milliseconds(60'000);
  return limits;
}

// The seed changes the byte pattern, so files of equal size still differ.
std::string bytes_of(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return out;
}

class ArtifactPublisherTest : public ::testing::Test, public testing::PublisherFixture {
 protected:
  // The window starts a minute ago, so files stamped a few seconds either side of its start lie in
  // the past.
  ArtifactPublisherTest() { since_ms = wall_ms() - 60'000; }

  double at(double seconds_after_since) const {
    return static_cast<double>(since_ms) / 1000.0 + seconds_after_since;
  }

  // A healthy local server that must be waited for gets the real limits: on
  // a loaded machine its answer may take longer than any short stall limit.
  std::vector<remote_protocol::event::ArtifactCreated> publish(const LocalLimits& limits = {}) {
    // The request holds the route, the local session, the remote session, the task id and the
    // window start.
    return upload_remote_artifact(*service, *relay_client,
                                  {route_id, kLocalSession, "remote-session", "task-1", since_ms}, limits);
  }

  std::uint64_t since_ms = 0;
};

TEST_F(ArtifactPublisherTest, NewFilesReachThePhoneIntact) {
  const std::string big = bytes_of(3 * 65'536 + 5, 1);
  const std::string note = "hello phone";
  files.add({"out/report.bin", big, at(1)});
  files.add({"notes/today.txt", note, at(-1.5), " text/plain ; charset=utf-8"});
  // The window reaches back a little before its start: -1.5 s is kept, -2.5 s is dropped.
  files.add({"old.txt", "old", at(-2.5), "text/plain"});
  // A second entry for the same path causes no second download; the published contents are the
  // first entry's.
  files.add({"out/report.bin", "second copy", at(2)});
  // An empty file is still published, with size 0.
  files.add({"empty.dat", "", at(3)});

  const std::uint64_t before = wall_ms();
  const auto published = publish();
  ASSERT_EQ(published.size(), 3u);
  // Downloads happen in listing order, skipping the old file and the repeated path.
  EXPECT_EQ(files.downloads(), (std::vector<std::string>{"out/report.bin", "notes/today.txt", "empty.dat"}));

  const std::string contents[] = {big, note, ""};
  std::set<std::string> ids;
  for (std::size_t i = 0; i < published.size(); ++i) {
    const auto& p = published[i];
    EXPECT_EQ(p.task_id, "task-1");
    // The program's relay address, whichever relay the upload went to.
    EXPECT_EQ(p.download_url, remote_protocol::ARTIFACT_UPLOAD_URL);
    EXPECT_EQ(p.size, contents[i].size());
    // The expiry lies between the lifetime added to the time before publishing and the lifetime
    // added to the time after it.
    EXPECT_GE(p.expires_at, before + ARTIFACT_LIFETIME_MS);
    EXPECT_LE(p.expires_at, wall_ms() + ARTIFACT_LIFETIME_MS);
    EXPECT_EQ(open_on_phone(p, "remote-session"), contents[i]) << p.file_name;
    ids.insert(p.artifact_id);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(published[0].file_name, "report.bin");
  // A file with no media type gets application/octet-stream. The padded "text/plain ;
  // charset=utf-8" is trimmed and loses its parameter.
  EXPECT_EQ(published[0].media_type, "application/octet-stream");
  EXPECT_EQ(published[1].file_name, "today.txt");
  EXPECT_EQ(published[1].media_type, "text/plain");
  EXPECT_EQ(store.unauthenticated_grants(), 0);
  // One grant per file, with no retries when the relay is healthy.
  EXPECT_EQ(store.grants().size(), 3u);
  // The token went with every local request.
  for (const auto& request : server.http_requests()) EXPECT_EQ(request.token, server.token());
  EXPECT_TRUE(no_temporary_files());
}

TEST_F(ArtifactPublisherTest, ABadListingPublishesNothing) {
  auto entries = [](std::size_t n) {
    std::string body = R"({"artifacts":[)";
    for (std::size_t i = 0; i < n; ++i)
      body += (i ? "," : "") + std::string(R"({"path":"f)") + std::to_string(i) + R"(","name":"f)" +
              std::to_string(i) + R"(","kind":"file","size":1,"modified_at":4000000000})";
    return body + "]}";
  };
  files.add({"f0", "x", at(1)});
  struct Row {
    const char* what;
    std::optional<std::string> listing;
    std::optional<velmora::testing::AgentServerStandin::HttpReply> reply;
    std::size_t published;
  };
  velmora::testing::AgentServerStandin::HttpReply stall;
  stall.stall = true;
  velmora::testing::AgentServerStandin::HttpReply huge{200, "{}"};
  // The body is only "{}", so the declared length alone gets this reply refused.
  huge.declared_length = 524'289;
  velmora::testing::AgentServerStandin::HttpReply half{200, entries(2)};
  // The declared length is ten bytes more than the body sends before the reply stalls, so the
  // reader waits until the stall limit.
  half.declared_length = entries(2).size() + 10;
  half.stall_after_body = true;
  // 80 entries are accepted and 81 reject the whole listing. So does an extra key, a status other
  // than 200, an oversize declaration, or a stall.
  const Row rows[] = {
      {"80 entries", entries(80), std::nullopt, 1},
      {"81 entries", entries(81), std::nullopt, 0},
      {"unknown key", R"({"artifacts":[],"x":1})", std::nullopt, 0},
      {"status 500", std::nullopt, velmora::testing::AgentServerStandin::HttpReply{500, entries(1)}, 0},
      {"status 204", std::nullopt, velmora::testing::AgentServerStandin::HttpReply{204, ""}, 0},
      {"announced too large", std::nullopt, huge, 0},
      {"never answers", std::nullopt, stall, 0},
      {"stalls inside the body", std::nullopt, half, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.listing) files.set_listing(*row.listing);
    if (row.reply) {
      server.set_http_handler([&](const velmora::testing::AgentServerStandin::HttpRequest& r)
                                  -> std::optional<velmora::testing::AgentServerStandin::HttpReply> {
        // Only the listing path gets the row's reply; every other path is given no reply.
        if (files.is_listing(r.path)) return *row.reply;
        return std::nullopt;
      });
    } else {
      // Puts the files' own handler back after an earlier row replaced it.
      files.install(server);
    }
    const auto downloads_before = files.downloads().size();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(publish(stalling_limits()).size(), row.published);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    if (row.published == 0) {
      // A refused listing leads to no download at all.
      EXPECT_EQ(files.downloads().size(), downloads_before);
    }
  }
  EXPECT_TRUE(no_temporary_files());
}

TEST_F(ArtifactPublisherTest, AWindowStartingBeforeTwoSecondsTakesEveryFile) {
  files.add({"epoch.txt", "at the epoch", 0.0, "text/plain"});
  // With slack before the window start, a start of 1'999 ms would be negative. The file stamped at
  // 0 is still taken, so the start stops at zero rather than wrapping.
  since_ms = 1'999;
  const auto published = publish();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(open_on_phone(published[0], "remote-session"), "at the epoch");
}

TEST_F(ArtifactPublisherTest, AnEmptyTokenAsksNothing) {
  testing::PublisherFixture no_token("");
  no_token.files.add({"a.txt", "a", static_cast<double>(wall_ms()) / 1000.0});
  auto published = upload_remote_artifact(*no_token.service, *no_token.relay_client,
                                          {no_token.route_id, kLocalSession, "s", "t", 0});
  EXPECT_TRUE(published.empty());
  EXPECT_TRUE(no_token.server.http_requests().empty());
}

// Each bad download is dropped on its own, within the local bounds, and the
// files after it still go out.
TEST_F(ArtifactPublisherTest, BadDownloadsAreDroppedAlone) {
  // The modes are: over the cap, a redirect, a stall midway, no content type and a short body.
  // After them come a type with a space and one with a control character. Only the last file is
  // well formed.
  files.add({"over-cap.bin", "x", at(1), "application/octet-stream", Files::Serve::over_cap});
  files.add({"moved.bin", "moved", at(1), "application/octet-stream", Files::Serve::redirect});
  files.add(
      {"stalled.bin", bytes_of(200'000, 2), at(1), "application/octet-stream", Files::Serve::stall_midway});
  files.add({"untyped.bin", "x", at(1), "application/octet-stream", Files::Serve::no_type});
  files.add({"short.bin", "short", at(1), "application/octet-stream", Files::Serve::short_body});
  files.add({"odd-type.bin", "x", at(1), "text plain"});
  files.add({"ctl-type.bin", "x", at(1), "text/plain\x01"});
  files.add({"good.txt", "good", at(1), "text/plain"});
  const auto started = std::chrono::steady_clock::now();
  const auto published = publish(stalling_limits());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].file_name, "good.txt");
  EXPECT_EQ(open_on_phone(published[0], "remote-session"), "good");
  // The redirect was not followed.
  for (const auto& request : server.http_requests())
    EXPECT_EQ(request.target.find("redirected"), std::string::npos);
  // The dropped files never reached the relay; only the good file asked for a grant.
  EXPECT_EQ(store.grants().size(), 1u);
  EXPECT_TRUE(no_temporary_files());
}

// A download that never stalls still ends: its deadline is a floor plus its
// declared length at the least rate, so a larger file is given longer.
TEST_F(ArtifactPublisherTest, ADownloadThatDripsEndsByItsDeadline) {
  // The deadline is the floor plus the declared length divided by the rate. Here 10 s plus
  // 104'857'600 / 1'048'576 = 100 s gives 110'000 ms.
  EXPECT_EQ(transfer_deadline(std::chrono::milliseconds(10'000), 104'857'600, 1'048'576),
            std::chrono::milliseconds(110'000));
  // 500 ms plus 1'536 / 1'024 = 1.5 s gives 2'000 ms.
  EXPECT_EQ(transfer_deadline(std::chrono::milliseconds(500), 1'536, 1'024),
            std::chrono::milliseconds(2'000));
  // The largest length at one byte per second gives a deadline that does not wrap, and it is
  // longer than a year.
  EXPECT_GT(transfer_deadline(std::chrono::milliseconds(1), std::numeric_limits<std::uint64_t>::max(), 1),
            std::chrono::hours(24 * 365));

  // 100,000 bytes at one per 20 ms would take half an hour.
  files.add({"slow.bin", bytes_of(100'000, 3), at(1), "application/octet-stream", Files::Serve::drip});
  files.add({"good.txt", "good", at(2), "text/plain"});
  LocalLimits limits = stalling_limits();
  // With a 300 ms floor and 1'000'000 bytes per second, the 100'000-byte file gets 300 + 100 = 400
  // ms. Bytes arrive every 20 ms, so the 2 s stall limit never fires, and only this deadline ends
  // the download.
  limits.download_floor = std::chrono::milliseconds(300);
  limits.download_bytes_per_second = 1'000'000;
  const auto started = std::chrono::steady_clock::now();
  const auto published = upload_remote_artifact(
      *service, *relay_client, {route_id, kLocalSession, "remote-session", "task-1", since_ms}, limits);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].file_name, "good.txt");
  EXPECT_TRUE(server.wait_until([&] { return server.abandoned_replies() == 1; }));
}

// Once whoever asked is gone, nothing more is fetched or published.
TEST_F(ArtifactPublisherTest, AStoppedPublicationAsksNothingMore) {
  files.add({"a.txt", "first", at(1), "text/plain"});
  files.add({"b.txt", "second", at(2), "text/plain"});
  task_bridge::ArtifactRequest request{route_id, kLocalSession, "remote-session", "task-1", since_ms};
  // Stopped from the start: the check comes before the listing is even asked for.
  request.stopped = [] { return true; };
  EXPECT_TRUE(upload_remote_artifact(*service, *relay_client, request).empty());
  EXPECT_TRUE(server.http_requests().empty());
  // Stopped once the first download is asked for: the first upload is the last.
  request.stopped = [this] { return !files.downloads().empty(); };
  EXPECT_TRUE(upload_remote_artifact(*service, *relay_client, request).empty());
  // The stop is checked again after the download and before the grant, so nothing reaches the
  // relay.
  EXPECT_EQ(files.downloads().size(), 1u);
  EXPECT_TRUE(store.grants().empty());
}

TEST_F(ArtifactPublisherTest, ARefusedGrantIsRetriedOnceWithAFreshArtifact) {
  files.add({"a.txt", "payload", at(1), "text/plain"});
  // A 200 reply with an empty object counts as a refused grant.
  store.refuse_grants(1, Reply::json(200, "{}"));
  auto published = publish();
  ASSERT_EQ(published.size(), 1u);
  auto grants = store.grants();
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_NE(grants[0].artifact_id, grants[1].artifact_id);
  // The retry uses a new artifact id, and the id is bound into the file, so the ciphertext hash
  // changes too.
  EXPECT_NE(grants[0].ciphertext_sha256, grants[1].ciphertext_sha256);
  EXPECT_EQ(published[0].artifact_id, grants[1].artifact_id);
  EXPECT_EQ(open_on_phone(published[0], "remote-session"), "payload");

  // Two refusals use up the one retry: four grants in all, with the second pair under two
  // different ids, and nothing published.
  store.refuse_grants(2, Reply::json(200, "{}"));
  EXPECT_TRUE(publish().empty());
  grants = store.grants();
  ASSERT_EQ(grants.size(), 4u);
  EXPECT_NE(grants[2].artifact_id, grants[3].artifact_id);
  EXPECT_TRUE(no_temporary_files());
}

TEST_F(ArtifactPublisherTest, GrantAndUploadRepliesMustMatch) {
  using Grant = relay::fakes::RelayArtifactStore::Grant;
  // Returns an editor that overwrites one key of the relay's grant body before it is sent.
  auto with = [](std::string key, json::Value value) {
    return [key = std::move(key), value = std::move(value)](const Grant&, std::string body) {
      auto parsed = *json::parse(body);
      parsed.set(key, value);
      return json::write(parsed);
    };
  };
  struct Row {
    const char* what;
    std::function<std::string(const Grant&, std::string)> edit;
  };
  const std::uint64_t now = wall_ms();
  const Row grant_rows[] = {
      {"deadline passed", with("upload_expires_at", now - 1'000)},
      {"deadline too far", with("upload_expires_at", now + 400'000)},
      {"other artifact", with("artifact_id", "AAAAAAAAAAAAAAAAAAAAAA")},
      {"other size", with("ciphertext_size", 1)},
      {"short token", with("upload_token", "AAAA")},
      {"seventh key", with("extra", 1)},
  };
  files.add({"a.txt", "payload", at(1), "text/plain"});
  for (const auto& row : grant_rows) {
    SCOPED_TRACE(row.what);
    store.set_grant_body_editor(row.edit);
    const auto grants_before = store.grants().size();
    EXPECT_TRUE(publish().empty());
    // Each bad grant is refused and asked once more under a new id, so one publication makes two
    // grants.
    EXPECT_EQ(store.grants().size(), grants_before + 2);
  }
  store.set_grant_body_editor({});
  EXPECT_TRUE(store.stored().empty());

  // A wrong id, a status spelled with a capital, status 200 instead of 201, and a missing id are
  // each refused.
  const Reply upload_rows[] = {
      Reply::json(201, R"({"status":"stored","artifact_id":"AAAAAAAAAAAAAAAAAAAAAA"})"),
      Reply::json(201, R"({"status":"Stored","artifact_id":"x"})"),
      Reply::json(200, R"({"status":"stored","artifact_id":"x"})"),
      Reply::json(201, R"({"status":"stored"})"),
  };
  for (const auto& reply : upload_rows) {
    SCOPED_TRACE(reply.body);
    // Two bad replies use up the retry for the one file.
    store.refuse_uploads(2, reply);
    EXPECT_TRUE(publish().empty());
  }
  // After one bad upload reply the second attempt succeeds.
  store.refuse_uploads(1, upload_rows[0]);
  EXPECT_EQ(publish().size(), 1u);
  EXPECT_TRUE(no_temporary_files());
}

TEST_F(ArtifactPublisherTest, AMissingCapabilityOrExchangeKeyDropsTheArtifact) {
  files.add({"a.txt", "payload", at(1), "text/plain"});
  // Without the route's capability secret, no grant is even asked for.
  ASSERT_TRUE(inner().protected_storage().delete_capability_secret(route_id).ok());
  EXPECT_TRUE(publish().empty());
  EXPECT_TRUE(store.grants().empty());

  ASSERT_TRUE(inner()
                  .update<void>([&](remote::PersistedRemoteState& s) -> Status {
                    // Removes the first device's exchange key, so encryption fails and the file is
                    // dropped.
                    s.devices.front().peer_exchange_public_key.reset();
                    return success();
                  })
                  .ok());
  EXPECT_TRUE(publish().empty());
  EXPECT_TRUE(no_temporary_files());
}

TEST(CheckArtifactGrantTest, DeadlineWindowAndEchoes) {
  const std::string token = remote::b64url_encode(std::vector<std::uint8_t>(32, 1));
  const ArtifactGrantRequest request{"r", "a", "h", 100, 1'100'000};
  const GrantResponse good{"a", token, 1'100'000, 1'100'000, "h", 100};
  struct Row {
    const char* what;
    std::uint64_t now;
    std::uint64_t upload_expires_at;
    bool ok;
  };
  // The expiry must be later than now and no more than 330'000 ms after it. At now 770'000 the
  // expiry 1'100'000 is exactly 330'000 away and passes, while 769'999 fails.
  const Row rows[] = {
      {"at the expiry", 1'000'000, 1'100'000, true},
      {"after the expiry", 1'000'000, 1'100'001, false},
      {"now", 1'000'000, 1'000'000, false},
      {"window's last millisecond", 770'000, 1'100'000, true},
      {"one past the window", 769'999, 1'100'000, false},
      {"past", 1'200'000, 1'100'000, false},
  };
  for (const auto& row : rows) {
    GrantResponse grant = good;
    grant.upload_expires_at = row.upload_expires_at;
    EXPECT_EQ(check_artifact_grant(grant, request, row.now).ok(), row.ok) << row.what;
  }
  // The window's end saturates instead of wrapping.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const ArtifactGrantRequest late{"r", "a", "h", 100, max};
  // now + 330'000 would pass the largest value; it is held at that value instead, so an expiry
  // equal to it still passes.
  EXPECT_TRUE(check_artifact_grant({"a", token, max, max, "h", 100}, late, max - 5).ok());
  GrantResponse other = good;
  // Thirty-two bytes encode to 43 unpadded base64url characters, so 42 is refused.
  other.upload_token = token.substr(1);
  EXPECT_FALSE(check_artifact_grant(other, request, 1'000'000).ok());
}

TEST(LocalArtifactUrlTest, BuildsLoopbackAddressesOnly) {
  // Returns the built URL, or the error text prefixed with "error: ", so both outcomes compare as
  // strings.
  auto url = [](std::string base, std::string session, bool download, std::optional<std::string> path) {
    const local_agent::Endpoint m{std::move(base), "t"};
    auto r = local_agent::local_artifact_url(m, session, download, path);
    return r.ok() ? *r : "error: " + r.error();
  };
  // ws becomes http, and the session is percent-encoded, including its slash.
  EXPECT_EQ(url("ws://127.0.0.1:4096", "s 1/x", false, std::nullopt),
            "http://127.0.0.1:4096/v1/sessions/s%201%2Fx/artifacts");
  // wss becomes https, and a trailing slash on the base is accepted. In the query, spaces become
  // '+', and '/', '+', '&' and '=' are escaped. é is sent as its UTF-8 bytes.
  EXPECT_EQ(url("wss://localhost:1/", "s", true, "out/a b+&c=é.txt"),
            "https://localhost:1/v1/sessions/s/artifacts/download?path=out%2Fa+b%2B%26c%3D%C3%A9.txt");
  // The IPv6 loopback base passes the sidecar check, yet the request is refused with a different
  // error.
  EXPECT_EQ(url("ws://[::1]:9", "s", false, "a"), "error: invalid local artifact request");
  // Refused are a non-loopback host, a plain http scheme, user info, a path, a query, a fragment,
  // and text that is not a URL.
  for (const char* bad : {"ws://example.com:1", "http://127.0.0.1:1", "ws://u@127.0.0.1:1",
                          "ws://127.0.0.1:1/x", "ws://127.0.0.1:1?q", "ws://127.0.0.1:1#f", "not a url"})
    EXPECT_EQ(url(bad, "s", false, std::nullopt), "error: invalid local sidecar URL") << bad;
}

}  // namespace
}  // namespace velmora::artifacts
