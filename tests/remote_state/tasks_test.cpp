// Task records and prompts through the real service over a real remote.json,
// with a manual clock and saves that can be made to fail.
#include "velmora/remote_state/tasks.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "remote_fakes.hpp"
#include "remote_test_support.hpp"

namespace velmora::remote {
namespace {

// Runs the real service over a remote.json in a temporary folder. Secrets are held in memory,
// saves pass through a FlakyStateStore wrapped around the file store, and time comes from a manual
// clock starting at 1000 ms. The field order matters: `dir` is declared before `flaky`, whose
// initializer calls `path()`, so the folder exists by then.
class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first load produces the desktop keys that the paired device below is built from.
    auto first = load_remote_service(metadata(), path(), RemoteServiceParts{secrets, flaky, clock});
    ASSERT_TRUE(first.ok()) << first.error();
    // Pair one phone on disk, then start again so the device is loaded.
    auto state = *make_file_state_store(path())->load_remote_state_file();
    // The phone is made from seed byte 3 and tied to the desktop's identity key, then written
    // straight to the file. The next load reads it like any device saved earlier.
    state->devices.push_back(testing::paired_device((*first)->inner()->keys(), 3));
    route = state->devices[0].route_id;
    ASSERT_TRUE(make_file_state_store(path())->save_remote_state_file(*state).ok());
    // The capability secret is stored under the prefix-plus-route account before the second load
    // reads the device.
    secrets->put(std::string(kProtectedService), std::string(kCapabilityAccountPrefix) + route,
                 R"({"token":"t"})");
    auto loaded = load_remote_service(metadata(), path(), RemoteServiceParts{secrets, flaky, clock});
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    service = *loaded;
  }

  // The five fields in the order the service expects. Test 835 later shows that the last three, as
  // a device report, are refused.
  static LocalDeviceMetadata metadata() { return {"", "", "PC", "windows", "1.0"}; }
  std::filesystem::path path() const { return dir.path() / "remote.json"; }
  RemoteInner& inner() { return *service->inner(); }
  // Reads through a fresh file store that bypasses `flaky`, so it shows what was actually written.
  // Many tests end by comparing it with `in_memory()`.
  PersistedRemoteState on_disk() { return **make_file_state_store(path())->load_remote_state_file(); }
  // Copies the service's persisted state out through `with_state`, so later changes cannot alter
  // the copy.
  PersistedRemoteState in_memory() {
    return *inner().with_state([](RemoteState& s) -> Result<PersistedRemoteState> { return s.persisted; });
  }
  // Finds a record by session and task id, and throws if there is none, so a missing record fails
  // the test loudly instead of yielding a dangling reference.
  const PersistedRemoteTask& task(const PersistedRemoteState& s, const std::string& session,
                                  const std::string& id) {
    for (const auto& t : s.tasks)
      if (t.remote_session_id == session && t.task_id == id) return t;
    throw std::runtime_error("no task");
  }
  // Returns the record's creation time when admitted, or nullopt when refused. An error is
  // reported through EXPECT and also turns into nullopt, so tests can keep going.
  std::optional<std::uint64_t> insert(const std::string& session, const std::string& id) {
    auto r = insert_remote_task(inner(), route, session, id, "local");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::nullopt;
  }

  testing::TempDir dir;
  std::shared_ptr<fakes::MemorySecretStore> secrets = std::make_shared<fakes::MemorySecretStore>();
  std::shared_ptr<fakes::FlakyStateStore> flaky =
      std::make_shared<fakes::FlakyStateStore>(make_file_state_store(path()));
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000);
  std::shared_ptr<RemoteService> service;
  std::string route;
};

TEST_F(TasksTest, AdmissionKeysAndLookups) {
  // The first record takes the clock's 1000 ms. The repeat after `advance(5)` keeps that time
  // rather than 1005.
  EXPECT_EQ(insert("s1", "t"), 1000u);
  clock->advance(5);
  const int saves = flaky->saves;
  EXPECT_EQ(insert("s1", "t"), 1000u);  // existing open record: its time, file rewritten
  EXPECT_EQ(flaky->saves, saves + 1);
  // The record key is route, session and task id, so "s2"/"t" is a new record created at 1005.
  EXPECT_EQ(insert("s2", "t"), 1005u);  // same task id, other session: a second record
  EXPECT_EQ(in_memory().tasks.size(), 2u);
  ASSERT_TRUE(complete_remote_task(inner(), route, "s1", "t").ok());
  EXPECT_EQ(insert("s1", "t"), std::nullopt);  // completed: not admitted again
  EXPECT_EQ(in_memory().tasks.size(), 2u);

  // Completing one unknown task is an error, yet the session-wide and retire calls succeed on an
  // unknown session as no-ops. An unknown route fails for every call.
  EXPECT_EQ(complete_remote_task(inner(), route, "s9", "t").error(), "Remote task is unavailable");
  EXPECT_TRUE(complete_session_tasks(inner(), route, "s9", "t").ok());
  EXPECT_TRUE(retire_task_prompts(inner(), route, "s9", "t").ok());
  for (auto status :
       {complete_session_tasks(inner(), "nope", "s1", "t"), retire_task_prompts(inner(), "nope", "s", "t"),
        clear_task_pending_approval(inner(), "nope", "s", "t")})
    EXPECT_EQ(status.error(), "Remote device is unavailable");
  EXPECT_EQ(insert_remote_task(inner(), "nope", "s", "t", "l").error(), "Remote device is unavailable");
  // Everything the calls changed was saved, so the file and memory agree.
  EXPECT_EQ(on_disk(), in_memory());
}

TEST_F(TasksTest, TwoHundredFiftySixRecordsPerRoute) {
  // Records of another route neither count nor get evicted.
  ASSERT_TRUE(inner()
                  .update<void>([&](PersistedRemoteState& s) -> Status {
                    // 300 completed records on another route, which the per-route count must
                    // ignore.
                    for (int i = 0; i < 300; ++i) {
                      PersistedRemoteTask t;
                      t.route_id = "other-route";
                      t.task_id = "o" + std::to_string(i);
                      t.completed = true;
                      s.tasks.push_back(t);
                    }
                    for (int i = 0; i < 255; ++i) {
                      PersistedRemoteTask t;
                      t.route_id = route;
                      t.remote_session_id = "s";
                      t.task_id = "t" + std::to_string(i);
                      // Completed records (i % 3 == 0) are all created at 107. Open ones are
                      // created at 100 + i, so t1 at 101 and t2 at 102 are older than any
                      // completed record, yet they must not be evicted.
                      t.created_at_ms = 100 + static_cast<std::uint64_t>(i % 3 == 0 ? 7 : i);
                      t.completed =
                          i % 3 == 0;  // t0, t3, t6... completed, all at 107; open ones may be older
                      s.tasks.push_back(t);
                    }
                    return success();
                  })
                  .ok());
  auto count = [&] {
    auto s = in_memory();
    return std::count_if(s.tasks.begin(), s.tasks.end(), [&](const auto& t) { return t.route_id == route; });
  };
  // 255 records plus this one reach the limit of 256, so nothing is evicted.
  EXPECT_TRUE(insert("s", "new-256"));  // 255 -> 256 without eviction
  EXPECT_EQ(count(), 256);
  // Full: the completed record with the smallest time goes, the first of equals.
  EXPECT_TRUE(insert("s", "new-257"));
  EXPECT_EQ(count(), 256);
  auto s = in_memory();
  // t0, t3, t6 … all tie at 107. Only the first of them, t0, goes, and t3 stays.
  EXPECT_FALSE(std::any_of(s.tasks.begin(), s.tasks.end(), [](const auto& t) { return t.task_id == "t0"; }));
  EXPECT_TRUE(std::any_of(s.tasks.begin(), s.tasks.end(), [](const auto& t) { return t.task_id == "t3"; }));
  EXPECT_EQ(std::count_if(s.tasks.begin(), s.tasks.end(),
                          [](const auto& t) { return t.route_id == "other-route"; }),
            300);

  // A failing save during admission leaves neither the new record nor the eviction.
  const auto before = in_memory();
  // The save fails after the eviction and insertion were prepared. The in-memory state must come
  // back as it was, with neither change.
  flaky->fail_saves = true;
  EXPECT_EQ(insert_remote_task(inner(), route, "s", "new-258", "l").error(),
            "could not write Remote state: disk full");
  flaky->fail_saves = false;
  EXPECT_EQ(in_memory(), before);

  // All open: refused, nothing written, nothing evicted.
  ASSERT_TRUE(inner()
                  .update<void>([&](PersistedRemoteState& st) -> Status {
                    // Reopens every record on the route, leaving nothing that can be evicted.
                    for (auto& t : st.tasks)
                      if (t.route_id == route) t.completed = false;
                    return success();
                  })
                  .ok());
  const auto open_state = in_memory();
  const int attempts = flaky->attempts;
  // The refusal comes before any save is tried, so `attempts` (tried saves, unlike the successful
  // `saves`) must not move.
  EXPECT_EQ(insert_remote_task(inner(), route, "s", "x", "l").error(), "too many Remote task records");
  EXPECT_EQ(flaky->attempts, attempts);
  EXPECT_EQ(in_memory(), open_state);
}

TEST_F(TasksTest, PendingPromptsAndExpiry) {
  insert("s", "t");
  // While a1 is pending, both setters refuse a second prompt.
  ASSERT_TRUE(set_task_pending_approval(inner(), route, "s", "t", "a1", 2000).ok());
  EXPECT_EQ(set_task_pending_approval(inner(), route, "s", "t", "a2", 3000).error(),
            "Remote task already has a pending interaction");
  EXPECT_EQ(set_task_pending_interaction(inner(), route, "s", "t", "i1", "plan", 3000).error(),
            "Remote task already has a pending interaction");
  EXPECT_EQ(task(in_memory(), "s", "t").pending_approval_id, "a1");
  // The generic prompt setter replaces the pending a1 with a3 and its new deadline of 2500, where
  // the two setters above refused.
  ASSERT_TRUE(set_task_pending_prompt(inner(), route, "s", "t", "approval", "a3", 2500).ok());
  EXPECT_EQ(task(in_memory(), "s", "t").pending_approval_expires_at_ms, 2500u);
  EXPECT_EQ(set_task_pending_prompt(inner(), route, "s", "x", "plan", "p", 1).error(),
            "Remote task is unavailable");

  // One below the deadline: nothing, still saved. At the deadline: consumed.
  const int saves = flaky->saves;
  // 2499 is below the 2500 deadline, so nothing is consumed, yet the call still saves once. The
  // deadline itself is inclusive.
  EXPECT_EQ(*consume_pending_prompt(inner(), route, "s", "t", 2499), std::nullopt);
  EXPECT_EQ(flaky->saves, saves + 1);
  // Consuming clears the pending approval and records the id derived from session, task, kind and
  // prompt id.
  EXPECT_EQ(*consume_pending_prompt(inner(), route, "s", "t", 2500), PromptKind::approval);
  auto t = task(in_memory(), "s", "t");
  EXPECT_FALSE(t.pending_approval_id);
  EXPECT_EQ(t.consumed_approval_ids,
            std::vector<std::string>{derive_consumed_id("s", "t", "approval", "a3")});

  ASSERT_TRUE(set_task_pending_interaction(inner(), route, "s", "t", "q1", "question", 3000).ok());
  // A stored kind of "question" is reported as such, and its derived id goes into the interaction
  // list rather than the approval list.
  EXPECT_EQ(*consume_pending_prompt(inner(), route, "s", "t", 3000), PromptKind::question);
  EXPECT_EQ(task(in_memory(), "s", "t").consumed_interaction_ids,
            std::vector<std::string>{derive_consumed_id("s", "t", "question", "q1")});

  // An unknown kind cannot be consumed by expiry and stays as it was.
  ASSERT_TRUE(set_task_pending_prompt(inner(), route, "s", "t", "poll", "x1", 10).ok());
  // "poll" is not a kind that expiry can consume, so the call fails and the pending prompt stays
  // until cleared explicitly.
  EXPECT_EQ(consume_pending_prompt(inner(), route, "s", "t", 10).error(),
            "invalid pending Remote interaction");
  EXPECT_EQ(task(in_memory(), "s", "t").pending_interaction_id, "x1");
  ASSERT_TRUE(clear_task_pending_interaction(inner(), route, "s", "t").ok());

  // Retirement records the pending prompt; completion does not.
  ASSERT_TRUE(set_task_pending_approval(inner(), route, "s", "t", "a9", 9000).ok());
  // Retiring marks the record completed and records the pending a9 as consumed. Completing u below
  // drops b1 without recording it.
  ASSERT_TRUE(retire_task_prompts(inner(), route, "s", "t").ok());
  t = task(in_memory(), "s", "t");
  EXPECT_TRUE(t.completed);
  EXPECT_EQ(t.consumed_approval_ids.back(), derive_consumed_id("s", "t", "approval", "a9"));
  insert("s", "u");
  ASSERT_TRUE(set_task_pending_approval(inner(), route, "s", "u", "b1", 9000).ok());
  ASSERT_TRUE(complete_remote_task(inner(), route, "s", "u").ok());
  t = task(in_memory(), "s", "u");
  EXPECT_TRUE(t.completed && !t.pending_approval_id && t.consumed_approval_ids.empty());
  EXPECT_EQ(on_disk(), in_memory());
}

TEST_F(TasksTest, NamedQueriesReadTheRecords) {
  insert("s", "t");
  insert("s", "u");
  insert("r", "v");
  ASSERT_TRUE(complete_remote_task(inner(), route, "s", "u").ok());
  const int saves = flaky->saves;

  // Nothing can be told to a phone whose exchange key is not known yet.
  EXPECT_TRUE(open_route_tasks(inner(), route)->empty());
  ASSERT_TRUE(inner()
                  .update<void>([](PersistedRemoteState& copy) -> Status {
                    // Any key string that the update check accepts is enough here; its value does
                    // not matter.
                    copy.devices[0].peer_exchange_public_key = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc";
                    return success();
                  })
                  .ok());
  // Only open records are listed, in the order they were stored: u is completed and is left out,
  // and r/v comes after s/t.
  EXPECT_EQ(*open_route_tasks(inner(), route), (std::vector<TaskKey>{{route, "s", "t"}, {route, "r", "v"}}));
  EXPECT_TRUE(open_route_tasks(inner(), "other")->empty());

  EXPECT_TRUE(*has_task_record(inner(), {route, "s", "u"}));
  EXPECT_FALSE(*has_task_record(inner(), {route, "s", "u"}, /*open_only=*/true));
  EXPECT_TRUE(*has_task_record(inner(), {route, "s", "t"}, /*open_only=*/true));
  EXPECT_FALSE(*has_task_record(inner(), {route, "s", "v"}));
  EXPECT_FALSE(*has_task_record(inner(), {"other", "s", "t"}));

  // "local" is the local session name that `insert` passes for every record.
  EXPECT_TRUE(*has_active_task_in_local_session(inner(), route, "local"));
  EXPECT_FALSE(*has_active_task_in_local_session(inner(), route, "elsewhere"));
  EXPECT_FALSE(*has_active_task_in_local_session(inner(), "other", "local"));

  // Due at the deadline, as consume_pending_prompt sees it.
  EXPECT_FALSE(*has_due_prompt(inner(), {route, "s", "t"}, 9000));
  ASSERT_TRUE(set_task_pending_interaction(inner(), route, "s", "t", "i1", "plan", 3000).ok());
  EXPECT_FALSE(*has_due_prompt(inner(), {route, "s", "t"}, 2999));
  EXPECT_TRUE(*has_due_prompt(inner(), {route, "s", "t"}, 3000));
  EXPECT_FALSE(*has_due_prompt(inner(), {route, "r", "v"}, 3000));
  ASSERT_TRUE(clear_task_pending_interaction(inner(), route, "s", "t").ok());
  ASSERT_TRUE(set_task_pending_approval(inner(), route, "s", "t", "a1", 4000).ok());
  EXPECT_FALSE(*has_due_prompt(inner(), {route, "s", "t"}, 3999));
  EXPECT_TRUE(*has_due_prompt(inner(), {route, "s", "t"}, 4000));
  // The reads saved nothing: only the update and the three prompt changes did.
  EXPECT_EQ(flaky->saves, saves + 4);
}

// A record completed while its runner lives (a restart report, a retired
// prompt) takes no new prompt: completed with a pending prompt is a state the
// next start would have to mend.
TEST_F(TasksTest, ACompletedRecordTakesNoPrompt) {
  insert("s", "done");
  insert("s", "retired");
  // Two ways of reaching completion: a direct complete, and a retire that first had a pending
  // approval.
  ASSERT_TRUE(complete_remote_task(inner(), route, "s", "done").ok());
  ASSERT_TRUE(set_task_pending_approval(inner(), route, "s", "retired", "a0", 9000).ok());
  ASSERT_TRUE(retire_task_prompts(inner(), route, "s", "retired").ok());
  const auto before = in_memory();
  using Setter = std::function<Status(const std::string&)>;
  const std::pair<const char*, Setter> setters[] = {
      {"approval",
       [&](const std::string& id) { return set_task_pending_approval(inner(), route, "s", id, "a1", 9000); }},
      {"interaction",
       [&](const std::string& id) {
         return set_task_pending_interaction(inner(), route, "s", id, "q1", "question", 9000);
       }},
      {"prompt approval",
       [&](const std::string& id) {
         return set_task_pending_prompt(inner(), route, "s", id, "approval", "a2", 9000);
       }},
      {"prompt plan",
       [&](const std::string& id) {
         return set_task_pending_prompt(inner(), route, "s", id, "plan", "p1", 9000);
       }},
  };
  // All four setters, on both records, must fail with the completed text and kind.
  for (const auto& [name, set] : setters) {
    for (const char* id : {"done", "retired"}) {
      auto result = set(id);
      ASSERT_FALSE(result.ok()) << name << " on " << id;
      EXPECT_EQ(result.error(), TASK_COMPLETED_TEXT) << name << " on " << id;
      EXPECT_EQ(result.error_kind(), ErrorKind::completed) << name << " on " << id;
    }
  }
  // None of the eight refusals changed memory or the file.
  EXPECT_EQ(in_memory(), before);
  EXPECT_EQ(on_disk(), before);
}

TEST_F(TasksTest, ConsumeApprovalTable) {
  insert("s", "t");
  const std::string consumed = derive_consumed_id("s", "t", "approval", "a1");
  using Out = std::optional<ConsumeOutcome>;
  // Each call derives the consumed id from the same session, task and prompt id it passes in.
  // `runner` says whether a runner is there to take the approval.
  auto consume = [&](const std::string& id, bool runner, const std::string& task_id = "t") {
    return consume_task_approval(inner(), route, "s", task_id,
                                 derive_consumed_id("s", task_id, "approval", id), id, runner);
  };
  // An error or an empty outcome counts as not expired, so only a returned outcome can make this
  // true.
  auto expired_of = [](const Result<Out>& r) { return r.ok() && r->has_value() ? (*r)->expired : false; };

  // Row 1: no record.
  auto r1 = consume("a1", true, "missing");
  ASSERT_TRUE(r1.ok());
  EXPECT_FALSE(r1->has_value());
  // Row 4: nothing pending.
  EXPECT_FALSE(consume("a1", true)->has_value());
  // Rows 5 and 6: another approval pending.
  ASSERT_TRUE(set_task_pending_approval(inner(), route, "s", "t", "a1", 5000).ok());
  // With a runner, a mismatched id is an error. Without one, it is silently an empty result. In
  // both cases a1 stays pending.
  EXPECT_EQ(consume("zz", true).error(), "Remote approval does not match the pending request");
  EXPECT_FALSE(consume("zz", false)->has_value());
  EXPECT_EQ(task(in_memory(), "s", "t").pending_approval_id, "a1");
  // Row 3 with a runner before the deadline, then row 2 for the repeat.
  auto r3 = consume("a1", true);
  ASSERT_TRUE(r3.ok() && r3->has_value());
  EXPECT_FALSE(expired_of(r3));
  EXPECT_EQ(task(in_memory(), "s", "t").consumed_approval_ids, std::vector<std::string>{consumed});
  auto before = in_memory();
  // The same id again finds nothing pending, so the result is empty and nothing changes.
  EXPECT_FALSE(consume("a1", true)->has_value());
  EXPECT_EQ(in_memory(), before);
  // Row 3 after the deadline: expired; without a runner: consumed, nothing handed over.
  ASSERT_TRUE(set_task_pending_approval(inner(), route, "s", "t", "a2", 5000).ok());
  // Unlike `consume_pending_prompt`, this call takes its time from the clock. 5000 equals the
  // deadline, which already counts as expired.
  clock->set(5000);
  EXPECT_TRUE(expired_of(consume("a2", true)));
  ASSERT_TRUE(set_task_pending_approval(inner(), route, "s", "t", "a3", 9000).ok());
  // Without a runner, the approval is still consumed and recorded, giving a1, a2 and a3, but no
  // outcome is handed back.
  EXPECT_FALSE(consume("a3", false)->has_value());
  EXPECT_FALSE(task(in_memory(), "s", "t").pending_approval_id);
  EXPECT_EQ(task(in_memory(), "s", "t").consumed_approval_ids.size(), 3u);
  // Row 4: completed record.
  ASSERT_TRUE(complete_remote_task(inner(), route, "s", "t").ok());
  // On a completed record, even a mismatched id gives an empty result rather than an error.
  EXPECT_FALSE(consume("zz", true)->has_value());
}

TEST_F(TasksTest, ConsumeInteractionNeedsTheKindToo) {
  insert("s", "t");
  ASSERT_TRUE(set_task_pending_interaction(inner(), route, "s", "t", "d1", "directory", 5000).ok());
  // Same id, other kind: another interaction, so the mismatch row applies.
  EXPECT_EQ(consume_task_interaction(inner(), route, "s", "t", derive_consumed_id("s", "t", "plan", "d1"),
                                     "d1", "plan", true)
                .error(),
            "Remote interaction does not match the pending request");
  // Only the stored kind together with an id derived from that kind matches. The pending kind is
  // cleared with the prompt.
  auto ok = consume_task_interaction(
      inner(), route, "s", "t", derive_consumed_id("s", "t", "directory", "d1"), "d1", "directory", true);
  ASSERT_TRUE(ok.ok() && ok->has_value());
  EXPECT_FALSE((*ok)->expired);
  EXPECT_FALSE(task(in_memory(), "s", "t").pending_interaction_kind);
}

TEST(ConsumedIds, DerivationAndTheListOf32) {
  const std::string id = derive_consumed_id("s", "t", "approval", "a");
  // Always 31 characters starting with "consumed_". The same inputs give the same id, and a
  // different kind gives a different one.
  EXPECT_EQ(id.size(), 31u);
  EXPECT_EQ(id.rfind("consumed_", 0), 0u);
  EXPECT_EQ(id, derive_consumed_id("s", "t", "approval", "a"));
  EXPECT_NE(id, derive_consumed_id("s", "t", "plan", "a"));
  EXPECT_TRUE(is_valid_identifier(id));

  std::vector<std::string> list;
  // The list keeps at most 32 ids. A duplicate leaves it unchanged. A new id pushes out the
  // oldest, so after c0 through c31, adding c32 drops c0 and c1 becomes the front.
  for (int i = 0; i < 32; ++i) remember_consumed_id(list, "c" + std::to_string(i));
  remember_consumed_id(list, "c5");  // already there: unchanged
  EXPECT_EQ(list.size(), 32u);
  remember_consumed_id(list, "c32");
  EXPECT_EQ(list.size(), 32u);
  EXPECT_EQ(list.front(), "c1");
  EXPECT_EQ(list.back(), "c32");

  PersistedRemoteTask t;
  t.remote_session_id = "s";
  t.task_id = "t";
  t.pending_interaction_id = "x";
  t.pending_interaction_expires_at_ms = 1;  // no kind stored: "interaction"
  // This marks the record completed, records the pending interaction under the kind "interaction",
  // and clears its deadline.
  record_consumed_prompts(t);
  EXPECT_EQ(t.consumed_interaction_ids,
            std::vector<std::string>{derive_consumed_id("s", "t", "interaction", "x")});
  EXPECT_TRUE(t.completed);
  EXPECT_FALSE(t.pending_interaction_expires_at_ms);
}

TEST_F(TasksTest, DeviceMetadataUpdatesStayLoadable) {
  ASSERT_TRUE(update_device_metadata(inner(), route, "Pixel", "android", "3.1").ok());
  // The hash here is 22 'A' characters.
  ASSERT_TRUE(set_local_metadata_hash(inner(), route, std::string(22, 'A')).ok());
  auto device = *get_device(inner(), route);
  EXPECT_EQ(device.name, "Pixel");
  EXPECT_EQ(device.last_local_metadata_hash, std::string(22, 'A'));
  // A report the load checks would refuse never reaches the file.
  for (auto [name, platform, version] : {std::tuple{"Mac", "macos", "1"}, std::tuple{"PC", "windows", "1"},
                                         std::tuple{" ", "ios", "1"}, std::tuple{"P", "ios", ".1"}}) {
    EXPECT_EQ(update_device_metadata(inner(), route, name, platform, version).error(),
              "invalid Remote device metadata");
  }
  EXPECT_EQ(get_device(inner(), route)->platform, "android");
  // Reloading from the file, with no flaky wrapper, must accept everything the updates above
  // saved.
  EXPECT_TRUE(load_remote_service({"", "", "PC", "windows", "1.0"}, path(),
                                  RemoteServiceParts{secrets, nullptr, clock})
                  .ok());
}

}  // namespace
}  // namespace velmora::remote
