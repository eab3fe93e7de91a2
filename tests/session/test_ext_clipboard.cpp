// UTF-8 clipboard text with viewers that list the extended clipboard pseudo-encoding, between
// the recorded host clipboard and the test viewer.
#include <zlib.h>

#include "common/ext_clipboard.h"
#include "session/harness.h"

namespace veralume::testing {
namespace {

// Text outside Latin-1: Cyrillic, an emoji, a check mark, curly quotes, dashes and an ellipsis,
// over two lines.
// The cut-text limit, in either form.
constexpr std::uint32_t MAX_TEXT = 10485760;

const std::string UNICODE_TEXT = "Grüße Привет 😀 ✓\n’ “ ” – — …";

Bytes viewer_caps() {
  const std::uint32_t sizes[] = {0};
  return rfb::pack_clipboard_caps(rfb::MSG_CLIENT_CUT_TEXT, 0x1F000001, sizes);
}

std::uint32_t flags_of(const ServerMessage& m) { return m.ext_clipboard ? m.ext_clipboard->flags : 0xDEAD; }

class ExtendedClipboard : public ::testing::Test {
 protected:
  // A viewer that lists the pseudo-encoding, past the server's caps; with `answer`, it sends its
  // own caps back as TigerVNC and noVNC do.
  TestViewer ext_viewer(bool answer = true) {
    TestViewer v = server.viewer();
    v.set_encodings({rfb::ENC_TIGHT, rfb::ENC_RAW, rfb::ENC_EXTENDED_CLIPBOARD});
    ServerMessage caps = v.read_ext_clipboard();
    EXPECT_EQ(caps.ext_raw, (Bytes{0x1F, 0, 0, 1, 0, 0, 0, 0}));
    if (answer) v.send_bytes(viewer_caps());
    return v;
  }
  // The session still answers: nothing ended it or left it out of step.
  static void still_serving(TestViewer& v) {
    v.request_update(false);
    EXPECT_NO_THROW(v.read_update(3000ms));
  }
  TestServer server;
};

TEST_F(ExtendedClipboard, CapsOnEachSetEncodingsThatListsItAndClassicTextWithout) {
  server.start();
  TestViewer v = ext_viewer();
  v.set_encodings({rfb::ENC_EXTENDED_CLIPBOARD, rfb::ENC_RAW});
  EXPECT_EQ(hex_upper(v.read_ext_clipboard().ext_raw), "1F00000100000000");
  // A list without it: no caps, and host text goes out as classic Latin-1 cut text again.
  v.set_encodings({rfb::ENC_RAW});
  server.clipboard->offer(ClipText{"caf\xC3\xA9 \xE2\x82\xAC"});
  EXPECT_EQ(v.read_cut_text(2000ms), "caf\xE9 ?");
  EXPECT_THROW(v.read_ext_clipboard(300ms), ViewerTimeout);
}

TEST_F(ExtendedClipboard, HostTextIsAnnouncedAndProvidedOnRequest) {
  server.start();
  TestViewer v = ext_viewer();
  server.clipboard->offer(ClipText{UNICODE_TEXT});
  EXPECT_EQ(flags_of(v.read_ext_clipboard(2000ms)), rfb::CLIP_NOTIFY | rfb::CLIP_TEXT);
  v.send_bytes(rfb::pack_clipboard_request(rfb::MSG_CLIENT_CUT_TEXT, rfb::CLIP_TEXT));
  ServerMessage provide = v.read_ext_clipboard();
  EXPECT_EQ(flags_of(provide), rfb::CLIP_PROVIDE | rfb::CLIP_TEXT);
  EXPECT_EQ(provide.ext_clipboard->text, UNICODE_TEXT);
  // Asked again, it comes again, in a stream of its own.
  v.send_bytes(rfb::pack_clipboard_request(rfb::MSG_CLIENT_CUT_TEXT, rfb::CLIP_TEXT));
  EXPECT_EQ(v.read_ext_clipboard().ext_raw, provide.ext_raw);
  v.send_bytes(rfb::pack_clipboard_peek(rfb::MSG_CLIENT_CUT_TEXT));
  EXPECT_EQ(flags_of(v.read_ext_clipboard()), rfb::CLIP_NOTIFY | rfb::CLIP_TEXT);

  // Files replace the text on the host: the viewer hears that there is no text, and a request
  // then goes unanswered.
  server.clipboard->offer(ClipFiles{{"/"}});
  EXPECT_EQ(flags_of(v.read_ext_clipboard(2000ms)), rfb::CLIP_NOTIFY);
  v.send_bytes(rfb::pack_clipboard_request(rfb::MSG_CLIENT_CUT_TEXT, rfb::CLIP_TEXT));
  EXPECT_THROW(v.read_ext_clipboard(500ms), ViewerTimeout);
  EXPECT_THROW(v.read_cut_text(10ms), ViewerTimeout);
}

TEST_F(ExtendedClipboard, ViewerTextIsRequestedAtOnceAndReachesTheHostWithLfLineEnds) {
  server.start();
  TestViewer v = ext_viewer();
  v.send_bytes(rfb::pack_clipboard_notify(rfb::MSG_CLIENT_CUT_TEXT, rfb::CLIP_TEXT));
  EXPECT_EQ(flags_of(v.read_ext_clipboard()), rfb::CLIP_REQUEST | rfb::CLIP_TEXT);
  std::string crlf = UNICODE_TEXT;
  crlf.replace(crlf.find('\n'), 1, "\r\n");
  v.send_bytes(rfb::pack_clipboard_provide_text(rfb::MSG_CLIENT_CUT_TEXT, crlf));
  ASSERT_TRUE(eventually([&] { return server.clipboard->texts().size() == 1; }));
  EXPECT_EQ(server.clipboard->texts()[0], UNICODE_TEXT);
  // The host holds the viewer's text now: a request gives it back.
  v.send_bytes(rfb::pack_clipboard_request(rfb::MSG_CLIENT_CUT_TEXT, rfb::CLIP_TEXT));
  EXPECT_EQ(v.read_ext_clipboard().ext_clipboard->text, UNICODE_TEXT);
  // A cleared viewer clipboard (notify without formats) asks for nothing.
  v.send_bytes(rfb::pack_clipboard_notify(rfb::MSG_CLIENT_CUT_TEXT, 0));
  EXPECT_THROW(v.read_ext_clipboard(500ms), ViewerTimeout);
}

// A viewer that never answers with caps (libvncclient) acts only on provide: small text is
// pushed to it, text of 1 MiB and more is only announced.
TEST_F(ExtendedClipboard, AViewerWithoutCapsGetsTextUnderOneMebibytePushed) {
  server.start();
  TestViewer v = ext_viewer(false);
  server.clipboard->offer(ClipText{UNICODE_TEXT});
  ServerMessage pushed = v.read_ext_clipboard(2000ms);
  EXPECT_EQ(flags_of(pushed), rfb::CLIP_PROVIDE | rfb::CLIP_TEXT);
  EXPECT_EQ(pushed.ext_clipboard->text, UNICODE_TEXT);
  server.clipboard->offer(ClipText{std::string(rfb::CLIP_UNSOLICITED_MAX, 'x')});  // 1 MiB with the NUL
  EXPECT_EQ(flags_of(v.read_ext_clipboard(2000ms)), rfb::CLIP_NOTIFY | rfb::CLIP_TEXT);
  server.clipboard->offer(ClipText{std::string(rfb::CLIP_UNSOLICITED_MAX - 1, 'y')});
  EXPECT_EQ(v.read_ext_clipboard(2000ms).ext_clipboard->text, std::string(rfb::CLIP_UNSOLICITED_MAX - 1, 'y'));
}

// View-only: host text still reaches the viewer; the viewer's text is neither asked for nor taken.
TEST_F(ExtendedClipboard, ViewOnlyViewersReceiveHostTextButGiveNone) {
  server.settings.view_only = true;
  server.start();
  TestViewer v = ext_viewer();
  server.clipboard->offer(ClipText{UNICODE_TEXT});
  EXPECT_EQ(flags_of(v.read_ext_clipboard(2000ms)), rfb::CLIP_NOTIFY | rfb::CLIP_TEXT);
  v.send_bytes(rfb::pack_clipboard_request(rfb::MSG_CLIENT_CUT_TEXT, rfb::CLIP_TEXT));
  EXPECT_EQ(v.read_ext_clipboard().ext_clipboard->text, UNICODE_TEXT);
  v.send_bytes(rfb::pack_clipboard_notify(rfb::MSG_CLIENT_CUT_TEXT, rfb::CLIP_TEXT));
  EXPECT_THROW(v.read_ext_clipboard(500ms), ViewerTimeout);
  v.send_bytes(rfb::pack_clipboard_provide_text(rfb::MSG_CLIENT_CUT_TEXT, "not for the host"));
  still_serving(v);
  EXPECT_TRUE(server.clipboard->texts().empty());
}

// A message that is framed right but cannot be read is dropped and the session goes on; a
// length above the cut-text limit ends the session before anything is read or inflated.
TEST_F(ExtendedClipboard, MalformedMessagesAreIgnoredOversizedOnesEndTheSession) {
  server.start();
  auto provide_declaring = [](std::uint32_t size, std::size_t actual) {
    Bytes entry;
    put_u32(entry, size);
    entry.resize(4 + actual, 'z');
    uLongf bound = compressBound(entry.size());
    Bytes z(bound);
    compress(z.data(), &bound, entry.data(), entry.size());
    z.resize(bound);
    return rfb::pack_ext_clipboard(rfb::MSG_CLIENT_CUT_TEXT, rfb::CLIP_PROVIDE | rfb::CLIP_TEXT, z);
  };
  Bytes flagless{rfb::MSG_CLIENT_CUT_TEXT, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE, 0x08, 0x00};
  struct Case {
    const char* name;
    Bytes message;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"notify and provide in one", rfb::pack_ext_clipboard(rfb::MSG_CLIENT_CUT_TEXT, rfb::CLIP_NOTIFY | rfb::CLIP_PROVIDE | 1),
       "several actions"},
      {"no action", rfb::pack_ext_clipboard(rfb::MSG_CLIENT_CUT_TEXT, rfb::CLIP_TEXT), "without a known action"},
      {"two bytes for the flags", flagless, "message of 2 bytes"},
      {"not zlib", rfb::pack_ext_clipboard(rfb::MSG_CLIENT_CUT_TEXT, rfb::CLIP_PROVIDE | 1, Bytes(40, 0xAB)),
       "not a valid zlib stream"},
      // A bomb: 10 MiB + 1 declared, about 10 KiB on the wire.
      {"text above the limit", provide_declaring(MAX_TEXT + 1, MAX_TEXT + 1), "10485761 bytes is larger than 10485760"},
  };
  TestViewer v = ext_viewer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v.send_bytes(c.message);
    EXPECT_TRUE(server.log.wait_for(c.log)) << server.log.text();
    still_serving(v);
  }
  EXPECT_EQ(server.log.count("extended clipboard message ignored: "), static_cast<int>(cases.size()));
  EXPECT_TRUE(server.clipboard->texts().empty());

  Bytes huge{rfb::MSG_CLIENT_CUT_TEXT, 0, 0, 0};
  put_s32(huge, -static_cast<std::int32_t>(MAX_TEXT) - 1);  // nothing follows
  v.send_bytes(huge);
  EXPECT_TRUE(v.expect_closed(3000ms));
  EXPECT_TRUE(server.log.wait_for("protocol error: clipboard text too large"));

  // A negative length from a viewer that never listed the pseudo-encoding is classic cut text
  // far above the limit.
  TestViewer classic = server.viewer();
  Bytes negative{rfb::MSG_CLIENT_CUT_TEXT, 0, 0, 0};
  put_s32(negative, -8);
  classic.send_bytes(negative);
  EXPECT_TRUE(classic.expect_closed(3000ms));
  EXPECT_TRUE(eventually([&] { return server.log.count("protocol error: clipboard text too large") == 2; }));
}

}  // namespace
}  // namespace veralume::testing
