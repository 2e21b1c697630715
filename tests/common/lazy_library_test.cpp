#include "velmora/common/lazy_library.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Only the signature matters: `call` forwards to the library's `cos`, never here.
double cosine(double) { return -2.0; }

TEST(LazyLibrary, ForwardsToTheLibraryOnceOpened) {
  LazyLibrary libm("libm.so.6", {"sin", "cos"});
  EXPECT_NE(libm.symbol("sin"), nullptr);
  EXPECT_DOUBLE_EQ((libm.call<cosine>("cos", 0.0)), 1.0);
  EXPECT_EQ(libm.symbol("tan"), nullptr);  // not one of its names
}

// Missing library, or a library older than the names asked for: nothing is
// called and the result is value-initialised, whatever name is asked for.
TEST(LazyLibrary, MissingLibraryOrNameGivesEmptyResults) {
  LazyLibrary missing("libvelmora-absent.so.0", {"cos"});
  EXPECT_EQ(missing.symbol("cos"), nullptr);
  EXPECT_DOUBLE_EQ((missing.call<cosine>("cos", 0.0)), 0.0);

  LazyLibrary partial("libm.so.6", {"cos", "velmora_absent_function"});
  EXPECT_EQ(partial.symbol("cos"), nullptr);
  EXPECT_DOUBLE_EQ((partial.call<cosine>("cos", 0.0)), 0.0);
}

}  // namespace
}  // namespace velmora
