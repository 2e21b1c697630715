// Readable names for the rows of a parameterised test: CTest and GoogleTest
// show "<row>_<text>" (letters and digits of the row's text, the rest as
// '_') instead of the row's bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::test {

inline std::string param_name(std::size_t row, std::string_view text, std::size_t limit = 40) {
  std::string name = std::to_string(row) + "_";
  for (char c : text) {
    if (name.size() >= limit) break;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain) {
      name += c;
    } else if (name.back() != '_') {
      name += '_';
    }
  }
  if (name.back() == '_') name.pop_back();
  if (name == std::to_string(row)) name += "_blank";  // only spaces, symbols or other scripts
  return name;
}

}  // namespace velmora::test
