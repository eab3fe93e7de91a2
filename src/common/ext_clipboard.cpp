/*
 * Builds and reads the clipboard messages that travel as cut-text with a negative length. The
 * packers end in pack_ext_clipboard, which writes the frame; a provide first turns its text into
 * wire form and deflates it behind a size word. read_ext_clipboard starts from the flags word,
 * settles the action, and inflates only for a provide that holds text. Both text conversions go
 * through each_code_point. Nothing is kept between calls, and failures leave as exceptions.
 */
#include "common/ext_clipboard.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>

#include "common/rfb.h"
#include "common/utf8.h"

namespace veralume::rfb {

namespace {

// The text with every malformed sequence as U+FFFD, each code point handed to `emit`.
template <typename Emit>
void each_code_point(std::string_view text, Emit emit) {
  // No step here: utf8_next has to move `i` on, for malformed bytes too, or the loop would not
  // end.
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = utf8_next(text, i);
    emit(cp == UTF8_INVALID ? U'\uFFFD' : cp);
  }
}

struct Deflater {
  z_stream z{};
  bool ready = false;
  Deflater() {
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::runtime_error("zlib deflateInit failed");
    ready = true;
  }
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
};

// Borrows `input`, which must outlive it; each fill goes on where the last one stopped in the
// stream.
struct Inflater {
  z_stream z{};
  bool ready = false;
  explicit Inflater(ByteView input) {
    if (inflateInit(&z) != Z_OK) throw std::runtime_error("zlib inflateInit failed");
    ready = true;
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
  }
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
  // Fills `out` exactly, inflating no more than its size.
  void fill(std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      z.next_out = out + done;
      const std::size_t want = std::min<std::size_t>(size - done, std::numeric_limits<uInt>::max());
      z.avail_out = static_cast<uInt>(want);
      const int r = inflate(&z, Z_SYNC_FLUSH);
      const std::size_t got = want - z.avail_out;
      done += got;
      // Tested before `r`, so a stream that ends exactly with the last wanted byte is a success.
      if (done == size) return;
      if (r == Z_STREAM_END) throw ExtClipboardError("the clipboard data ends early");
      if (r == Z_BUF_ERROR || (r == Z_OK && got == 0 && z.avail_in == 0))
        throw ExtClipboardError("the clipboard data is truncated");
      if (r != Z_OK) throw ExtClipboardError("the clipboard data is not a valid zlib stream");
    }
  }
};

}  // namespace

Bytes pack_ext_clipboard(std::uint8_t msg_type, std::uint32_t flags, ByteView payload) {
  const std::size_t length = 4 + payload.size();
  // The length is sent negated as an s32, so it has to fit one. It counts the flags word but not
  // the 8 header bytes: a peek has length 4, goes out as -4 and takes 12 bytes.
  if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw std::invalid_argument("extended clipboard message too large");
  Bytes out;
  out.reserve(8 + length);
  put_u8(out, msg_type);
  out.insert(out.end(), 3, 0);
  put_s32(out, -static_cast<std::int32_t>(length));
  put_u32(out, flags);
  put_bytes(out, payload);
  return out;
}

Bytes pack_clipboard_caps(std::uint8_t msg_type, std::uint32_t flags, std::span<const std::uint32_t> sizes) {
  Bytes payload;
  std::size_t n = 0;
  for (int bit = 0; bit < 16; ++bit) {
    if (!(flags & (1u << bit))) continue;
    // `n` counts the set bits, not their positions: with bits 0 and 2 set, sizes[1] belongs to bit
    // 2.
    put_u32(payload, n < sizes.size() ? sizes[n] : 0);
    ++n;
  }
  return pack_ext_clipboard(msg_type, flags, payload);
}

Bytes pack_server_clipboard_caps() { return pack_clipboard_caps(MSG_SERVER_CUT_TEXT, CLIP_SERVER_CAPS, {}); }

// The mask keeps stray action bits in `formats` out of the flags, where read_ext_clipboard would
// refuse a second action.
Bytes pack_clipboard_notify(std::uint8_t msg_type, std::uint32_t formats) {
  return pack_ext_clipboard(msg_type, CLIP_NOTIFY | (formats & CLIP_FORMATS));
}

Bytes pack_clipboard_request(std::uint8_t msg_type, std::uint32_t formats) {
  return pack_ext_clipboard(msg_type, CLIP_REQUEST | (formats & CLIP_FORMATS));
}

Bytes pack_clipboard_peek(std::uint8_t msg_type) { return pack_ext_clipboard(msg_type, CLIP_PEEK); }

// A CR is written at once and its LF when the next code point or the end is seen, so one flag of
// state is enough: "a\rb\n" becomes "a\r\nb\r\n" and the NUL.
std::string clipboard_text_to_wire(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 1);
  bool after_cr = false;
  each_code_point(text, [&](char32_t cp) {
    if (cp == U'\n') {
      if (!after_cr) out.push_back('\r');
      out.push_back('\n');
    } else {
      if (after_cr) out.push_back('\n');  // a lone CR
      if (cp == U'\r') {
        out.push_back('\r');
      } else {
        append_utf8(out, cp);
      }
    }
    after_cr = cp == U'\r';
  });
  if (after_cr) out.push_back('\n');
  out.push_back('\0');
  return out;
}

std::string clipboard_text_from_wire(std::string_view wire) {
  wire = wire.substr(0, wire.find('\0'));
  std::string out;
  out.reserve(wire.size());
  bool after_cr = false;
  each_code_point(wire, [&](char32_t cp) {
    // LF goes out at the CR, and an LF right after it is dropped: "\r\n\r" becomes two LFs.
    if (cp == U'\r') {
      out.push_back('\n');
    } else if (cp != U'\n' || !after_cr) {
      append_utf8(out, cp);
    }
    after_cr = cp == U'\r';
  });
  return out;
}

Bytes pack_clipboard_provide_text(std::uint8_t msg_type, std::string_view text) {
  const std::string wire = clipboard_text_to_wire(text);
  if (wire.size() > std::numeric_limits<std::uint32_t>::max()) throw std::invalid_argument("clipboard text too large");
  Bytes entry;
  entry.reserve(4 + wire.size());
  put_u32(entry, static_cast<std::uint32_t>(wire.size()));
  put_bytes(entry, wire);

  Deflater d;
  // deflateBound reckons with a single finishing call, not a sync flush, hence the slack; the loop
  // grows the buffer if that is still too little.
  Bytes payload(deflateBound(&d.z, static_cast<uLong>(entry.size())) + 64);
  d.z.next_in = entry.data();
  d.z.avail_in = static_cast<uInt>(entry.size());
  std::size_t used = 0;
  for (;;) {
    if (used == payload.size()) payload.resize(payload.size() * 2);
    d.z.next_out = payload.data() + used;
    d.z.avail_out = static_cast<uInt>(payload.size() - used);
    const int r = deflate(&d.z, Z_SYNC_FLUSH);
    used = payload.size() - d.z.avail_out;
    // Z_BUF_ERROR only means that no progress was possible, as when the previous call filled the
    // buffer exactly and left nothing to flush.
    if (r != Z_OK && r != Z_BUF_ERROR) throw std::runtime_error("zlib deflate failed");
    // Done once all input is taken and the flush had room to finish.
    if (d.z.avail_in == 0 && d.z.avail_out > 0) break;
  }
  payload.resize(used);
  return pack_ext_clipboard(msg_type, CLIP_PROVIDE | CLIP_TEXT, payload);
}

ExtClipboardMessage read_ext_clipboard(ByteView body, std::size_t max_text) {
  if (body.size() < 4) throw ExtClipboardError("extended clipboard message of " + std::to_string(body.size()) + " bytes");
  ExtClipboardMessage m;
  m.flags = get_u32(body.data());
  m.formats = m.flags & CLIP_FORMATS;
  const ByteView payload = body.subspan(4);
  // Comes before the action count: caps list the supported actions as bits, so CLIP_SERVER_CAPS
  // would otherwise fail as several actions.
  if (m.flags & CLIP_CAPS) {
    m.action = CLIP_CAPS;
    const std::size_t n = static_cast<std::size_t>(std::popcount(m.formats));
    if (payload.size() < n * 4) throw ExtClipboardError("clipboard caps without a size for every format");
    for (std::size_t i = 0; i < n; ++i) m.sizes.push_back(get_u32(payload.data() + i * 4));
    return m;
  }
  const std::uint32_t known = m.flags & (CLIP_REQUEST | CLIP_PEEK | CLIP_NOTIFY | CLIP_PROVIDE);
  if (known == 0) throw ExtClipboardError("extended clipboard message without a known action");
  if (std::popcount(known) > 1) throw ExtClipboardError("extended clipboard message with several actions");
  m.action = known;
  if (m.action != CLIP_PROVIDE || !(m.formats & CLIP_TEXT)) return m;

  // Text is the lowest format bit: its entry comes first in the stream.
  Inflater z(payload);
  std::uint8_t head[4];
  z.fill(head, 4);
  const std::uint32_t size = get_u32(head);
  // Checked before the allocation, since the size is the sender's word and a few bytes can claim
  // almost 4 GiB.
  if (size > max_text)
    throw ExtClipboardError("clipboard text of " + std::to_string(size) + " bytes is larger than " +
                            std::to_string(max_text));
  std::string wire(size, '\0');
  z.fill(reinterpret_cast<std::uint8_t*>(wire.data()), size);
  m.text = clipboard_text_from_wire(wire);
  return m;
}

}  // namespace veralume::rfb
