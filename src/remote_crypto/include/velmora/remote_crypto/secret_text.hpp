// Secret texts (capability and upload tokens, bearer headers, protected
// records): built and wiped so that no copy is freed with the secret in it.
// A std::string may keep bytes past its size after a shrink, and a growing
// one frees its old buffer unwiped, so wipes cover the whole capacity and
// texts are built in one buffer reserved up front.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "velmora/common/json.hpp"
#include "velmora/remote_crypto/crypto.hpp"

namespace velmora::remote {

inline void wipe_text(std::string& text) { secure_wipe(text.data(), text.capacity()); }

// The parts joined in one allocation: nothing is given up on the way.
inline std::string join_secret(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (std::string_view part : parts) out.append(part);
  return out;
}

// Overwrites every string value and member name inside a JSON tree.
inline void wipe_json_strings(json::Value& value) {
  if (value.is_string()) {
    // The tree owns its strings; only the accessor is const.
    wipe_text(const_cast<std::string&>(value.as_string()));
  } else if (value.is_array()) {
    for (auto& item : value.as_array()) wipe_json_strings(item);
  } else if (value.is_object()) {
    for (auto& [key, item] : value.as_object()) {
      wipe_text(key);
      wipe_json_strings(item);
    }
  }
}

// Wipes a text when the scope ends, on every path.
class WipeTextOnExit {
 public:
  explicit WipeTextOnExit(std::string& text) : text_(text) {}
  ~WipeTextOnExit() { wipe_text(text_); }
  WipeTextOnExit(const WipeTextOnExit&) = delete;
  WipeTextOnExit& operator=(const WipeTextOnExit&) = delete;

 private:
  std::string& text_;
};

class WipeJsonOnExit {
 public:
  explicit WipeJsonOnExit(json::Value& value) : value_(value) {}
  ~WipeJsonOnExit() { wipe_json_strings(value_); }
  WipeJsonOnExit(const WipeJsonOnExit&) = delete;
  WipeJsonOnExit& operator=(const WipeJsonOnExit&) = delete;

 private:
  json::Value& value_;
};

}  // namespace velmora::remote
