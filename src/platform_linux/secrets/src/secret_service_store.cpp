// Secret Service items with the attributes "service" and "account". Texts
// that pass through here are wiped before their memory is released; nothing
// is ever written anywhere else when the service is missing or locked.
//
// Every call is bounded: libsecret's synchronous calls wait without limit, and
// a locked keyring with nobody to answer its unlock prompt (no desktop, a
// login keyring with another password) would hold the caller forever. So each
// call runs libsecret's asynchronous form on a private main context of its own,
// pushed as the calling thread's default for the call's duration, and a
// time-out source on that context cancels it. The GTK main context is never
// touched, so this is safe on the main thread before the window exists and on
// any other thread at once.
#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "velmora/platform_linux/secret_service_store.hpp"

namespace velmora::platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"org.quintarox.velmora.remote.v2",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// After cancelling, libsecret reports back within a round trip, except that
// when it dismisses an open unlock prompt it may never report at all (seen
// with libsecret 0.20 against gnome-keyring); this bounds that last wait too.
constexpr std::chrono::milliseconds kCancelGrace{1000};

Error timed_out(std::chrono::milliseconds timeout) {
  return fail("Secret Service did not answer within " + std::to_string(timeout.count()) +
              " ms (a locked keyring may be waiting for its password)");
}

// Locked, unreachable and silent are different situations for the user: one
// needs an unlock, one a running keyring, one an answer to a waiting prompt.
Error describe(GError* error, bool cancelled_by_timer, std::chrono::milliseconds timeout) {
  std::string text;
  if (cancelled_by_timer && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    text = timed_out(timeout).message;
  else if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
    text = "Secret Service collection is locked";
  else text = std::string("Secret Service is not reachable: ") + (error ? error->message : "unknown error");
  if (error) g_error_free(error);
  return fail(std::move(text));
}

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using AsyncResultPtr = std::unique_ptr<GAsyncResult, ObjectUnref>;

// Filled by the completion callback. Heap-allocated: when a call never
// reports back it is left behind with its context rather than freed under it.
struct Completion {
  GAsyncResult* result = nullptr;
};

void on_complete(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<Completion*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

struct Timer {
  GCancellable* cancel = nullptr;  // cancelled when the timer fires, if set
  bool fired = false;
};

gboolean on_timer(gpointer data) {
  auto* timer = static_cast<Timer*>(data);
  timer->fired = true;
  if (timer->cancel) g_cancellable_cancel(timer->cancel);
  return G_SOURCE_REMOVE;
}

GSource* attach_timer(GMainContext* context, std::chrono::milliseconds after, Timer* timer) {
  GSource* source =
      g_timeout_source_new(static_cast<guint>(std::max<std::chrono::milliseconds::rep>(after.count(), 0)));
  g_source_set_callback(source, on_timer, timer, nullptr);
  g_source_attach(source, context);
  return source;
}

void drop_timer(GSource* source) {
  g_source_destroy(source);
  g_source_unref(source);
}

struct BoundedOutcome {
  AsyncResultPtr result;  // null when the call never reported back
  bool cancelled_by_timer = false;
};

// Starts one asynchronous libsecret call through `start(cancellable,
// callback, data)` on a private context and waits at most `timeout` (plus the
// grace for the cancellation to be reported) for it to finish.
template <typename Start>
BoundedOutcome run_bounded(std::chrono::milliseconds timeout, Start&& start) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  auto* completion = new Completion;

  Timer deadline{cancellable};
  GSource* deadline_source = attach_timer(context, timeout, &deadline);
  start(cancellable, on_complete, completion);
  while (!completion->result && !deadline.fired) g_main_context_iteration(context, TRUE);

  if (!completion->result) {
    Timer grace;
    GSource* grace_source = attach_timer(context, std::min(timeout, kCancelGrace), &grace);
    while (!completion->result && !grace.fired) g_main_context_iteration(context, TRUE);
    drop_timer(grace_source);
  }
  drop_timer(deadline_source);

  BoundedOutcome outcome;
  outcome.cancelled_by_timer = deadline.fired;
  if (completion->result) {
    outcome.result.reset(completion->result);
    delete completion;
  }
  // Otherwise the pending call still owns `completion`; its callback could
  // only run on this context, which nobody iterates from here on.
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return outcome;
}

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  Result<std::optional<std::string>> read_secret(std::string_view service,
                                                 std::string_view account) override {
    const std::string svc(service), acc(account);
    auto call = run_bounded(timeout_, [&](GCancellable* cancel, GAsyncReadyCallback done, gpointer data) {
      secret_password_lookup(schema(), cancel, done, data, "service", svc.c_str(), "account", acc.c_str(),
                             nullptr);
    });
    if (!call.result) return timed_out(timeout_);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_finish(call.result.get(), &error);
    if (error) return describe(error, call.cancelled_by_timer, timeout_);
    if (!secret) return std::optional<std::string>();
    std::optional<std::string> out(std::in_place, secret);
    secret_password_free(secret);  // wipes before freeing
    return out;
  }

  Status write_secret(std::string_view service, std::string_view account, std::string_view text) override {
    const std::string svc(service), acc(account);
    std::string copy(text);  // needs a terminating zero
    const std::string label = "Velmora Remote " + acc;
    auto call = run_bounded(timeout_, [&](GCancellable* cancel, GAsyncReadyCallback done, gpointer data) {
      secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), copy.c_str(), cancel, done,
                            data, "service", svc.c_str(), "account", acc.c_str(), nullptr);
    });
    // libsecret copied the text into its own value when the call started.
    OPENSSL_cleanse(copy.data(), copy.size());
    if (!call.result) return timed_out(timeout_);
    GError* error = nullptr;
    gboolean ok = secret_password_store_finish(call.result.get(), &error);
    if (error || !ok) return describe(error, call.cancelled_by_timer, timeout_);
    return success();
  }

  // libsecret's password clear deletes only unlocked items and never asks to
  // unlock, so on a locked keyring it would report success while the item
  // stays. Search with unlock instead and delete what was found; anything
  // still locked afterwards is a failure. All of it shares one bound.
  Status delete_secret(std::string_view service, std::string_view account) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    const auto remaining = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                   std::chrono::steady_clock::now());
    };
    const std::string svc(service), acc(account);
    std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> attributes(
        secret_attributes_build(schema(), "service", svc.c_str(), "account", acc.c_str(), nullptr),
        &g_hash_table_unref);
    auto search =
        run_bounded(remaining(), [&](GCancellable* cancel, GAsyncReadyCallback done, gpointer data) {
          secret_service_search(nullptr, schema(), attributes.get(),
                                static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                cancel, done, data);
        });
    if (!search.result) return timed_out(timeout_);
    GError* error = nullptr;
    GList* found = secret_service_search_finish(nullptr, search.result.get(), &error);
    if (error) return describe(error, search.cancelled_by_timer, timeout_);
    std::unique_ptr<GList, void (*)(GList*)> items(
        found, [](GList* list) { g_list_free_full(list, g_object_unref); });

    for (GList* node = items.get(); node; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      // The unlock was refused or dismissed.
      if (secret_item_get_locked(item)) return fail("Secret Service collection is locked");
      auto call =
          run_bounded(remaining(), [&](GCancellable* cancel, GAsyncReadyCallback done, gpointer data) {
            secret_item_delete(item, cancel, done, data);
          });
      if (!call.result) return timed_out(timeout_);
      if (!secret_item_delete_finish(item, call.result.get(), &error) || error)
        return describe(error, call.cancelled_by_timer, timeout_);
    }
    return success();  // including when nothing matched
  }

 private:
  const std::chrono::milliseconds timeout_;
};

}  // namespace

}  // namespace velmora::platform

namespace velmora::platform_linux {

std::shared_ptr<platform::SecretStore> make_secret_service_store(std::chrono::milliseconds timeout) {
  return std::make_shared<platform::SecretServiceStore>(timeout);
}

}  // namespace velmora::platform_linux
