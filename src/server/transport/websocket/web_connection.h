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

// A web client's folder and the page "/" shows.
struct WebClient {
  std::filesystem::path root;
  // Our own viewer: its page is served at "/" itself. Another client (noVNC's own page):
  // "/" leads to `entry` with `entry_query`, which makes it connect back at once.
  bool ours = false;
  std::string entry = "index.html";
  std::string entry_query;
};

// The web client's files as last read, shared by every connection of a run: a thousand
// connections that fetch the same file hold one copy of it.
class WebFileCache;
std::shared_ptr<WebFileCache> make_web_file_cache();

// What the browser listener serves.
struct WebSite {
  http::Names names;
  // None: only WebSocket upgrades are served, "/" says so.
  std::optional<WebClient> client;
  // From the accept to the end of the first request head, the TLS handshake included; and for
  // each further request head on the same connection. The whole head must arrive in that time,
  // however slowly it trickles in.
  std::chrono::milliseconds head_timeout{10000};
  std::chrono::milliseconds idle_timeout{5000};
  // Each answer (a file, an error, the 101 of the upgrade) must be taken by the peer within
  // this time, its file read included.
  std::chrono::milliseconds write_timeout{10000};
  // A connection that has not upgraded is closed this long after its accept, however busy.
  std::chrono::milliseconds lifetime{30000};
  int max_requests = 200;  // per connection
  std::shared_ptr<WebFileCache> files = make_web_file_cache();
};

// The file that marks a folder as our own web viewer.
inline constexpr const char* WEB_VIEWER_MARK = "viewer.json";

// What a folder holds: our viewer (its mark and index.html), noVNC's page (vnc.html), or nothing
// that can be served.
std::optional<WebClient> web_client_in(const std::filesystem::path& folder);

// Where the web client is: the folder `VERALUME_WEB_CLIENT` names, when set, as it is; else the
// first of the folders packaging and the build put beside the program (share/veralume/web-client,
// Resources/web-client in a macOS bundle, web-client next to the program) that holds a client;
// else Debian's noVNC (/usr/share/novnc). Our own viewer, wherever found, is served alone.
std::optional<WebClient> find_web_client();

// A start-up place for a login from `ip` (the places the RFB port's connections take too), or
// nothing when there is none to be had.
using AdmitLogin = std::function<StartupLimits::Slot(const std::string& ip)>;
// Hands an upgraded connection on: the WebSocket transport, the start-up place it holds and
// when the connection was accepted (its deadline before login counts from then).
using StartWebSession =
    std::function<void(std::unique_ptr<Transport>, StartupLimits::Slot, std::chrono::steady_clock::time_point)>;

// Serves one accepted connection until it closes or upgrades. Until it upgrades it holds
// `fetch_slot`, a place among the connections that fetch files; a WebSocket upgrade takes a
// start-up place for its login from `admit` first (none: answered 503 and closed) and gives
// the fetch place back. The TLS handshake's signing runs on `worker`, as do file reads.
asio::awaitable<void> serve_web_connection(asio::ip::tcp::socket socket, std::shared_ptr<const WebSite> site,
                                           SSL_CTX* context, asio::any_io_executor worker,
                                           StartupLimits::Slot fetch_slot, AdmitLogin admit, StartWebSession start);

}  // namespace veralume
