// A secret store kept in one JSON file, so that a test and the processes it
// starts and kills see the same items. Each write replaces the file by rename,
// so a killed writer leaves the old or the new file, never half of one. One
// process at a time; any thread of it.
#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "velmora/common/json.hpp"
#include "velmora/platform/secret_store.hpp"

namespace velmora::relay::fakes {

class FileSecretStore final : public platform::SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path file) : file_(std::move(file)) {}

  Result<std::optional<std::string>> read_secret(std::string_view service,
                                                 std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto items = load();
    if (!items) return std::move(items).take_error();
    const json::Value* item = items->find(key(service, account));
    if (!item) return std::optional<std::string>();
    return std::optional<std::string>(item->as_string());
  }
  Status write_secret(std::string_view service, std::string_view account, std::string_view text) override {
    std::lock_guard lock(mutex_);
    auto items = load();
    if (!items) return std::move(items).take_error();
    items->set(key(service, account), json::Value(text));
    return save(*items);
  }
  Status delete_secret(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto items = load();
    if (!items) return std::move(items).take_error();
    json::Object kept;
    for (auto& member : items->as_object())
      if (member.first != key(service, account)) kept.push_back(std::move(member));
    return save(json::Value(std::move(kept)));
  }

 private:
  static std::string key(std::string_view service, std::string_view account) {
    return std::string(service) + "\n" + std::string(account);
  }
  Result<json::Value> load() const {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return json::Value::object();
    std::ostringstream text;
    text << in.rdbuf();
    auto items = json::parse(text.str());
    if (!items) return std::move(items).take_error();
    if (!items->is_object()) return fail("secret file is not an object");
    return std::move(*items);
  }
  Status save(const json::Value& items) const {
    const auto temp = std::filesystem::path(file_.string() + ".tmp");
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << json::write(items);
      if (!out.flush()) return fail("could not write the secret file");
    }
    std::error_code ec;
    std::filesystem::rename(temp, file_, ec);
    if (ec) return fail("could not replace the secret file: " + ec.message());
    return success();
  }

  std::filesystem::path file_;
  std::mutex mutex_;
};

}  // namespace velmora::relay::fakes
