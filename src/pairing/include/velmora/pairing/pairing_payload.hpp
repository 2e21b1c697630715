// The pairing payload: the JSON text a phone needs to reach this desktop
// through the relay, carried by the pairing QR code and the copied pairing
// code; and the QR code itself, rendered as SVG. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/result.hpp"

namespace velmora::remote {
struct DesktopKeys;
struct LocalDeviceMetadata;
}  // namespace velmora::remote

namespace velmora::pairing {

inline constexpr std::size_t PAIRING_PAYLOAD_MAX_BYTES = 8'192;
// The latest pairing expiry accepted from the relay, after the desktop's now.
inline constexpr std::uint64_t PAIRING_MAX_LIFETIME_MS = 630'000;
// The QR image is at least this many pixels wide and high.
inline constexpr int QR_MIN_SIZE = 256;
inline constexpr int QR_QUIET_ZONE_MODULES = 4;

// Compact JSON with sorted keys of the twelve payload members. Checks the
// route id ("invalid Remote route"), pairing id ("invalid Remote pairing ID"),
// pairing token ("invalid Remote pairing token") and the metadata ("invalid
// local Remote device metadata"); "Remote pairing payload is too large" past
// 8,192 bytes. `relay_origin` is the HTTPS origin of the relay the pairing
// was opened at.
Result<std::string> build_pairing_payload(const remote::DesktopKeys& keys,
                                          const remote::LocalDeviceMetadata& metadata,
                                          std::string_view relay_origin, const std::string& route_id,
                                          const std::string& pairing_id, const std::string& pairing_token,
                                          std::uint64_t expires_at_ms);

// The modules of a QR code without its quiet zone: `size` x `size`, row by
// row, true for dark.
struct QrModules {
  int size = 0;
  std::vector<bool> dark;
  bool at(int row, int column) const { return dark[static_cast<std::size_t>(row * size + column)]; }
};

// Level M, automatic segment modes, the smallest version that holds `text`;
// "could not build pairing QR code" when none does.
Result<QrModules> encode_pairing_qr(std::string_view text);

// One SVG element: a white background and the dark modules as one path, a
// quiet zone of 4 modules, square modules of ceil(256 / (size + 8)) pixels.
std::string render_qr_svg(const QrModules& modules);

// encode_pairing_qr, then render_qr_svg.
Result<std::string> pairing_qr_svg(std::string_view payload_text);

}  // namespace velmora::pairing
