// The in-repo test viewer: a blocking RFB client for end-to-end tests of the real server.
//
// It speaks the viewer's side of the handshake (version, security types, VeNCrypt with an
// in-place TLS upgrade, X509Plain, X509Vnc and classic VNC authentication), ClientInit and
// ServerInit, every client message, and decodes server messages: FramebufferUpdate (Raw, Zlib,
// Tight fill, JPEG and basic compression with the copy and palette filters, CopyRect,
// DesktopSize) into a BGRX framebuffer it keeps, fences (which
// it may answer), EndOfContinuousUpdates, ServerCutText and the
// file-clipboard messages.
//
// Pixels, the VNC authentication answer and the certificate fingerprint are its own
// (viewer_codec.h), not the server's code, so that a fault both sides would share shows.
//
// Every read has a time-out: a read that does not complete in time throws ViewerTimeout; a
// connection that ends in the middle of a read throws ViewerClosed. Before the TLS upgrade all
// I/O goes through the plain socket, after it through TLS on the same socket.
//
//   TestViewer v;
//   v.connect(port);
//   auto r = v.handshake({.password = "secret-pw"});
//   ASSERT_TRUE(r.ok()) << r.reason;
//   ServerInitInfo info = v.init();
//   v.set_encodings({rfb::ENC_ZLIB, rfb::ENC_DESKTOP_SIZE});
//   v.request_update(false);
//   FramebufferUpdate u = v.read_update();
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/ext_clipboard.h"
#include "common/rfb.h"

namespace veralume::testing {

using Millis = std::chrono::milliseconds;
inline constexpr Millis VIEWER_TIMEOUT{10000};

// Something the server sent that a viewer cannot accept, or a local failure.
class ViewerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A read (or write) did not complete within its time-out.
class ViewerTimeout : public ViewerError {
 public:
  using ViewerError::ViewerError;
};
// The connection ended (closed or reset) before a read was complete.
class ViewerClosed : public ViewerError {
 public:
  using ViewerError::ViewerError;
};

// ---------------------------------------------------------------------------------------------
// Handshake

struct HandshakeOptions {
  // The 12 bytes sent as the viewer's protocol version.
  std::string version = "RFB 003.008\n";
  // The security type chosen, sent whether or not the server offered it.
  std::uint8_t security_type = rfb::SEC_VENCRYPT;
  // VeNCrypt: the version sent (major, minor) and the subtype chosen, sent whether or not offered.
  std::uint8_t vencrypt_major = 0;
  std::uint8_t vencrypt_minor = 2;
  std::uint32_t vencrypt_subtype = rfb::VENCRYPT_X509_PLAIN;
  // Credentials: the user name (X509Plain only) and the password (UTF-8).
  std::string user = "viewer";
  std::string password;
  // When set, the server certificate's fingerprint must equal it; otherwise the viewer stops
  // after the TLS handshake, before sending any credential.
  std::optional<std::string> expected_fingerprint;
};

enum class HandshakeStatus {
  ok,        // SecurityResult success
  failed,    // SecurityResult failure (reason: the 3.8 text, empty for the bare 3.7 form)
  refused,   // the server said no before authentication: RFB 3.3 refusal (reason: its text),
             // no security types (reason: its text), VeNCrypt version ("VeNCrypt version
             // refused") or subtype ("VeNCrypt subtype refused")
  closed,    // the server closed the connection without an answer (reason: the step)
  mismatch,  // the certificate fingerprint was not the expected one (nothing was sent)
};

struct HandshakeResult {
  HandshakeStatus status = HandshakeStatus::closed;
  std::string reason;
  std::string server_version;              // the server's 12 bytes
  int minor_version = 0;                   // negotiated: the smaller of both minors
  std::vector<std::uint8_t> security_types;     // offered by the server
  std::vector<std::uint32_t> vencrypt_subtypes;  // offered by the server
  std::string fingerprint;                 // the server certificate's, after a TLS upgrade
  bool ok() const { return status == HandshakeStatus::ok; }
};

struct SecurityResult {
  bool ok = false;
  std::uint32_t code = 0;
  std::string reason;  // only with RFB 3.8 and later, on failure
};

// ---------------------------------------------------------------------------------------------
// Server messages

struct ServerInitInfo {
  int width = 0;
  int height = 0;
  rfb::PixelFormat format;
  std::string name;  // UTF-8 as sent
};

struct ViewerRect {
  int x = 0, y = 0, w = 0, h = 0;
  std::int32_t encoding = 0;
  std::uint8_t tight_control = 0;  // Tight only: the control byte (0x80 fill, 0x90 JPEG)
  Bytes payload;                   // every byte after the 12-byte rectangle header
};

struct FramebufferUpdate {
  std::vector<ViewerRect> rects;
  std::size_t bytes = 0;  // size of the whole message
};

// A file-clipboard message (type 4), framed by its operation.
struct FileMessage {
  std::uint8_t op = 0;
  Bytes raw;             // the whole message, type and operation bytes included
  std::string name;      // BEGIN (bytes as sent)
  std::uint64_t size = 0;  // BEGIN
  Bytes data;            // DATA
  std::string reason;    // ABORT (bytes as sent)
  Bytes png;             // IMAGE
};

struct ServerFence {
  std::uint32_t flags = 0;
  Bytes payload;
};

struct ServerMessage {
  std::uint8_t type = 0;
  FramebufferUpdate update;  // rfb::MSG_FB_UPDATE
  std::string cut_text;      // rfb::MSG_SERVER_CUT_TEXT: the Latin-1 bytes as sent
  // rfb::MSG_SERVER_CUT_TEXT with a negative length: the bytes after the length, and what
  // the extended clipboard reader makes of them.
  Bytes ext_raw;
  std::optional<rfb::ExtClipboardMessage> ext_clipboard;
  FileMessage file;          // rfb::MSG_SERVER_FILES
  ServerFence fence;         // rfb::MSG_SERVER_FENCE (rfb::MSG_END_OF_CONTINUOUS_UPDATES has no body)
};

// Latin-1 bytes as UTF-8 text (for comparing cut text with expectations written in UTF-8).
std::string latin1_to_utf8(std::string_view latin1);

// ---------------------------------------------------------------------------------------------

class TestViewer {
 public:
  TestViewer();
  ~TestViewer();
  TestViewer(TestViewer&&) noexcept;
  TestViewer& operator=(TestViewer&&) noexcept;

  // Connects to 127.0.0.1:port, retrying a refused connection for up to `retry_for`.
  void connect(int port, Millis retry_for = Millis(0));
  // The same from another loopback address (127.x.y.z), a source of its own for the server.
  void connect_from(const std::string& source, int port);
  bool connected() const;
  // Closes the connection (no TLS close_notify).
  void close();
  int fd() const;
  // This end as the server names the peer in its log ("127.0.0.1:54321"); empty unconnected.
  std::string peer() const;

  // ---- raw access (through TLS once upgraded) ----
  void send_bytes(ByteView data, Millis timeout = VIEWER_TIMEOUT);
  void send_bytes(std::string_view data, Millis timeout = VIEWER_TIMEOUT);
  void send_u8(std::uint8_t v) { send_bytes(Bytes{v}); }
  void send_u32(std::uint32_t v);
  Bytes recv_exact(std::size_t n, Millis timeout = VIEWER_TIMEOUT);
  std::uint8_t read_u8(Millis timeout = VIEWER_TIMEOUT);
  std::uint16_t read_u16(Millis timeout = VIEWER_TIMEOUT);
  std::uint32_t read_u32(Millis timeout = VIEWER_TIMEOUT);
  // True when the peer closes (or resets) the connection without sending another byte within
  // `timeout`; false when a byte arrives (it stays readable) or the time runs out.
  bool expect_closed(Millis timeout = VIEWER_TIMEOUT);
  // Every byte until the peer closes; throws ViewerTimeout when it is still open at the end.
  Bytes read_until_closed(Millis timeout = VIEWER_TIMEOUT);

  // ---- handshake, step by step ----
  std::string read_server_version(Millis timeout = VIEWER_TIMEOUT);  // 12 bytes
  void send_version(std::string_view version);
  // u8 count and the types. A count of 0 is followed by a reason, which is read and thrown as
  // ViewerError.
  std::vector<std::uint8_t> read_security_types(Millis timeout = VIEWER_TIMEOUT);
  void choose_security(std::uint8_t type) { send_u8(type); }
  // The server's VeNCrypt version (two bytes), as major * 256 + minor.
  int read_vencrypt_version(Millis timeout = VIEWER_TIMEOUT);
  void send_vencrypt_version(std::uint8_t major, std::uint8_t minor);
  // The version answer: nothing when the server refused it (a non-zero byte), else the subtypes.
  std::optional<std::vector<std::uint32_t>> read_vencrypt_subtypes(Millis timeout = VIEWER_TIMEOUT);
  void choose_vencrypt_subtype(std::uint32_t subtype) { send_u32(subtype); }
  // The subtype answer: true for 1 (accepted).
  bool read_subtype_ack(Millis timeout = VIEWER_TIMEOUT);
  // TLS client handshake over the socket (client_tls_context); returns the server certificate's
  // fingerprint text, also kept in fingerprint().
  std::string start_tls(Millis timeout = VIEWER_TIMEOUT);
  // X509Plain credentials: u32 user length, u32 password length, user, password.
  void send_plain_credentials(std::string_view user, std::string_view password);
  // Classic VNC authentication: reads the 16-byte challenge, sends vnc_auth_response of the
  // password; returns the challenge.
  Bytes vnc_auth(std::string_view password, Millis timeout = VIEWER_TIMEOUT);
  // u32 status, and for a failure with minor >= 8 the u32-length reason.
  SecurityResult read_security_result(int minor_version, Millis timeout = VIEWER_TIMEOUT);

  // The whole handshake as a viewer would run it.
  HandshakeResult handshake(const HandshakeOptions& options, Millis timeout = VIEWER_TIMEOUT);

  bool tls() const;
  const std::string& fingerprint() const;

  // ---- initialisation and client messages ----
  // Sends ClientInit (shared flag) and reads ServerInit; the framebuffer takes its size and the
  // pixel format becomes the server's.
  ServerInitInfo init(bool shared = true, Millis timeout = VIEWER_TIMEOUT);
  // Sends SetPixelFormat; later Raw, Zlib and Tight fill pixels are decoded in this format.
  // With `at_marker`, only from the EndOfContinuousUpdates that answers the last switch-off
  // sent (when one is unanswered), else from the next answered SyncNext fence on, as viewers do
  // that switch continuous updates off, or send such a fence, around the change.
  void set_pixel_format(const rfb::PixelFormat& pf, bool at_marker = false);
  void set_encodings(const std::vector<std::int32_t>& encodings);
  // The whole framebuffer when w or h is negative.
  void request_update(bool incremental, int x = 0, int y = 0, int w = -1, int h = -1);
  void key_event(std::uint32_t keysym, bool down);
  void pointer_event(std::uint8_t mask, int x, int y);
  // ClientCutText with these bytes as the text (Latin-1, sent as they are).
  void client_cut_text(std::string_view latin1);
  // A complete file-clipboard message (type 7 first), e.g. from transfer::pack_file_*.
  void send_file_message(ByteView message) { send_bytes(message); }
  // ClientFence with these flags and payload.
  void fence(std::uint32_t flags, ByteView payload = {});
  // EnableContinuousUpdates; the whole framebuffer when w or h is negative.
  void continuous_updates(bool enable, int x = 0, int y = 0, int w = -1, int h = -1);
  // When on, every ServerFence with the Request flag read from the wire is answered at once
  // (its flags without Request, its payload), as viewers do; the fence is still handed out.
  void answer_fences(bool on);
  // ServerFences read from the wire so far, and the updates among them (for pacing checks).
  int fences_seen() const;

  // ---- server messages ----
  // The next server message: one held back by a typed read below, else one from the wire.
  // Updates are applied to the framebuffer as they are read from the wire.
  ServerMessage read_message(Millis timeout = VIEWER_TIMEOUT);
  // The next message of one kind; messages of other kinds read meanwhile are held back for
  // read_message and the other typed reads, in order. The time-out covers the whole wait.
  FramebufferUpdate read_update(Millis timeout = VIEWER_TIMEOUT);
  // Classic cut text only; extended clipboard messages are held back for read_ext_clipboard.
  std::string read_cut_text(Millis timeout = VIEWER_TIMEOUT);
  ServerMessage read_ext_clipboard(Millis timeout = VIEWER_TIMEOUT);
  FileMessage read_file_message(Millis timeout = VIEWER_TIMEOUT);
  // Messages held back so far.
  const std::deque<ServerMessage>& held() const;

  // ---- the framebuffer (BGRX, rows top to bottom, tightly packed) ----
  int width() const;
  int height() const;
  const Bytes& framebuffer() const;
  // The pixel as the little-endian word B | G << 8 | R << 16 | X << 24.
  std::uint32_t pixel(int x, int y) const;
  const rfb::PixelFormat& pixel_format() const;
  // The negotiated minor version (after handshake()).
  int minor_version() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace veralume::testing
