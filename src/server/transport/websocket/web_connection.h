// One connection on the browser port: TLS with the server's certificate, then HTTP/1.1
// requests for the web client's files, until a request upgrades to a WebSocket, which then
// carries an RFB session like any other.
#pragma once

#include <openssl/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/access/startup_limits.h"
#include "server/transport/transport.h"
#include "server/transport/websocket/http.h"

namespace veralume {

// What the browser listener serves.
struct WebSite {
  http::Names names;
  // The web client's folder; none: only WebSocket upgrades are served, "/" says so.
  std::optional<std::filesystem::path> root;
  // The page "/" leads to, with the query that makes it connect back at once.
  std::string entry = "vnc.html";
  std::string entry_query = "autoconnect=true&resize=scale";
  // From the accept to the end of the first request head, the TLS handshake included; and for
  // each further request head on the same connection. The whole head must arrive in that time,
  // however slowly it trickles in.
  std::chrono::milliseconds head_timeout{10000};
  std::chrono::milliseconds idle_timeout{5000};
  int max_requests = 200;  // per connection
};

// Where the web client is: the folder `VERALUME_WEB_CLIENT` names, when set, as it is; else
// the first of these that holds `entry`: the folder packaging puts beside the program
// (share/veralume/web-client, or Resources/web-client in a macOS bundle), then Debian's noVNC
// (/usr/share/novnc). nullopt when there is none.
std::optional<std::filesystem::path> find_web_client(const std::string& entry = "vnc.html");

// Hands an upgraded connection on: the WebSocket transport and the start-up place it holds.
using StartWebSession = std::function<void(std::unique_ptr<Transport>, StartupLimits::Slot)>;

// Serves one accepted connection until it closes or upgrades. The TLS handshake's signing runs
// on `worker`, as do file reads.
asio::awaitable<void> serve_web_connection(asio::ip::tcp::socket socket, std::shared_ptr<const WebSite> site,
                                           SSL_CTX* context, asio::any_io_executor worker, StartupLimits::Slot slot,
                                           StartWebSession start);

}  // namespace veralume
