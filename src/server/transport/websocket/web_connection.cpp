#include "server/transport/websocket/web_connection.h"

#include <QCoreApplication>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "server/log.h"
#include "server/transport/websocket/websocket_transport.h"

namespace veralume {

using asio::awaitable;
using asio::use_awaitable;
namespace fs = std::filesystem;

namespace {

// The largest file the listener serves (the web client's biggest file is a few hundred KiB).
constexpr std::uintmax_t MAX_FILE = 16 * 1024 * 1024;
// The first byte of a TLS connection: a handshake record.
constexpr std::uint8_t TLS_HANDSHAKE = 0x16;

using Headers = std::vector<std::pair<std::string, std::string>>;

// (Built outside the coroutines: g++ 12 cannot hold an initializer list in a coroutine frame.)
Headers header(const char* name, std::string value) {
  Headers out;
  out.emplace_back(name, std::move(value));
  return out;
}

// What every answer with a body of the web client carries.
Headers page_headers(const std::string& host, bool keep) {
  return {{"Content-Security-Policy", http::content_security_policy(host)},
          {"X-Content-Type-Options", "nosniff"},
          {"X-Frame-Options", "DENY"},
          {"Referrer-Policy", "no-referrer"},
          {"Cache-Control", "no-cache"},
          {"Connection", keep ? "keep-alive" : "close"}};
}

Headers upgrade_headers(const http::Upgrade& upgrade) {
  Headers headers{{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", upgrade.accept}};
  if (!upgrade.protocol.empty()) headers.emplace_back("Sec-WebSocket-Protocol", upgrade.protocol);
  return headers;
}

// The answer to plain HTTP on the TLS port.
std::string plain_http_refusal(const std::string& address, int port) {
  const std::string body = "This port speaks HTTPS: open https://" + address + ":" + std::to_string(port) + "/\n";
  return http::response_head(400, {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}}, body.size()) +
         body;
}

}  // namespace

// Keyed by the file's path; an entry holds while the file keeps its size and time of change.
class WebFileCache {
 public:
  // The file's bytes (read now when the cache has none or an outdated copy), or nothing when
  // it cannot be read or is too large. Called on the worker pool.
  std::shared_ptr<const std::string> get(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || size > MAX_FILE) return nullptr;
    const auto changed = fs::last_write_time(file, ec);
    if (ec) return nullptr;
    {
      std::lock_guard guard(_lock);
      auto it = _entries.find(file);
      if (it != _entries.end() && it->second.size == size && it->second.changed == changed) return it->second.data;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return nullptr;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!in || in.peek() != std::char_traits<char>::eof()) return nullptr;  // changed while read
    auto data = std::make_shared<const std::string>(std::move(bytes));
    std::lock_guard guard(_lock);
    auto& entry = _entries[file];
    _bytes -= entry.data ? entry.data->size() : 0;
    entry = Entry{data->size(), changed, data};
    _bytes += data->size();
    // The web client is a megabyte or two; a folder that holds more is read again as needed.
    if (_bytes > MAX_CACHED) {
      _entries.clear();
      _bytes = 0;
    }
    return data;
  }

 private:
  static constexpr std::uintmax_t MAX_CACHED = 32 * 1024 * 1024;
  struct Entry {
    std::uintmax_t size = 0;
    fs::file_time_type changed;
    std::shared_ptr<const std::string> data;
  };
  std::mutex _lock;
  std::map<fs::path, Entry> _entries;
  std::uintmax_t _bytes = 0;
};

std::shared_ptr<WebFileCache> make_web_file_cache() { return std::make_shared<WebFileCache>(); }

namespace {

class WebConnection : public std::enable_shared_from_this<WebConnection> {
 public:
  WebConnection(asio::ip::tcp::socket socket, std::shared_ptr<const WebSite> site, SSL_CTX* context,
                asio::any_io_executor worker, StartupLimits::Slot slot, AdmitLogin admit, StartWebSession start)
      : _socket(std::move(socket)),
        _site(std::move(site)),
        _context(context),
        _worker(std::move(worker)),
        _slot(std::move(slot)),
        _admit(std::move(admit)),
        _start(std::move(start)),
        _deadline(_socket.get_executor()) {
    // The same as on the RFB port: no Nagle delay for small answers, keep-alive probes.
    tune_socket(_socket);
    asio::error_code ec;
    const auto remote = _socket.remote_endpoint(ec);
    if (!ec) _peer = PeerAddress{remote.address().to_string(), remote.port()};
    const auto local = _socket.local_endpoint(ec);
    if (!ec) _local_address = local.address().to_string();
  }

  awaitable<void> run() {
    _arm(_site->head_timeout);
    if (!co_await _tls_offered()) co_return;
    // Many of these may wait at once: OpenSSL keeps no empty buffers for them.
    _transport = tls_transport(std::move(_socket), _peer, _context, /*lean=*/true);
    if (_worker) _transport->offload_handshake(_worker);
    co_await _transport->handshake();
    for (int served = 0; served < _site->max_requests; ++served) {
      if (served > 0) _arm(_site->idle_timeout);
      http::Request request;
      if (!co_await _read_head(request)) co_return;
      // The answer, its file read included, has a deadline too: a peer that does not take it
      // loses its place.
      _arm(_site->write_timeout);
      if (http::is_upgrade(request)) {
        co_await _upgrade(request);
        co_return;
      }
      const bool keep = co_await _answer(request);
      if (!keep || served + 1 == _site->max_requests) break;
    }
    _transport->shutdown();
  }

 private:
  // Whether the peer starts TLS. A browser pointed at http:// on this port gets a page that
  // says where to go instead.
  awaitable<bool> _tls_offered() {
    co_await _socket.async_wait(asio::socket_base::wait_read, use_awaitable);
    std::uint8_t first = 0;
    asio::error_code ec;
    const std::size_t n = _socket.receive(asio::buffer(&first, 1), asio::socket_base::message_peek, ec);
    if (ec || n == 0) co_return false;
    if (first == TLS_HANDSHAKE) co_return true;
    const std::string reply = plain_http_refusal(_local_address_for_url(), _site->names.port);
    co_await asio::async_write(_socket, asio::buffer(reply), asio::redirect_error(use_awaitable, ec));
    log::session().info(log::format("%s: plain HTTP on the browser port refused", _peer.ip.c_str()));
    shutdown_socket(_socket);
    co_return false;
  }

  std::string _local_address_for_url() const {
    return _local_address.find(':') != std::string::npos ? "[" + _local_address + "]" : _local_address;
  }

  // Reads one request head (and what came after it, into _buffer). False when the peer went
  // away or the head was refused.
  awaitable<bool> _read_head(http::Request& request) {
    for (;;) {
      std::size_t length = 0;
      const http::Head state = http::parse_request(
          std::string_view(reinterpret_cast<const char*>(_buffer.data()), _buffer.size()), request, length);
      if (state == http::Head::complete) {
        _head_length = length;
        co_return true;
      }
      if (state == http::Head::too_large) {
        co_await _refuse(431, "The request head is too large.\n");
        co_return false;
      }
      if (state == http::Head::malformed) {
        co_await _refuse(400, "Malformed request.\n");
        co_return false;
      }
      const std::size_t had = _buffer.size();
      _buffer.resize(had + 4096);
      std::size_t got = 0;
      try {
        got = co_await _transport->read_some(_buffer.data() + had, 4096);
      } catch (const std::exception&) {
        co_return false;  // gone, or the deadline passed
      }
      _buffer.resize(had + got);
    }
  }

  awaitable<void> _upgrade(const http::Request& request) {
    const http::Upgrade upgrade = http::check_upgrade(request, _site->names, _local_address);
    if (upgrade.status != 101) {
      log::session().warning(
          log::format("%s: WebSocket upgrade refused: %s", _peer.ip.c_str(), upgrade.why.c_str()));
      co_await _refuse(upgrade.status, upgrade.why + "\n",
                       upgrade.status == 426 ? header("Sec-WebSocket-Version", "13") : Headers());
      co_return;
    }
    // A login needs a start-up place like one on the RFB port; fetching files took none.
    StartupLimits::Slot login;
    if (_admit) {
      login = _admit(_peer.ip);
      if (!login) {
        co_await _refuse(503, "Too many connections are waiting to log in. Try again in a moment.\n");
        co_return;
      }
    }
    const std::string head = http::response_head(101, upgrade_headers(upgrade), std::nullopt);
    co_await _transport->write(ByteView(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
    _deadline.cancel();
    _slot.reset();
    Bytes early(_buffer.begin() + static_cast<std::ptrdiff_t>(_head_length), _buffer.end());
    _start(websocket_transport(std::move(_transport), std::move(early)), std::move(login), _accepted);
  }

  // Answers a request for a file; true when the connection may carry another request.
  awaitable<bool> _answer(const http::Request& request) {
    if (!http::host_is_ours(request, _site->names, _local_address)) {
      co_await _refuse(403, "This host name does not name this computer.\n");
      co_return false;
    }
    const bool head_only = request.method == "HEAD";
    if (request.method != "GET" && !head_only) {
      co_await _refuse(405, "Only GET and HEAD are served here.\n", header("Allow", "GET, HEAD"));
      co_return false;
    }
    bool keep = request.version == "HTTP/1.1" && !request.has_token("connection", "close");
    // What came after the head would be a request body, which nothing here takes.
    if (_buffer.size() > _head_length || request.header("content-length").value_or("0") != "0" ||
        request.header("transfer-encoding")) {
      keep = false;
    }
    _buffer.clear();
    const std::string host = request.header("host").value_or("");
    Headers headers = page_headers(host, keep);

    const std::string_view path = std::string_view(request.target).substr(0, request.target.find_first_of("?#"));
    const std::optional<WebClient>& client = _site->client;
    if (path == "/" && !(client && client->ours)) {
      if (client && fs::is_regular_file(client->root / client->entry)) {
        headers.emplace_back("Location", "/" + client->entry + "?" + client->entry_query);
        co_await _send(302, headers, "", head_only);
      } else {
        headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        co_await _send(404, headers,
                       "The web viewer is not installed on this computer. Reinstall Veralume, or connect with a "
                       "VNC viewer.\n",
                       head_only);
      }
      co_return keep;
    }
    // Our viewer's page is "/" itself.
    const std::string target = path == "/" ? "/" + client->entry : request.target;
    std::optional<fs::path> file = client ? http::resolve_file(client->root, target) : std::nullopt;
    std::shared_ptr<const std::string> body;
    if (file) body = co_await _read_file(*file);
    if (!body) {
      headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      co_await _send(404, headers, "Not found.\n", head_only);
      co_return keep;
    }
    headers.emplace_back("Content-Type", std::string(http::content_type(*file)));
    co_await _send(200, headers, *body, head_only);
    co_return keep;
  }

  awaitable<std::shared_ptr<const std::string>> _read_file(fs::path file) {
    auto read = [file, files = _site->files]() -> awaitable<std::shared_ptr<const std::string>> {
      co_return files ? files->get(file) : nullptr;
    };
    if (!_worker) co_return co_await read();
    co_return co_await asio::co_spawn(_worker, read(), use_awaitable);
  }

  awaitable<void> _send(int status, const Headers& headers, const std::string& body, bool head_only) {
    const std::string head = http::response_head(status, headers, body.size());
    std::vector<ByteView> parts{ByteView(reinterpret_cast<const std::uint8_t*>(head.data()), head.size())};
    if (!head_only && !body.empty()) parts.emplace_back(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    co_await _transport->write_gathered(parts);
  }

  // Answers with an error and ends the connection.
  awaitable<void> _refuse(int status, const std::string& text, Headers extra = {}) {
    extra.emplace_back("Content-Type", "text/plain; charset=utf-8");
    extra.emplace_back("Connection", "close");
    try {
      co_await _send(status, extra, text, false);
    } catch (const std::exception&) {
    }
    _transport->shutdown();
  }

  // Ends the connection after `after`, or at the end of its lifetime if that comes first.
  void _arm(std::chrono::milliseconds after) {
    _deadline.expires_at(std::min(std::chrono::steady_clock::now() + after, _accepted + _site->lifetime));
    _deadline.async_wait([weak = weak_from_this()](asio::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      // Pending reads and writes end; the coroutine then returns.
      if (self->_transport) {
        self->_transport->shutdown();
      } else {
        shutdown_socket(self->_socket);
      }
    });
  }

  asio::ip::tcp::socket _socket;
  std::shared_ptr<const WebSite> _site;
  SSL_CTX* _context;
  asio::any_io_executor _worker;
  StartupLimits::Slot _slot;  // a place among the connections fetching files
  AdmitLogin _admit;
  StartWebSession _start;
  std::chrono::steady_clock::time_point _accepted = std::chrono::steady_clock::now();
  asio::steady_timer _deadline;
  PeerAddress _peer;
  std::string _local_address;
  std::unique_ptr<Transport> _transport;
  Bytes _buffer;  // what was read of the current request and after it
  std::size_t _head_length = 0;
};

}  // namespace

std::optional<WebClient> web_client_in(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_regular_file(folder / WEB_VIEWER_MARK, ec) && fs::is_regular_file(folder / "index.html", ec))
    return WebClient{folder, true, "index.html", ""};
  if (fs::is_regular_file(folder / "vnc.html", ec))
    return WebClient{folder, false, "vnc.html", "autoconnect=true&resize=scale"};
  return std::nullopt;
}

std::optional<WebClient> find_web_client() {
  if (const char* dir = std::getenv("VERALUME_WEB_CLIENT"); dir && *dir) {
    // Chosen on purpose: taken as it is, whatever page it holds.
    std::error_code ec;
    if (fs::is_directory(dir, ec)) {
      if (auto client = web_client_in(dir)) return client;
      return WebClient{fs::path(dir), false, "vnc.html", "autoconnect=true&resize=scale"};
    }
  }
  std::vector<fs::path> candidates;
  if (QCoreApplication::instance()) {
    const fs::path program = QCoreApplication::applicationDirPath().toStdString();
    candidates.push_back(program.parent_path() / "share" / "veralume" / "web-client");
    candidates.push_back(program.parent_path() / "Resources" / "web-client");
    candidates.push_back(program / "web-client");
  }
  candidates.emplace_back("/usr/share/novnc");
  for (const fs::path& dir : candidates)
    if (auto client = web_client_in(dir)) return client;
  return std::nullopt;
}

awaitable<void> serve_web_connection(asio::ip::tcp::socket socket, std::shared_ptr<const WebSite> site,
                                     SSL_CTX* context, asio::any_io_executor worker, StartupLimits::Slot fetch_slot,
                                     AdmitLogin admit, StartWebSession start) {
  auto connection = std::make_shared<WebConnection>(std::move(socket), std::move(site), context, std::move(worker),
                                                    std::move(fetch_slot), std::move(admit), std::move(start));
  try {
    co_await connection->run();
  } catch (const std::exception& e) {
    log::session().info(log::format("Browser connection ended: %s", e.what()));
  }
}

}  // namespace veralume
