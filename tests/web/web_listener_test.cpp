// The real server's browser port on 127.0.0.1: HTTPS for the web client's files, the WebSocket
// upgrade, RFB with VeNCrypt Plain inside it, and what happens to bad input there.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include "session/harness.h"
#include "server/transport/websocket/web_connection.h"
#include "support/posix_socket.h"

namespace veralume::testing {
namespace {

using namespace std::chrono_literals;

// A blocking TLS client with a receive time-out, that accepts any certificate.
class TlsClient {
 public:
  explicit TlsClient(int port, bool tls = true, const char* source = nullptr) {
    // OpenSSL writes with write(): a request sent after the server closed (as the tests of
    // lifetimes and deadlines do on purpose) must fail, not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    _fd = cloexec_socket(AF_INET, SOCK_STREAM);
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      if (::bind(_fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) throw std::runtime_error("bind");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
    set_timeout(5000ms);
    if (!tls) return;
    _ctx = SSL_CTX_new(TLS_client_method());
    _ssl = SSL_new(_ctx);
    SSL_set_fd(_ssl, _fd);
    if (SSL_connect(_ssl) != 1) {
      release();  // a throwing constructor runs no destructor
      throw std::runtime_error("TLS handshake failed");
    }
  }
  ~TlsClient() { release(); }
  void release() {
    if (_ssl) SSL_free(_ssl);
    if (_ctx) SSL_CTX_free(_ctx);
    if (_fd >= 0) ::close(_fd);
    _ssl = nullptr;
    _ctx = nullptr;
    _fd = -1;
  }
  void set_timeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool send(std::string_view data) {
    if (!_ssl) return send_no_signal(_fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return SSL_write(_ssl, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  }
  // Some bytes; empty at the end of the stream or after the time-out (timed_out() tells).
  std::string read_some() {
    char buffer[16384];
    errno = 0;
    const int n = _ssl ? SSL_read(_ssl, buffer, sizeof buffer) : static_cast<int>(::recv(_fd, buffer, sizeof buffer, 0));
    _timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  bool timed_out() const { return _timed_out; }
  int fd() const { return _fd; }
  void set_send_timeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
    ::setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  // Reads until `done` says the bytes are enough, or the stream ends.
  template <class Done>
  std::string read_until(Done done) {
    std::string out;
    while (!done(out)) {
      std::string more = read_some();
      if (more.empty()) break;
      out += more;
    }
    return out;
  }
  std::string read_head() {
    return read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  }
  std::string read_to_end() {
    return read_until([](const std::string&) { return false; });
  }

 private:
  int _fd = -1;
  SSL_CTX* _ctx = nullptr;
  SSL* _ssl = nullptr;
  bool _timed_out = false;
};

std::string frame(std::uint8_t opcode, std::string_view payload, bool masked = true, bool fin = true) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(mask_bit | payload.size()));
  } else {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size()));
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  return out;
}

struct Frame {
  std::uint8_t opcode = 0;
  std::string payload;
};

// A WebSocket client over TlsClient: the upgrade, frames out, the binary payload in as a stream.
class WsClient {
 public:
  explicit WsClient(int port, const char* source = nullptr) : tls(port, true, source), _port(port) {}

  std::string upgrade(const std::string& extra = "") {
    tls.send("GET /websockify HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(_port) +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: https://127.0.0.1:" +
             std::to_string(_port) + "\r\n" + extra + "\r\n");
    std::string head = tls.read_head();
    const auto end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      _pending = head.substr(end + 4);
      head.resize(end + 4);
    }
    return head;
  }
  void send_binary(std::string_view data) { tls.send(frame(2, data)); }
  // The next frame; opcode 0 with nothing when the stream ended.
  Frame read_frame() {
    auto need = [&](std::size_t n) {
      while (_pending.size() < n) {
        std::string more = tls.read_some();
        if (more.empty()) return false;
        _pending += more;
      }
      return true;
    };
    if (!need(2)) return {};
    const std::uint8_t op = static_cast<std::uint8_t>(_pending[0]) & 0x0F;
    std::size_t length = static_cast<std::uint8_t>(_pending[1]) & 0x7F;
    std::size_t at = 2;
    if (length == 126) {
      if (!need(4)) return {};
      length = (static_cast<std::uint8_t>(_pending[2]) << 8) | static_cast<std::uint8_t>(_pending[3]);
      at = 4;
    } else if (length == 127) {
      if (!need(10)) return {};
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<std::uint8_t>(_pending[i]);
      at = 10;
    }
    if (!need(at + length)) return {};
    Frame f{op, _pending.substr(at, length)};
    _pending.erase(0, at + length);
    return f;
  }
  // `n` bytes of the binary stream.
  std::string read(std::size_t n) {
    while (_stream.size() < n) {
      Frame f = read_frame();
      if (f.opcode != 2) throw std::runtime_error("expected a binary frame, got opcode " + std::to_string(f.opcode));
      _stream += f.payload;
    }
    std::string out = _stream.substr(0, n);
    _stream.erase(0, n);
    return out;
  }

  TlsClient tls;

 private:
  int _port;
  std::string _pending;
  std::string _stream;
};

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

class WebListener : public ::testing::Test {
 protected:
  explicit WebListener(ControllerPlatform::Limits limits = {}) : server(limits) {}
  void SetUp() override {
    std::ofstream(site.path() / "vnc.html") << "<!DOCTYPE html><title>web client</title>";
    std::ofstream(site.path() / "ui.js") << "export {};";
    ::setenv("VERALUME_WEB_CLIENT", site.path().c_str(), 1);
    server.settings.web = true;
    server.settings.web_port = free_tcp_port();
    server.start();
  }
  void TearDown() override { ::unsetenv("VERALUME_WEB_CLIENT"); }
  int web_port() const { return server.settings.web_port; }

  // Through the RFB handshake with VeNCrypt Plain; returns the security result word.
  std::uint32_t log_in(WsClient& ws, const std::string& password, std::string* subtypes = nullptr) {
    EXPECT_EQ(ws.read(12), "RFB 003.008\n");
    // The viewer's version split over two frames, with a ping between them.
    ws.send_binary("RFB 003");
    ws.tls.send(frame(9, "are you there"));
    Frame pong = ws.read_frame();
    EXPECT_EQ(pong.opcode, 10);
    EXPECT_EQ(pong.payload, "are you there");
    ws.send_binary(".008\n");
    const std::string types = ws.read(1);
    EXPECT_EQ(types, std::string(1, 1));
    EXPECT_EQ(ws.read(1), std::string(1, 19));
    ws.send_binary(std::string(1, 19));
    EXPECT_EQ(ws.read(2), std::string("\0\2", 2));
    ws.send_binary(std::string("\0\2", 2));
    EXPECT_EQ(ws.read(1), std::string(1, 0));
    const std::uint8_t count = static_cast<std::uint8_t>(ws.read(1)[0]);
    const std::string list = ws.read(4u * count);
    if (subtypes) *subtypes = list;
    ws.send_binary(be32(256) + be32(6) + be32(static_cast<std::uint32_t>(password.size())) + "viewer" + password);
    const std::string result = ws.read(4);
    return static_cast<std::uint32_t>((static_cast<std::uint8_t>(result[0]) << 24) | (static_cast<std::uint8_t>(result[1]) << 16) |
                                      (static_cast<std::uint8_t>(result[2]) << 8) | static_cast<std::uint8_t>(result[3]));
  }

  TempDir site{"veralume-web-client"};
  TestServer server;
};

TEST_F(WebListener, ServesTheWebClientOverHttps) {
  EXPECT_TRUE(server.log.wait_for("Browser access on https://127.0.0.1:" + std::to_string(web_port()) + "/"));
  TlsClient c(web_port());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(web_port()) + "\r\n";
  c.send("GET / HTTP/1.1\r\n" + host + "\r\n");
  const std::string root = c.read_head();
  EXPECT_EQ(root.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << root;
  EXPECT_NE(root.find("Location: /vnc.html?autoconnect=true"), std::string::npos) << root;

  // The same connection carries the next requests.
  c.send("GET /vnc.html HTTP/1.1\r\n" + host + "\r\n");
  const std::string page = c.read_until([](const std::string& s) { return s.find("</title>") != std::string::npos; });
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
  EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(page.find("Content-Security-Policy: default-src 'none'; script-src 'self'"), std::string::npos);
  EXPECT_NE(page.find("X-Content-Type-Options: nosniff"), std::string::npos);

  c.send("HEAD /ui.js HTTP/1.1\r\n" + host + "\r\n");
  const std::string head = c.read_head();
  EXPECT_NE(head.find("Content-Type: text/javascript"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 10"), std::string::npos) << head;

  for (const char* target : {"/../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/nothing.js"}) {
    c.send("GET " + std::string(target) + " HTTP/1.1\r\n" + host + "\r\n");
    const std::string missing = c.read_until([](const std::string& s) { return s.find("Not found.\n") != std::string::npos; });
    EXPECT_EQ(missing.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << target << "\n" << missing;
  }
  c.send("POST /vnc.html HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(c.read_to_end().rfind("HTTP/1.1 405 ", 0), 0u);
}

// With our own viewer in the folder, "/" is its page itself, and nothing of noVNC's own page is
// looked for.
TEST_F(WebListener, ServesOurViewerAtTheRoot) {
  std::ofstream(site.path() / "index.html") << "<!DOCTYPE html><title>our viewer</title>";
  std::ofstream(site.path() / WEB_VIEWER_MARK) << "{}";
  ASSERT_TRUE(web_client_in(site.path()));
  EXPECT_TRUE(web_client_in(site.path())->ours);
  server.controller->stop();
  server.start();  // the folder is looked at when the server starts
  TlsClient c(web_port());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(web_port()) + "\r\n";
  c.send("GET /?x=1 HTTP/1.1\r\n" + host + "\r\n");
  const std::string page = c.read_until([](const std::string& s) { return s.find("</title>") != std::string::npos; });
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
  EXPECT_NE(page.find("<title>our viewer</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << page;
}

TEST_F(WebListener, RfbThroughTheWebSocketWithPlainInsideTls) {
  WsClient ws(web_port());
  const std::string head = ws.upgrade("Sec-WebSocket-Protocol: binary\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  EXPECT_NE(head.find("Sec-WebSocket-Protocol: binary"), std::string::npos);
  std::string subtypes;
  ASSERT_EQ(log_in(ws, PASSWORD, &subtypes), 0u);
  EXPECT_EQ(subtypes, be32(256));  // only Plain: no classic authentication unless allowed
  ws.send_binary(std::string(1, 1));  // ClientInit, shared
  const std::string init = ws.read(24);
  const std::uint32_t name_length = static_cast<std::uint8_t>(init[23]);
  EXPECT_EQ(ws.read(name_length).rfind("Veralume on ", 0), 0u);
  EXPECT_TRUE(eventually([&] { return server.controller->clients().size() == 1; }));

  // A wrong password is a failed guess like on the RFB port.
  WsClient wrong(web_port());
  wrong.upgrade();
  EXPECT_EQ(log_in(wrong, "not-the-password"), 1u);
  EXPECT_TRUE(server.log.wait_for("[auth_failed]"));
}

TEST_F(WebListener, BadInputIsRefusedAndOthersAreStillServed) {
  const std::string port = std::to_string(web_port());
  {
    TlsClient plain(web_port(), /*tls=*/false);
    plain.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");
    const std::string answer = plain.read_to_end();
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("This port speaks HTTPS: open https://127.0.0.1:" + port + "/"), std::string::npos);
  }
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  };
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
  const Case cases[] = {
      {"malformed upgrade", "GET /websockify HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + upgrade + "\r\n", "400"},
      {"cross-site upgrade",
       "GET /websockify HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + upgrade +
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: https://evil.example\r\n\r\n",
       "403"},
      {"oversized head", "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", "431"},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", "400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClient client(web_port());
    client.send(c.request);
    const std::string answer = client.read_to_end();
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status + " ", 0), 0u) << answer.substr(0, 200);
  }

  // After the upgrade: a frame longer than the limit, an unmasked frame, a text frame. Each
  // ends its connection with a close frame and the reason's code.
  struct FrameCase {
    const char* name;
    std::string bytes;
    int code;
  };
  std::string huge = "\x82\xFF";  // masked, 64-bit length: 4 GiB, and its first byte
  huge += std::string("\x00\x00\x00\x01\x00\x00\x00\x00", 8) + "\x12\x34\x56\x78" + "R";
  const FrameCase frames[] = {
      {"frame over the limit", huge, 1009},
      {"unmasked frame", frame(2, "RFB 003.008\n", /*masked=*/false), 1002},
      {"text frame", frame(1, "RFB 003.008\n"), 1003},
  };
  for (const FrameCase& f : frames) {
    SCOPED_TRACE(f.name);
    WsClient ws(web_port());
    ASSERT_EQ(ws.upgrade().rfind("HTTP/1.1 101 ", 0), 0u);
    EXPECT_EQ(ws.read(12), "RFB 003.008\n");
    ws.tls.send(f.bytes);
    Frame close = ws.read_frame();
    ASSERT_EQ(close.opcode, 8);
    ASSERT_GE(close.payload.size(), 2u);
    EXPECT_EQ((static_cast<std::uint8_t>(close.payload[0]) << 8) | static_cast<std::uint8_t>(close.payload[1]), f.code);
    EXPECT_EQ(ws.read_frame().opcode, 0);  // and the stream ends
  }
  // Before login such errors are anyone's: one line at INFO, the rest of the burst kept quiet.
  EXPECT_TRUE(server.log.wait_for("protocol error: WebSocket"));
  EXPECT_EQ(server.log.count("protocol error: WebSocket"), 1) << server.log.text();
  for (const std::string& line : server.log.lines())
    if (line.find("protocol error: WebSocket") != std::string::npos) {
      EXPECT_NE(line.find(" INFO "), std::string::npos) << line;
    }
  EXPECT_EQ(server.log.count("session failed"), 0);

  // Someone who logs in meanwhile is served as ever.
  WsClient ok(web_port());
  ASSERT_EQ(ok.upgrade().rfind("HTTP/1.1 101 ", 0), 0u);
  EXPECT_EQ(log_in(ok, PASSWORD), 0u);
}

class SlowWebListener : public WebListener {
 protected:
  static ControllerPlatform::Limits short_deadline() {
    ControllerPlatform::Limits limits;
    limits.handshake_timeout = 1500ms;
    return limits;
  }
  SlowWebListener() : WebListener(short_deadline()) {}
};

TEST_F(SlowWebListener, AHeadThatTricklesInIsCutOff) {
  TlsClient slow(web_port());
  const auto started = std::chrono::steady_clock::now();
  // A byte every 200 ms would keep a time-out per read happy for ever; the whole head has
  // the deadline (1.5 s here).
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(web_port()) + "\r\n";
  for (std::size_t i = 0; i < 5; ++i) {
    slow.send(std::string(1, head[i]));
    std::this_thread::sleep_for(200ms);
  }
  // Meanwhile another browser gets its page.
  TlsClient other(web_port());
  other.send("GET /vnc.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(web_port()) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(other.read_to_end().rfind("HTTP/1.1 200 OK", 0), 0u);

  slow.set_timeout(5000ms);
  EXPECT_EQ(slow.read_to_end(), "");  // closed, nothing answered
  EXPECT_FALSE(slow.timed_out());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

// The server's own end of a connection in this process: the socket whose local port is
// `server_port` and whose peer is the client socket `client`; -1 when there is none.
int server_end(int server_port, int client) {
  sockaddr_in mine{};
  socklen_t length = sizeof mine;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &length);
  DIR* fds = ::opendir("/proc/self/fd");
  int found = -1;
  while (dirent* entry = fds ? ::readdir(fds) : nullptr) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in local{}, peer{};
    socklen_t a = sizeof local, b = sizeof peer;
    if (fd == client || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != server_port || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0)
      continue;
    if (peer.sin_port == mine.sin_port) found = fd;
  }
  if (fds) ::closedir(fds);
  return found;
}

TEST_F(WebListener, BothPortsTuneTheirSocketsAlike) {
  TestViewer rfb;
  rfb.connect(server.port(), 2000ms);
  EXPECT_EQ(rfb.read_server_version(), "RFB 003.008\n");
  TlsClient web(web_port());
  struct End {
    const char* port;
    int fd;
  };
  const End ends[] = {{"rfb", server_end(server.port(), rfb.fd())}, {"browser", server_end(web_port(), web.fd())}};
  for (const End& end : ends) {
    SCOPED_TRACE(end.port);
    ASSERT_GE(end.fd, 0);
    auto option = [&](int level, int name) {
      int value = -1;
      socklen_t length = sizeof value;
      ::getsockopt(end.fd, level, name, &value, &length);
      return value;
    };
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 6);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 120000);
  }
}

// Short limits: 2 fetch places per source, 1 login place, a browser connection lives 1.8 s
// before its upgrade and has 1 s for each answer; 2 s to the password prompt; a viewer that
// takes nothing for 1.5 s while updates wait is closed.
class LimitedWebListener : public WebListener {
 protected:
  static ControllerPlatform::Limits limits() {
    ControllerPlatform::Limits l;
    l.handshake_timeout = 2000ms;
    l.startups_per_source = 1;
    l.web_fetches_per_source = 2;
    l.web_lifetime = 1800ms;
    l.web_write_timeout = 1000ms;
    l.stall_timeout = 1500ms;
    return l;
  }
  LimitedWebListener() : WebListener(limits()) {}
};

TEST_F(LimitedWebListener, NoConnectionKeepsAPlaceForEver) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(web_port()) + "\r\n";
  {
    // Busy all the time, but past its lifetime the connection goes all the same.
    TlsClient busy(web_port());
    const auto start = Clock::now();
    bool served = true;
    while (served && Clock::now() - start < 5s) {
      busy.send("GET /ui.js HTTP/1.1\r\n" + host + "\r\n");
      served = busy.read_until([](const std::string& s) { return s.find("export {};") != std::string::npos; }).find(
                   "export {};") != std::string::npos;
      std::this_thread::sleep_for(300ms);
    }
    EXPECT_FALSE(served);
    EXPECT_LT(Clock::now() - start, 3500ms);
  }
  // Two that ask for a large file and take none of it hold the source's two fetch places ...
  const std::string big(15 << 20, 'x');
  std::ofstream(site.path() / "big.bin") << big;
  std::vector<std::unique_ptr<TlsClient>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<TlsClient>(web_port()));
    stalled.back()->send("GET /big.bin HTTP/1.1\r\n" + host + "\r\n");
    // The answer has begun (the file is read); the rest stays unread.
    EXPECT_EQ(stalled.back()->read_some().rfind("HTTP/1.1 200 OK", 0), 0u);
  }
  EXPECT_THROW(TlsClient third(web_port()), std::runtime_error);  // turned away at the accept
  EXPECT_TRUE(server.log.wait_for("127.0.0.1 refused: too many browser connections"));
  // ... but no login place: the RFB port lets the same address in.
  EXPECT_NO_THROW(server.viewer());
  // The answer they do not take has its deadline: both go, and their places with them.
  std::this_thread::sleep_for(1500ms);
  for (auto& c : stalled) {
    c->set_timeout(3000ms);
    EXPECT_LT(c->read_to_end().size(), big.size());
    EXPECT_FALSE(c->timed_out());
  }
  TlsClient next(web_port());
  next.send("GET /vnc.html HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(next.read_to_end().rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST_F(LimitedWebListener, AnUpgradeTakesALoginPlaceAndItsDeadlineCountsFromTheAccept) {
  {
    // The one login place of the address is held at the RFB port: the upgrade is refused.
    TestViewer waiting;
    waiting.connect(server.port(), 2000ms);
    EXPECT_EQ(waiting.read_server_version(), "RFB 003.008\n");
    WsClient ws(web_port());
    EXPECT_EQ(ws.upgrade().rfind("HTTP/1.1 503 ", 0), 0u);
  }
  // With the place free, an upgrade that came 1.3 s after its accept has 0.7 s left to reach
  // the password prompt, not another 2 s.
  const auto accepted = Clock::now();
  WsClient late(web_port());
  std::this_thread::sleep_for(1300ms);
  ASSERT_EQ(late.upgrade().rfind("HTTP/1.1 101 ", 0), 0u);
  EXPECT_EQ(late.read(12), "RFB 003.008\n");
  late.tls.set_timeout(5000ms);
  EXPECT_EQ(late.read_frame().opcode, 0);  // closed, after nothing more
  EXPECT_LT(Clock::now() - accepted, 2900ms);
  EXPECT_TRUE(server.log.wait_for("authentication timed out (handshake unfinished)"));
}

TEST_F(LimitedWebListener, AViewerThatReadsNothingCannotFillMemoryAndIsClosed) {
  server.screen.resize(2560, 1600);  // one raw update: 16 MiB, more than the socket buffers hold
  WsClient ws(web_port());
  ASSERT_EQ(ws.upgrade().rfind("HTTP/1.1 101 ", 0), 0u);
  ASSERT_EQ(log_in(ws, PASSWORD), 0u);
  ws.send_binary(std::string(1, 1));
  const std::string init = ws.read(24);
  ws.read(static_cast<std::uint8_t>(init[23]));
  ASSERT_TRUE(eventually([&] { return server.controller->clients().size() == 1; }));
  ws.send_binary(std::string("\x02\x00\x00\x01\x00\x00\x00\x00", 8));  // SetEncodings: raw
  ws.send_binary(std::string("\x03\x00\x00\x00\x00\x00\x0a\x00\x06\x40", 10));  // the whole screen
  std::this_thread::sleep_for(300ms);
  // Now pings, as fast as the server takes them, and not a byte read: each would be answered
  // into a buffer. The server stops reading instead, so the sender stalls.
  std::string pings;
  for (int i = 0; i < 1000; ++i) pings += frame(9, std::string(125, 'p'));
  ws.tls.set_send_timeout(2000ms);
  std::size_t sent = 0;
  const auto start = Clock::now();
  while (sent < (64u << 20) && Clock::now() - start < 15s && ws.tls.send(pings)) sent += pings.size();
  EXPECT_LT(sent, 32u << 20);
  // And a viewer that takes nothing while an update waits goes, with a line that says why.
  EXPECT_TRUE(server.log.wait_for("closing: the viewer took nothing for", 5000ms)) << server.log.text();
  EXPECT_TRUE(eventually([&] { return server.controller->clients().empty(); }));
}

}  // namespace
}  // namespace veralume::testing
