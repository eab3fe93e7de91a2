// The client message loop: what reaches the injector and the clipboard, and what ends a session.
#include <algorithm>

#include "common/physical_keys.h"
#include "common/transfer.h"
#include "session/harness.h"

namespace veralume::testing {
namespace {

class Messages : public ::testing::Test {
 protected:
  TestServer server;
};

TEST_F(Messages, KeysAndPointerReachTheInjectorInScreenPoints) {
  struct Case {
    Monitor monitor;
    int frame_width, frame_height;
    int x, y;
    double want_x, want_y;
  };
  const Case cases[] = {
      {{100, 50, 1440, 900}, 720, 450, 10, 10, 120.0, 70.0},  // half the pixels of the points
      {{100, 50, 1440, 900}, 720, 450, 0, 0, 100.0, 50.0},
      {{0, 0, 100, 100}, 200, 200, 11, 11, 5.5, 5.5},          // a dense display at scale 1.0
      {{-1440, 0, 1440, 900}, 1440, 900, 5, 7, -1435.0, 7.0},  // one to one, left of the main display
  };
  server.start();
  for (const auto& c : cases) {
    server.screen.set_monitor(c.monitor);
    server.screen.resize(c.frame_width, c.frame_height);
    TestViewer v = server.viewer();
    std::size_t seen = server.input->of(InputEvent::pointer).size();
    v.pointer_event(5, c.x, c.y);
    ASSERT_TRUE(eventually([&] { return server.input->of(InputEvent::pointer).size() == seen + 1; }));
    InputEvent e = server.input->of(InputEvent::pointer).back();
    EXPECT_EQ(e.mask, 5);
    EXPECT_DOUBLE_EQ(e.x, c.want_x);
    EXPECT_DOUBLE_EQ(e.y, c.want_y);
    v.close();
    ASSERT_TRUE(eventually([&] { return server.controller->clients().empty(); }));
  }
}

TEST_F(Messages, KeyEventsAnyNonZeroFlagIsAPress) {
  server.start();
  TestViewer v = server.viewer();
  v.key_event(0x61, true);
  v.key_event(0x61, false);
  Bytes flag_two{rfb::MSG_KEY_EVENT, 2, 0, 0};
  put_u32(flag_two, 0xFF0D);
  v.send_bytes(flag_two);
  ASSERT_TRUE(eventually([&] { return server.input->of(InputEvent::key).size() == 3; }));
  auto keys = server.input->of(InputEvent::key);
  EXPECT_EQ(keys[0].keysym, 0x61u);
  EXPECT_TRUE(keys[0].down);
  EXPECT_FALSE(keys[1].down);
  EXPECT_EQ(keys[2].keysym, 0xFF0Du);
  EXPECT_TRUE(keys[2].down);
  // Closing releases what is held, through the shared injector.
  v.close();
  EXPECT_TRUE(eventually([&] { return !server.input->of(InputEvent::release_all).empty(); }));
}

TEST_F(Messages, CutTextIsLatin1AndUpTo10MiB) {
  server.start();
  TestViewer v = server.viewer();
  v.client_cut_text("caf\xE9 \x80\xFF");
  ASSERT_TRUE(eventually([&] { return server.clipboard->texts().size() == 1; })) << server.log.text();
  EXPECT_EQ(server.clipboard->texts()[0], "caf\xC3\xA9 \xC2\x80\xC3\xBF");
  v.client_cut_text(std::string(10485760, 'x'));
  ASSERT_TRUE(eventually([&] { return server.clipboard->texts().size() == 2; }, 10000ms));
  EXPECT_EQ(server.clipboard->texts()[1].size(), 10485760u);
  v.request_update(false);
  EXPECT_NO_THROW(v.read_update());  // still connected
}

TEST_F(Messages, ViewOnlyReadsEverythingAndDeliversNothing) {
  server.settings.view_only = true;
  server.start();
  TestViewer v = server.viewer();
  v.key_event(0x61, true);
  v.pointer_event(1, 3, 4);
  v.client_cut_text("hello");
  v.request_update(false);
  EXPECT_NO_THROW(v.read_update());  // read and validated, and the connection stays up
  EXPECT_TRUE(server.input->of(InputEvent::key).empty());
  EXPECT_TRUE(server.input->of(InputEvent::pointer).empty());
  EXPECT_TRUE(server.clipboard->texts().empty());
}

TEST_F(Messages, FileCapabilityIsAnnouncedOnce) {
  server.start();
  TestViewer v = server.viewer();
  v.set_encodings({rfb::ENC_RAW});
  v.set_encodings({rfb::ENC_RAW, rfb::ENC_QUILLET_FILES});
  v.set_encodings({rfb::ENC_QUILLET_FILES, rfb::ENC_RAW});
  FileMessage caps = v.read_file_message();
  EXPECT_EQ(caps.raw, transfer::pack_file_caps(rfb::MSG_SERVER_FILES));
  v.request_update(false);
  v.read_update();
  EXPECT_THROW(v.read_file_message(500ms), ViewerTimeout);
}

TEST_F(Messages, StandardViewersListingDesktopNameGetNoFileMessages) {
  // TigerVNC's and noVNC's lists carry -307 for DesktopName beside the registry's other
  // pseudo-encodings; a file on the host clipboard must not reach them as a message type 4.
  server.start();
  TestViewer v = server.viewer();
  v.set_encodings({rfb::ENC_TIGHT, rfb::ENC_RAW, rfb::ENC_CURSOR, rfb::ENC_DESKTOP_SIZE, rfb::ENC_EXTENDED_DESKTOP_SIZE,
                   rfb::ENC_QUILLET_FILES, rfb::ENC_FENCE, rfb::ENC_CONTINUOUS_UPDATES});
  const Bytes png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  server.clipboard->offer(ClipImage{png});
  // The poll that took the image and the one after it have run: what it would send is sent.
  ASSERT_TRUE(server.clipboard->wait_offers_handled()) << server.clipboard->polls() << " polls\n" << server.log.text();
  v.request_update(false);
  v.read_update(2000ms);  // the fence and continuous-updates announcements are held back meanwhile
  EXPECT_THROW(v.read_file_message(300ms), ViewerTimeout);
  // The same session and the same image, once the list is the extension's own: it arrives.
  v.set_encodings({rfb::ENC_RAW, rfb::ENC_QUILLET_FILES});
  EXPECT_EQ(v.read_file_message(2000ms).op, rfb::FILE_OP_CAPS);
  FileMessage image = v.read_file_message(2000ms);
  EXPECT_EQ(image.op, rfb::FILE_OP_IMAGE);
  EXPECT_EQ(image.png, png);
}

// A viewer listing the QEMU extended key event gets its acknowledgement once, in the next
// update, and may then send keys with scan codes: by position when the setting is on, by keysym
// otherwise, a repeated press as a repeat, one release for a press, with the press's keysym.
TEST_F(Messages, ExtendedKeyEventsFollowTheSetting) {
  for (bool by_position : {false, true}) {
    SCOPED_TRACE(by_position ? "by position" : "by keysym");
    TestServer server;
    server.settings.keys_by_position = by_position;
    server.start();
    TestViewer v = server.viewer();
    v.set_encodings({rfb::ENC_RAW, rfb::ENC_QEMU_EXTENDED_KEY});
    v.request_update(false);
    auto acks = [](const FramebufferUpdate& u) {
      return std::count_if(u.rects.begin(), u.rects.end(), [](const ViewerRect& r) {
        return r.encoding == rfb::ENC_QEMU_EXTENDED_KEY && r.x == 0 && r.y == 0 && r.w == 0 && r.h == 0 &&
               r.payload.empty();
      });
    };
    // An update being prepared as the encodings arrive may go out without it: it comes with the
    // next one, and only once, even when the viewer lists the encoding again.
    long seen = acks(v.read_update());
    for (std::uint32_t colour : {0x123456u, 0x654321u}) {
      v.set_encodings({rfb::ENC_RAW, rfb::ENC_QEMU_EXTENDED_KEY});
      server.screen.fill(colour);
      v.request_update(true);
      seen += acks(v.read_update());
    }
    EXPECT_EQ(seen, 1);
    for (const Bytes& m : {rfb::pack_extended_key_event(true, rfb::XK_Shift_L, 0x2A),
                           rfb::pack_extended_key_event(true, 'A', 0x1E),
                           rfb::pack_extended_key_event(true, 'A', 0x1E),   // auto-repeat
                           rfb::pack_extended_key_event(false, 'a', 0x1E),  // Shift let go first
                           rfb::pack_extended_key_event(false, 'a', 0x1E),  // a second release
                           rfb::pack_extended_key_event(true, 'x', 0),      // code 0: no key
                           rfb::pack_extended_key_event(true, 0, 0x3B),     // F1 without keysym
                           rfb::pack_extended_key_event(false, 0, 0x3B)})
      v.send_bytes(m);
    v.key_event('q', true);  // plain key events mix in
    ASSERT_TRUE(eventually([&] { return server.input->events().size() >= (by_position ? 7u : 5u); }));
    struct Want {
      std::uint32_t keysym, qnum;
      bool down;
    };
    const std::vector<Want> wanted =
        by_position ? std::vector<Want>{{rfb::XK_Shift_L, 0x2A, true}, {'A', 0x1E, true}, {'A', 0x1E, true},
                                        {'A', 0x1E, false}, {0, 0x3B, true}, {0, 0x3B, false}, {'q', 0, true}}
                    : std::vector<Want>{{rfb::XK_Shift_L, 0, true}, {'A', 0, true}, {'A', 0, true},
                                        {'A', 0, false}, {'q', 0, true}};
    const auto got = server.input->events();
    ASSERT_EQ(got.size(), wanted.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].kind, wanted[i].qnum ? InputEvent::key_code : InputEvent::key);
      EXPECT_EQ(got[i].keysym, wanted[i].keysym);
      EXPECT_EQ(got[i].qnum, wanted[i].qnum);
      EXPECT_EQ(got[i].down, wanted[i].down);
    }
  }
}

TEST_F(Messages, MalformedMessagesEndTheSession) {
  server.start();
  struct Case {
    const char* name;
    Bytes message;
    const char* log;
  };
  rfb::PixelFormat colour_map;
  colour_map.true_colour = false;
  Bytes set_pf{rfb::MSG_SET_PIXEL_FORMAT, 0, 0, 0};
  put_bytes(set_pf, colour_map.pack());
  Bytes huge_cut{rfb::MSG_CLIENT_CUT_TEXT, 0, 0, 0};
  put_u32(huge_cut, 10485761);  // the text itself is never sent
  std::vector<Case> cases = {
      {"colour map", set_pf, "protocol error: colour-map pixel formats are not supported"},
      {"cut text too large", huge_cut, "protocol error: clipboard text too large"},
      {"type 1", Bytes{1}, "protocol error: unknown message type 1"},
      {"type 8", Bytes{8}, "protocol error: unknown message type 8"},
      {"type 9", Bytes{9}, "protocol error: unknown message type 9"},
      {"QEMU audio", Bytes{255, 1, 0, 0}, "protocol error: unknown QEMU message sub-type 1"},
      {"caps from the viewer", transfer::pack_file_caps(rfb::MSG_CLIENT_FILES),
       "protocol error: bad file operation 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestViewer v = server.viewer();
    v.send_bytes(c.message);
    EXPECT_TRUE(v.expect_closed(3000ms));
    EXPECT_TRUE(server.log.wait_for(c.log)) << server.log.text();
  }
  EXPECT_TRUE(eventually([&] { return server.log.count("[disconnected]") == static_cast<int>(cases.size()); }));
}

// Closing releases held input through the shared injector, but only for a session that got
// past authentication: a connection that never did must not break another viewer's drag.
TEST_F(Messages, OnlyAuthenticatedSessionsReleaseInputWhenTheyClose) {
  server.start();
  TestViewer holder = server.viewer();
  holder.pointer_event(1, 10, 10);  // the left button is held
  ASSERT_TRUE(eventually([&] { return server.input->of(InputEvent::pointer).size() == 1; }));
  TestViewer stranger;
  stranger.connect(server.port(), 2000ms);
  const std::string stranger_peer = stranger.peer();
  stranger.read_server_version();
  stranger.close();
  TestViewer wrong;
  wrong.connect(server.port(), 2000ms);
  const std::string wrong_peer = wrong.peer();
  EXPECT_EQ(wrong.handshake({.password = "not-the-password"}).status, HandshakeStatus::failed);
  wrong.close();
  ASSERT_TRUE(server.log.wait_for(stranger_peer + " closed")) << server.log.text();
  ASSERT_TRUE(server.log.wait_for(wrong_peer + " closed")) << server.log.text();
  EXPECT_TRUE(server.input->of(InputEvent::release_all).empty());
  EXPECT_EQ(server.log.count("[disconnected]"), 0);

  holder.close();
  EXPECT_TRUE(eventually([&] { return server.input->of(InputEvent::release_all).size() == 1; }));
  EXPECT_TRUE(server.log.wait_for("[disconnected]"));
}

}  // namespace
}  // namespace veralume::testing
