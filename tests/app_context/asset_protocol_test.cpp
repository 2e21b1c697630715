// Serving the embedded front end: fallbacks, percent-decoding, content types
// and the not-found error, over a small table compressed here, and the
// integrity of the table linked into the program.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>
#include <vector>

#include "velmora/app_context/asset_protocol.hpp"
#include "velmora/app_context/frontend_assets.hpp"

namespace velmora::app_context {
namespace {

// Uses Brotli quality 5 with a 22-bit window. size starts at the worst-case bound plus slack, and
// the encoder overwrites it with the bytes actually written, so the vector is shrunk to that. A
// failed encode is recorded as a test failure rather than thrown.
std::vector<std::uint8_t> compress(std::string_view plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()));
  out.resize(size);
  return out;
}

const std::string kIndex = "<!doctype html><html><head><title>Velmora</title></head><body></body></html>";
const std::string kBundle = "import './x.js';console.log('bundle');";
const std::string kCss = "body{margin:0}";
// The length is given explicitly because the leading signature bytes are binary; the cases below
// expect this content to be typed image/png.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
// Begins with the wOF2 tag, which the cases below expect to be sniffed as application/font-woff.
const std::string kWoff2 = "wOF2font-bytes";
const std::string kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><title>x</title></svg>";
// Content of /assets/a/b.js, the entry that percent-encoded slashes must reach.
const std::string kSlashName = "slash";

// A table shaped like the real one; `with_index` false leaves out the entry page.
struct Fixture {
  std::vector<std::pair<std::string, std::string>> plain;
  // Each compressed stream sits at the same index as its path in paths.
  std::vector<std::vector<std::uint8_t>> streams;
  std::vector<std::string> paths;
  // Built only after paths and streams are complete, one entry per sorted plain entry.
  std::vector<FrontendAsset> files;
  std::unique_ptr<FrontendAssets> assets;

  explicit Fixture(bool with_index = true) {
    plain = {{"/assets/a/b.js", kSlashName},       {"/assets/index-DF2EBy9H.js", kBundle},
             {"/assets/index-BWUS51U6.css", kCss}, {"/assets/manrope-700-BZp_XxE4.woff2", kWoff2},
             {"/assets/mark-BhjdKWyU.png", kPng},  {"/assets/meta-DjXqXA8M.svg", kSvg},
             {"/docs/index.html", "<p>docs</p>"},  {"/guide.html", "<div>guide</div>"}};
    if (with_index) plain.emplace_back("/index.html", kIndex);
    // Sorted by path, matching the strictly ascending order the last test checks in the linked
    // table.
    std::sort(plain.begin(), plain.end());
    paths.reserve(plain.size());
    streams.reserve(plain.size());
    for (auto& [path, bytes] : plain) {
      paths.push_back(path);
      streams.push_back(compress(bytes));
    }
    for (std::size_t i = 0; i < plain.size(); ++i)
      files.push_back({paths[i], streams[i], plain[i].second.size()});
    // No script hashes are supplied, since these tests only serve files.
    assets = std::make_unique<FrontendAssets>(files, std::span<const ScriptHash>{});
  }
};

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(AssetProtocol, ServesPathsWithFallbacksAndTypes) {
  Fixture f;
  struct Case {
    std::string request, key, type;
  };
  // Each case pairs a request with the table key it must resolve to and the content type served.
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/assets/index-DF2EBy9H.js", "/assets/index-DF2EBy9H.js", "text/javascript"},
      {"/assets/index-DF2EBy9H.js/", "/assets/index-DF2EBy9H.js", "text/javascript"},
      {"/assets/index-BWUS51U6.css", "/assets/index-BWUS51U6.css", "text/css"},
      // The font is sniffed as a font although its name says woff2.
      {"/assets/manrope-700-BZp_XxE4.woff2", "/assets/manrope-700-BZp_XxE4.woff2", "application/font-woff"},
      {"/assets/mark-BhjdKWyU.png", "/assets/mark-BhjdKWyU.png", "image/png"},
      // An SVG is never sniffed, though it starts like markup.
      {"/assets/meta-DjXqXA8M.svg", "/assets/meta-DjXqXA8M.svg", "image/svg+xml"},
      {"/guide", "/guide.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      // Unknown paths and a different case fall back to the entry page.
      {"/settings", "/index.html", "text/html"},
      {"/INDEX.HTML", "/index.html", "text/html"},
      // A missing module script gets the entry page, typed by its content.
      {"/assets/missing-12345678.js", "/index.html", "text/html"},
      // Percent-encoded separators and letters are decoded before the lookup.
      {"/assets%2Fa%2Fb.js", "/assets/a/b.js", "text/javascript"},
      {"/assets/index-DF2EBy9H%2Ejs", "/assets/index-DF2EBy9H.js", "text/javascript"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = serve_asset(*f.assets, c.request);
    ASSERT_TRUE(served.ok()) << served.error();
    EXPECT_EQ(served->asset_key, c.key);
    EXPECT_EQ(served->content_type, c.type);
    // The body is compared against the decoded lookup of the expected key, so serving the right
    // bytes is checked, not only the key.
    auto expected = f.assets->lookup_asset(c.key);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(served->body, *expected);
  }
}

TEST(AssetProtocol, HostilePathsNeverLeaveTheTable) {
  Fixture f;
  // 1 + 100,000 + 3 = 100,004 characters, and it must still fall back to the entry page.
  const std::string very_long = "/" + std::string(100'000, 'a') + ".js";
  const std::string cases[] = {
      "/../../etc/passwd",
      "/assets/../../../etc/passwd",
      "/%2e%2e/%2e%2e/etc/passwd",
      "/..%2F..%2Fetc%2Fpasswd",
      "/%00index.html",
      "/%ff%fe",
      "/%",
      "/%zz",
      "//index.html/..",
      very_long,
  };
  for (const auto& request : cases) {
    // The trace is cut to 60 characters so the long case does not flood the output.
    SCOPED_TRACE(request.substr(0, 60));
    auto served = serve_asset(*f.assets, request);
    // Traversal segments, encoded dots and slashes, a NUL, invalid bytes and malformed escapes all
    // still succeed and resolve to the entry page.
    ASSERT_TRUE(served.ok()) << served.error();
    EXPECT_EQ(served->asset_key, "/index.html");
    EXPECT_EQ(text(served->body), kIndex);
  }
}

TEST(AssetProtocol, MissingEntryPageFailsWithTheDecodedPath) {
  Fixture f(/*with_index=*/false);
  // With no entry page the fallback fails, and the error shows the decoded path without its
  // leading slash, so %20 appears as a space.
  auto served = serve_asset(*f.assets, "/nowhere%20here");
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error(), "asset not found: nowhere here");
  // The root maps to index.html, which is absent here too.
  auto root = serve_asset(*f.assets, "/");
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error(), "asset not found: index.html");
}

TEST(AssetProtocol, BrokenStreamCountsAsMissingAndFallsThrough) {
  Fixture f;
  // Damage the stored bundle: it must not be served, the entry page is.
  const auto at = [&f](std::string_view path) {
    // Indices in paths match files and streams, since all three were filled from the same sorted
    // list.
    return static_cast<std::size_t>(std::find(f.paths.begin(), f.paths.end(), path) - f.paths.begin());
  };
  const std::size_t bundle = at("/assets/index-DF2EBy9H.js"), css = at("/assets/index-BWUS51U6.css");
  auto& stream = f.streams[bundle];
  // Halving the stream leaves a Brotli stream that can no longer decode to its recorded size.
  stream.resize(stream.size() / 2);
  f.files[bundle].compressed_bytes = stream;
  // A fresh table is built from the altered entries; the fixture's own table is left as it was.
  FrontendAssets damaged(f.files, {});
  EXPECT_FALSE(damaged.lookup_asset("/assets/index-DF2EBy9H.js").has_value());
  auto served = serve_asset(damaged, "/assets/index-DF2EBy9H.js");
  ASSERT_TRUE(served.ok());
  EXPECT_EQ(served->asset_key, "/index.html");
  // A stream that decodes to another size than recorded is refused too.
  f.files[css].plain_size += 1;
  FrontendAssets wrong_size(f.files, {});
  EXPECT_FALSE(wrong_size.lookup_asset(f.paths[css]).has_value());
}

TEST(AssetProtocol, PercentDecodingReplacesInvalidUtf8) {
  EXPECT_EQ(percent_decode("a%20b%2Fc"), "a b/c");
  EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
  // A lone lead byte is invalid UTF-8 and becomes the three-byte replacement character EF BF BD.
  EXPECT_EQ(percent_decode("%C3"), "\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode("x%ffy"), "x\xEF\xBF\xBDy");
  // A trailing % or an escape with one hex digit is kept as written.
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%4"), "%4");
}

TEST(AssetProtocol, ContentTypeByExtensionWhenNothingIsSniffed) {
  // Two bytes that match no signature, so only the extension decides.
  const std::uint8_t plain[] = {'x', 'y'};
  struct Case {
    const char* path;
    const char* type;
  };
  // An unknown extension or no extension falls back to text/html.
  const Case cases[] = {{"a.mjs", "text/javascript"},
                        {"a.less", "text/css"},
                        {"a.sass", "text/css"},
                        {"a.styl", "text/css"},
                        {"a.json", "application/json"},
                        {"a.jsonld", "application/ld+json"},
                        {"a.ico", "image/vnd.microsoft.icon"},
                        {"a.csv", "text/csv"},
                        {"a.mp4", "video/mp4"},
                        {"a.rtf", "application/rtf"},
                        {"a.txt", "text/plain"},
                        {"a.bin", "application/octet-stream"},
                        {"a.weird", "text/html"},
                        {"noext", "text/html"}};
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path, plain), c.type) << c.path;
  // Leading spaces and mixed case still count as an HTML tag, and this overrides the .js
  // extension.
  const std::string html = "  <DiV class=x>";
  EXPECT_EQ(
      content_type_for("a.js", std::span(reinterpret_cast<const std::uint8_t*>(html.data()), html.size())),
      "text/html");
  // "<B" must end at a tag boundary: "<Bold" is no HTML signature.
  const std::string not_html = "<Bold";
  EXPECT_EQ(content_type_for(
                "a.js", std::span(reinterpret_cast<const std::uint8_t*>(not_html.data()), not_html.size())),
            "text/javascript");
}

// The 32-byte digest encodes to 44 base64 characters. EVP_EncodeBlock also writes a terminating
// NUL, so the 64-byte buffer is enough.
std::string sha256_base64(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, sizeof digest);
  return reinterpret_cast<char*>(b64);
}

TEST(EmbeddedFrontend, EveryStoredStreamDecodesToItsPlainSizeAndScriptsAreHashed) {
  const auto& assets = embedded_frontend_assets();
  ASSERT_FALSE(assets.list_assets().empty());
  ASSERT_NE(assets.find("/index.html"), nullptr);
  std::vector<std::string> expected_hashes;
  std::string previous;
  for (const auto& asset : assets.list_assets()) {
    SCOPED_TRACE(std::string(asset.asset_path));
    // previous starts empty and so compares less than any non-empty path. Strict less-than rejects
    // both disorder and duplicates.
    EXPECT_LT(previous, asset.asset_path);  // sorted, unique
    previous = asset.asset_path;
    // Every linked stream must decode to exactly its recorded plain size.
    auto plain = brotli_decode(asset.compressed_bytes, asset.plain_size);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->size(), asset.plain_size);
    const auto path = std::string_view(asset.asset_path);
    // Only .js and .mjs files are hashed, in table order, and this must match the order the entry
    // page reports.
    if (path.ends_with(".js") || path.ends_with(".mjs"))
      expected_hashes.push_back("'sha256-" + sha256_base64(*plain) + "'");
  }
  std::vector<std::string> hashes;
  for (const auto& h : assets.script_hashes_for_page("/index.html")) {
    // 8 characters for 'sha256-, plus 44 of base64, plus the closing quote, gives 53.
    EXPECT_EQ(h.source_expression.size(), 53u);
    hashes.emplace_back(h.source_expression);
  }
  EXPECT_EQ(hashes, expected_hashes);
}

}  // namespace
}  // namespace velmora::app_context
