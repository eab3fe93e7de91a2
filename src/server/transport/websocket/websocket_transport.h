// RFB over a WebSocket (RFC 6455), the way browsers reach the server: binary messages in both
// directions, split anywhere. The transport sits on the stream the HTTP upgrade came in on
// (TLS for the browser listener) once the server has answered "101 Switching Protocols".
#pragma once

#include <cstddef>
#include <memory>

#include "common/bytes.h"
#include "server/transport/transport.h"

namespace veralume {

// The largest frame a viewer may send. Browsers split what they send into small frames (noVNC
// sends at most 10 KiB at a time); a frame that claims more ends the connection with close
// code 1009 before a byte of it is kept.
inline constexpr std::size_t WEBSOCKET_MAX_FRAME = 4 * 1024 * 1024;

// `inner` carries the WebSocket; `early` holds bytes the peer sent after the upgrade request,
// read already with it. Frames from the peer must be masked and binary (a text frame, an
// unmasked frame or any other violation ends the connection with a close frame); pings are
// answered; the peer's close ends the stream. The transport's tls() is the inner one's.
std::unique_ptr<Transport> websocket_transport(std::unique_ptr<Transport> inner, Bytes early = {},
                                               std::size_t max_frame = WEBSOCKET_MAX_FRAME);

// The header of one unmasked, final binary frame of `length` payload bytes, as a server sends it.
Bytes websocket_binary_header(std::size_t length);

}  // namespace veralume
