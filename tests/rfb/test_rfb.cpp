// RFB vocabulary: packers, encodings readers, keysyms.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "common/rfb.h"

using namespace veralume;
using namespace veralume::rfb;

namespace {

std::string hex(const Bytes& b) { return hex_upper(b, ' '); }

}  // namespace

TEST(RfbPackers, HeadersAndServerInit) {
  EXPECT_EQ(hex(pack_fb_update_header(0)), "00 00 00 00");
  EXPECT_EQ(hex(pack_fb_update_header(258)), "00 00 01 02");
  EXPECT_EQ(hex(pack_rect_header(0, 0, 1, 1, ENC_DESKTOP_SIZE)), "00 00 00 00 00 01 00 01 FF FF FF 21");
  EXPECT_EQ(hex(pack_rect_header(1, 2, 65535, 4, ENC_TIGHT)), "00 01 00 02 FF FF 00 04 00 00 00 07");

  const Bytes init = pack_server_init(1440, 900, NATIVE_PIXEL_FORMAT, "caf\xC3\xA9");
  EXPECT_EQ(hex(init),
            "05 A0 03 84 20 18 00 01 00 FF 00 FF 00 FF 10 08 00 00 00 00 00 00 00 05 63 61 66 C3 A9");
}

TEST(RfbPackers, ValuesThatDoNotFitThrow) {
  EXPECT_THROW(pack_rect_header(0, 0, 65536, 1, ENC_RAW), std::invalid_argument);
  EXPECT_THROW(pack_rect_header(-1, 0, 1, 1, ENC_RAW), std::invalid_argument);
  EXPECT_THROW(pack_fb_update_header(65536), std::invalid_argument);
  EXPECT_THROW(pack_fb_update_header(-1), std::invalid_argument);
  EXPECT_THROW(pack_server_init(70000, 1, NATIVE_PIXEL_FORMAT, ""), std::invalid_argument);
  EXPECT_THROW(pack_tight_compact_length(-1), std::invalid_argument);
  EXPECT_THROW(pack_tight_compact_length(4194304), std::invalid_argument);
}

TEST(RfbPackers, SecurityResult) {
  EXPECT_EQ(hex(pack_security_result(true)), "00 00 00 00");
  EXPECT_EQ(hex(pack_security_result(false)), "00 00 00 01 00 00 00 00");
  const Bytes fail = pack_security_result(false, "Authentication failed");
  ASSERT_EQ(fail.size(), 8u + 21u);
  EXPECT_EQ(hex(Bytes(fail.begin(), fail.begin() + 8)), "00 00 00 01 00 00 00 15");
  EXPECT_EQ(to_string(ByteView(fail).subspan(8)), "Authentication failed");
  EXPECT_EQ(PROTOCOL_VERSION.size(), 12u);
  EXPECT_EQ(hex(to_bytes(PROTOCOL_VERSION)), "52 46 42 20 30 30 33 2E 30 30 38 0A");
}

TEST(RfbPackers, CutText) {
  struct Case {
    const char* utf8;
    const char* text_hex;  // the Latin-1 bytes after the 8-byte header
  };
  const Case cases[] = {
      {"a\r\nb\rc\xE2\x82\xAC", "61 0A 62 0D 63 3F"},  // CR LF -> LF, lone CR kept, euro -> ?
      {"\xC3\xA9\xC3\xBF", "E9 FF"},                   // Latin-1 range kept
      {"\r\r\n", "0D 0A"},
      {"\r", "0D"},
      {"", ""},
      {"\xF0\x9F\x98\x80!", "3F 21"},                  // astral character -> one ?
      {"a\xFF" "b", "61 3F 62"},                       // invalid byte
      {"\xC3", "3F"},                                  // truncated sequence
      {"\xE2\x82" "x", "3F 78"},                       // truncated 3-byte sequence: one ?
      {"\xED\xA0\x80", "3F 3F 3F"},                    // encoded surrogate is not UTF-8
      {"\xC0\xAF", "3F 3F"},                           // overlong
      {"\xF4\x90\x80\x80", "3F 3F 3F 3F"},               // above U+10FFFF
      {"\r\xFF\n", "0D 3F 0A"},                        // CR not followed by LF stays
  };
  for (const auto& c : cases) {
    const Bytes msg = pack_cut_text(MSG_SERVER_CUT_TEXT, c.utf8);
    ASSERT_GE(msg.size(), 8u) << c.utf8;
    EXPECT_EQ(hex(Bytes(msg.begin(), msg.begin() + 4)), "03 00 00 00");
    EXPECT_EQ(get_u32(&msg[4]), msg.size() - 8) << c.utf8;
    EXPECT_EQ(hex(Bytes(msg.begin() + 8, msg.end())), c.text_hex) << c.utf8;
  }
  EXPECT_EQ(pack_cut_text(MSG_CLIENT_CUT_TEXT, "x")[0], 6);
}

TEST(RfbPackers, TightCompactLength) {
  const std::pair<long long, const char*> cases[] = {
      {0, "00"},          {127, "7F"},       {128, "80 01"},       {300, "AC 02"},
      {16383, "FF 7F"},   {16384, "80 80 01"}, {4194303, "FF FF FF"},
  };
  for (const auto& [n, expected] : cases) EXPECT_EQ(hex(pack_tight_compact_length(n)), expected) << n;
}

TEST(RfbEncodings, JpegQuality) {
  struct Case {
    std::vector<std::int32_t> list;
    std::optional<int> quality;
  };
  const Case cases[] = {
      {{-28, -500}, 12}, {{-30, -25}, 41}, {{-32}, 15},       {{-23}, 100},       {{-412}, 100},
      {{-411}, {}},      {{-512}, 0},      {{-513, -22}, {}}, {{-307, 7, 0}, {}}, {{}, {}},
      {{-24, -27}, 92},  {{-450, -460}, 62},
  };
  for (const auto& c : cases) EXPECT_EQ(jpeg_quality_from_encodings(c.list), c.quality) << ::testing::PrintToString(c.list);
}

TEST(RfbEncodings, CompressLevel) {
  struct Case {
    std::vector<std::int32_t> list;
    std::optional<int> level;
  };
  const Case cases[] = {
      {{-256}, 0}, {{-247}, 9}, {{-246}, {}}, {{-257}, {}}, {{-300, -250}, 6}, {{-250, -249}, 6}, {{-307}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(compress_level_from_encodings(c.list), c.level) << ::testing::PrintToString(c.list);
}

TEST(RfbEncodings, FileExtensionOnlyForViewersThatSpeakIt) {
  // As the viewers send them (abridged): TigerVNC and noVNC list -307 as DesktopName.
  const std::vector<std::int32_t> tigervnc = {7, 16, 5, 2, 0, 1, -239, -240, -314, -223, -308, -307, -311,
                                              -224, -313, -312, -258, static_cast<std::int32_t>(0xC0A1E5CE), -24};
  const std::vector<std::int32_t> novnc = {7, 1, 5, 0, -23, -255, -223, -224, -258, -308, -309, -312, -313, -307,
                                           static_cast<std::int32_t>(0xC0A1E5CE), -239};
  struct Case {
    std::vector<std::int32_t> list;
    bool files;
  };
  const Case cases[] = {
      {tigervnc, false},
      {novnc, false},
      {{7, 6, 0, -223, -307, -24}, true},  // the extension's own viewer
      {{-307}, true},
      {{-307, -308}, false},
      {{-307, static_cast<std::int32_t>(0xC0A1E5CE)}, false},
      {{7, 6, 0, -223}, false},
      {{}, false},
      // Our own opt-in holds whatever else is listed: the web viewer lists noVNC's list and it.
      {[&] { auto l = novnc; l.push_back(0x56524C46); return l; }(), true},
      {{0x56524C46}, true},
      {{0x56524C45, 0x56524C47}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.list));
    EXPECT_EQ(lists_file_extension(c.list), c.files);
  }
}

TEST(RfbKeysyms, KeysymToChar) {
  const std::pair<std::uint32_t, std::optional<char32_t>> cases[] = {
      {0x41, U'A'},           {0xE9, U'\u00E9'},      {0x20, U' '},        {0x7E, U'~'},
      {0xA0, U'\u00A0'},      {0xFF, U'\u00FF'},      {0x7F, {}},          {0x1F, {}},
      {0x9F, {}},             {0x100, {}},            {XK_Return, {}},     {XK_F1, {}},
      {0x010020AC, U'\u20AC'}, {0x0100000D, U'\r'},   {0x0101F600, U'\U0001F600'},
      {0x0110FFFF, U'\U0010FFFF'},
      {0x01110000, {}},  // above U+10FFFF
      {0x0100D800, {}},  // surrogates name no character
      {0x0100DFFF, {}},  {0x01FFFFFF, {}},      {0x02000041, {}},
  };
  for (const auto& [keysym, ch] : cases) EXPECT_EQ(keysym_to_char(keysym), ch) << std::hex << keysym;
}

TEST(RfbKeysyms, CharToKeysym) {
  EXPECT_EQ(char_to_keysym(U'\u20AC'), 0x010020ACu);
  EXPECT_EQ(char_to_keysym(U'A'), 0x41u);
  EXPECT_EQ(char_to_keysym(U'\t'), 0x01000009u);
  EXPECT_EQ(char_to_keysym(U'\n'), 0x0100000Au);
  EXPECT_EQ(char_to_keysym(U'\u00E9'), 0xE9u);
  EXPECT_EQ(char_to_keysym(U'\u007F'), 0x0100007Fu);
  // Round trip over the characters that have a keysym.
  for (char32_t c : {U'a', U'\u00A0', U'\u0100', U'\U0001F600', U'\r'}) EXPECT_EQ(keysym_to_char(char_to_keysym(c)), c);
}
