// Whole-file reads and writes for test fixtures, over the shared file I/O.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "velmora/common/file_io.hpp"

namespace velmora::test {

// A file's bytes; "" when it cannot be read (the test then compares that).
inline std::string read_file(const std::filesystem::path& path) {
  return file_io::read_regular_file(path).value_or(std::string());
}

// Replaces a fixture file's content (in place, not an atomic save).
inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace velmora::test
