// Wiping of secret texts held by the pairing commands (capability tokens and
// the bearer header built from them). A std::string may keep bytes past its
// size after a shrink, so the whole capacity is overwritten.
#pragma once

#include <string>

#include "velmora/common/json.hpp"
#include "velmora/remote_state/crypto.hpp"

namespace velmora::pairing {

inline void wipe_text(std::string& text) { remote::secure_wipe(text.data(), text.capacity()); }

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

}  // namespace velmora::pairing
