// The pairing payload's exact text and checks, and its QR code read back by
// an independent decoder (zbar) from the SVG's own geometry.
#include "velmora/pairing/pairing_payload.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zbar.h>

#include <cstdio>

#include "relay_test_crypto.hpp"
#include "velmora/remote_state/keys.hpp"
#include "velmora/remote_state/remote_service.hpp"

namespace velmora::pairing {
namespace {

namespace rf = relay::fakes;

// Wraps the tests' own base64url encoder so expected values are built independently of the code
// under test.
std::string b64(const rf::TestBytes& bytes) { return rf::test_b64url_encode(bytes); }

// The X25519 public key of `secret`, straight from OpenSSL.
std::string x25519_public(const remote::Key32& secret) {
  // Derives the public key from the 32-byte raw secret through OpenSSL's raw-key API; size is
  // in/out, set to the buffer's 32 bytes before the call and to the bytes written after it.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
  rf::TestBytes out(32);
  std::size_t size = out.size();
  EVP_PKEY_get_raw_public_key(key, out.data(), &size);
  EVP_PKEY_free(key);
  return b64(out);
}

// Deterministic keys so the expected payload text is the same on every run: identity_seed holds
// 1..32 and exchange_secret counts down from 200, e.g. i=0 gives 1 and 200, i=31 gives 32 and 169.
remote::DesktopKeys fixed_keys() {
  remote::DesktopKeys keys;
  for (std::size_t i = 0; i < 32; ++i) {
    keys.identity_seed[i] = static_cast<std::uint8_t>(i + 1);
    keys.exchange_secret[i] = static_cast<std::uint8_t>(200 - i);
  }
  return keys;
}

// The three ids differ in byte length (32, 16, 32) and fill byte, so swapping the route and the
// pairing ID below produces values of the wrong length for each slot.
const std::string kRoute = b64(rf::TestBytes(32, 0x11));
const std::string kPairingId = b64(rf::TestBytes(16, 0x22));
const std::string kToken = b64(rf::TestBytes(32, 0x33));
// The device name mixes a two-byte UTF-8 character, an apostrophe and double quotes, so the
// expected text pins down which characters are escaped.
const remote::LocalDeviceMetadata kMetadata{"", "", "Zo\xc3\xab's \"PC\"", "windows", "0.1.15"};

// The expected text has its members in byte order of their names, no whitespace, expires_at as a
// bare integer, protocol_version 1 and a fixed type string.
TEST(PairingPayload, IsTheTwelveMembersCompactInKeyOrder) {
  const auto keys = fixed_keys();
  auto text = build_pairing_payload(keys, kMetadata, "https://relay.example", kRoute, kPairingId, kToken,
                                    1'800'000'600'123);
  ASSERT_TRUE(text.ok()) << text.error();
  // The identity key comes from the Ed25519 test helper and the exchange key from X25519 above, so
  // each of the two desktop keys is checked against its own algorithm.
  const std::string identity = b64(rf::test_ed25519_public(keys.identity_seed));
  // In the expected device_name only the double quotes gain a backslash; the UTF-8 bytes and the
  // apostrophe appear raw.
  EXPECT_EQ(*text,
            R"({"app_version":"0.1.15","desktop_exchange_public_key":")" +
                x25519_public(keys.exchange_secret) + R"(","desktop_identity_public_key":")" + identity +
                "\",\"device_name\":\"Zo\xc3\xab's \\\"PC\\\"\",\"expires_at\":1800000600123,"
                R"("pairing_id":")" +
                kPairingId + R"(","pairing_token":")" + kToken +
                R"(","platform":"windows","protocol_version":1,"relay_origin":"https://relay.example",)"
                R"("route_id":")" +
                kRoute + R"(","type":"velmora.remote.pairing"})");
}

// Each case has exactly one bad input, so the error text shows which check refused it.
TEST(PairingPayload, RefusesMalformedIdsAndMetadata) {
  const auto keys = fixed_keys();
  auto with_name = [](std::string name) {
    remote::LocalDeviceMetadata m = kMetadata;
    m.device_name = std::move(name);
    return m;
  };
  auto with_platform = [](std::string platform) {
    remote::LocalDeviceMetadata m = kMetadata;
    m.platform = std::move(platform);
    return m;
  };
  struct Case {
    std::string route, pairing_id, token;
    remote::LocalDeviceMetadata metadata;
    std::string origin;
    std::string expected;
  };
  const std::string long_origin = "https://" + std::string(8'192, 'r') + ".example";
  const std::vector<Case> cases{
      {kPairingId, kPairingId, kToken, kMetadata, "https://r", "invalid Remote route"},
      {kRoute, kRoute, kToken, kMetadata, "https://r", "invalid Remote pairing ID"},
      {kRoute, kPairingId + "=", kToken, kMetadata, "https://r", "invalid Remote pairing ID"},
      {kRoute, kPairingId, kToken.substr(0, 42), kMetadata, "https://r", "invalid Remote pairing token"},
      {kRoute, kPairingId, kToken, with_name("Tab\tPC"), "https://r", "invalid local Remote device metadata"},
      {kRoute, kPairingId, kToken, with_name("   "), "https://r", "invalid local Remote device metadata"},
      {kRoute, kPairingId, kToken, with_name(std::string(129, 'n')), "https://r",
       "invalid local Remote device metadata"},
      {kRoute, kPairingId, kToken, with_platform("linux"), "https://r",
       "invalid local Remote device metadata"},
      {kRoute, kPairingId, kToken, kMetadata, long_origin, "Remote pairing payload is too large"},
  };
  // Several cases share an expected text, so a failing trace names the error rather than the
  // single case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // An expiry of 1 is used throughout, so none of these refusals depend on the expiry value.
    auto text = build_pairing_payload(keys, c.metadata, c.origin, c.route, c.pairing_id, c.token, 1);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), c.expected);
  }
  // With 129 characters refused above and 128 accepted here, the device-name limit is exactly 128
  // characters.
  EXPECT_TRUE(build_pairing_payload(keys, with_name(std::string(128, 'n')), "https://r", kRoute, kPairingId,
                                    kToken, 1)
                  .ok());
}

// A square image in row-major order: rects counts the rectangles painted from the path.
struct Raster {
  int size = 0;
  int rects = 0;
  std::vector<std::uint8_t> gray;  // size x size, 0 dark, 255 light
};

// Paints the SVG's path the way a renderer would, from its own numbers.
// (Read by hand: std::regex recurses per character and overflows on a path
// of this length.)
Raster rasterize(const std::string& svg) {
  // The width and height are taken from the first ` width="` attribute, and the two must be equal;
  // the canvas starts all light before any module is painted.
  Raster r;
  int height = 0;
  EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
  EXPECT_EQ(std::sscanf(svg.c_str() + svg.find(" width=\""), R"( width="%d" height="%d")", &r.size, &height),
            2);
  EXPECT_EQ(r.size, height);
  r.gray.assign(static_cast<std::size_t>(r.size * r.size), 255);
  const std::string open = R"(<path fill="#111827" d=")";
  const auto start = svg.find(open);
  EXPECT_NE(start, std::string::npos);
  const std::string d =
      svg.substr(start + open.size(), svg.find('"', start + open.size()) - start - open.size());
  std::size_t at = 0;
  while (at < d.size()) {
    int x = 0, y = 0, w = 0, h = 0, back = 0, used = 0;
    // Each run must read "M x y h w v h h-w z". When the text stops matching after the fifth
    // number but before "z", %n is not reached and used stays 0, so that case fails too. Breaking
    // out of the loop matters, because `at` would otherwise never advance.
    if (std::sscanf(d.c_str() + at, "M%d %dh%dv%dh-%dz%n", &x, &y, &w, &h, &back, &used) != 5 || used == 0) {
      ADD_FAILURE() << "path is not only module runs at " << at;
      break;
    }
    // Going back by the same width closes the rectangle, so the run is a plain w by h block
    // starting at (x, y).
    EXPECT_EQ(w, back);
    for (int row = y; row < y + h; ++row)
      for (int col = x; col < x + w; ++col) r.gray[static_cast<std::size_t>(row * r.size + col)] = 0;
    at += static_cast<std::size_t>(used);
    ++r.rects;
  }
  return r;
}

// Only the QR symbology is switched on, and binary mode returns the symbol's bytes as stored, so
// the UTF-8 in the payload can be compared exactly. The result is empty unless exactly one symbol
// is found.
std::optional<std::string> decode(const Raster& r) {
  using namespace zbar;  // its C interface, as C++ sees it
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
  zbar_image_t* image = zbar_image_create();
  // Y800 is one 8-bit gray byte per pixel, which matches Raster::gray. With a null cleanup
  // handler, zbar leaves the buffer to the raster that owns it.
  zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image, static_cast<unsigned>(r.size), static_cast<unsigned>(r.size));
  zbar_image_set_data(image, r.gray.data(), r.gray.size(), nullptr);
  std::optional<std::string> out;
  if (zbar_scan_image(scanner, image) == 1) {
    const zbar_symbol_t* symbol = zbar_image_first_symbol(image);
    out = std::string(zbar_symbol_get_data(symbol), zbar_symbol_get_data_length(symbol));
  }
  zbar_image_destroy(image);
  zbar_image_scanner_destroy(scanner);
  return out;
}

// The SVG from the two-step path must match pairing_qr_svg byte for byte, and it must be drawn as
// one crisp-edged path over a white fill.
TEST(PairingQr, SvgDecodesBackToThePayload) {
  auto payload = build_pairing_payload(fixed_keys(), kMetadata, "https://relay.velmora.app", kRoute,
                                       kPairingId, kToken, 1'800'000'600'123);
  ASSERT_TRUE(payload.ok());
  auto modules = encode_pairing_qr(*payload);
  ASSERT_TRUE(modules.ok());
  const std::string svg = render_qr_svg(*modules);
  EXPECT_EQ(*pairing_qr_svg(*payload), svg);
  EXPECT_NE(svg.find(R"(shape-rendering="crispEdges")"), std::string::npos);
  EXPECT_NE(svg.find(R"(fill="#ffffff")"), std::string::npos);
  EXPECT_EQ(svg.find("<path", svg.find("<path") + 1), std::string::npos);  // one path

  const Raster raster = rasterize(svg);
  // Four quiet-zone modules on each side add 8 to the side. The module edge is the ceiling of
  // 256/side, e.g. 21 modules give 29 and (256+28)/29 = 9 px.
  const int side = modules->size + 8;
  const int edge = (256 + side - 1) / side;
  EXPECT_EQ(raster.size, side * edge);
  EXPECT_GE(raster.size, QR_MIN_SIZE);
  // One pixel less per module would fall under QR_MIN_SIZE, so edge is the smallest whole module
  // size that reaches it.
  EXPECT_LT(side * (edge - 1), QR_MIN_SIZE);
  // Quiet zone: the outer 4 modules are light on every side.
  for (int i = 0; i < raster.size; ++i) {
    // The four checks cover the top rows, left columns, bottom rows and right columns, each 4*edge
    // pixels deep.
    for (int band = 0; band < 4 * edge; ++band) {
      ASSERT_EQ(raster.gray[static_cast<std::size_t>(band * raster.size + i)], 255);
      ASSERT_EQ(raster.gray[static_cast<std::size_t>(i * raster.size + band)], 255);
      ASSERT_EQ(raster.gray[static_cast<std::size_t>((raster.size - 1 - band) * raster.size + i)], 255);
      ASSERT_EQ(raster.gray[static_cast<std::size_t>(i * raster.size + raster.size - 1 - band)], 255);
    }
  }
  // Decoding the rasterized geometry must return the payload exactly, not just a prefix or a
  // re-encoded form.
  EXPECT_EQ(decode(raster), *payload);
}

TEST(PairingQr, SmallestVersionAndItsLimit) {
  // One digit fits version 1: 21 modules, 29 with the quiet zone, 9 px each.
  auto small = encode_pairing_qr("1");
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->size, 21);
  const Raster raster = rasterize(render_qr_svg(*small));
  EXPECT_EQ(raster.size, 261);
  EXPECT_EQ(decode(raster), "1");

  // Level M holds at most 2,331 bytes in version 40.
  auto largest = encode_pairing_qr(std::string(2'331, 'x'));
  ASSERT_TRUE(largest.ok());
  // 177 modules is 4*40+17, the side length of version 40.
  EXPECT_EQ(largest->size, 177);
  auto too_long = encode_pairing_qr(std::string(2'332, 'x'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), "could not build pairing QR code");
}

}  // namespace
}  // namespace velmora::pairing
