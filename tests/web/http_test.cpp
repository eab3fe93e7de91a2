// The browser listener's HTTP: request heads, the WebSocket upgrade and its Host/Origin checks,
// and which files of the web client's folder a target may reach.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/transport/websocket/http.h"
#include "server/transport/websocket/websocket_transport.h"
#include "support/temp_dir.h"

namespace veralume::http {
namespace {

namespace fs = std::filesystem;

// EXPECT is used because ASSERT only works in functions returning void. After a failure the caller
// still gets the request, in whatever state parsing left it.
Request parsed(const std::string& text) {
  Request r;
  std::size_t length = 0;
  EXPECT_EQ(parse_request(text, r, length), Head::complete) << text;
  return r;
}

TEST(HttpHead, ParsesAndRefuses) {
  Request r;
  std::size_t length = 0;
  // The second X-A value has spaces on both sides, which must be trimmed for the joined "1, 2"
  // below. The last four characters, "rest", come after the blank line and are not part of the
  // head.
  const std::string ok = "GET /vnc.html?x=1 HTTP/1.1\r\nHost: box:5800\r\nX-A: 1\r\nx-a:  2 \r\n\r\nrest";
  ASSERT_EQ(parse_request(ok, r, length), Head::complete);
  // The reported length stops just after the blank line, so the caller knows where the bytes
  // following the head begin.
  EXPECT_EQ(length, ok.size() - 4);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/vnc.html?x=1");
  EXPECT_EQ(r.header("host"), "box:5800");
  EXPECT_EQ(r.header("x-a"), "1, 2");  // repeated headers join; names are case-insensitive

  struct Case {
    std::string text;
    Head want;
  };
  // An unfinished head is incomplete only while it is within MAX_HEAD; beyond that it is too_large
  // at once, without waiting for its end, and a finished head over the limit is refused the same
  // way. In the last case the string literal is split after \x01 because the escape would
  // otherwise take in the b and become the single character 0x1b.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a", Head::incomplete},
      {"GET / HTTP/1.1\r\nHost: a\r\n" + std::string(MAX_HEAD, 'x'), Head::too_large},
      {"GET / HTTP/1.1\r\n" + std::string(MAX_HEAD, 'x') + "\r\n\r\n", Head::too_large},
      {"GET /  HTTP/1.1\r\n\r\n", Head::malformed},           // extra space
      {"GET / HTTP/2\r\n\r\n", Head::malformed},              // version
      {"GET vnc.html HTTP/1.1\r\n\r\n", Head::malformed},     // not origin-form
      {"G(T / HTTP/1.1\r\n\r\n", Head::malformed},            // method token
      {"GET / HTTP/1.1\r\n folded: x\r\n\r\n", Head::malformed},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", Head::malformed},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", Head::malformed},
      {"GET / HTTP/1.1\r\nX: a\x01" "b\r\n\r\n", Head::malformed},
  };
  // The same Request is passed to every case, so only the returned Head is compared, not what was
  // filled in.
  for (const Case& c : cases) EXPECT_EQ(parse_request(c.text, r, length), c.want) << c.text;

  // The loop includes MAX_HEADERS itself, which makes one header more than the limit. Too many
  // headers give the same result as too many bytes.
  std::string many = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i <= MAX_HEADERS; ++i) many += "H" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(parse_request(many + "\r\n", r, length), Head::too_large);
}

// The accept value is the base64 form of a SHA-1 hash over the key and a GUID fixed by the
// protocol. This pair is the sample from RFC 6455, so the expected value does not depend on the
// code under test.
TEST(WebSocketUpgrade, AcceptKeyOfTheRfc) {
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketUpgrade, ChecksEveryPart) {
  // The host names the listener answers to: the port 5800, the short name, the full name and the
  // loopback names. The cases below vary the Host header against these and the connection's local
  // address.
  const Names names{5800, "box", {"box.home.example"}, {"localhost", "127.0.0.1", "::1"}};
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // `extra` goes in just before the blank line that ends the head, so each header in it must bring
  // its own line end. An empty `extra` gives a request that is complete except for its key.
  auto request = [&](const std::string& host, const std::string& extra) {
    return "GET /websockify HTTP/1.1\r\nHost: " + host + "\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n" +
           "Sec-WebSocket-Version: 13\r\n" + extra + "\r\n";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string local = "192.168.1.5";
    int status;
    std::string protocol = "";
  };
  // A wrong host, port or origin gives 403, a faulty handshake 400 and an unsupported version 426.
  // The short name passes directly under .local but not below another domain, and the full name
  // passes in other letter case and with a trailing dot. A missing Origin is accepted, but one
  // that is present must be https with the same host and port. The short key has 8 base64
  // characters, one of them padding, so 5 bytes where 16 are required. The last three requests are
  // written out because the helper always sends GET, version 13 and a Connection header.
  const Case cases[] = {
      {"browser, same origin", request("192.168.1.5:5800", key + "Origin: https://192.168.1.5:5800\r\n"), "192.168.1.5", 101},
      {"binary offered", request("box.local:5800", key + "Sec-WebSocket-Protocol: base64, binary\r\n"), "192.168.1.5", 101, "binary"},
      {"not a browser: no origin", request("localhost:5800", key), "127.0.0.1", 101},
      {"own full name", request("BOX.home.example.:5800", key + "Origin: https://box.home.example.:5800\r\n"), "10.0.0.1", 101},
      {"own name under another domain", request("box.example.net:5800", key), "10.0.0.1", 403},
      {"own name under a sub-domain of .local", request("box.evil.local:5800", key), "10.0.0.1", 403},
      {"ipv6 literal", request("[::1]:5800", key + "Origin: https://[::1]:5800\r\n"), "::1", 101},
      {"cross-site page", request("192.168.1.5:5800", key + "Origin: https://evil.example\r\n"), "192.168.1.5", 403},
      {"plain http origin", request("192.168.1.5:5800", key + "Origin: http://192.168.1.5:5800\r\n"), "192.168.1.5", 403},
      {"foreign host name (rebinding)", request("evil.example:5800", key), "192.168.1.5", 403},
      {"host that only starts like ours", request("boxer:5800", key), "192.168.1.5", 403},
      {"another port", request("192.168.1.5:5900", key), "192.168.1.5", 403},
      {"two hosts", request("192.168.1.5:5800", key + "Host: evil.example:5800\r\n"), "192.168.1.5", 403},
      {"no key", request("192.168.1.5:5800", ""), "192.168.1.5", 400},
      {"short key", request("192.168.1.5:5800", "Sec-WebSocket-Key: c2hvcnQ=\r\n"), "192.168.1.5", 400},
      {"old version",
       "GET / HTTP/1.1\r\nHost: localhost:5800\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 8\r\n" +
           key + "\r\n",
       "127.0.0.1", 426},
      {"no connection upgrade",
       "GET / HTTP/1.1\r\nHost: localhost:5800\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" + key + "\r\n",
       "127.0.0.1", 400},
      {"post", "POST / HTTP/1.1\r\nHost: localhost:5800\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Version: 13\r\n" + key + "\r\n",
       "127.0.0.1", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Request r = parsed(c.text);
    // A POST or a request without a Connection header must count as an upgrade attempt too, so
    // that check_upgrade() answers it with an error status.
    ASSERT_TRUE(is_upgrade(r));
    const Upgrade u = check_upgrade(r, names, c.local);
    EXPECT_EQ(u.status, c.status) << u.why;
    // The accept key and protocol are compared only for accepted upgrades; a refusal is judged by
    // its status alone.
    if (c.status == 101) {
      EXPECT_EQ(u.accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
      EXPECT_EQ(u.protocol, c.protocol);
    }
  }
}

TEST(WebClientFiles, StayInsideTheFolder) {
  veralume::testing::TempDir outside;
  veralume::testing::TempDir root;
  // Each of these streams is a temporary that closes at the end of its statement, so the files are
  // complete before resolve_file() looks at them.
  std::ofstream(outside.path() / "secret.txt") << "secret";
  fs::create_directories(root.path() / "app" / "sub");
  std::ofstream(root.path() / "vnc.html") << "<html>";
  std::ofstream(root.path() / "app" / "ui.js") << "js";
  std::ofstream(root.path() / ".hidden") << "h";
  // One link leads out of the folder and the other stays inside it, so the cases can tell a check
  // of the link's destination from a ban on links.
  fs::create_symlink(outside.path() / "secret.txt", root.path() / "app" / "leak.txt");
  fs::create_symlink(root.path() / "vnc.html", root.path() / "vnc_auto.html");

  // Results are expected with links resolved, so the wanted paths start from the canonical root.
  // They would not match if the temporary folder itself were reached through a link.
  const fs::path base = fs::canonical(root.path());
  struct Case {
    std::string target;
    std::optional<fs::path> want;
  };
  // The query and fragment are cut off and percent escapes decoded before the path is judged:
  // "/%61pp/ui%2Ejs" becomes "/app/ui.js". A ".." is refused even where it would stay inside, as
  // in "/app/../vnc.html", and also when its dots or the slash after it are escaped. Escaped
  // backslashes and zero bytes, broken escapes such as "%zz" or a lone "%", hidden files, folders
  // and missing files all give nothing.
  const Case cases[] = {
      {"/vnc.html?autoconnect=true", base / "vnc.html"},
      {"/app/ui.js", base / "app" / "ui.js"},
      {"/app//ui.js#x", base / "app" / "ui.js"},
      {"/%61pp/ui%2Ejs", base / "app" / "ui.js"},
      {"/vnc_auto.html", base / "vnc.html"},  // a link that stays inside
      {"/", std::nullopt},
      {"/app", std::nullopt},                  // a folder: no listing
      {"/app/sub/", std::nullopt},
      {"/../" + outside.path().filename().string() + "/secret.txt", std::nullopt},
      {"/app/../vnc.html", std::nullopt},
      {"/app/%2e%2e/vnc.html", std::nullopt},
      {"/app/%2E%2E%2Fvnc.html", std::nullopt},
      {"/app/..%5cvnc.html", std::nullopt},
      {"/vnc.html%00.js", std::nullopt},
      {"/app/leak.txt", std::nullopt},  // a link that leads out
      {"/.hidden", std::nullopt},
      {"/missing.js", std::nullopt},
      {"/%zz", std::nullopt},
      {"/vnc.html%", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_file(root.path(), c.target), c.want) << c.target;
}

// The type follows from the extension without regard to case, as "ui.JS" shows; a name without one
// falls back to plain bytes.
TEST(WebClientFiles, ContentTypesAndPolicy) {
  EXPECT_EQ(content_type("a/vnc.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type("a/ui.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type("a/x.svg"), "image/svg+xml");
  EXPECT_EQ(content_type("a/bell.oga"), "audio/ogg");
  EXPECT_EQ(content_type("a/README"), "application/octet-stream");
  // The argument is the host and port the page was reached by. It returns in connect-src as a wss
  // address, because not every browser lets 'self' cover WebSockets.
  const std::string csp = content_security_policy("box:5800");
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
  EXPECT_NE(csp.find("connect-src 'self' wss://box:5800"), std::string::npos);
  // One search rules out both 'unsafe-inline' and 'unsafe-eval'.
  EXPECT_EQ(csp.find("unsafe"), std::string::npos);
}

// 0x82 marks a final frame of binary data. Lengths up to 125 fit the second byte; there 126
// announces a 16-bit length and 127 a 64-bit one, high byte first, so 65536 (0x10000) ends in 1,
// 0, 0. The cases sit on both sides of each switch. Frames from a server are not masked, so the
// top bit of the second byte stays clear.
TEST(WebSocketFrames, ServerHeaderLengths) {
  EXPECT_EQ(websocket_binary_header(0), (Bytes{0x82, 0}));
  EXPECT_EQ(websocket_binary_header(125), (Bytes{0x82, 125}));
  EXPECT_EQ(websocket_binary_header(126), (Bytes{0x82, 126, 0, 126}));
  EXPECT_EQ(websocket_binary_header(65535), (Bytes{0x82, 126, 0xFF, 0xFF}));
  EXPECT_EQ(websocket_binary_header(65536), (Bytes{0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}));
}

}  // namespace
}  // namespace veralume::http
