/*
 * Turns a relay-issued pairing into the text a phone scans and draws that text as an SVG QR code.
 * build_pairing_payload checks the identifiers and device metadata, then writes one JSON object
 * with the desktop's public keys and the expiry, capped at PAIRING_PAYLOAD_MAX_BYTES.
 * encode_pairing_qr runs libqrencode on that text and copies its module grid into QrModules.
 * render_qr_svg scales that grid to at least QR_MIN_SIZE pixels and draws it, and pairing_qr_svg
 * chains these last two steps.
 */
#include "velmora/pairing/pairing_payload.hpp"

#include <qrencode.h>

#include <memory>

#include "qrencode_library.hpp"
#include "velmora/common/json.hpp"
#include "velmora/common/log.hpp"
#include "velmora/pairing/relay_requests.hpp"
#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_state/keys.hpp"
#include "velmora/remote_state/remote_service.hpp"

namespace velmora::pairing {

namespace {

constexpr std::string_view kQrDark = "#111827";
constexpr std::string_view kQrLight = "#ffffff";

// Deleter for unique_ptr, so the libqrencode result is freed on every return path of
// encode_pairing_qr, including the failure branch.
struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

Result<std::string> build_pairing_payload(const remote::DesktopKeys& keys,
                                          const remote::LocalDeviceMetadata& metadata,
                                          std::string_view relay_origin, const std::string& route_id,
                                          const std::string& pairing_id, const std::string& pairing_token,
                                          std::uint64_t expires_at_ms) {
  // The route and token must decode as 32-byte keys and the pairing ID as a 16-byte ID, so nothing
  // malformed reaches the QR code.
  if (!remote::decode_b64_key32(route_id)) return fail("invalid Remote route");
  if (!remote::decode_b64_id16(pairing_id)) return fail("invalid Remote pairing ID");
  if (!remote::decode_b64_key32(pairing_token)) return fail("invalid Remote pairing token");
  VELMORA_TRY(remote::validate_local_metadata(metadata));

  const json::Value payload = json::Value::object({
      {"protocol_version", 1},
      {"type", "velmora.remote.pairing"},
      {"relay_origin", relay_origin},
      {"route_id", route_id},
      {"pairing_id", pairing_id},
      {"pairing_token", pairing_token},
      {"desktop_identity_public_key", remote::b64url_encode(remote::ed25519_public_key(keys))},
      {"desktop_exchange_public_key", remote::b64url_encode(remote::x25519_public_key(keys))},
      {"device_name", metadata.device_name},
      {"platform", metadata.platform},
      {"app_version", metadata.app_version},
      {"expires_at", static_cast<unsigned long long>(expires_at_ms)},
  });
  std::string text = write_sorted_json(payload);
  // The limit applies to the serialized text, after the desktop keys and metadata have been added.
  if (text.size() > PAIRING_PAYLOAD_MAX_BYTES) return fail("Remote pairing payload is too large");
  return text;
}

Result<QrModules> encode_pairing_qr(std::string_view text) {
  // libqrencode reads a C string; a payload never holds a zero byte, but a
  // cut-short code must not pass for the whole text.
  if (text.find('\0') != std::string_view::npos) return fail("could not build pairing QR code");
  // The copy gives libqrencode a terminated C string; the check above already ruled out an
  // embedded zero.
  const std::string owned(text);
  // Version 0: the smallest that fits. QR_MODE_8 hint: numeric, alphanumeric
  // and 8-bit segments are still chosen per run of the text.
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code || code->width <= 0) {
    // The command's reply has this one text; a missing encoder is named in the log.
    if (const std::string& missing = qrencode_library().missing(); !missing.empty())
      log_line("Remote pairing QR code not built: ", missing);
    return fail("could not build pairing QR code");
  }
  QrModules modules;
  modules.size = code->width;
  // Both factors are widened before multiplying, so a large width cannot overflow int; data holds
  // width * width bytes in row order.
  const auto count = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
  modules.dark.resize(count);
  // In libqrencode's module bytes, bit 0 marks a dark module; the other bits are ignored here.
  for (std::size_t i = 0; i < count; ++i) modules.dark[i] = (code->data[i] & 1) != 0;
  return modules;
}

std::string render_qr_svg(const QrModules& modules) {
  // The side counts the quiet zone on both edges, and edge is the module size in pixels, rounded
  // up so the image is never smaller than QR_MIN_SIZE. For example, a side of 33 with a minimum of
  // 256 gives (256 + 32) / 33 = 8, so the image is 264 pixels square.
  const int side = modules.size + 2 * QR_QUIET_ZONE_MODULES;
  const int edge = (QR_MIN_SIZE + side - 1) / side;
  const std::string pixels = std::to_string(side * edge);
  std::string svg;
  // Only a size estimate for the string; the text can grow past it.
  svg.reserve(256 + static_cast<std::size_t>(modules.size * modules.size) * 8);
  svg += R"(<svg xmlns="http://www.w3.org/2000/svg" width=")" + pixels + R"(" height=")" + pixels +
         R"(" viewBox="0 0 )" + pixels + " " + pixels + R"(" shape-rendering="crispEdges">)";
  svg += R"(<rect width=")" + pixels + R"(" height=")" + pixels + R"(" fill=")" + std::string(kQrLight) +
         R"("/>)";
  svg += R"(<path fill=")" + std::string(kQrDark) + R"(" d=")";
  const std::string edge_text = std::to_string(edge);
  // Each horizontal run of dark modules is one closed rectangle.
  for (int row = 0; row < modules.size; ++row) {
    for (int column = 0; column < modules.size;) {
      // Light modules draw nothing and show the background rectangle.
      if (!modules.at(row, column)) {
        ++column;
        continue;
      }
      // Example: dark columns 2 to 4 in row 0 give end = 5, so one rectangle 3 * edge wide starts
      // at x = (2 + quiet zone) * edge.
      int end = column;
      while (end < modules.size && modules.at(row, end)) ++end;
      const std::string width = std::to_string((end - column) * edge);
      svg += "M" + std::to_string((column + QR_QUIET_ZONE_MODULES) * edge) + " " +
             std::to_string((row + QR_QUIET_ZONE_MODULES) * edge) + "h" + width + "v" + edge_text + "h-" +
             width + "z";
      // Scanning resumes at the first light module after the run, so each module is visited once.
      column = end;
    }
  }
  svg += R"("/></svg>)";
  return svg;
}

// The encoder's error passes through unchanged, and no SVG is built without a module grid.
Result<std::string> pairing_qr_svg(std::string_view payload_text) {
  auto modules = encode_pairing_qr(payload_text);
  if (!modules.ok()) return std::move(modules).take_error();
  return render_qr_svg(*modules);
}

}  // namespace velmora::pairing
