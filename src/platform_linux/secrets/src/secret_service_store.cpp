// Secret Service items with the attributes "service" and "account". Texts
// that pass through here are wiped before their memory is released; nothing
// is ever written anywhere else when the service is missing or locked.
#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <cstring>

#include "velmora/platform/secret_store.hpp"

namespace velmora::platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.quintarox.velmora.remote.v2",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Locked and unreachable are different situations for the user: one needs an
// unlock, the other a running keyring.
Error describe(GError* error) {
  std::string text;
  if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
    text = "Secret Service collection is locked";
  else
    text = std::string("Secret Service is not reachable: ") + (error ? error->message : "unknown error");
  if (error) g_error_free(error);
  return fail(std::move(text));
}

class SecretServiceStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> read_secret(std::string_view service, std::string_view account) override {
    const std::string svc(service), acc(account);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", svc.c_str(), "account",
                                                acc.c_str(), nullptr);
    if (error) return describe(error);
    if (!secret) return std::optional<std::string>();
    std::optional<std::string> out(std::in_place, secret);
    secret_password_free(secret);  // wipes before freeing
    return out;
  }

  Status write_secret(std::string_view service, std::string_view account, std::string_view text) override {
    const std::string svc(service), acc(account);
    std::string copy(text);  // needs a terminating zero
    const std::string label = "Velmora Remote " + acc;
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), copy.c_str(), nullptr,
                                             &error, "service", svc.c_str(), "account", acc.c_str(), nullptr);
    OPENSSL_cleanse(copy.data(), copy.size());
    if (error || !ok) return describe(error);
    return success();
  }

  Status delete_secret(std::string_view service, std::string_view account) override {
    const std::string svc(service), acc(account);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", svc.c_str(), "account", acc.c_str(), nullptr);
    if (error) return describe(error);
    return success();
  }
};

}  // namespace

std::shared_ptr<SecretStore> make_system_secret_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace velmora::platform
