// The seed of a randomised test: VELMORA_TEST_SEED when set, else a fresh one.
// Printed and recorded with the test's result, so a failure can be rerun.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

namespace velmora::test {

inline std::uint32_t test_seed() {
  std::uint32_t seed = 0;
  const char* given = std::getenv("VELMORA_TEST_SEED");
  if (given && *given) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(given, &end, 10);
    if (*end != '\0' || value > UINT32_MAX) {
      ADD_FAILURE() << "VELMORA_TEST_SEED is not a number below 2^32: " << given;
    }
    seed = static_cast<std::uint32_t>(value);
  } else {
    seed = std::random_device{}();
  }
  std::cout << "[ seed     ] " << seed << " (rerun with VELMORA_TEST_SEED=" << seed << ")" << std::endl;
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

}  // namespace velmora::test
