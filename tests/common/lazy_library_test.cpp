#include "velmora/common/lazy_library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora {
namespace {

using testing::EndsWith;
using testing::StartsWith;

// Only the signature matters: `call` forwards to the library's `cos`, never here.
double cosine(double) { return -2.0; }

TEST(LazyLibrary, ForwardsToTheLibraryOnceOpened) {
  LazyLibrary libm("libm.so.6", {"sin", "cos"});
  EXPECT_NE(libm.symbol("sin"), nullptr);
  EXPECT_DOUBLE_EQ((libm.call<cosine>("cos", 0.0)), 1.0);
  EXPECT_EQ(libm.symbol("tan"), nullptr);  // not one of its names
  EXPECT_EQ(libm.missing(), "");
  EXPECT_EQ(libm.failure("could not start"), "could not start");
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

// The failure text names the library and the loader's reason, also when
// asked before any call.
TEST(LazyLibrary, FailureNamesTheLibraryThatCouldNotBeLoaded) {
  LazyLibrary missing("libvelmora-absent.so.0", {"cos"});
  EXPECT_EQ(missing.failure("could not start an HTTP request"),
            "could not start an HTTP request: libvelmora-absent.so.0 could not be loaded: "
            "libvelmora-absent.so.0: cannot open shared object file: No such file or directory");
  EXPECT_EQ(missing.symbol("cos"), nullptr);

  LazyLibrary partial("libm.so.6", {"cos", "velmora_absent_function"});
  EXPECT_EQ(partial.symbol("cos"), nullptr);
  EXPECT_THAT(partial.missing(), StartsWith("libm.so.6 could not be loaded: "));
  EXPECT_THAT(partial.missing(), EndsWith("libm.so.6: undefined symbol: velmora_absent_function"));
}

}  // namespace
}  // namespace velmora
