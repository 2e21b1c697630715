// Run with the lazily opened libraries shadowed by empty files of the same
// names (MISSING_LIBRARY_DIR first on LD_LIBRARY_PATH): the loader refuses
// each one, and the failure a user sees names the library.
#include <gtest/gtest.h>

#include <string>

#include "velmora/common/http_client.hpp"
#include "velmora/pairing/pairing_payload.hpp"

namespace velmora {
namespace {

std::string shadowed(const std::string& soname) {
  return soname + " could not be loaded: " + MISSING_LIBRARY_DIR "/" + soname + ": file too short";
}

TEST(MissingLibrary, HttpRequestNamesLibcurl) {
  http::Request request;
  request.url = "https://127.0.0.1:9/";
  const http::Response response = http::perform(std::move(request));
  EXPECT_EQ(response.error, "could not start an HTTP request: " + shadowed("libcurl.so.4"));
}

// The pairing command's reply keeps its one text; the log names the library.
TEST(MissingLibrary, PairingCodeKeepsItsTextAndLogsLibqrencode) {
  testing::internal::CaptureStderr();
  const auto modules = pairing::encode_pairing_qr("velmora");
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(modules.ok());
  EXPECT_EQ(modules.error(), "could not build pairing QR code");
  EXPECT_EQ(logged, "Remote pairing QR code not built: " + shadowed("libqrencode.so.4") + "\n");
}

}  // namespace
}  // namespace velmora
