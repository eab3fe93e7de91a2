// The extended clipboard messages: packers checked byte for byte or through an independent
// inflate, the reader over a table of well-formed and hostile messages built with zlib itself.
#include <gtest/gtest.h>
#include <zlib.h>

#include "common/ext_clipboard.h"
#include "common/rfb.h"

namespace veralume::rfb {
namespace {

Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// A zlib stream of `data`, ended as a viewer may end it: a sync flush (TigerVNC, noVNC) or a
// finished stream.
Bytes zlib_stream(const Bytes& data, int flush) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 6), Z_OK);
  Bytes out(deflateBound(&z, data.size()) + 64);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int r = deflate(&z, flush);
  EXPECT_TRUE(r == Z_OK || r == Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// The body after the length field: flags, then the payload.
Bytes body(std::uint32_t flags, const Bytes& payload = {}) {
  Bytes b;
  put_u32(b, flags);
  put_bytes(b, payload);
  return b;
}

// One provide entry: u32 size, bytes.
Bytes entry(std::string_view bytes, std::uint32_t declared) {
  Bytes b;
  put_u32(b, declared);
  b.resize(4 + bytes.size());
  std::copy(bytes.begin(), bytes.end(), b.begin() + 4);
  return b;
}
Bytes entry(std::string_view bytes) { return entry(bytes, static_cast<std::uint32_t>(bytes.size())); }

Bytes inflate_all(ByteView stream) {
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  Bytes out(1 << 20);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int r = inflate(&z, Z_SYNC_FLUSH);
  EXPECT_TRUE(r == Z_OK || r == Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

constexpr std::size_t LIMIT = 10485760;

TEST(ExtClipboardPack, MessagesAreByteExact) {
  EXPECT_EQ(hex_upper(pack_server_clipboard_caps(), ' '), "03 00 00 00 FF FF FF F8 1F 00 00 01 00 00 00 00");
  EXPECT_EQ(pack_clipboard_notify(MSG_SERVER_CUT_TEXT, CLIP_TEXT), from_hex("03000000 FFFFFFFC 08000001"));
  EXPECT_EQ(pack_clipboard_notify(MSG_SERVER_CUT_TEXT, 0), from_hex("03000000 FFFFFFFC 08000000"));
  EXPECT_EQ(pack_clipboard_request(MSG_CLIENT_CUT_TEXT, CLIP_TEXT), from_hex("06000000 FFFFFFFC 02000001"));
  EXPECT_EQ(pack_clipboard_peek(MSG_CLIENT_CUT_TEXT), from_hex("06000000 FFFFFFFC 04000000"));
  // Caps as a viewer with text and html sends them: one size per format bit, lowest first.
  const std::uint32_t sizes[] = {0x100, 0x200};
  EXPECT_EQ(pack_clipboard_caps(MSG_CLIENT_CUT_TEXT, CLIP_CAPS | CLIP_PROVIDE | CLIP_TEXT | CLIP_HTML, sizes),
            from_hex("06000000 FFFFFFF4 11000005 00000100 00000200"));
}

// A provide is a new zlib stream each time, sync-flushed and not finished, that inflates to the
// text entry with CR LF line ends and the NUL.
TEST(ExtClipboardPack, ProvideIsAFreshSyncFlushedStreamOfTheTextEntry) {
  const std::string text = "Grüße Привет 😀 ✓\nline two\r\nend";
  Bytes m = pack_clipboard_provide_text(MSG_SERVER_CUT_TEXT, text);
  ASSERT_GT(m.size(), 12u);
  EXPECT_EQ(m[0], MSG_SERVER_CUT_TEXT);
  EXPECT_EQ(get_s32(m.data() + 4), -static_cast<std::int32_t>(m.size() - 8));
  EXPECT_EQ(get_u32(m.data() + 8), CLIP_PROVIDE | CLIP_TEXT);
  ByteView stream(m.data() + 12, m.size() - 12);
  EXPECT_EQ(stream[0], 0x78);  // a zlib header: nothing carried over from an earlier message
  EXPECT_EQ(hex_upper(stream.last(4)), "0000FFFF");  // ends with the sync flush's empty block
  const std::string wire = "Grüße Привет 😀 ✓\r\nline two\r\nend";
  Bytes expected = entry(wire + std::string(1, '\0'));
  EXPECT_EQ(inflate_all(stream), expected);
  EXPECT_EQ(pack_clipboard_provide_text(MSG_SERVER_CUT_TEXT, text), m);
}

TEST(ExtClipboardText, LineEndsAndNulBothWays) {
  struct Case {
    std::string host, wire;
  };
  const std::vector<Case> to_wire = {
      {"", std::string(1, '\0')},
      {"a\nb", std::string("a\r\nb\0", 5)},
      {"a\r\nb", std::string("a\r\nb\0", 5)},
      {"a\rb\r", std::string("a\r\nb\r\n\0", 7)},
      {"\n\n", std::string("\r\n\r\n\0", 5)},
      {"bad \xC3 byte", std::string("bad \xEF\xBF\xBD byte\0", 13)},
  };
  for (const auto& c : to_wire) EXPECT_EQ(clipboard_text_to_wire(c.host), c.wire) << c.host;
  const std::vector<Case> from_wire = {
      {"a\nb", std::string("a\r\nb\0", 5)},
      {"a\nb", "a\r\nb"},                         // no NUL
      {"a\nb\nc", "a\nb\r\nc"},                   // a bare LF
      {"a\nb", "a\rb"},                           // a lone CR
      {"cut", std::string("cut\0after\0", 10)},  // text ends at the first NUL
      {"\xEF\xBF\xBD!", "\xFF!"},
  };
  for (const auto& c : from_wire) EXPECT_EQ(clipboard_text_from_wire(c.wire), c.host) << c.host;
}

TEST(ExtClipboardRead, ActionsFormatsAndCaps) {
  auto caps = read_ext_clipboard(body(0x1F000001, from_hex("00000000")), LIMIT);
  EXPECT_EQ(caps.action, CLIP_CAPS);
  EXPECT_EQ(caps.formats, CLIP_TEXT);
  EXPECT_EQ(caps.sizes, std::vector<std::uint32_t>{0});
  auto two = read_ext_clipboard(body(CLIP_CAPS | CLIP_TEXT | CLIP_DIB, from_hex("00001000 00002000")), LIMIT);
  EXPECT_EQ(two.sizes, (std::vector<std::uint32_t>{0x1000, 0x2000}));
  // Caps wins over any other action bit, as the viewers read it.
  EXPECT_EQ(read_ext_clipboard(body(CLIP_CAPS | CLIP_NOTIFY | CLIP_TEXT, from_hex("00000000")), LIMIT).action, CLIP_CAPS);

  struct Case {
    std::uint32_t flags;
    std::uint32_t action;
  };
  for (Case c : {Case{CLIP_REQUEST | CLIP_TEXT, CLIP_REQUEST}, Case{CLIP_PEEK, CLIP_PEEK},
                 Case{CLIP_NOTIFY | CLIP_TEXT | CLIP_HTML, CLIP_NOTIFY}, Case{CLIP_NOTIFY, CLIP_NOTIFY}}) {
    auto m = read_ext_clipboard(body(c.flags), LIMIT);
    EXPECT_EQ(m.action, c.action);
    EXPECT_EQ(m.formats, c.flags & CLIP_FORMATS);
    EXPECT_FALSE(m.text);
  }
}

TEST(ExtClipboardRead, ProvideTextAsViewersSendIt) {
  const std::string utf8 = "Grüße Привет 😀 ✓ ’ “ ” – — …";
  struct Case {
    const char* name;
    Bytes message;
    std::optional<std::string> text;
    std::size_t limit = LIMIT;
  };
  const std::string nul(1, '\0');
  const std::vector<Case> cases = {
      {"sync flush, CR LF, NUL", body(CLIP_PROVIDE | CLIP_TEXT, zlib_stream(entry(utf8 + "\r\nnext" + nul), Z_SYNC_FLUSH)),
       utf8 + "\nnext"},
      {"finished stream", body(CLIP_PROVIDE | CLIP_TEXT, zlib_stream(entry("done" + nul), Z_FINISH)), "done"},
      {"no NUL, bare LF", body(CLIP_PROVIDE | CLIP_TEXT, zlib_stream(entry("a\nb"), Z_SYNC_FLUSH)), "a\nb"},
      {"empty text", body(CLIP_PROVIDE | CLIP_TEXT, zlib_stream(entry(nul), Z_SYNC_FLUSH)), ""},
      {"text and html: the text entry comes first",
       body(CLIP_PROVIDE | CLIP_TEXT | CLIP_HTML,
            zlib_stream([&] {
              Bytes b = entry("plain" + nul);
              put_bytes(b, entry("<b>rich</b>" + nul));
              return b;
            }(), Z_SYNC_FLUSH)),
       "plain"},
      {"html only: not inflated", body(CLIP_PROVIDE | CLIP_HTML, from_hex("DEADBEEF")), std::nullopt},
      {"text entry of exactly the limit",
       body(CLIP_PROVIDE | CLIP_TEXT, zlib_stream(entry(std::string(64, 'x')), Z_SYNC_FLUSH)), std::string(64, 'x'), 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtClipboardMessage m = read_ext_clipboard(c.message, c.limit);
    EXPECT_EQ(m.action, CLIP_PROVIDE);
    EXPECT_EQ(m.text, c.text);
  }
}

TEST(ExtClipboardRead, MalformedAndHostileMessagesAreRefused) {
  const std::string nul(1, '\0');
  Bytes truncated = zlib_stream(entry("the quick brown fox jumps over the lazy dog 0123456789"), Z_SYNC_FLUSH);
  truncated.resize(truncated.size() / 2);
  struct Case {
    const char* name;
    Bytes body;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"no flags", Bytes{0x10, 0}, "of 2 bytes"},
      {"no action", body(CLIP_TEXT), "without a known action"},
      {"a future action only", body((1u << 29) | CLIP_TEXT), "without a known action"},
      {"notify and provide together", body(CLIP_NOTIFY | CLIP_PROVIDE | CLIP_TEXT), "several actions"},
      {"request and peek together", body(CLIP_REQUEST | CLIP_PEEK), "several actions"},
      {"caps without sizes", body(CLIP_CAPS | CLIP_TEXT | CLIP_RTF, from_hex("00000000")), "size for every format"},
      {"declared text above the limit",
       body(CLIP_PROVIDE | CLIP_TEXT, zlib_stream(entry(std::string(65, 'x')), Z_SYNC_FLUSH)), "65 bytes is larger than 64"},
      {"declared size of 4 GiB - 1", body(CLIP_PROVIDE | CLIP_TEXT, zlib_stream(entry("tiny", 0xFFFFFFFF), Z_SYNC_FLUSH)),
       "larger than 64"},
      {"stream ends inside the size", body(CLIP_PROVIDE | CLIP_TEXT, zlib_stream(Bytes{0, 0}, Z_FINISH)), "ends early"},
      {"stream ends inside the text",
       body(CLIP_PROVIDE | CLIP_TEXT, zlib_stream(entry("short" + nul, 50), Z_FINISH)), "ends early"},
      {"stream cut off", body(CLIP_PROVIDE | CLIP_TEXT, truncated), "truncated"},
      {"not zlib", body(CLIP_PROVIDE | CLIP_TEXT, from_hex("0102030405060708")), "not a valid zlib stream"},
      {"no stream at all", body(CLIP_PROVIDE | CLIP_TEXT), "truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_ext_clipboard(c.body, 64);
      ADD_FAILURE() << "accepted";
    } catch (const ExtClipboardError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

// A bomb: 64 MiB of zeros behind a small declared size compress to about 64 KiB; only the
// declared bytes are inflated. Garbage after the text entry shows the same from the other side:
// a reader that went on inflating would find it corrupt.
TEST(ExtClipboardRead, NothingIsInflatedBeyondTheDeclaredSize) {
  Bytes bomb;
  put_u32(bomb, 16);
  bomb.resize(4 + (64u << 20), 0);
  Bytes message = body(CLIP_PROVIDE | CLIP_TEXT, zlib_stream(bomb, Z_FINISH));
  ASSERT_LT(message.size(), 100000u);
  EXPECT_EQ(read_ext_clipboard(message, LIMIT).text, "");  // sixteen NULs: the text ends at the first

  Bytes tail = body(CLIP_PROVIDE | CLIP_TEXT, zlib_stream(entry(std::string("ok\0", 3)), Z_SYNC_FLUSH));
  put_bytes(tail, from_hex("FFFFFFFF FFFFFFFF"));
  EXPECT_EQ(read_ext_clipboard(tail, LIMIT).text, "ok");
}

}  // namespace
}  // namespace veralume::rfb
