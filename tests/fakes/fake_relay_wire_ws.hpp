// The WebSocket part of RelayConn, shared by its two units: the upgrade in
// fake_relay_wire_ws.cpp, reading, writing and closing in
// fake_relay_wire_ws_io.cpp, so neither compiles the other's operations.
// Test code only.
#pragma once

#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "fake_relay_wire_impl.hpp"

namespace velmora::relay::fakes {

// The relay never offers permessage-deflate, so its code is left out.
struct WsPart {
  explicit WsPart(TlsStream&& tls) : ws(std::move(tls)) {}
  boost::beast::websocket::stream<TlsStream, false> ws;
};

}  // namespace velmora::relay::fakes
