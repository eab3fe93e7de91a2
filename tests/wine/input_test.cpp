// The Windows injector through the real SendInput: what a viewer types and clicks reaches a
// window of this program as the keyboard and mouse messages Windows makes from it.
#include "server/input/input.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "win_window.h"

namespace veralume {
namespace {

using wine::Message;
using wine::TestWindow;
using namespace rfb;

// The window's client area on the screen.
constexpr RECT AREA{100, 100, 500, 400};

std::u16string chars_of(const std::vector<Message>& messages) {
  std::u16string out;
  for (const auto& m : messages)
    if (m.id == WM_CHAR) out.push_back(static_cast<char16_t>(m.w));
  return out;
}

std::vector<WPARAM> keys_of(const std::vector<Message>& messages, UINT id) {
  std::vector<WPARAM> out;
  for (const auto& m : messages)
    if (m.id == id) out.push_back(m.w);
  return out;
}

class WindowsInput : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<TestWindow>(AREA);
    ASSERT_TRUE(window->ok());
    if (GetForegroundWindow() != window->hwnd()) GTEST_SKIP() << "SetForegroundWindow: the test window has no focus";
  }
  void tap(InputInjector& injector, std::uint32_t keysym) {
    injector.key(keysym, true);
    injector.key(keysym, false);
  }
  std::unique_ptr<TestWindow> window;
};

TEST_F(WindowsInput, TextWithShiftAndNonAsciiArrivesAsCharacters) {
  auto injector = make_input_injector(false);
  injector->key(XK_Shift_L, true);
  tap(*injector, 'H');
  injector->key(XK_Shift_L, false);
  tap(*injector, 'i');
  tap(*injector, 0xE9);         // eacute, a Latin-1 keysym
  tap(*injector, 0x20AC);       // EuroSign
  tap(*injector, 0x0100044B);   // Cyrillic small letter yeru, a Unicode keysym
  tap(*injector, 0x0101F600);   // outside the BMP: a surrogate pair
  const std::u16string expected = u"Hi\u00E9\u20AC\u044B\U0001F600";
  auto got = window->wait_for({WM_CHAR}, expected.size());
  EXPECT_EQ(chars_of(got), expected);

  // Shift and the letters the layout has go as virtual keys; the other characters as Unicode
  // packets, one down and one up each.
  const auto downs = keys_of(window->messages, WM_KEYDOWN);
  ASSERT_FALSE(downs.empty());
  EXPECT_EQ(downs.front(), WPARAM{VK_SHIFT});
  EXPECT_EQ(std::count(downs.begin(), downs.end(), WPARAM{'H'}), 1);
  EXPECT_EQ(std::count(downs.begin(), downs.end(), WPARAM{'I'}), 1);
  EXPECT_EQ(std::count(downs.begin(), downs.end(), WPARAM{VK_PACKET}), 5);
  const auto ups = keys_of(window->messages, WM_KEYUP);
  EXPECT_EQ(std::count(ups.begin(), ups.end(), WPARAM{VK_SHIFT}), 1);
  EXPECT_EQ(std::count(ups.begin(), ups.end(), WPARAM{VK_PACKET}), 5);
  EXPECT_GE(GetKeyState(VK_SHIFT), 0) << "Shift is still down";
}

// A character the layout types with Shift gets Shift for exactly its key, and one it types
// without loses the viewer's Shift for exactly its key: Windows makes the characters sent.
TEST_F(WindowsInput, CharactersGetExactlyTheShiftStateOfTheirKey) {
  auto injector = make_input_injector(false);
  tap(*injector, '@');  // Shift+2 on the layout, no Shift from the viewer
  injector->key(XK_Shift_L, true);
  tap(*injector, '1');  // the viewer holds Shift, the key needs none
  tap(*injector, '!');
  injector->key(XK_Shift_L, false);
  auto got = window->wait_for({WM_CHAR}, 3);
  EXPECT_EQ(chars_of(got), u"@1!");
  EXPECT_GE(GetKeyState(VK_SHIFT), 0) << "Shift is still down";
}

// Keys by position go as scan codes: Windows turns them into its virtual keys and characters.
TEST_F(WindowsInput, ScanCodesBecomeKeysAndCharacters) {
  auto injector = make_input_injector(false);
  injector->key_code(0x2A, XK_Shift_L, true);
  injector->key_code(0x1E, 'A', true);
  injector->key_code(0x1E, 'A', false);
  injector->key_code(0x2A, XK_Shift_L, false);
  injector->key_code(0x30, 'b', true);
  injector->key_code(0x30, 'b', false);
  auto got = window->wait_for({WM_CHAR}, 2);
  EXPECT_EQ(chars_of(got), u"Ab");
  const auto downs = keys_of(window->messages, WM_KEYDOWN);
  EXPECT_EQ(downs, (std::vector<WPARAM>{VK_SHIFT, 'A', 'B'}));
}

// Keys by keysym arrive with their scan code, and the E0 keys marked extended: keypad Enter
// is Return marked extended, the arrows are not their keypad twins.
TEST_F(WindowsInput, KeysCarryTheirScanCodeAndExtendedFlag) {
  auto injector = make_input_injector(false);
  tap(*injector, XK_Return);
  tap(*injector, XK_KP_Enter);
  tap(*injector, XK_Left);
  tap(*injector, XK_Delete);
  window->wait_for({WM_KEYUP}, 4);
  std::vector<std::tuple<WPARAM, unsigned, bool>> seen;  // key, scan code, extended
  for (const auto& m : window->messages)
    if (m.id == WM_KEYDOWN)
      seen.emplace_back(m.w, static_cast<unsigned>((m.l >> 16) & 0xFF), ((m.l >> 24) & 1) != 0);
  const std::vector<std::tuple<WPARAM, unsigned, bool>> expected = {
      {VK_RETURN, 0x1C, false}, {VK_RETURN, 0x1C, true}, {VK_LEFT, 0x4B, true}, {VK_DELETE, 0x53, true}};
  EXPECT_EQ(seen, expected);
}

TEST_F(WindowsInput, ShortcutsGoAsVirtualKeys) {
  auto injector = make_input_injector(false);
  injector->key(XK_Control_L, true);
  tap(*injector, 'c');
  injector->key(XK_Control_L, false);
  auto got = window->wait_for({WM_KEYDOWN, WM_KEYUP, WM_CHAR}, 5);
  std::vector<std::pair<UINT, WPARAM>> seen;
  for (const auto& m : got) seen.emplace_back(m.id, m.w);
  const std::vector<std::pair<UINT, WPARAM>> expected = {
      {WM_KEYDOWN, VK_CONTROL}, {WM_KEYDOWN, 'C'}, {WM_CHAR, 3}, {WM_KEYUP, 'C'}, {WM_KEYUP, VK_CONTROL}};
  EXPECT_EQ(seen, expected);
}

// Control and the Windows key, with and without the swap, and release_all letting go.
TEST_F(WindowsInput, ControlAndWindowsKeySwapAndReleaseAll) {
  struct Case {
    bool swap;
    std::uint32_t keysym;
    WPARAM vk;  // the message's key: Windows reports Control without its side
  };
  const Case cases[] = {
      {false, XK_Control_L, VK_CONTROL}, {false, XK_Super_L, VK_LWIN}, {false, XK_Super_R, VK_RWIN},
      {true, XK_Control_L, VK_LWIN},     {true, XK_Super_L, VK_CONTROL}, {true, XK_Super_R, VK_CONTROL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "swap " << c.swap << " keysym " << std::hex << c.keysym);
    window->messages.clear();
    auto injector = make_input_injector(c.swap);
    injector->key(c.keysym, true);
    tap(*injector, 'v');  // a shortcut: a virtual key, no character
    injector->release_all();
    auto got = window->wait_for({WM_KEYDOWN, WM_KEYUP}, 4);
    EXPECT_EQ(keys_of(got, WM_KEYDOWN), (std::vector<WPARAM>{c.vk, 'V'}));
    EXPECT_EQ(keys_of(got, WM_KEYUP), (std::vector<WPARAM>{'V', c.vk}));
    // TranslateMessage makes Control+V the control character 0x16; the Windows key leaves
    // the letter as it is. Either way 'v' went as a virtual key, not as a Unicode packet.
    EXPECT_EQ(chars_of(window->messages), c.vk == VK_CONTROL ? u"\x16" : u"v");
    EXPECT_GE(GetKeyState(static_cast<int>(c.vk)), 0) << "the modifier is still down";
  }
}

// Client coordinates from a message's lParam.
POINT client_point(const Message& m) {
  return {static_cast<short>(LOWORD(m.l)), static_cast<short>(HIWORD(m.l))};
}

TEST_F(WindowsInput, ButtonsClickAtThePointerPosition) {
  struct Case {
    std::uint8_t bit;
    UINT down, up;
  };
  const Case cases[] = {{BTN_LEFT, WM_LBUTTONDOWN, WM_LBUTTONUP},
                        {BTN_MIDDLE, WM_MBUTTONDOWN, WM_MBUTTONUP},
                        {BTN_RIGHT, WM_RBUTTONDOWN, WM_RBUTTONUP}};
  auto injector = make_input_injector(false);
  int x = 150;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "button " << int{c.bit});
    window->messages.clear();
    x += 40;  // a new place each time, so no double click
    injector->pointer(0, x, 250);
    injector->pointer(c.bit, x, 250);
    injector->pointer(0, x, 250);
    auto got = window->wait_for({c.down, c.up}, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, c.down);
    EXPECT_EQ(got[1].id, c.up);
    for (const auto& m : got) {
      const POINT p = client_point(m);
      EXPECT_EQ(p.x, x - AREA.left);
      EXPECT_EQ(p.y, 250 - AREA.top);
    }
    POINT cursor;
    ASSERT_TRUE(GetCursorPos(&cursor));
    EXPECT_EQ(cursor.x, x);
    EXPECT_EQ(cursor.y, 250);
  }

  // A button still down when the session ends is let go where the pointer is.
  window->messages.clear();
  injector->pointer(BTN_LEFT, 320, 260);
  injector->release_all();
  auto got = window->wait_for({WM_LBUTTONDOWN, WM_LBUTTONUP}, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].id, static_cast<UINT>(WM_LBUTTONUP));
  EXPECT_EQ(client_point(got[1]).x, 320 - AREA.left);
  EXPECT_GE(GetKeyState(VK_LBUTTON), 0) << "the left button is still down";
}

TEST_F(WindowsInput, TwoQuickClicksMakeADoubleClick) {
  auto injector = make_input_injector(false);
  injector->pointer(0, 300, 200);
  for (int i = 0; i < 2; ++i) {
    injector->pointer(BTN_LEFT, 300, 200);
    injector->pointer(0, 300, 200);
  }
  auto got = window->wait_for({WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK}, 4);
  std::vector<UINT> ids;
  for (const auto& m : got) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP}));
}

TEST_F(WindowsInput, WheelBitsScrollOneNotchOfThreeLinesEach) {
  struct Case {
    std::uint8_t bit;
    UINT message;
    int delta;
  };
  const Case cases[] = {{BTN_WHEEL_UP, WM_MOUSEWHEEL, 360},
                        {BTN_WHEEL_DOWN, WM_MOUSEWHEEL, -360},
                        {BTN_WHEEL_RIGHT, WM_MOUSEHWHEEL, 360},
                        {BTN_WHEEL_LEFT, WM_MOUSEHWHEEL, -360}};
  auto injector = make_input_injector(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "wheel bit " << int{c.bit});
    window->messages.clear();
    injector->pointer(0, 250, 250);
    injector->pointer(c.bit, 250, 250);  // press and release: one notch
    injector->pointer(0, 250, 250);
    auto got = window->wait_for({WM_MOUSEWHEEL, WM_MOUSEHWHEEL}, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, c.message);
    EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(got[0].w), c.delta);
  }
}

// Absolute coordinates land on the very pixel asked for: every column and every row.
TEST(WindowsPointer, PositionsLandOnTheirPixel) {
  const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN), height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  ASSERT_GT(width, 1);
  ASSERT_GT(height, 1);
  auto injector = make_input_injector(false);
  std::vector<POINT> points;
  for (int x = 0; x < width; ++x) points.push_back({x, (x * 7) % height});
  for (int y = 0; y < height; ++y) points.push_back({(y * 5) % width, y});
  int wrong = 0;
  for (const POINT& p : points) {
    injector->pointer(0, p.x, p.y);
    POINT cursor;
    ASSERT_TRUE(GetCursorPos(&cursor));
    if (cursor.x != p.x || cursor.y != p.y) {
      if (++wrong <= 5) ADD_FAILURE() << "asked " << p.x << "," << p.y << ", got " << cursor.x << "," << cursor.y;
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << points.size() << " positions";
}

}  // namespace
}  // namespace veralume
