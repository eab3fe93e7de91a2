// The test viewer against a small scripted server on 127.0.0.1 that uses server_tls_context:
// the VeNCrypt handshake with a real in-place TLS upgrade (so both contexts interoperate), the
// fingerprint the viewer captures, pinning, and the decoding of what a server sends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <functional>
#include <thread>

#include "common/rfb.h"
#include "common/security.h"
#include "support/posix_socket.h"
#include "support/temp_dir.h"
#include "support/test_viewer.h"

using namespace veralume;
using namespace veralume::testing;
namespace fs = std::filesystem;

namespace {

// The server end of one connection: blocking reads and writes, through TLS once upgraded.
struct Peer {
  int fd = -1;
  // Null means plaintext: send and recv choose their path by this pointer, so setting it in
  // start_tls switches all later traffic to TLS on the same socket.
  SSL* ssl = nullptr;

  // Loops because one write may take only part of the data; an error or timeout becomes an
  // exception that ends the script.
  void send(ByteView data) {
    std::size_t done = 0;
    while (done < data.size()) {
      long n = ssl ? SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done))
                   : send_no_signal(fd, data.data() + done, data.size() - done);
      if (n <= 0) throw std::runtime_error("server write failed");
      done += static_cast<std::size_t>(n);
    }
  }
  void send(std::string_view s) { send(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())); }
  // Returns exactly n bytes or throws. A closed connection, an error and an expired receive
  // timeout all give the same message, and one test compares that text literally.
  Bytes recv(std::size_t n) {
    Bytes out(n);
    std::size_t done = 0;
    while (done < n) {
      long got = ssl ? SSL_read(ssl, out.data() + done, static_cast<int>(n - done))
                     : ::recv(fd, out.data() + done, n - done, 0);
      if (got <= 0) throw std::runtime_error("server read: end of stream");
      done += static_cast<std::size_t>(got);
    }
    return out;
  }
  std::uint32_t recv_u32() { return get_u32(recv(4).data()); }
  // Call it only once the last plaintext byte has been read and sent. Since recv never asks the
  // socket for more than it needs, no TLS bytes are lost before this point. The pointer is set
  // before SSL_accept, so a failed handshake is still freed by the server thread.
  void start_tls(SSL_CTX* ctx) {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) throw std::runtime_error("SSL_accept failed");
  }
};

// Accepts one connection on an ephemeral port and runs `script` on it in a thread.
class ScriptedServer {
 public:
  // The socket is already listening and the port known before the thread starts, so a viewer can
  // connect as soon as the constructor returns.
  explicit ScriptedServer(std::function<void(Peer&)> script) {
    _listen = cloexec_socket(AF_INET, SOCK_STREAM);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(_listen, 1) != 0) {
      throw std::runtime_error("cannot listen");
    }
    // Binding to port 0 lets the kernel choose a free port; getsockname reads back which one.
    socklen_t len = sizeof addr;
    getsockname(_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    _port = ntohs(addr.sin_port);
    _thread = std::thread([this, script = std::move(script)] {
      Peer peer;
      try {
        peer.fd = ::accept(_listen, nullptr, nullptr);
        timeval tv{10, 0};  // no script may hang the test
        setsockopt(peer.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(peer.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        script(peer);
      } catch (const std::exception& e) {
        // An exception leaving a thread function would terminate the process, so its text is kept
        // for the test to check after join().
        _error = e.what();
      }
      // Runs after success and failure alike. SSL_set_fd leaves the descriptor with the caller, so
      // it is closed separately, after the TLS close alert had its chance to go out.
      if (peer.ssl) {
        SSL_shutdown(peer.ssl);
        SSL_free(peer.ssl);
      }
      if (peer.fd >= 0) ::close(peer.fd);
    });
  }
  ~ScriptedServer() { join(); }
  // Safe to call twice: tests call it to wait for the script, and the destructor calls it again.
  // The listening socket is closed only after the thread has ended, because accept uses it there.
  void join() {
    if (_thread.joinable()) _thread.join();
    if (_listen >= 0) ::close(_listen);
    _listen = -1;
  }
  int port() const { return _port; }
  // Read it only after join(), as the server thread writes the string without a lock. Empty means
  // no exception was caught.
  const std::string& error() const { return _error; }

 private:
  int _listen = -1;
  int _port = 0;
  std::thread _thread;
  std::string _error;
};

Bytes u32_bytes(std::uint32_t v) {
  Bytes b;
  put_u32(b, v);
  return b;
}

// The server's side of VeNCrypt up to the credentials; returns (user, password) as received.
std::pair<std::string, std::string> serve_vencrypt_plain(Peer& p, SSL_CTX* ctx) {
  p.send(rfb::PROTOCOL_VERSION);
  if (to_string(p.recv(12)) != "RFB 003.008\n") throw std::runtime_error("bad version from viewer");
  p.send(Bytes{1, rfb::SEC_VENCRYPT});
  if (p.recv(1)[0] != rfb::SEC_VENCRYPT) throw std::runtime_error("viewer chose another type");
  // VeNCrypt version 0.2, as major and minor byte; the viewer must echo the same pair.
  p.send(Bytes{0, 2});
  if (p.recv(2) != Bytes{0, 2}) throw std::runtime_error("bad VeNCrypt version");
  // A count of 2, then two big-endian subtypes: 0x00000106 is 262 and 0x00000105 is 261. The order
  // matters to the first test, which expects {262, 261}.
  p.send(Bytes{0, 2, 0, 0, 1, 6, 0, 0, 1, 5});
  if (p.recv_u32() != rfb::VENCRYPT_X509_PLAIN) throw std::runtime_error("bad subtype");
  // The byte 1 accepts the subtype and is the last plaintext the server sends; the TLS handshake
  // follows directly.
  p.send(Bytes{1});
  p.start_tls(ctx);
  // Both lengths come before both strings. The declarators are evaluated left to right, so the
  // user length is read first.
  std::uint32_t ulen = p.recv_u32(), plen = p.recv_u32();
  std::string user = to_string(p.recv(ulen));
  std::string password = to_string(p.recv(plen));
  return {user, password};
}

// The certificate is created once for the whole suite, while each test gets its own TLS context.
// Scripts borrow that context as a raw pointer, so the server must be joined before the fixture
// goes away.
class ViewerTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    _dir = new TempDir("veralume-viewer");
    _paths = security::ensure_server_certificate(_dir->path());
  }
  static void TearDownTestSuite() {
    delete _dir;
    _dir = nullptr;
  }
  void SetUp() override { _ctx = security::server_tls_context(_paths.cert, _paths.key); }

  static TempDir* _dir;
  static security::CertificatePaths _paths;
  security::SslContextPtr _ctx;
};
TempDir* ViewerTls::_dir = nullptr;
security::CertificatePaths ViewerTls::_paths;

}  // namespace

TEST_F(ViewerTls, PlainOverTlsSucceedsAndCapturesTheFingerprint) {
  // Declared before the server so that they outlive its thread, which writes them by reference;
  // they are read only after join().
  std::string user, password;
  ScriptedServer server([&](Peer& p) {
    std::tie(user, password) = serve_vencrypt_plain(p, _ctx.get());
    p.send(u32_bytes(0));
  });
  TestViewer v;
  v.connect(server.port());
  // The literal is split because a hex escape takes every hex digit that follows: without the
  // break, the "c" of "cret" would become part of \xA9.
  HandshakeResult r = v.handshake({.user = "bob", .password = "s\xC3\xA9" "cret-pw"});
  server.join();
  ASSERT_EQ(server.error(), "");
  EXPECT_TRUE(r.ok()) << r.reason;
  EXPECT_EQ(r.server_version, "RFB 003.008\n");
  EXPECT_EQ(r.minor_version, 8);
  EXPECT_EQ(r.security_types, (std::vector<std::uint8_t>{19}));
  EXPECT_EQ(r.vencrypt_subtypes, (std::vector<std::uint32_t>{262, 261}));
  EXPECT_TRUE(v.tls());
  EXPECT_EQ(r.fingerprint, security::pem_fingerprint(_paths.cert));
  EXPECT_EQ(v.fingerprint(), r.fingerprint);
  EXPECT_EQ(user, "bob");
  EXPECT_EQ(password, "s\xC3\xA9" "cret-pw");  // UTF-8 bytes as given
}

TEST_F(ViewerTls, WrongPasswordGivesTheReasonThenTheClose) {
  ScriptedServer server([&](Peer& p) {
    serve_vencrypt_plain(p, _ctx.get());
    p.send(rfb::pack_security_result(false, "Authentication failed"));
  });
  TestViewer v;
  v.connect(server.port());
  HandshakeResult r = v.handshake({.password = "wrong"});
  EXPECT_EQ(r.status, HandshakeStatus::failed);
  EXPECT_EQ(r.reason, "Authentication failed");
  // The script returns right after the failure result, and the server thread then closes the
  // connection.
  EXPECT_TRUE(v.expect_closed(std::chrono::seconds(5)));
  server.join();
  EXPECT_EQ(server.error(), "");
}

TEST_F(ViewerTls, PinnedFingerprintMismatchSendsNoCredentials) {
  // The script completes the TLS handshake and then waits for the user length, so it gets as far
  // as it can without credentials.
  ScriptedServer server([&](Peer& p) { serve_vencrypt_plain(p, _ctx.get()); });
  TestViewer v;
  v.connect(server.port());
  std::string other(95, 'A');
  HandshakeResult r = v.handshake({.password = "secret-pw", .expected_fingerprint = other});
  EXPECT_EQ(r.status, HandshakeStatus::mismatch);
  EXPECT_FALSE(v.connected());
  server.join();
  EXPECT_EQ(server.error(), "server read: end of stream");  // the credentials never came
}

TEST_F(ViewerTls, DecodesServerMessagesOverTls) {
  // Atomic because the script thread sets it and the test reads it before join().
  std::atomic<bool> got_pixel_format{false};
  ScriptedServer server([&](Peer& p) {
    serve_vencrypt_plain(p, _ctx.get());
    p.send(u32_bytes(0));
    if (p.recv(1)[0] != 1) throw std::runtime_error("ClientInit not shared");
    p.send(rfb::pack_server_init(8, 4, rfb::NATIVE_PIXEL_FORMAT, "Desk \xC3\xA9"));

    // The count must equal the rectangles appended below: one Raw, two Zlib, one empty Raw and two
    // Tight.
    Bytes u = rfb::pack_fb_update_header(6);
    // Raw, native: the X byte passes through.
    put_bytes(u, rfb::pack_rect_header(0, 0, 2, 1, rfb::ENC_RAW));
    put_bytes(u, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    // Two Zlib rectangles on one deflate stream.
    z_stream zs{};
    // Initialised once for both rectangles, so the second continues the first one's stream without
    // a new zlib header; a viewer that restarted its inflater for each rectangle would fail on it.
    deflateInit(&zs, 6);
    auto zrect = [&](int x, Bytes pixels) {
      Bytes out(256);
      zs.next_in = pixels.data();
      zs.avail_in = static_cast<uInt>(pixels.size());
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      // The sync flush pushes out all pending data at a byte boundary, so each rectangle can be
      // decoded in full although the stream has not ended.
      deflate(&zs, Z_SYNC_FLUSH);
      // avail_out is the space left over, so 256 minus it is the compressed length.
      out.resize(out.size() - zs.avail_out);
      put_bytes(u, rfb::pack_rect_header(x, 0, 2, 1, rfb::ENC_ZLIB));
      put_u32(u, static_cast<std::uint32_t>(out.size()));
      put_bytes(u, out);
    };
    zrect(2, {10, 20, 30, 0, 40, 50, 60, 0});
    zrect(4, {70, 80, 90, 0, 70, 80, 90, 0});
    deflateEnd(&zs);
    // An empty rectangle is legal.
    put_bytes(u, rfb::pack_rect_header(7, 3, 0, 0, rfb::ENC_RAW));
    // Tight fill: red 255, green 0, blue 128.
    put_bytes(u, rfb::pack_rect_header(0, 1, 8, 1, rfb::ENC_TIGHT));
    put_bytes(u, Bytes{0x80, 255, 0, 128});
    // Tight JPEG of a solid RGB (200, 100, 50) block.
    std::vector<unsigned char> rgb(8 * 2 * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 200, rgb[i + 1] = 100, rgb[i + 2] = 50;
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long jpeg_size = 0;
    // Pitch 0 means tightly packed rows, and the null jpeg pointer makes the library allocate the
    // buffer, which is why tjFree follows once the bytes are copied.
    tjCompress2(tj, rgb.data(), 8, 0, 2, TJPF_RGB, &jpeg, &jpeg_size, TJSAMP_420, 95, 0);
    put_bytes(u, rfb::pack_rect_header(0, 2, 8, 2, rfb::ENC_TIGHT));
    put_u8(u, 0x90);
    put_bytes(u, rfb::pack_tight_compact_length(static_cast<long long>(jpeg_size)));
    put_bytes(u, ByteView(jpeg, jpeg_size));
    tjFree(jpeg);
    tjDestroy(tj);
    p.send(u);

    p.send(rfb::pack_cut_text(rfb::MSG_SERVER_CUT_TEXT, "caf\xC3\xA9"));
    // Seventeen bytes: message type, operation, a two-byte name length of 5, the five letters of
    // the name and an eight-byte size of 5.
    Bytes begin{rfb::MSG_SERVER_FILES, rfb::FILE_OP_BEGIN, 0, 5, 'a', '.', 't', 'x', 't', 0, 0, 0, 0, 0, 0, 0, 5};
    p.send(begin);
    Bytes resize = rfb::pack_fb_update_header(1);
    put_bytes(resize, rfb::pack_rect_header(0, 0, 16, 8, rfb::ENC_DESKTOP_SIZE));
    p.send(resize);

    // SetPixelFormat (RGB565), then one Raw pixel in it.
    Bytes spf = p.recv(20);
    if (spf[0] != rfb::MSG_SET_PIXEL_FORMAT) throw std::runtime_error("expected SetPixelFormat");
    got_pixel_format = true;
    Bytes raw = rfb::pack_fb_update_header(1);
    put_bytes(raw, rfb::pack_rect_header(15, 7, 1, 1, rfb::ENC_RAW));
    // Little-endian 0x28E1 splits into red 5, green 7 and blue 1. Scaled to 255 these give
    // 5*255/31 = 41, 7*255/63 = 28 and 1*255/31 = 8, the colour checked at the end.
    put_bytes(raw, Bytes{0xE1, 0x28});
    p.send(raw);
  });

  TestViewer v;
  v.connect(server.port());
  ASSERT_TRUE(v.handshake({.password = "secret-pw"}).ok());
  ServerInitInfo info = v.init();
  EXPECT_EQ(info.width, 8);
  EXPECT_EQ(info.height, 4);
  EXPECT_EQ(info.format, rfb::NATIVE_PIXEL_FORMAT);
  EXPECT_EQ(info.name, "Desk \xC3\xA9");

  // A typed read holds back what comes before it, in order.
  FileMessage f = v.read_file_message();
  EXPECT_EQ(f.op, rfb::FILE_OP_BEGIN);
  EXPECT_EQ(f.name, "a.txt");
  EXPECT_EQ(f.size, 5u);
  EXPECT_EQ(f.raw.size(), 17u);
  // The framebuffer update and the cut text were sent before the file message, so both are waiting
  // here.
  ASSERT_EQ(v.held().size(), 2u);

  FramebufferUpdate u = v.read_update();
  ASSERT_EQ(u.rects.size(), 6u);
  std::vector<std::int32_t> encodings;
  for (auto& r : u.rects) encodings.push_back(r.encoding);
  EXPECT_EQ(encodings, (std::vector<std::int32_t>{0, 6, 6, 0, 7, 7}));
  EXPECT_EQ(u.rects[4].tight_control, 0x80);
  // The control byte plus three colour bytes.
  EXPECT_EQ(u.rects[4].payload.size(), 4u);
  EXPECT_EQ(u.rects[5].tight_control, 0x90);
  // Index 4 skips the four-byte length in front of the compressed data.
  EXPECT_EQ(u.rects[1].payload[4], 0x78);  // the first Zlib payload starts the zlib stream
  // The padding byte of a pixel is no colour: the viewer keeps its pixels opaque.
  EXPECT_EQ(v.pixel(0, 0), 0xFF030201u);
  EXPECT_EQ(v.pixel(1, 0), 0xFF070605u);
  // Bytes 10, 20, 30 are blue, green, red, that is 0x0A, 0x14, 0x1E from the low end up.
  EXPECT_EQ(v.pixel(2, 0), 0xFF1E140Au);
  EXPECT_EQ(v.pixel(3, 0), 0xFF3C3228u);
  EXPECT_EQ(v.pixel(5, 0), 0xFF5A5046u);
  // The rectangles on row 0 cover x from 0 to 5 only.
  EXPECT_EQ(v.pixel(6, 0), 0u);  // untouched
  for (int x = 0; x < 8; ++x) EXPECT_EQ(v.pixel(x, 1), 0xFFFF0080u);
  for (int y = 2; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) {
      std::uint32_t px = v.pixel(x, y);
      // JPEG is lossy, so each channel may be off by up to 3.
      EXPECT_NEAR(px & 0xFF, 50, 3);
      EXPECT_NEAR((px >> 8) & 0xFF, 100, 3);
      EXPECT_NEAR((px >> 16) & 0xFF, 200, 3);
      EXPECT_EQ(px >> 24, 0xFFu);
    }
  }

  EXPECT_EQ(latin1_to_utf8(v.read_cut_text()), "caf\xC3\xA9");
  EXPECT_TRUE(v.held().empty());

  FramebufferUpdate resize = v.read_update();
  ASSERT_EQ(resize.rects.size(), 1u);
  EXPECT_EQ(resize.rects[0].encoding, rfb::ENC_DESKTOP_SIZE);
  // Four bytes of update header and twelve of rectangle header; a size change carries no pixel
  // data.
  EXPECT_EQ(resize.bytes, 16u);
  EXPECT_EQ(v.width(), 16);
  EXPECT_EQ(v.height(), 8);
  EXPECT_EQ(v.framebuffer().size(), 16u * 8 * 4);

  rfb::PixelFormat rgb565{16, 16, false, true, 31, 63, 31, 11, 5, 0};
  v.set_pixel_format(rgb565);
  FramebufferUpdate raw = v.read_update();
  EXPECT_TRUE(got_pixel_format);
  ASSERT_EQ(raw.rects.size(), 1u);
  EXPECT_EQ(v.pixel(15, 7), 0xFF291C08u);  // red 41, green 28, blue 8, X 255

  EXPECT_TRUE(v.expect_closed(std::chrono::seconds(5)));
  server.join();
  EXPECT_EQ(server.error(), "");
}

TEST_F(ViewerTls, ReadsTimeOutAndClosesAreReported) {
  ScriptedServer server([&](Peer& p) {
    p.send("RFB 003.008\n");
    // Holds the connection open and silent, so the viewer's first read can only time out.
    p.recv(1);  // wait for the viewer's go, then close without a word
  });
  TestViewer v;
  v.connect(server.port());
  EXPECT_EQ(v.read_server_version(), "RFB 003.008\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(v.recv_exact(1, Millis(200)), ViewerTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, Millis(190));
  // False here means the wait ran out without seeing a close.
  EXPECT_FALSE(v.expect_closed(Millis(100)));  // still open
  // This byte releases the script, whose thread then closes the socket, so the next read must
  // report a close and not a timeout.
  v.send_u8(0);
  EXPECT_THROW(v.recv_exact(1, std::chrono::seconds(5)), ViewerClosed);
  server.join();
  EXPECT_EQ(server.error(), "");
}
