// The in-repo test viewer.
#include "support/test_viewer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "common/security.h"
#include "support/posix_socket.h"
#include "support/viewer_codec.h"

namespace veralume::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds on lengths read from the server, so that garbage cannot make the viewer allocate
// without limit.
constexpr std::uint32_t MAX_TEXT = 64u << 20;
// Bounds the Zlib encoding only. Tight lengths need no such check, as their three-byte form cannot
// exceed 4194303.
constexpr std::uint32_t MAX_ZLIB = 256u << 20;
// Used for the desktop name and also for the refusal and failure reasons of the handshake.
constexpr std::uint32_t MAX_NAME = 1u << 20;
constexpr std::size_t NAME_MAX_BYTES = 1024;
constexpr std::size_t ABORT_MAX_BYTES = 400;

// Empties the thread's OpenSSL error queue into one line, so these errors do not turn up again in
// the message of a later failure.
std::string openssl_errors() {
  std::string text;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

// Plain sockets are written with send_no_signal, but OpenSSL writes to the socket itself without
// that flag. A server that hangs up during a TLS write would otherwise end the whole test process.
// The setting is process-wide and is made once.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

// Reads the three digits at positions 8 to 10: "RFB 003.008" gives 8. Text that is too short or
// has other characters there gives -1.
int parse_minor(std::string_view version) {
  if (version.size() < 11) return -1;
  int v = 0;
  for (std::size_t i = 8; i < 11; ++i) {
    char c = version[i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Latin-1 codes equal the first 256 Unicode code points, so a byte from 0x80 up becomes exactly
// two: 0xE9 turns into 0xC3 0xA9.
std::string latin1_to_utf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// -------------------------------------------------------------------------------------------------

struct TestViewer::Impl {
  // -1 means not connected. Once connect has succeeded the socket is non-blocking, which the
  // deadlines in read_some and write_all depend on.
  int fd = -1;
  SSL* ssl = nullptr;
  security::SslContextPtr ctx;
  std::string fingerprint;
  Bytes inbuf;  // received, not yet consumed from inpos on
  std::size_t inpos = 0;
  // The Zlib encoding is one continuous stream: each rectangle builds on the data of those before
  // it, so none may be skipped or inflated twice.
  z_stream zs{};
  bool z_ready = false;
  // Tight's four zlib streams.
  z_stream tight_zs[4]{};
  bool tight_ready[4]{};
  tjhandle tj = nullptr;
  int width = 0, height = 0;
  // Always 4 bytes per pixel in the order blue, green, red, filler, with rows packed at width * 4,
  // whatever format the server sends.
  Bytes fb;
  // The format in which arriving pixels are read. It can lag behind the last one sent to the
  // server, because updates in the old format may still be on their way.
  rfb::PixelFormat pf = rfb::NATIVE_PIXEL_FORMAT;
  int minor = 0;
  // Messages that came in while another kind was awaited, oldest first. Readers look here before
  // they touch the socket.
  std::deque<ServerMessage> held;
  bool answer_fences = false;
  int fences_seen = 0;
  std::optional<rfb::PixelFormat> next_pf;  // from the next SyncNext answer on
  // Continuous updates: every switch-off this viewer sends is answered by one end marker, and
  // the server announces the extension with one more before them all. A format set after the
  // n-th switch-off holds from the n-th answer on, however many updates were still on their
  // way ahead of it.
  bool cu_listed = false;
  // Set when the extension is first listed. The next end marker is then taken as the announcement
  // and not counted as an answer.
  bool cu_announce_pending = false;
  int cu_offs_sent = 0;
  int cu_offs_answered = 0;
  // Pairs of a switch-off count and the format that holds from that answer on. The counts never
  // fall from front to back, as cu_offs_sent only grows.
  std::deque<std::pair<int, rfb::PixelFormat>> marker_pf;

  ~Impl() {
    close();
    if (z_ready) inflateEnd(&zs);
    for (int i = 0; i < 4; ++i)
      if (tight_ready[i]) inflateEnd(&tight_zs[i]);
    if (tj) tjDestroy(tj);
  }

  void close() {
    if (ssl) {
      // SSL_free does not close a descriptor given by SSL_set_fd, so the socket is closed
      // separately below. The TLS object goes first, while its descriptor is still valid.
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

  void require_open() const {
    if (fd < 0) throw ViewerError("not connected");
  }

  // Waits until the socket is ready for `events`; throws ViewerTimeout at the deadline.
  void wait(short events, Clock::time_point deadline, const char* what) {
    for (;;) {
      // Worked out anew on each pass, so interrupted polls do not stretch the limit. Less than a
      // full millisecond rounds down to 0 and counts as a time-out.
      auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
      if (left <= 0) throw ViewerTimeout(std::string("time-out while ") + what);
      pollfd p{fd, events, 0};
      // The cap keeps the value within an int; a longer wait just goes round the loop again.
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000000)));
      // Also true for a hang-up or socket error, which the caller's next read or write then
      // reports.
      if (r > 0) return;
      if (r < 0 && errno != EINTR) throw ViewerError(std::string("poll failed: ") + std::strerror(errno));
    }
  }

  // Some bytes into buf (at most cap); 0 when the peer closed or reset the connection.
  std::size_t read_some(std::uint8_t* buf, std::size_t cap, Clock::time_point deadline) {
    require_open();
    for (;;) {
      // The read is tried before any poll. OpenSSL may already hold decrypted bytes that poll
      // cannot see, and waiting first could then run into the deadline with data at hand.
      if (ssl) {
        // SSL_get_error also looks at the thread's error queue, so an old entry could make a
        // simple "try again" look like a failure.
        ERR_clear_error();
        std::size_t n = 0;
        int r = SSL_read_ex(ssl, buf, cap, &n);
        if (r == 1) return n;
        int err = SSL_get_error(ssl, r);
        if (err == SSL_ERROR_WANT_READ) {
          wait(POLLIN, deadline, "reading");
          continue;
        }
        // TLS may have to send protocol data of its own before it can go on reading.
        if (err == SSL_ERROR_WANT_WRITE) {
          wait(POLLOUT, deadline, "reading");
          continue;
        }
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        // A connection cut without a TLS goodbye counts as an end of stream, like a reset on a
        // plain socket, so callers handle both kinds alike.
        if (err == SSL_ERROR_SYSCALL && (errno == 0 || errno == ECONNRESET || errno == EPIPE)) return 0;
        throw ViewerError("TLS read failed: " + openssl_errors());
      }
      ssize_t n = ::recv(fd, buf, cap, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait(POLLIN, deadline, "reading");
        continue;
      }
      if (errno == ECONNRESET) return 0;
      throw ViewerError(std::string("read failed: ") + std::strerror(errno));
    }
  }

  std::size_t buffered() const { return inbuf.size() - inpos; }
  // Payloads larger than this skip the receive buffer.
  static constexpr std::size_t DIRECT_TAKE = 4096;

  // Makes n bytes available in inbuf from inpos; throws ViewerClosed when the stream ends first.
  void fill(std::size_t n, Clock::time_point deadline) {
    // Used space is given back only once everything has been consumed; until then inpos just moves
    // forward and no bytes are shifted.
    if (inpos > 0 && inpos == inbuf.size()) {
      inbuf.clear();
      inpos = 0;
    }
    while (buffered() < n) {
      std::uint8_t chunk[65536];
      // Asks for at least 4096 bytes, so a run of small fields costs one read rather than one
      // each. For a single byte with nothing buffered, want is 4096, and whatever else arrives
      // stays in inbuf for the next call.
      std::size_t want = std::min(sizeof chunk, std::max<std::size_t>(n - buffered(), 4096));
      std::size_t got = read_some(chunk, want, deadline);
      if (got == 0) {
        throw ViewerClosed("connection closed after " + std::to_string(buffered()) + " of " + std::to_string(n) +
                           " bytes");
      }
      inbuf.insert(inbuf.end(), chunk, chunk + got);
    }
  }

  // Removes exactly n bytes from the stream, or throws. Asking for 0 bytes gives an empty result
  // without reading.
  Bytes take(std::size_t n, Clock::time_point deadline) {
    if (n <= DIRECT_TAKE) {
      fill(n, deadline);
      Bytes out(inbuf.begin() + static_cast<std::ptrdiff_t>(inpos),
                inbuf.begin() + static_cast<std::ptrdiff_t>(inpos + n));
      consume(n);
      return out;
    }
    // A large payload: what is buffered, then the rest read straight into place.
    Bytes out(n);
    std::size_t have = std::min(buffered(), n);
    std::memcpy(out.data(), inbuf.data() + inpos, have);
    consume(have);
    // Asks for no more than is missing, so bytes of the next message stay in the socket or the TLS
    // layer and the receive buffer stays empty.
    while (have < n) {
      std::size_t got = read_some(out.data() + have, n - have, deadline);
      if (got == 0) {
        throw ViewerClosed("connection closed after " + std::to_string(have) + " of " + std::to_string(n) +
                           " bytes");
      }
      have += got;
    }
    return out;
  }

  void consume(std::size_t n) {
    inpos += n;
    if (inpos == inbuf.size()) {
      inbuf.clear();
      inpos = 0;
    }
  }
  // These take a deadline, not a duration, so that all fields of one message share a single time
  // limit.
  std::uint8_t u8(Clock::time_point d) { return take(1, d)[0]; }
  std::uint16_t u16(Clock::time_point d) { return get_u16(take(2, d).data()); }
  std::uint32_t u32(Clock::time_point d) { return get_u32(take(4, d).data()); }

  // Returns only when all bytes have been handed over. On failure an unknown part may have reached
  // the server, so the message cannot simply be sent again.
  void write_all(const std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
    require_open();
    std::size_t done = 0;
    while (done < size) {
      if (ssl) {
        ERR_clear_error();
        std::size_t n = 0;
        // OpenSSL wants an interrupted write repeated with the same arguments. That holds here
        // because done changes only after a success.
        int r = SSL_write_ex(ssl, data + done, size - done, &n);
        if (r == 1) {
          done += n;
          continue;
        }
        int err = SSL_get_error(ssl, r);
        if (err == SSL_ERROR_WANT_WRITE) {
          wait(POLLOUT, deadline, "writing");
          continue;
        }
        // The TLS layer can need input from the server before it can write.
        if (err == SSL_ERROR_WANT_READ) {
          wait(POLLIN, deadline, "writing");
          continue;
        }
        if (err == SSL_ERROR_SYSCALL && (errno == EPIPE || errno == ECONNRESET || errno == 0)) {
          throw ViewerClosed("connection closed while writing");
        }
        throw ViewerError("TLS write failed: " + openssl_errors());
      }
      ssize_t n = testing::send_no_signal(fd, data + done, size - done);
      // A plain send may accept only part of the data; the loop carries on from there.
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait(POLLOUT, deadline, "writing");
        continue;
      }
      if (errno == EPIPE || errno == ECONNRESET) throw ViewerClosed("connection closed while writing");
      throw ViewerError(std::string("write failed: ") + std::strerror(errno));
    }
  }

  // ---- decoding ----

  void check_inside(const ViewerRect& r) const {
    if (r.x < 0 || r.y < 0 || r.x + r.w > width || r.y + r.h > height) {
      throw ViewerError("rectangle " + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) +
                        "x" + std::to_string(r.h) + " outside the framebuffer " + std::to_string(width) + "x" +
                        std::to_string(height));
    }
  }

  // Does no bounds check, so check_inside must have passed first, and bgrx must hold w * h * 4
  // bytes.
  void blit(const ViewerRect& r, const Bytes& bgrx) {
    const std::size_t row = static_cast<std::size_t>(r.w) * 4;
    for (int j = 0; j < r.h; ++j) {
      // In a framebuffer 100 wide, a rectangle at 10,2 starts at byte (2 * 100 + 10) * 4 = 840.
      // Each following row lies 400 bytes further on.
      std::memcpy(fb.data() + (static_cast<std::size_t>(r.y + j) * width + r.x) * 4, bgrx.data() + j * row, row);
    }
  }

  // Reads by the current pf and passes a codec error on as a ViewerError.
  Bytes to_bgrx(ByteView data, int w, int h) const {
    try {
      return decode_pixels(pf, data, w, h);
    } catch (const CodecError& e) {
      throw ViewerError(std::string("cannot convert pixels: ") + e.what());
    }
  }

  // For 100x10 at 16 bits this is 2000. Raw rectangles carry no length of their own, so a wrong pf
  // would put the reader out of step with the stream, not merely spoil the colours.
  std::size_t pixel_bytes(const ViewerRect& r) const {
    int bpp = pf.bytes_per_pixel();
    if (bpp != 1 && bpp != 2 && bpp != 4) throw ViewerError("unsupported pixel size");
    return static_cast<std::size_t>(r.w) * r.h * bpp;
  }

  Bytes inflate_exact(const Bytes& data, std::size_t expected) { return inflate_exact(data, expected, zs, z_ready); }
  // Takes the stream as parameters, which hide the members of the same name, so that Zlib and the
  // four Tight streams share this code. A stream is set up on first use and then runs on from call
  // to call.
  Bytes inflate_exact(const Bytes& data, std::size_t expected, z_stream& zs, bool& z_ready) {
    if (!z_ready) {
      zs = z_stream{};
      if (inflateInit(&zs) != Z_OK) throw ViewerError("inflateInit failed");
      z_ready = true;
    }
    // One byte to spare, so that too much output shows: with 40000 expected, a longer result fills
    // 40001 bytes and fails the check below instead of looking complete.
    Bytes out(expected + 1);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    while (zs.avail_in > 0) {
      int r = inflate(&zs, Z_SYNC_FLUSH);
      // The stream is meant to outlive the rectangle, so a proper end inside one is an error.
      if (r == Z_STREAM_END) throw ViewerError("Zlib stream ended");
      // No progress is possible; the check after the loop decides whether that is a failure.
      if (r == Z_BUF_ERROR) break;
      if (r != Z_OK) throw ViewerError(std::string("inflate failed: ") + (zs.msg ? zs.msg : "?"));
      if (zs.avail_out == 0) break;
    }
    std::size_t produced = out.size() - zs.avail_out;
    // Both must match. Input left over would otherwise be lost, and the next rectangle would start
    // at the wrong place in the compressed stream.
    if (produced != expected || zs.avail_in != 0) {
      throw ViewerError("Zlib rectangle inflated to " + std::to_string(produced) + " bytes, expected " +
                        std::to_string(expected) + (zs.avail_in ? " (input left over)" : ""));
    }
    out.resize(expected);
    return out;
  }

  // Reads one rectangle and draws it at once. Position and size are checked before the pixels are
  // read or any buffer is sized by them, and later rectangles of an update see the result of
  // earlier ones.
  ViewerRect read_rect(Clock::time_point d) {
    Bytes header = take(12, d);
    ViewerRect r;
    r.x = get_u16(&header[0]);
    r.y = get_u16(&header[2]);
    r.w = get_u16(&header[4]);
    r.h = get_u16(&header[6]);
    r.encoding = get_s32(&header[8]);
    // Each byte after the header goes through here, so r.payload ends up as an exact copy of the
    // wire data and wire_message can count from its size.
    auto payload = [&](std::size_t n) {
      Bytes b = take(n, d);
      r.payload.insert(r.payload.end(), b.begin(), b.end());
      return b;
    };
    switch (r.encoding) {
      case rfb::ENC_RAW: {
        check_inside(r);
        Bytes pixels = payload(pixel_bytes(r));
        blit(r, to_bgrx(pixels, r.w, r.h));
        break;
      }
      case rfb::ENC_ZLIB: {
        check_inside(r);
        std::uint32_t len = get_u32(payload(4).data());
        if (len > MAX_ZLIB) throw ViewerError("Zlib length " + std::to_string(len) + " too large");
        Bytes data = payload(len);
        blit(r, to_bgrx(inflate_exact(data, pixel_bytes(r)), r.w, r.h));
        break;
      }
      case rfb::ENC_TIGHT: {
        check_inside(r);
        r.tight_control = payload(1)[0];
        // The upper four bits choose the kind of compression; for basic compression the lower four
        // say which zlib streams start afresh.
        const int type = r.tight_control >> 4;
        if (type == rfb::TIGHT_FILL) {
          Bytes px;
          if (tight_sends_rgb(pf)) {
            // The wire order is red, green, blue, so the bytes are swapped round for the
            // framebuffer.
            Bytes rgb = payload(3);
            px = {rgb[2], rgb[1], rgb[0], 255};
          } else {
            px = to_bgrx(payload(static_cast<std::size_t>(pf.bytes_per_pixel())), 1, 1);
          }
          for (int j = 0; j < r.h; ++j) {
            std::uint8_t* row = fb.data() + (static_cast<std::size_t>(r.y + j) * width + r.x) * 4;
            for (int i = 0; i < r.w; ++i) std::memcpy(row + i * 4, px.data(), 4);
          }
        } else if (type == rfb::TIGHT_JPEG) {
          std::uint8_t b = payload(1)[0];
          // A compact length of one to three bytes: 7 bits, 7 more, then 8, lowest first, with the
          // top bit of the first two saying that another follows. 0x88 0x27 gives 8 + 39 * 128 =
          // 5000.
          std::size_t len = b & 0x7F;
          if (b & 0x80) {
            b = payload(1)[0];
            len |= static_cast<std::size_t>(b & 0x7F) << 7;
            if (b & 0x80) len |= static_cast<std::size_t>(payload(1)[0]) << 14;
          }
          Bytes jpeg = payload(len);
          decode_jpeg(r, jpeg);
        } else if (type <= 7) {
          decode_tight_basic(r, payload);
        } else {
          throw ViewerError("Tight compression type " + std::to_string(type) + " is not decoded by this viewer");
        }
        break;
      }
      case rfb::ENC_COPYRECT: {
        check_inside(r);
        Bytes src = payload(4);
        // Only the source position is sent; the size is that of the target. The source is checked
        // as well, since it is read straight from the framebuffer.
        ViewerRect from{get_u16(&src[0]), get_u16(&src[2]), r.w, r.h};
        check_inside(from);
        // As through a buffer: source and destination may overlap.
        Bytes block(static_cast<std::size_t>(r.w) * r.h * 4);
        for (int j = 0; j < r.h; ++j)
          std::memcpy(block.data() + static_cast<std::size_t>(j) * r.w * 4,
                      fb.data() + (static_cast<std::size_t>(from.y + j) * width + from.x) * 4,
                      static_cast<std::size_t>(r.w) * 4);
        blit(r, block);
        break;
      }
      case rfb::ENC_DESKTOP_SIZE:
        // Takes effect at once, so the rectangles that follow in the same update are checked
        // against the new size. The old picture is dropped and the new one starts as zeros.
        width = r.w;
        height = r.h;
        fb.assign(static_cast<std::size_t>(width) * height * 4, 0);
        break;
      case rfb::ENC_LAST_RECT:
      case rfb::ENC_POINTER_POS:
      case rfb::ENC_QEMU_EXTENDED_KEY:
        // These have no data after the header. The caller acts on the last-rectangle mark.
        break;
      case rfb::ENC_CURSOR:
        // Cursor pixels, then a mask of one bit per pixel with each row filled up to whole bytes:
        // 17 pixels take 3. Both are only kept in the payload, not drawn, so the rectangle need
        // not lie inside the framebuffer.
        payload(pixel_bytes(r) + static_cast<std::size_t>((r.w + 7) / 8) * r.h);
        break;
      default:
        // Without knowing the encoding there is no telling where its data ends, so reading cannot
        // go on.
        throw ViewerError("unknown encoding " + std::to_string(r.encoding));
    }
    return r;
  }

  // Tight's basic compression: the streams the control byte resets, an optional filter (copy
  // or palette; no gradient), then the data, raw below 12 bytes, else zlib on its stream.
  template <class Payload>
  void decode_tight_basic(const ViewerRect& r, Payload& payload) {
    const std::uint8_t control = r.tight_control;
    for (int i = 0; i < 4; ++i)
      if ((control >> i) & 1 && tight_ready[i]) {
        // Only marks the stream as not ready; inflate_exact sets it up again when it is next used.
        inflateEnd(&tight_zs[i]);
        tight_ready[i] = false;
      }
    // A control byte of 0x60 means stream 2 with a filter byte to follow: bits 4 and 5 hold the
    // stream number, and 0x40 announces the filter. Without that bit the copy filter applies.
    const int stream = (control >> 4) & 3;
    std::uint8_t filter = rfb::TIGHT_FILTER_COPY;
    if (control & 0x40) filter = payload(1)[0];
    const bool rgb = tight_sends_rgb(pf);
    // Size of one colour on the wire: three bytes when Tight drops the filler byte, otherwise a
    // whole pixel of the current format.
    const std::size_t tpixel = rgb ? 3 : static_cast<std::size_t>(pf.bytes_per_pixel());
    auto colours = [&](const Bytes& data, int n) {  // TPIXELs as BGRX
      if (!rgb) return to_bgrx(data, n, 1);
      Bytes out(static_cast<std::size_t>(n) * 4);
      for (int i = 0; i < n; ++i) {
        out[i * 4] = data[i * 3 + 2];
        out[i * 4 + 1] = data[i * 3 + 1];
        out[i * 4 + 2] = data[i * 3];
        out[i * 4 + 3] = 255;
      }
      return out;
    };
    Bytes palette;
    int n = 0;
    std::size_t size;
    if (filter == rfb::TIGHT_FILTER_PALETTE) {
      // The byte holds the count less one, so 0 to 255 stand for 1 to 256 colours.
      n = payload(1)[0] + 1;
      palette = colours(payload(tpixel * n), n);
      // Two colours need one bit per pixel, with rows filled up to whole bytes: 10x3 takes 2 * 3 =
      // 6 bytes. Any other count uses a byte per pixel, here 30.
      size = n == 2 ? (static_cast<std::size_t>(r.w) + 7) / 8 * r.h : static_cast<std::size_t>(r.w) * r.h;
    } else if (filter == rfb::TIGHT_FILTER_COPY) {
      size = static_cast<std::size_t>(r.w) * r.h * tpixel;
    } else {
      throw ViewerError("Tight filter " + std::to_string(filter) + " is not decoded by this viewer");
    }
    Bytes data;
    // Decided by the size before compression, which both ends can work out. The 6 bytes above come
    // raw and without a length.
    if (size < rfb::TIGHT_MIN_TO_COMPRESS) {
      data = payload(size);
    } else {
      std::size_t len = 0;
      std::uint8_t b = payload(1)[0];
      // The same compact length as for JPEG data.
      len = b & 0x7F;
      if (b & 0x80) {
        b = payload(1)[0];
        len |= static_cast<std::size_t>(b & 0x7F) << 7;
        if (b & 0x80) len |= static_cast<std::size_t>(payload(1)[0]) << 14;
      }
      data = inflate_exact(payload(len), size, tight_zs[stream], tight_ready[stream]);
    }
    Bytes bgrx(static_cast<std::size_t>(r.w) * r.h * 4);
    // n stays 0 unless a palette was read, so 0 stands for plain colours.
    if (n == 0) {
      bgrx = colours(data, r.w * r.h);
    } else {
      const std::size_t row_bytes = (static_cast<std::size_t>(r.w) + 7) / 8;
      for (int y = 0; y < r.h; ++y)
        for (int x = 0; x < r.w; ++x) {
          const std::size_t at = static_cast<std::size_t>(y) * r.w + x;
          // The leftmost pixel is in the highest bit: x = 10 is bit 5 of the row's second byte.
          const int index = n == 2 ? (data[y * row_bytes + x / 8] >> (7 - x % 8)) & 1 : data[at];
          // A whole byte can name an entry past the end, such as 20 in a palette of 16. With two
          // colours the index is a single bit and always fits.
          if (index >= n) throw ViewerError("Tight palette index out of range");
          std::memcpy(&bgrx[at * 4], &palette[static_cast<std::size_t>(index) * 4], 4);
        }
    }
    blit(r, bgrx);
  }

  void decode_jpeg(const ViewerRect& r, const Bytes& jpeg) {
    // Created for the first JPEG and kept for the later ones; the destructor frees it.
    if (!tj) tj = tjInitDecompress();
    if (!tj) throw ViewerError("tjInitDecompress failed");
    int jw = 0, jh = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &jw, &jh, &subsamp,
                            &colorspace) != 0) {
      throw ViewerError(std::string("bad JPEG header: ") + tjGetErrorStr2(tj));
    }
    // The decoder writes straight into the framebuffer, and only the rectangle's size has been
    // checked against it. The picture must therefore have exactly that size.
    if (jw != r.w || jh != r.h) {
      throw ViewerError("JPEG of " + std::to_string(jw) + "x" + std::to_string(jh) + " in a rectangle of " +
                        std::to_string(r.w) + "x" + std::to_string(r.h));
    }
    if (r.w == 0 || r.h == 0) return;
    std::uint8_t* dst = fb.data() + (static_cast<std::size_t>(r.y) * width + r.x) * 4;
    // The pitch is a full framebuffer row, not the rectangle's width, so each line lands under the
    // last and the pixels beside it stay untouched.
    if (tjDecompress2(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), dst, r.w, width * 4, r.h, TJPF_BGRX,
                      0) != 0) {
      throw ViewerError(std::string("JPEG decoding failed: ") + tjGetErrorStr2(tj));
    }
  }

  FileMessage read_file(Clock::time_point d) {
    FileMessage m;
    m.op = u8(d);
    // The type byte was consumed by wire_message and the operation just above, so both are put
    // back to make raw the complete message.
    m.raw = {rfb::MSG_SERVER_FILES, m.op};
    auto take_raw = [&](std::size_t n) {
      Bytes b = take(n, d);
      m.raw.insert(m.raw.end(), b.begin(), b.end());
      return b;
    };
    switch (m.op) {
      case rfb::FILE_OP_CAPS:
      case rfb::FILE_OP_END:
        break;
      case rfb::FILE_OP_BEGIN: {
        std::uint16_t len = get_u16(take_raw(2).data());
        // Here and in the cases below, the length is checked before take allocates room for it.
        if (len > NAME_MAX_BYTES) throw ViewerError("file name of " + std::to_string(len) + " bytes");
        m.name = to_string(take_raw(len));
        m.size = get_u64(take_raw(8).data());
        break;
      }
      case rfb::FILE_OP_DATA: {
        std::uint32_t len = get_u32(take_raw(4).data());
        if (len > rfb::FILE_CHUNK) throw ViewerError("file chunk of " + std::to_string(len) + " bytes");
        m.data = take_raw(len);
        break;
      }
      case rfb::FILE_OP_ABORT: {
        std::uint32_t len = get_u32(take_raw(4).data());
        if (len > ABORT_MAX_BYTES) throw ViewerError("abort reason of " + std::to_string(len) + " bytes");
        m.reason = to_string(take_raw(len));
        break;
      }
      case rfb::FILE_OP_IMAGE: {
        std::uint32_t len = get_u32(take_raw(4).data());
        if (len > rfb::FILE_IMAGE_MAX) throw ViewerError("image of " + std::to_string(len) + " bytes");
        m.png = take_raw(len);
        break;
      }
      default:
        throw ViewerError("bad file operation " + std::to_string(m.op));
    }
    return m;
  }

  // Reads exactly one message and applies it at once: updates are drawn, end markers and fences
  // may switch the pixel format, and fence requests may be answered. The state thus follows the
  // order on the wire, even if the message is handed out later.
  ServerMessage wire_message(Clock::time_point d) {
    ServerMessage m;
    m.type = u8(d);
    switch (m.type) {
      case rfb::MSG_FB_UPDATE: {
        take(1, d);
        int n = u16(d);
        // Type, padding and count make 4 bytes; each rectangle adds its 12-byte header and its
        // payload. One Raw rectangle of 10x10 at 32 bits gives 4 + 12 + 400 = 416.
        m.update.bytes = 4;
        for (int i = 0; i < n; ++i) {
          ViewerRect r = read_rect(d);
          m.update.bytes += 12 + r.payload.size();
          bool last = r.encoding == rfb::ENC_LAST_RECT;
          m.update.rects.push_back(std::move(r));
          // The server may announce more rectangles than it sends and end the list with this mark,
          // so the count is only an upper limit.
          if (last) break;
        }
        break;
      }
      case rfb::MSG_SET_COLOUR_MAP: {
        take(1, d);
        u16(d);
        int n = u16(d);
        // Each colour has three 16-bit parts. The table is read only to keep in step with the
        // stream.
        take(static_cast<std::size_t>(n) * 6, d);
        break;
      }
      case rfb::MSG_BELL:
        break;
      case rfb::MSG_SERVER_CUT_TEXT: {
        take(3, d);
        std::uint32_t len = u32(d);
        if (len >= 0x80000000u) {  // a negative length: an extended clipboard message
          // Unsigned negation gives the real length without signed overflow: 0xFFFFFFF0 becomes
          // 16.
          len = 0u - len;
          if (len > MAX_TEXT) throw ViewerError("extended cut text of " + std::to_string(len) + " bytes");
          m.ext_raw = take(len, d);
          try {
            m.ext_clipboard = rfb::read_ext_clipboard(m.ext_raw, MAX_TEXT);
          } catch (const rfb::ExtClipboardError& e) {
            throw ViewerError(std::string("bad extended clipboard message: ") + e.what());
          }
          break;
        }
        if (len > MAX_TEXT) throw ViewerError("cut text of " + std::to_string(len) + " bytes");
        m.cut_text = to_string(take(len, d));
        break;
      }
      case rfb::MSG_SERVER_FILES:
        m.file = read_file(d);
        break;
      case rfb::MSG_END_OF_CONTINUOUS_UPDATES:
        if (cu_announce_pending) {
          cu_announce_pending = false;
          break;
        }
        ++cu_offs_answered;
        // A format stored under 2 stays in wait at the first answer and takes over at the second.
        // If several are due, the latest one wins.
        while (!marker_pf.empty() && marker_pf.front().first <= cu_offs_answered) {
          pf = marker_pf.front().second;
          marker_pf.pop_front();
        }
        break;
      case rfb::MSG_SERVER_FENCE: {
        take(3, d);
        m.fence.flags = u32(d);
        std::size_t len = u8(d);
        if (len > rfb::FENCE_MAX_PAYLOAD) throw ViewerError("fence payload of " + std::to_string(len) + " bytes");
        m.fence.payload = take(len, d);
        ++fences_seen;
        // Only an answer counts, not a request from the server. The exchange empties next_pf, so
        // one stored format is applied once.
        if (next_pf && (m.fence.flags & rfb::FENCE_SYNC_NEXT) && !(m.fence.flags & rfb::FENCE_REQUEST))
          pf = *std::exchange(next_pf, std::nullopt);
        // Replies from inside the read, so the server gets its answer even while the test waits
        // for some other message. Flags outside the known set are not sent back.
        if (answer_fences && (m.fence.flags & rfb::FENCE_REQUEST)) {
          Bytes reply = rfb::pack_fence(rfb::MSG_CLIENT_FENCE, m.fence.flags & rfb::FENCE_KNOWN_FLAGS, m.fence.payload);
          write_all(reply.data(), reply.size(), d);
        }
        break;
      }
      default:
        throw ViewerError("unknown server message type " + std::to_string(m.type));
    }
    return m;
  }

  ServerMessage next_of(std::uint8_t type, Millis timeout) {
    return next_where([type](const ServerMessage& m) { return m.type == type; }, timeout);
  }
  template <typename Wanted>
  ServerMessage next_where(Wanted wanted, Millis timeout) {
    // The oldest match comes first, and held messages in front of it stay where they are.
    for (auto it = held.begin(); it != held.end(); ++it) {
      if (wanted(*it)) {
        ServerMessage m = std::move(*it);
        held.erase(it);
        return m;
      }
    }
    // One limit for the whole search, however many other messages arrive before the wanted one.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      ServerMessage m = wire_message(deadline);
      if (wanted(m)) return m;
      // Kept for a later reader, but its effects are already in place: the framebuffer may be
      // newer than the update a test takes from here.
      held.push_back(std::move(m));
    }
  }
};

// -------------------------------------------------------------------------------------------------

TestViewer::TestViewer() : _impl(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, as unique_ptr needs the full type to delete it. A viewer
// that was moved from has no Impl and may only be destroyed or assigned to.
TestViewer::~TestViewer() = default;
TestViewer::TestViewer(TestViewer&&) noexcept = default;
TestViewer& TestViewer::operator=(TestViewer&&) noexcept = default;

void TestViewer::connect(int port, Millis retry_for) {
  ignore_sigpipe();
  close();
  const auto deadline = Clock::now() + retry_for;
  for (;;) {
    // A new socket for each try, since one whose connect has failed cannot portably be used again.
    int fd = testing::cloexec_socket(AF_INET, SOCK_STREAM);
    if (fd < 0) throw ViewerError(std::string("socket failed: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      int one = 1;
      // Sends small messages such as key events at once instead of collecting them.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Switched only after the connect, which is simpler to do blocking; from here on waiting is
      // done by poll.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      _impl->fd = fd;
      return;
    }
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    // Only a refusal is tried again, as from a server that is not listening yet. With retry_for at
    // 0 there is a single attempt.
    if (err != ECONNREFUSED || Clock::now() >= deadline) {
      throw ViewerError("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(err));
    }
    std::this_thread::sleep_for(Millis(50));
  }
}

void TestViewer::connect_from(const std::string& source, int port) {
  ignore_sigpipe();
  close();
  int fd = testing::cloexec_socket(AF_INET, SOCK_STREAM);
  if (fd < 0) throw ViewerError(std::string("socket failed: ") + std::strerror(errno));
  // The port stays 0, so the system picks one and only the source address is fixed.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    throw ViewerError("cannot connect from " + source + ": " + std::strerror(err));
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  _impl->fd = fd;
}

bool TestViewer::connected() const { return _impl->fd >= 0; }

// Unread bytes go too, so they cannot be taken for the start of the next connection. Held messages
// and the framebuffer remain readable.
void TestViewer::close() {
  _impl->close();
  _impl->inbuf.clear();
  _impl->inpos = 0;
}

int TestViewer::fd() const { return _impl->fd; }

// The local end of the connection, which is what the server sees as its peer. Empty when not
// connected.
std::string TestViewer::peer() const {
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (_impl->fd < 0 || getsockname(_impl->fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return {};
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local.sin_addr, ip, sizeof(ip));
  return std::string(ip) + ":" + std::to_string(ntohs(local.sin_port));
}

void TestViewer::send_bytes(ByteView data, Millis timeout) {
  _impl->write_all(data.data(), data.size(), Clock::now() + timeout);
}

void TestViewer::send_bytes(std::string_view data, Millis timeout) {
  _impl->write_all(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), Clock::now() + timeout);
}

void TestViewer::send_u32(std::uint32_t v) {
  Bytes b;
  put_u32(b, v);
  send_bytes(b);
}

// Raw reads draw on the same buffer as the message decoder, so both can be mixed as long as each
// message is read to its end.
Bytes TestViewer::recv_exact(std::size_t n, Millis timeout) { return _impl->take(n, Clock::now() + timeout); }
std::uint8_t TestViewer::read_u8(Millis timeout) { return _impl->u8(Clock::now() + timeout); }
std::uint16_t TestViewer::read_u16(Millis timeout) { return _impl->u16(Clock::now() + timeout); }
std::uint32_t TestViewer::read_u32(Millis timeout) { return _impl->u32(Clock::now() + timeout); }

bool TestViewer::expect_closed(Millis timeout) {
  // Bytes not yet consumed mean that the server sent more than the test has read.
  if (_impl->buffered() > 0) return false;
  std::uint8_t chunk[4096];
  std::size_t got = 0;
  try {
    got = _impl->read_some(chunk, sizeof chunk, Clock::now() + timeout);
  } catch (const ViewerTimeout&) {
    // Silence is not a close.
    return false;
  }
  if (got == 0) return true;
  // Put back into the buffer, so the check loses nothing and the next read still finds them.
  _impl->inbuf.insert(_impl->inbuf.end(), chunk, chunk + got);
  return false;
}

Bytes TestViewer::read_until_closed(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  // Begins with what earlier reads fetched but did not consume.
  Bytes out(_impl->inbuf.begin() + static_cast<std::ptrdiff_t>(_impl->inpos), _impl->inbuf.end());
  _impl->inbuf.clear();
  _impl->inpos = 0;
  for (;;) {
    std::uint8_t chunk[65536];
    std::size_t got = _impl->read_some(chunk, sizeof chunk, deadline);
    if (got == 0) return out;
    out.insert(out.end(), chunk, chunk + got);
  }
}

// ---- handshake steps ----

std::string TestViewer::read_server_version(Millis timeout) { return to_string(recv_exact(12, timeout)); }

void TestViewer::send_version(std::string_view version) { send_bytes(version); }

std::vector<std::uint8_t> TestViewer::read_security_types(Millis timeout) {
  const auto d = Clock::now() + timeout;
  std::uint8_t count = _impl->u8(d);
  // An empty list is followed by a reason, thrown here as an error. handshake() reads the list
  // itself, to report the same case as a result.
  if (count == 0) {
    std::uint32_t len = _impl->u32(d);
    if (len > MAX_NAME) throw ViewerError("refusal reason too long");
    throw ViewerError("no security types: " + to_string(_impl->take(len, d)));
  }
  return _impl->take(count, d);
}

int TestViewer::read_vencrypt_version(Millis timeout) {
  Bytes v = recv_exact(2, timeout);
  // Version 0.2 gives 2 and 1.0 gives 256, so versions compare as plain numbers.
  return v[0] * 256 + v[1];
}

void TestViewer::send_vencrypt_version(std::uint8_t major, std::uint8_t minor) { send_bytes(Bytes{major, minor}); }

std::optional<std::vector<std::uint32_t>> TestViewer::read_vencrypt_subtypes(Millis timeout) {
  const auto d = Clock::now() + timeout;
  // Zero means accepted here, the reverse of the subtype acknowledgement, where 1 does. A refusal
  // gives no value, which differs from an accepted version with an empty list.
  if (_impl->u8(d) != 0) return std::nullopt;
  std::uint8_t count = _impl->u8(d);
  std::vector<std::uint32_t> subtypes;
  for (int i = 0; i < count; ++i) subtypes.push_back(_impl->u32(d));
  return subtypes;
}

bool TestViewer::read_subtype_ack(Millis timeout) { return read_u8(timeout) == 1; }

std::string TestViewer::start_tls(Millis timeout) {
  Impl& im = *_impl;
  im.require_open();
  if (im.ssl) throw ViewerError("TLS already started");
  // OpenSSL reads from the socket itself and would never see bytes already in inbuf, so the
  // handshake must begin with an empty buffer.
  if (im.buffered() > 0) throw ViewerError("the server sent bytes before the TLS handshake");
  const auto deadline = Clock::now() + timeout;
  im.ctx = security::client_tls_context();
  im.ssl = SSL_new(im.ctx.get());
  if (!im.ssl) throw ViewerError("SSL_new failed: " + openssl_errors());
  SSL_set_fd(im.ssl, im.fd);
  // A peer that closes without close_notify counts as a plain end of stream.
  SSL_set_options(im.ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_set_connect_state(im.ssl);
  for (;;) {
    ERR_clear_error();
    // On a non-blocking socket the handshake takes several calls, with a wait in between for
    // whichever direction it asks for.
    int r = SSL_connect(im.ssl);
    if (r == 1) break;
    int err = SSL_get_error(im.ssl, r);
    if (err == SSL_ERROR_WANT_READ) {
      im.wait(POLLIN, deadline, "in the TLS handshake");
    } else if (err == SSL_ERROR_WANT_WRITE) {
      im.wait(POLLOUT, deadline, "in the TLS handshake");
    } else if (err == SSL_ERROR_ZERO_RETURN ||
               (err == SSL_ERROR_SYSCALL && (errno == 0 || errno == ECONNRESET || errno == EPIPE))) {
      throw ViewerClosed("connection closed during the TLS handshake");
    } else {
      throw ViewerError("TLS handshake failed: " + openssl_errors());
    }
  }
  X509* cert = SSL_get1_peer_certificate(im.ssl);
  if (!cert) throw ViewerError("the server sent no certificate");
  // With a null pointer i2d_X509 allocates the buffer itself, and OPENSSL_free must release it.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  X509_free(cert);
  if (n <= 0) throw ViewerError("cannot encode the server certificate");
  // Taken over the whole encoded certificate, so a renewed one gives another fingerprint even if
  // its key is the same.
  im.fingerprint = sha256_fingerprint(ByteView(der, static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return im.fingerprint;
}

void TestViewer::send_plain_credentials(std::string_view user, std::string_view password) {
  Bytes b;
  // Both lengths come before both texts: "ab" with "xyz" makes 4 + 4 + 2 + 3 = 13 bytes.
  put_u32(b, static_cast<std::uint32_t>(user.size()));
  put_u32(b, static_cast<std::uint32_t>(password.size()));
  put_bytes(b, user);
  put_bytes(b, password);
  send_bytes(b);
}

Bytes TestViewer::vnc_auth(std::string_view password, Millis timeout) {
  Bytes challenge = recv_exact(16, timeout);
  send_bytes(des_challenge_response(password, challenge));
  // The challenge is given back, so a caller can compare those of several connections.
  return challenge;
}

SecurityResult TestViewer::read_security_result(int minor_version, Millis timeout) {
  const auto d = Clock::now() + timeout;
  SecurityResult r;
  r.code = _impl->u32(d);
  r.ok = r.code == 0;
  // The reason follows only from minor version 8 on. Reading one from an older server would wait
  // for bytes that never come.
  if (!r.ok && minor_version >= 8) {
    std::uint32_t len = _impl->u32(d);
    if (len > MAX_NAME) throw ViewerError("failure reason too long");
    r.reason = to_string(_impl->take(len, d));
  }
  return r;
}

HandshakeResult TestViewer::handshake(const HandshakeOptions& o, Millis timeout) {
  HandshakeResult r;
  // Names the stage under way. If the server hangs up, the handler at the end returns it as the
  // reason, so a test can tell where that happened.
  const char* step = "version";
  try {
    r.server_version = read_server_version(timeout);
    int server_minor = parse_minor(r.server_version);
    if (r.server_version.compare(0, 8, "RFB 003.") != 0 || server_minor < 0 || r.server_version[11] != '\n') {
      throw ViewerError("not an RFB server version: " + r.server_version);
    }
    send_version(o.version);
    int own_minor = parse_minor(o.version);
    if (own_minor < 0) own_minor = 8;  // a broken version on purpose: the server decides
    // The lower of the two applies: a server at 8 and a viewer at 7 go on with 7.
    r.minor_version = std::min(server_minor, own_minor);
    _impl->minor = r.minor_version;

    if (own_minor < 7) {
      // RFB 3.3: the server picks the type and sends it as a u32; 0 carries a refusal reason.
      step = "RFB 3.3 security type";
      std::uint32_t type = read_u32(timeout);
      if (type != 0) throw ViewerError("RFB 3.3 security type " + std::to_string(type) + " is not spoken here");
      std::uint32_t len = read_u32(timeout);
      if (len > MAX_NAME) throw ViewerError("refusal reason too long");
      r.status = HandshakeStatus::refused;
      r.reason = to_string(recv_exact(len, timeout));
      return r;
    }

    step = "security types";
    std::uint8_t count = read_u8(timeout);
    if (count == 0) {
      std::uint32_t len = read_u32(timeout);
      if (len > MAX_NAME) throw ViewerError("refusal reason too long");
      r.status = HandshakeStatus::refused;
      r.reason = to_string(recv_exact(len, timeout));
      return r;
    }
    r.security_types = recv_exact(count, timeout);
    // Sent without a look at the offered list, so a test can also ask for a type the server did
    // not offer.
    choose_security(o.security_type);

    step = "security type choice";
    if (o.security_type == rfb::SEC_VENCRYPT) {
      read_vencrypt_version(timeout);
      send_vencrypt_version(o.vencrypt_major, o.vencrypt_minor);
      step = "VeNCrypt version";
      auto subtypes = read_vencrypt_subtypes(timeout);
      if (!subtypes) {
        r.status = HandshakeStatus::refused;
        r.reason = "VeNCrypt version refused";
        return r;
      }
      r.vencrypt_subtypes = *subtypes;
      // Not compared with the offer either; the acknowledgement shows what the server makes of it.
      choose_vencrypt_subtype(o.vencrypt_subtype);
      step = "VeNCrypt subtype";
      if (o.vencrypt_subtype == rfb::SEC_VNC_AUTH) {
        // A basic type inside VeNCrypt goes on as itself: no acknowledgement, no TLS.
        step = "VNC authentication";
        vnc_auth(o.password, timeout);
      } else if (!read_subtype_ack(timeout)) {
        r.status = HandshakeStatus::refused;
        r.reason = "VeNCrypt subtype refused";
        return r;
      }
      const std::uint32_t st = o.vencrypt_subtype;
      // Relies on the TLS and X509 subtypes having consecutive numbers. The plain subtype without
      // TLS lies outside this range.
      const bool with_tls = st >= rfb::VENCRYPT_TLS_NONE && st <= rfb::VENCRYPT_X509_PLAIN;
      if (with_tls) {
        step = "TLS handshake";
        r.fingerprint = start_tls(timeout);
        if (o.expected_fingerprint && *o.expected_fingerprint != r.fingerprint) {
          // Closed before any user name or password is sent, which is the point of checking the
          // fingerprint at this stage.
          close();
          r.status = HandshakeStatus::mismatch;
          r.reason = "certificate fingerprint " + r.fingerprint + " is not the pinned one";
          return r;
        }
      }
      step = "authentication";
      if (st == rfb::VENCRYPT_X509_PLAIN || st == rfb::VENCRYPT_TLS_PLAIN || st == rfb::VENCRYPT_PLAIN) {
        send_plain_credentials(o.user, o.password);
      } else if (st == rfb::VENCRYPT_X509_VNC || st == rfb::VENCRYPT_TLS_VNC) {
        vnc_auth(o.password, timeout);
      } else if (st != rfb::VENCRYPT_X509_NONE && st != rfb::VENCRYPT_TLS_NONE && st != rfb::SEC_VNC_AUTH) {
        throw ViewerError("VeNCrypt subtype " + std::to_string(st) + " is not spoken here");
      }
    } else if (o.security_type == rfb::SEC_VNC_AUTH) {
      step = "VNC authentication";
      vnc_auth(o.password, timeout);
    } else if (o.security_type == rfb::SEC_NONE) {
      if (r.minor_version < 8) {  // RFB 3.7 sends no SecurityResult for None
        r.status = HandshakeStatus::ok;
        return r;
      }
    }

    // A security type without a branch above also arrives here and gets the server's verdict.
    step = "security result";
    SecurityResult sr = read_security_result(r.minor_version, timeout);
    r.status = sr.ok ? HandshakeStatus::ok : HandshakeStatus::failed;
    r.reason = sr.reason;
    return r;
  } catch (const ViewerClosed&) {
    r.status = HandshakeStatus::closed;
    r.reason = step;
    return r;
  }
}

bool TestViewer::tls() const { return _impl->ssl != nullptr; }
const std::string& TestViewer::fingerprint() const { return _impl->fingerprint; }

// ---- initialisation and client messages ----

ServerInitInfo TestViewer::init(bool shared, Millis timeout) {
  send_u8(shared ? 1 : 0);
  const auto d = Clock::now() + timeout;
  // Width and height at 2 bytes each, 16 for the pixel format and 4 for the length of the name.
  Bytes head = _impl->take(24, d);
  ServerInitInfo info;
  info.width = get_u16(&head[0]);
  info.height = get_u16(&head[2]);
  info.format = rfb::PixelFormat::unpack(ByteView(head.data() + 4, 16));
  std::uint32_t len = get_u32(&head[20]);
  if (len > MAX_NAME) throw ViewerError("desktop name of " + std::to_string(len) + " bytes");
  info.name = to_string(_impl->take(len, d));
  _impl->width = info.width;
  _impl->height = info.height;
  _impl->fb.assign(static_cast<std::size_t>(info.width) * info.height * 4, 0);
  // The server's own format applies until set_pixel_format changes it.
  _impl->pf = info.format;
  return info;
}

void TestViewer::set_pixel_format(const rfb::PixelFormat& pf, bool at_marker) {
  Bytes b{rfb::MSG_SET_PIXEL_FORMAT, 0, 0, 0};
  put_bytes(b, pf.pack());
  send_bytes(b);
  // With a switch-off unanswered, the format waits for the answer to the latest one: with 2 sent
  // and 1 answered it is stored under 2.
  if (at_marker && _impl->cu_offs_sent > _impl->cu_offs_answered) {
    _impl->marker_pf.emplace_back(_impl->cu_offs_sent, pf);
  } else if (at_marker) {
    // Otherwise it waits for the answer to a SyncNext fence, which the caller has to send. A
    // second format set before that answer replaces this one.
    _impl->next_pf = pf;
  } else {
    // Used for the very next pixels, so it fits only when no update in the old format is still on
    // its way.
    _impl->pf = pf;
  }
}

void TestViewer::set_encodings(const std::vector<std::int32_t>& encodings) {
  Bytes b{rfb::MSG_SET_ENCODINGS, 0};
  put_u16(b, static_cast<std::uint16_t>(encodings.size()));
  for (std::int32_t e : encodings) put_s32(b, e);
  send_bytes(b);
  const auto lists = [&](std::int32_t e) { return std::find(encodings.begin(), encodings.end(), e) != encodings.end(); };
  // The announcement is expected once, the first time both encodings are listed together; sending
  // the list again must not arm it a second time.
  if (!_impl->cu_listed && lists(rfb::ENC_CONTINUOUS_UPDATES) && lists(rfb::ENC_FENCE)) {
    _impl->cu_listed = true;
    _impl->cu_announce_pending = true;
  }
}

void TestViewer::request_update(bool incremental, int x, int y, int w, int h) {
  Bytes b{rfb::MSG_FB_UPDATE_REQUEST, static_cast<std::uint8_t>(incremental ? 1 : 0)};
  put_u16(b, static_cast<std::uint16_t>(x));
  put_u16(b, static_cast<std::uint16_t>(y));
  // A negative width or height stands for that of the whole framebuffer as currently known.
  put_u16(b, static_cast<std::uint16_t>(w < 0 ? _impl->width : w));
  put_u16(b, static_cast<std::uint16_t>(h < 0 ? _impl->height : h));
  send_bytes(b);
}

void TestViewer::key_event(std::uint32_t keysym, bool down) {
  Bytes b{rfb::MSG_KEY_EVENT, static_cast<std::uint8_t>(down ? 1 : 0), 0, 0};
  put_u32(b, keysym);
  send_bytes(b);
}

void TestViewer::pointer_event(std::uint8_t mask, int x, int y) {
  Bytes b{rfb::MSG_POINTER_EVENT, mask};
  put_u16(b, static_cast<std::uint16_t>(x));
  put_u16(b, static_cast<std::uint16_t>(y));
  send_bytes(b);
}

void TestViewer::client_cut_text(std::string_view latin1) {
  Bytes b{rfb::MSG_CLIENT_CUT_TEXT, 0, 0, 0};
  // Counts bytes, which equal characters only because the text is expected as Latin-1 already.
  put_u32(b, static_cast<std::uint32_t>(latin1.size()));
  put_bytes(b, latin1);
  send_bytes(b);
}

void TestViewer::fence(std::uint32_t flags, ByteView payload) { send_bytes(rfb::pack_fence(rfb::MSG_CLIENT_FENCE, flags, payload)); }

void TestViewer::continuous_updates(bool enable, int x, int y, int w, int h) {
  // Counted here so that set_pixel_format can tell a switch-off is still unanswered. Switching on
  // brings no end marker and is not counted.
  if (!enable) ++_impl->cu_offs_sent;
  send_bytes(rfb::pack_enable_continuous_updates(
      rfb::ContinuousUpdates{enable, x, y, w < 0 ? _impl->width : w, h < 0 ? _impl->height : h}));
}

void TestViewer::answer_fences(bool on) { _impl->answer_fences = on; }
int TestViewer::fences_seen() const { return _impl->fences_seen; }

// ---- server messages ----

ServerMessage TestViewer::read_message(Millis timeout) {
  // Held messages arrived before anything still on the wire, so taking them first keeps the order
  // of arrival.
  if (!_impl->held.empty()) {
    ServerMessage m = std::move(_impl->held.front());
    _impl->held.pop_front();
    return m;
  }
  return _impl->wire_message(Clock::now() + timeout);
}

FramebufferUpdate TestViewer::read_update(Millis timeout) {
  return std::move(_impl->next_of(rfb::MSG_FB_UPDATE, timeout).update);
}

std::string TestViewer::read_cut_text(Millis timeout) {
  return std::move(
      _impl->next_where([](const ServerMessage& m) { return m.type == rfb::MSG_SERVER_CUT_TEXT && !m.ext_clipboard; },
                        timeout)
          .cut_text);
}

ServerMessage TestViewer::read_ext_clipboard(Millis timeout) {
  return _impl->next_where([](const ServerMessage& m) { return m.ext_clipboard.has_value(); }, timeout);
}

FileMessage TestViewer::read_file_message(Millis timeout) {
  return std::move(_impl->next_of(rfb::MSG_SERVER_FILES, timeout).file);
}

const std::deque<ServerMessage>& TestViewer::held() const { return _impl->held; }

int TestViewer::width() const { return _impl->width; }
int TestViewer::height() const { return _impl->height; }
// A reference to live data: later reads draw into it, and a change of desktop size replaces its
// contents.
const Bytes& TestViewer::framebuffer() const { return _impl->fb; }

std::uint32_t TestViewer::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= _impl->width || y >= _impl->height) throw std::out_of_range("pixel outside");
  const std::uint8_t* p = _impl->fb.data() + (static_cast<std::size_t>(y) * _impl->width + x) * 4;
  // Blue ends up in the lowest byte: blue 0x10, green 0x20, red 0x30 and filler 0xFF give
  // 0xFF302010. The cast keeps the top byte from being shifted into the sign bit of an int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The format in use for decoding, which may still be the old one after a change that waits for its
// marker.
const rfb::PixelFormat& TestViewer::pixel_format() const { return _impl->pf; }
int TestViewer::minor_version() const { return _impl->minor; }

}  // namespace veralume::testing
