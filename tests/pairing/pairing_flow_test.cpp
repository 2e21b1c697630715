// Pairing start, refresh and cancellation end to end: the real commands over a
// real Remote service, against the TLS relay double scripted with the relay's
// side of the pairing calls. The desktop's clock is a ManualClock, so expiry
// edges are exact; in-flight races hold the relay's answer on a gate.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <regex>

#include "fake_relay.hpp"
#include "relay_test_crypto.hpp"
#include "remote_fakes.hpp"
#include "velmora/common/runtime.hpp"
#include "velmora/pairing/remote_commands.hpp"
#include "velmora/pairing/remote_runtime.hpp"
#include "velmora/remote_state/remote_service.hpp"

namespace velmora::pairing {
namespace {

namespace rf = relay::fakes;
using rf::FakeRelay;
using Reply = FakeRelay::RawReply;

// b64 turns bytes into the test base64url text, and random_b64 encodes n fresh random bytes, so
// random_b64(32) and random_b64(16) give values of the two lengths this relay model issues.
std::string b64(const rf::TestBytes& bytes) { return rf::test_b64url_encode(bytes); }
std::string random_b64(std::size_t n) { return b64(rf::test_random(n)); }

// A phone identity as the relay reports it after a claim.
struct Phone {
  std::string public_key;
  std::string key_id;
  // Builds a new identity from a random 32-byte seed. The key id is the base64url of the first 16
  // bytes of the SHA-256 of the raw public key, which is the same derivation approve_claim uses
  // for the desktop key. Pairing one phone's key with another phone's id therefore gives a
  // fingerprint mismatch.
  static Phone make() {
    std::array<std::uint8_t, 32> seed{};
    const auto bytes = rf::test_random(32);
    std::copy(bytes.begin(), bytes.end(), seed.begin());
    const auto pub = rf::test_ed25519_public(seed);
    return {b64(pub),
            rf::test_b64url_encode(rf::test_sha256(std::string(pub.begin(), pub.end())).data(), 16)};
  }
};

// Holds a relay answer until opened. Shared with the handler, so it outlives
// the relay's handler threads.
class Gate {
 public:
  // The flag is set under the lock before notifying, so a waiter that tests the predicate
  // afterwards cannot miss it. Opening an already open gate does nothing, which lets open_all run
  // at teardown after a test has opened its own gate.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // The predicate form handles spurious wakeups. It also returns at once when open() ran before
  // the wait began.
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Never reset, so once a gate is opened every later request that fetched it goes straight
  // through.
  bool open_ = false;
};

// The relay's side of the unsigned pairing calls: a start issues a route with
// one-time credentials; a desktop confirmation without approval answers
// "claim_required" until a phone has claimed, then the claim; with approval of
// the claimed key it issues the desktop's capability and opens the route; a
// cancellation forgets the pairing; an unknown pairing is 404.
class PairingRelay {
 public:
  // Keeps only a reference to the FakeRelay, so the relay must outlive this model. The fixture
  // declares relay before model, so model is destroyed first.
  PairingRelay(FakeRelay& relay, std::shared_ptr<ManualClock> clock)
      : relay_(relay), clock_(std::move(clock)) {}

  // Entry point for every HTTP request the relay double receives. It may run on the double's
  // handler threads, concurrently with the test thread.
  Reply handle(const FakeRelay::HttpRequest& request) {
    std::shared_ptr<Gate> gate;
    std::optional<Reply> scripted;
    {
      // The gate and script are looked up under the lock, but the gate is waited on outside it. A
      // held request therefore does not block claim, hold, open_all, or requests to other paths.
      std::lock_guard lock(mutex_);
      if (auto it = gates_.find(request.target); it != gates_.end()) gate = it->second;
      if (auto it = scripts_.find(request.target); it != scripts_.end()) scripted = it->second;
    }
    if (gate) gate->wait();
    // A scripted reply skips all parsing and state, so the pairing map is untouched while a script
    // is set for that path. Nothing here removes a script, so it lasts for the rest of the test.
    if (scripted) return *scripted;
    auto body = json::parse(request.body);
    // Anything other than a POST with a JSON object body is refused with 400 bad_request before
    // the path is routed.
    if (request.method != "POST" || !body.ok() || !body->is_object()) return error(400, "bad_request");
    // This second lock covers the state-changing handlers, which read and write pairings_ and
    // last_pairing_id_.
    std::lock_guard lock(mutex_);
    if (request.target == "/v1/pairings") return start(*body);
    if (request.target == "/v1/pairings/desktop-confirm") return confirm(*body);
    if (request.target == "/v1/pairings/cancel") return cancel(*body);
    return error(404, "not_found");
  }

  // The phone claims the newest pairing.
  void claim(const Phone& phone) {
    std::lock_guard lock(mutex_);
    // at() throws when no pairing was started or the newest one was cancelled, so tests call this
    // only right after a start.
    pairings_.at(last_pairing_id_).claim = phone;
  }
  // Answers every request to `path` with `reply` instead.
  void script(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    // Replaces any earlier script for the same path, which is how the case loops change the reply
    // on every iteration.
    scripts_[path] = std::move(reply);
  }
  // Installs a new closed gate for path, replacing any earlier one; a request that already fetched
  // the old gate keeps waiting on that one. The returned handle lets a test release just this path
  // while its request is held.
  std::shared_ptr<Gate> hold(const std::string& path) {
    std::lock_guard lock(mutex_);
    return gates_[path] = std::make_shared<Gate>();
  }
  void open_all() {
    std::lock_guard lock(mutex_);
    // Called from TearDown so no handler thread stays blocked on a gate that a failed assertion
    // left closed.
    for (auto& [path, gate] : gates_) gate->open();
  }
  // Cancellation erases the pairing, so this shows whether a cancel request reached the model and
  // was accepted.
  bool knows(const std::string& pairing_id) {
    std::lock_guard lock(mutex_);
    return pairings_.contains(pairing_id);
  }

  // The model's record of one pairing. It holds the ids and one-time tokens returned by start, the
  // desktop key that opened it, the absolute expiry in clock milliseconds, and the phone claim
  // once one exists.
  struct Issued {
    std::string route_id, pairing_id, pairing_token, desktop_confirm_token, desktop_public_key;
    std::uint64_t expires_at_ms = 0;
    std::optional<Phone> claim;
  };
  // Returns a copy, so later changes to the model do not alter what a test has captured.
  Issued last() {
    std::lock_guard lock(mutex_);
    return pairings_.at(last_pairing_id_);
  }

 private:
  // Builds errors in the {"error":{"code":...}} shape. The tests expect the desktop to quote that
  // code, for example "Relay request failed (rate_limited)".
  static Reply error(int status, const std::string& code) {
    return Reply::json(status, R"({"error":{"code":")" + code + R"(","message":"refused"}})");
  }
  // A missing or non-string field reads as an empty string instead of throwing. find and start
  // then refuse the request.
  static std::string text(const json::Value& body, const char* name) {
    const json::Value* v = body.find(name);
    return v && v->is_string() ? v->as_string() : std::string();
  }
  // The pairing a desktop request names, when its three credentials match.
  Issued* find(const json::Value& body) {
    // pairing_id, route_id and desktop_confirm_token must all match the issued pairing. Any
    // mismatch reads as an unknown pairing, which both callers answer with 404 pairing_not_found.
    auto it = pairings_.find(text(body, "pairing_id"));
    if (it == pairings_.end() || it->second.route_id != text(body, "route_id") ||
        it->second.desktop_confirm_token != text(body, "desktop_confirm_token"))
      return nullptr;
    return &it->second;
  }

  Reply start(const json::Value& body) {
    const auto key = rf::test_b64url_decode(text(body, "desktop_public_key"));
    // The body must have exactly one member, and the desktop key must decode to exactly 32 bytes.
    // Otherwise the reply is 400 invalid_desktop_key.
    if (body.as_object().size() != 1 || !key || key->size() != 32) return error(400, "invalid_desktop_key");
    // The fields follow the order of Issued: a 32-byte route id, a 16-byte pairing id and two
    // 32-byte tokens, all random. The expiry is now plus 600'000 ms, so a clock at 1'000 gives
    // expires_at 601'000.
    Issued p{random_b64(32),
             random_b64(16),
             random_b64(32),
             random_b64(32),
             text(body, "desktop_public_key"),
             static_cast<std::uint64_t>(clock_->now_ms()) + 600'000,
             std::nullopt};
    // Marked newest so claim and last address it. An older pairing stays in the map and can still
    // be confirmed or cancelled with its own credentials.
    last_pairing_id_ = p.pairing_id;
    pairings_[p.pairing_id] = p;
    // expires_at goes out as a bare integer of milliseconds. The first test expects the desktop
    // view to show it in whole seconds.
    return Reply::json(201, R"({"protocol_version":1,"route_id":")" + p.route_id + R"(","pairing_id":")" +
                                p.pairing_id + R"(","pairing_token":")" + p.pairing_token +
                                R"(","desktop_confirm_token":")" + p.desktop_confirm_token +
                                R"(","expires_at":)" + std::to_string(p.expires_at_ms) + "}");
  }

  // The checks run in a fixed order: credentials, then a boolean approve, then a claim. An
  // unclaimed pairing therefore answers 409 claim_required whatever approve says. A refresh sends
  // approve false to learn about the claim.
  Reply confirm(const json::Value& body) {
    Issued* p = find(body);
    if (!p) return error(404, "pairing_not_found");
    const json::Value* approve = body.find("approve");
    if (!approve || !approve->is_bool()) return error(400, "bad_request");
    if (!p->claim) return error(409, "claim_required");
    if (approve->as_bool()) return approve_claim(body, *p);
    // For an unapproved confirm with a claim, the reply reports the phone's key and id together
    // with the unchanged expiry. The refresh tests expect the desktop to compare that expiry with
    // the one it holds.
    return Reply::json(200, R"({"status":"confirmation_required","mobile_public_key":")" +
                                p->claim->public_key + R"(","mobile_key_id":")" + p->claim->key_id +
                                R"(","expires_at":)" + std::to_string(p->expires_at_ms) + "}");
  }

  Reply approve_claim(const json::Value& body, const Issued& p) {
    // Approval must name exactly the key the phone claimed; anything else is 409 claim_mismatch.
    // Dereferencing the decoded key relies on start having already checked that it decodes.
    if (text(body, "mobile_public_key") != p.claim->public_key) return error(409, "claim_mismatch");
    const rf::TestBytes desktop_key = *rf::test_b64url_decode(p.desktop_public_key);
    const std::string desktop_key_id = rf::test_b64url_encode(
        rf::test_sha256(std::string(desktop_key.begin(), desktop_key.end())).data(), 16);
    const std::string token = random_b64(32);
    // Registers the route on the relay double with the new capability token and the desktop key.
    // That is what lets the route's worker connect in ClaimedPairingConfirmsAndItsRouteConnects.
    // The pairing record itself is not erased.
    relay_.add_route(p.route_id, token, desktop_key);
    return Reply::json(200, R"({"status":"paired","mobile_key_id":")" + p.claim->key_id +
                                R"(","capability":{"token":")" + token +
                                R"(","role":"desktop","public_key":")" + p.desktop_public_key +
                                R"(","key_id":")" + desktop_key_id + R"("}})");
  }

  Reply cancel(const json::Value& body) {
    Issued* p = find(body);
    if (!p) return error(404, "pairing_not_found");
    pairings_.erase(p->pairing_id);
    return Reply::json(200, R"({"status":"cancelled"})");
  }

  FakeRelay& relay_;
  std::shared_ptr<ManualClock> clock_;
  std::mutex mutex_;
  // Keyed by pairing_id; an entry stays until a matching cancel erases it.
  std::map<std::string, Issued> pairings_;
  std::string last_pairing_id_;
  // Keyed by the exact request target, as are the gates below.
  std::map<std::string, Reply> scripts_;
  std::map<std::string, std::shared_ptr<Gate>> gates_;
};

// The fixture loads a Remote service from a fresh temporary directory, using an in-memory secret
// store and the shared manual clock. It builds a RemoteRuntime aimed at the relay double's port
// and CA, and sends the double's HTTP traffic into the model.
class PairingFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The process id plus a random number keeps concurrent test processes and repeated runs from
    // sharing a directory.
    dir = std::filesystem::temp_directory_path() /
          ("velmora-pairing-a-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    auto loaded =
        remote::load_remote_service({"ws://127.0.0.1:1", "token", "Test PC", "windows", "0.1.15"},
                                    dir / "remote.json", remote::RemoteServiceParts{secrets, nullptr, clock});
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    service = *loaded;
    relay::RelayWorkerConfig config;
    config.endpoint = {"127.0.0.1", relay.port(), relay.ca_pem()};
    remote_runtime = std::make_shared<RemoteRuntime>(service, nullptr, std::move(config));
    // The lambda captures this and may run on relay threads, which is why TearDown releases every
    // gate before the members are destroyed.
    relay.set_http_handler([this](const FakeRelay::HttpRequest& r) { return model.handle(r); });
  }
  void TearDown() override {
    // Gates are opened first so blocked handler threads can finish. Workers are then cancelled and
    // the runtime stopped before the directory is removed, and any removal error is left in ec.
    model.open_all();
    if (remote_runtime) remote_runtime->workers().cancel_all();
    runtime.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  remote::RemoteInner& inner() { return *service->inner(); }
  // Reads active_pairing under the service's state lock. The leading * assumes with_state
  // succeeds, so this must not be called once the lock is poisoned.
  std::optional<remote::ActivePairing> pairing() {
    return *inner().with_state([](remote::RemoteState& s) -> Result<std::optional<remote::ActivePairing>> {
      return s.active_pairing;
    });
  }
  std::string pairing_id() {
    auto p = pairing();
    // Gives "none" when nothing is active, so comparisons stay plain string checks.
    return p ? p->pairing_id : std::string("none");
  }
  std::size_t sent(const std::string& path) {
    // The race tests poll this while an answer is held on a gate. A request therefore counts as
    // soon as the double records it, before it is answered.
    const auto all = relay.http_requests();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.target == path; }));
  }
  // A success answers the view and has emitted exactly that view, once.
  void expect_emitted(const Result<json::Value>& view, std::size_t events_before) {
    ASSERT_TRUE(view.ok()) << view.error();
    // Exactly one new event, and it carries the same view the command returned.
    ASSERT_EQ(app.events.size(), events_before + 1);
    EXPECT_EQ(app.events.back().first, "velmora-remote-state-changed");
    EXPECT_EQ(app.events.back().second, *view);
  }
  // The ASSERT returns only from this helper, so after a failed start the calling test carries on
  // with a fatal failure recorded.
  void start_ok() {
    auto view = remote_start_pairing(app, *remote_runtime);
    ASSERT_TRUE(view.ok()) << view.error();
  }

  FakeRelay relay;
  // A fixed start time in milliseconds. Expiries are derived from it, so boundary tests can set
  // the clock to an exact value.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000'123);
  PairingRelay model{relay, clock};
  std::filesystem::path dir;
  std::shared_ptr<remote::fakes::MemorySecretStore> secrets =
      std::make_shared<remote::fakes::MemorySecretStore>();
  std::shared_ptr<remote::RemoteService> service;
  std::shared_ptr<RemoteRuntime> remote_runtime;
  remote::fakes::RecordingAppHandle app;
  // Used only by remote_confirm_pairing in these tests and shut down in TearDown.
  Runtime runtime{2, 2};
};

// ---- start ---------------------------------------------------------------

TEST_F(PairingFlowTest, StartShowsTheNewPairingAndEmitsItFirst) {
  auto view = remote_start_pairing(app, *remote_runtime);
  expect_emitted(view, 0);
  const auto issued = model.last();
  // The key sent is the public half of the service's stored identity seed, and the start request
  // body holds nothing else.
  EXPECT_EQ(issued.desktop_public_key, b64(rf::test_ed25519_public(inner().keys().identity_seed)));
  EXPECT_EQ(relay.http_requests().at(0).body,
            R"({"desktop_public_key":")" + issued.desktop_public_key + R"("})");

  EXPECT_EQ(*view->find("status"), json::Value("pairing"));
  const json::Value* shown = view->find("pairing");
  ASSERT_TRUE(shown && shown->is_object());
  EXPECT_EQ(*shown->find("pairing_id"), json::Value(issued.pairing_id));
  // The view shows the expiry in whole seconds, truncated. For example, 601'123 ms is shown as
  // 601.
  EXPECT_EQ(*shown->find("expires_at"),
            json::Value(static_cast<unsigned long long>(issued.expires_at_ms / 1000)));
  EXPECT_TRUE(shown->find("mobile_key_id")->is_null());
  // An rfind at position 0 is a prefix check, so the QR image must begin with an svg element.
  EXPECT_EQ(shown->find("qr_svg")->as_string().rfind("<svg ", 0), 0u);

  const auto held = pairing();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->route_id, issued.route_id);
  EXPECT_EQ(held->pairing_token, issued.pairing_token);
  EXPECT_EQ(held->desktop_confirm_token, issued.desktop_confirm_token);
  EXPECT_EQ(held->expires_at_ms, issued.expires_at_ms);
  EXPECT_FALSE(held->mobile_claim);
  // The payload names the relay the pairing was opened at.
  EXPECT_NE(
      held->payload_text.find(R"("relay_origin":"https://127.0.0.1:)" + std::to_string(relay.port()) + "\""),
      std::string::npos);
  EXPECT_NE(held->payload_text.find(R"("pairing_token":")" + issued.pairing_token + "\""), std::string::npos);
}

TEST_F(PairingFlowTest, SecondStartReplacesThePairingInProgress) {
  start_ok();
  const std::string first = pairing_id();
  start_ok();
  const auto second = model.last();
  EXPECT_NE(second.pairing_id, first);
  EXPECT_EQ(pairing_id(), second.pairing_id);
  EXPECT_EQ(*app.events.back().second.find("pairing")->find("pairing_id"), json::Value(second.pairing_id));
  // The replaced pairing is never cancelled at the relay; the model keeps it in its map.
  EXPECT_EQ(sent("/v1/pairings/cancel"), 0u);  // the old one is only forgotten
}

TEST_F(PairingFlowTest, StartNeedsRemoteEnabled) {
  // Disabling Remote through the persisted state must stop the start before any relay request and
  // before any event.
  ASSERT_TRUE(inner()
                  .update<void>([](remote::PersistedRemoteState& s) -> Status {
                    s.enabled = false;
                    return success();
                  })
                  .ok());
  auto view = remote_start_pairing(app, *remote_runtime);
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error(), "Velmora Remote must be enabled before pairing");
  EXPECT_TRUE(relay.http_requests().empty());
  EXPECT_TRUE(app.events.empty());
}

// Every refused start reply leaves the pairing in progress alone and emits nothing.
TEST_F(PairingFlowTest, StartRepliesAreCheckedStrictly) {
  const std::uint64_t now = static_cast<std::uint64_t>(clock->now_ms());
  const std::string route = random_b64(32), pid = random_b64(16), token = random_b64(32),
                    confirm = random_b64(32);
  auto reply = [&](std::string version, std::string route_id, std::string pairing_id,
                   std::string pairing_token, std::string confirm_token, std::string expires,
                   std::string extra = "") {
    return R"({"protocol_version":)" + version + R"(,"route_id":")" + route_id + R"(","pairing_id":")" +
           pairing_id + R"(","pairing_token":")" + pairing_token + R"(","desktop_confirm_token":")" +
           confirm_token + R"(","expires_at":)" + expires + extra + "}";
  };
  // An expiry well inside the accepted window, used where a case checks some other field.
  const std::string ok_expiry = std::to_string(now + 600'000);
  // A 32-byte id whose last character carries stray bits: not canonical.
  std::string stray = random_b64(32);
  // Swapping the final character changes only bits past the 32 encoded bytes. The ASSERT proves
  // the result does not survive a decode-and-encode round trip, which is what the test treats as
  // not canonical.
  stray.back() = stray.back() == 'B' ? 'C' : 'B';
  ASSERT_FALSE(rf::test_b64url_decode(stray) && b64(*rf::test_b64url_decode(stray)) == stray);
  struct Case {
    std::string body;
    std::string expected;  // empty: accepted
    int status = 200;
  };
  // expires_at must be an integer later than now and at most now + 630'000 ms: 630'000 passes,
  // while 630'001, now itself, -5 and a fraction fail. protocol_version must be the integer 1.
  // route_id must be 32 bytes and pairing_id 16 bytes without padding, and both tokens must be
  // canonical. The extra-field case also has a bad version and expiry, yet it must report the
  // extra field.
  const std::vector<Case> cases{
      {reply("1", route, pid, token, confirm, std::to_string(now + 630'000)), ""},
      {reply("1", route, pid, token, confirm, std::to_string(now + 630'001)), "invalid Relay pairing expiry"},
      {reply("1", route, pid, token, confirm, std::to_string(now)), "invalid Relay pairing expiry"},
      {reply("1", route, pid, token, confirm, "-5"), "invalid Relay pairing expiry"},
      {reply("1", route, pid, token, confirm, ok_expiry + ".0"), "invalid Relay pairing expiry"},
      {reply("2", route, pid, token, confirm, ok_expiry), "unsupported Relay protocol version"},
      {reply("1.0", route, pid, token, confirm, ok_expiry), "unsupported Relay protocol version"},
      {reply(R"("1")", route, pid, token, confirm, ok_expiry), "unsupported Relay protocol version"},
      {reply("2", route, pid, token, confirm, "\"x\"", R"(,"extra":1)"), "unexpected Relay response fields"},
      {reply("1", pid, pid, token, confirm, ok_expiry), "invalid Relay route_id"},
      {reply("1", route, random_b64(32), token, confirm, ok_expiry), "invalid Relay pairing_id"},
      {reply("1", route, pid + "=", token, confirm, ok_expiry), "invalid Relay pairing_id"},
      {reply("1", route, pid, stray, confirm, ok_expiry), "invalid Relay pairing_token"},
      {reply("1", route, pid, token, confirm.substr(1), ok_expiry), "invalid Relay desktop_confirm_token"},
      {R"({"error":{"code":"rate_limited"}})", "Relay request failed (rate_limited)", 429},
  };
  // A real pairing is started first so each refused case can show it was kept. The accepted case
  // comes first, so every later case must keep pid's pairing.
  start_ok();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Every case is answered by script, so the model's own start handling is bypassed throughout
    // the loop.
    model.script("/v1/pairings", Reply::json(c.status, c.body));
    const std::string kept = pairing_id();
    const auto events = app.events.size();
    auto view = remote_start_pairing(app, *remote_runtime);
    if (c.expected.empty()) {
      expect_emitted(view, events);
      EXPECT_EQ(pairing_id(), pid);
      continue;
    }
    ASSERT_FALSE(view.ok());
    EXPECT_EQ(view.error(), c.expected);
    EXPECT_EQ(pairing_id(), kept);
    EXPECT_EQ(app.events.size(), events);
  }
}

// ---- refresh -------------------------------------------------------------

TEST_F(PairingFlowTest, RefreshWaitsForTheClaimThenRecordsIt) {
  start_ok();
  const auto issued = model.last();

  // Before any claim, the model answers 409 claim_required, and the refresh still succeeds with
  // status "pairing".
  auto unclaimed = remote_refresh_pairing(app, *remote_runtime);
  expect_emitted(unclaimed, 1);
  EXPECT_EQ(*unclaimed->find("status"), json::Value("pairing"));
  // The confirm body has its keys in sorted order, approve set to false and mobile_public_key
  // null.
  EXPECT_EQ(relay.http_requests().back().body,
            R"({"approve":false,"desktop_confirm_token":")" + issued.desktop_confirm_token +
                R"(","mobile_public_key":null,"pairing_id":")" + issued.pairing_id + R"(","route_id":")" +
                issued.route_id + R"("})");

  const Phone phone = Phone::make();
  model.claim(phone);
  auto claimed = remote_refresh_pairing(app, *remote_runtime);
  expect_emitted(claimed, 2);
  EXPECT_EQ(*claimed->find("status"), json::Value("awaiting_confirmation"));
  EXPECT_EQ(*claimed->find("pairing")->find("mobile_key_id"), json::Value(phone.key_id));
  const auto held = pairing();
  ASSERT_TRUE(held && held->mobile_claim);
  EXPECT_EQ(held->mobile_claim->mobile_public_key, phone.public_key);
  EXPECT_EQ(held->mobile_claim->mobile_key_id, phone.key_id);

  // A later 409 "claim_required" keeps the recorded claim.
  model.script("/v1/pairings/desktop-confirm", Reply::json(409, R"({"error":{"code":"claim_required"}})"));
  auto again = remote_refresh_pairing(app, *remote_runtime);
  expect_emitted(again, 3);
  EXPECT_EQ(*again->find("status"), json::Value("awaiting_confirmation"));
}

TEST_F(PairingFlowTest, RefreshWithoutPairingOrAfterExpirySendsNothing) {
  auto none = remote_refresh_pairing(app, *remote_runtime);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no active Remote pairing");
  EXPECT_TRUE(app.events.empty());

  start_ok();
  // Setting the clock exactly to expires_at counts as expired. The refresh then clears the pairing
  // locally, emits the empty view and sends no confirm.
  clock->set(static_cast<std::int64_t>(model.last().expires_at_ms));  // expiry == now
  auto expired = remote_refresh_pairing(app, *remote_runtime);
  expect_emitted(expired, 1);
  EXPECT_TRUE(expired->find("pairing")->is_null());
  EXPECT_FALSE(pairing());
  EXPECT_EQ(sent("/v1/pairings/desktop-confirm"), 0u);
}

// A refused refresh changes nothing and emits nothing.
TEST_F(PairingFlowTest, RefreshRepliesAreCheckedStrictly) {
  start_ok();
  const auto issued = model.last();
  const Phone phone = Phone::make();
  const Phone other = Phone::make();
  auto claim = [&](std::string status, std::string key, std::string key_id, std::uint64_t expires,
                   std::string extra = "") {
    return R"({"status":")" + status + R"(","mobile_public_key":")" + key + R"(","mobile_key_id":")" +
           key_id + R"(","expires_at":)" + std::to_string(expires) + extra + "}";
  };
  const std::uint64_t exp = issued.expires_at_ms;
  struct Case {
    Reply reply;
    std::string expected;
  };
  // Only a properly shaped 409 claim_required is tolerated; other error codes are quoted, and a
  // code outside an error object becomes unknown_error. A 200 reply must have status
  // confirmation_required, the held expiry exactly, a key-shaped public key and an id matching the
  // key's fingerprint. Non-JSON becomes "invalid Relay response" and a dropped connection "Relay
  // is unreachable".
  const std::vector<Case> cases{
      {Reply::json(409, R"({"error":{"code":"claim_pending"}})"),
       "Relay pairing refresh failed (claim_pending)"},
      {Reply::json(409, R"({"code":"claim_required"})"), "Relay pairing refresh failed (unknown_error)"},
      {Reply::json(404, R"({"error":{"code":"pairing_not_found"}})"),
       "Relay pairing refresh failed (pairing_not_found)"},
      {Reply::json(200, claim("paired", phone.public_key, phone.key_id, exp)),
       "invalid Relay confirmation state"},
      {Reply::json(200, claim("confirmation_required", phone.public_key, phone.key_id, exp + 1)),
       "Relay pairing expiry changed"},
      {Reply::json(200, claim("confirmation_required", phone.public_key, phone.key_id, exp - 1)),
       "Relay pairing expiry changed"},
      {Reply::json(200, claim("confirmation_required", phone.key_id, phone.key_id, exp)),
       "invalid Relay mobile_public_key"},
      {Reply::json(200, claim("confirmation_required", phone.public_key, phone.public_key, exp)),
       "invalid Relay mobile_key_id"},
      {Reply::json(200, claim("confirmation_required", phone.public_key, other.key_id, exp)),
       "Relay mobile key fingerprint mismatch"},
      {Reply::json(200, claim("confirmation_required", phone.public_key, phone.key_id, exp, R"(,"x":1)")),
       "unexpected Relay response fields"},
      {Reply::text(502, "text/html", "<h1>Bad gateway</h1>"), "invalid Relay response"},
      {Reply::hang_up(), "Relay is unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    model.script("/v1/pairings/desktop-confirm", c.reply);
    const auto events = app.events.size();
    auto view = remote_refresh_pairing(app, *remote_runtime);
    // No real claim was made, so after every refusal the held pairing must stay unclaimed and no
    // event may appear.
    ASSERT_FALSE(view.ok());
    EXPECT_EQ(view.error(), c.expected);
    const auto held = pairing();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->pairing_id, issued.pairing_id);
    EXPECT_FALSE(held->mobile_claim);
    EXPECT_EQ(app.events.size(), events);
  }
}

TEST_F(PairingFlowTest, StartDuringRefreshWinsOverTheLateClaim) {
  start_ok();
  // The claim means the held confirm answer will carry a phone key for a pairing that will soon be
  // replaced.
  model.claim(Phone::make());
  auto gate = model.hold("/v1/pairings/desktop-confirm");
  auto refresh = std::async(std::launch::async, [&] { return remote_refresh_pairing(app, *remote_runtime); });
  // Waits until the confirm request has reached the gate, so the start below really happens while
  // the refresh is in flight.
  ASSERT_TRUE(FakeRelay::wait_until([&] { return sent("/v1/pairings/desktop-confirm") == 1; }));
  // This start goes to /v1/pairings, which is not gated, so it completes while the refresh waits.
  start_ok();
  const std::string newer = pairing_id();
  gate->open();
  auto view = refresh.get();
  ASSERT_FALSE(view.ok());
  // The late answer belongs to the replaced pairing. The refresh must fail and must not attach
  // that claim to the newer pairing.
  EXPECT_EQ(view.error(), "Remote pairing changed while refreshing");
  const auto held = pairing();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->pairing_id, newer);
  EXPECT_FALSE(held->mobile_claim);
}

// The phone's whole way in: its claim shows after a refresh, and once the
// desktop confirms it, the new route's worker connects to the same relay.
TEST_F(PairingFlowTest, ClaimedPairingConfirmsAndItsRouteConnects) {
  start_ok();
  const auto issued = model.last();
  model.claim(Phone::make());
  // The refresh records the claim, which remote_confirm_pairing then approves.
  ASSERT_TRUE(remote_refresh_pairing(app, *remote_runtime).ok());
  auto paired = remote_confirm_pairing(app, runtime, *remote_runtime);
  ASSERT_TRUE(paired.ok()) << paired.error();
  EXPECT_TRUE(paired->find("pairing")->is_null());
  // The route the model registered on approval must be reached by a worker. The poll allows for
  // the connection being made asynchronously.
  EXPECT_TRUE(FakeRelay::wait_until([&] { return relay.connected(issued.route_id); }));
}

// ---- cancel --------------------------------------------------------------

TEST_F(PairingFlowTest, CancelEndsThePairingAtTheRelayThenHere) {
  start_ok();
  const auto issued = model.last();
  auto view = remote_cancel_pairing(app, *remote_runtime);
  expect_emitted(view, 1);
  EXPECT_TRUE(view->find("pairing")->is_null());
  EXPECT_EQ(*view->find("status"), json::Value("ready"));
  EXPECT_FALSE(pairing());
  EXPECT_FALSE(model.knows(issued.pairing_id));
  // The cancel body carries the three credentials in sorted key order, without approve or a mobile
  // key.
  EXPECT_EQ(relay.http_requests().back().body,
            R"({"desktop_confirm_token":")" + issued.desktop_confirm_token + R"(","pairing_id":")" +
                issued.pairing_id + R"(","route_id":")" + issued.route_id + R"("})");
}

TEST_F(PairingFlowTest, CancelWithNothingToCancelOrAfterExpiryAsksNoRelay) {
  auto none = remote_cancel_pairing(app, *remote_runtime);
  // With nothing to cancel, the command still succeeds and emits an empty view, unlike refresh,
  // which fails in the same situation.
  expect_emitted(none, 0);
  EXPECT_TRUE(none->find("pairing")->is_null());

  start_ok();
  clock->set(static_cast<std::int64_t>(model.last().expires_at_ms));  // expiry == now
  auto expired = remote_cancel_pairing(app, *remote_runtime);
  // Two events: one from start_ok and one from this cancel. The expired pairing is dropped locally
  // without contacting the relay.
  expect_emitted(expired, 2);
  EXPECT_FALSE(pairing());
  EXPECT_EQ(sent("/v1/pairings/cancel"), 0u);
}

// 404 and 410 mean the relay has already let the pairing go.
TEST_F(PairingFlowTest, CancelByRelayStatus) {
  struct Case {
    Reply reply;
    std::string expected;  // empty: cancelled
  };
  const std::vector<Case> cases{
      {Reply::json(200, R"({"status":"cancelled"})"), ""},
      {Reply::json(404, R"({"error":{"code":"pairing_not_found"}})"), ""},
      {Reply::json(410, R"({"gone":true})"), ""},
      {Reply::json(409, R"({"error":{"code":"pairing_claimed"}})"),
       "Relay pairing cancellation failed (pairing_claimed)"},
      {Reply::json(409, R"({"error":{"code":"Pairing"}})"),
       "Relay pairing cancellation failed (unknown_error)"},
      {Reply::json(500, R"({})"), "Relay pairing cancellation failed (unknown_error)"},
      {Reply::text(204, "", ""), "invalid Relay response"},
      {Reply::hang_up(), "Relay is unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // A new pairing is started on every iteration, because a successful case clears the one before
    // it.
    start_ok();
    const std::string id = pairing_id();
    model.script("/v1/pairings/cancel", c.reply);
    const auto events = app.events.size();
    auto view = remote_cancel_pairing(app, *remote_runtime);
    if (c.expected.empty()) {
      expect_emitted(view, events);
      EXPECT_FALSE(pairing());
    } else {
      ASSERT_FALSE(view.ok());
      EXPECT_EQ(view.error(), c.expected);
      // When a cancel fails, the pairing must still be active; the next iteration's start replaces
      // it.
      EXPECT_EQ(pairing_id(), id);
      EXPECT_EQ(app.events.size(), events);
    }
  }
}

TEST_F(PairingFlowTest, StartDuringCancelSurvivesIt) {
  start_ok();
  auto gate = model.hold("/v1/pairings/cancel");
  auto cancel = std::async(std::launch::async, [&] { return remote_cancel_pairing(app, *remote_runtime); });
  // Waits until the cancel for the first pairing is held at the gate, then starts a newer pairing
  // while it waits.
  ASSERT_TRUE(FakeRelay::wait_until([&] { return sent("/v1/pairings/cancel") == 1; }));
  start_ok();
  const std::string newer = pairing_id();
  gate->open();
  auto view = cancel.get();
  // The late success cancels only the pairing it was sent for. The newer pairing must survive,
  // appear in the returned view and match the last event.
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(pairing_id(), newer);
  EXPECT_EQ(*view->find("pairing")->find("pairing_id"), json::Value(newer));
  EXPECT_EQ(app.events.back().second, *view);
}

// ---- every command ---------------------------------------------------------

TEST_F(PairingFlowTest, StandByServiceAndPoisonedLockRefuseBeforeTheRelay) {
  using Command = Result<json::Value> (*)(AppHandle&, RemoteRuntime&);
  const std::vector<std::pair<const char*, Command>> commands{{"start", &remote_start_pairing},
                                                              {"refresh", &remote_refresh_pairing},
                                                              {"cancel", &remote_cancel_pairing}};
  // A service created in the ephemeral form with this message stands in for one whose protected
  // storage is unavailable. Every command run through it must fail with that same message.
  auto standby = remote::new_ephemeral_remote_service(
      dir / "other.json", "protected Remote storage is unavailable", {"", "", "PC", "windows", "1.0"});
  RemoteRuntime standby_runtime(standby, nullptr);
  // The pairing is started before the lock is poisoned, which accounts for the one relay request
  // counted below and the single event.
  start_ok();
  const auto requests = relay.http_requests().size();
  // An exception escaping a holder of the state lock poisons it for good.
  EXPECT_THROW(inner().with_state([](remote::RemoteState&) -> Status { throw std::runtime_error("boom"); }),
               std::runtime_error);
  for (const auto& [name, command] : commands) {
    SCOPED_TRACE(name);
    auto refused = command(app, standby_runtime);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "protected Remote storage is unavailable");
    // After the throw, every command on the main runtime must refuse with the lock error.
    auto poisoned = command(app, *remote_runtime);
    ASSERT_FALSE(poisoned.ok());
    EXPECT_EQ(poisoned.error(), "Remote state lock is unavailable");
  }
  // Neither refusal may reach the relay or emit an event.
  EXPECT_EQ(relay.http_requests().size(), requests);
  EXPECT_EQ(app.events.size(), 1u);
}

}  // namespace
}  // namespace velmora::pairing
