// The Windows injector against a recording Win32 shim: every SendInput call is kept as
// one line per record, so whole calls are compared.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/rfb.h"
#include "server/input/input_win.h"
#include "server/log.h"

using namespace veralume;
using namespace veralume::win;
using namespace veralume::rfb;

namespace {

using Call = std::vector<std::string>;  // one SendInput call
using Calls = std::vector<Call>;

class RecordingWin32 final : public Win32InputShim {
 public:
  Calls calls;
  int left = 0, top = 0, width = 1920, height = 1080;
  int metric_reads = 0;
  std::map<std::uint16_t, std::uint16_t> scans;  // the layout's scan codes (none: 0)
  bool blocked = false;  // the foreground window refuses input, as UIPI does
  std::uint32_t error = 5;  // ERROR_ACCESS_DENIED
  std::uintptr_t foreground = 0x100;

  unsigned send_input(const std::vector<InputRecord>& records) override {
    EXPECT_FALSE(records.empty());
    Call call;
    for (const auto& r : records) call.push_back(describe(r));
    calls.push_back(call);
    return blocked ? 0 : static_cast<unsigned>(records.size());
  }
  std::uint16_t scan_code(std::uint16_t vk) override {
    auto it = scans.find(vk);
    return it == scans.end() ? 0 : it->second;
  }
  std::uintptr_t foreground_window() override { return foreground; }
  std::uint32_t last_error() override { return blocked ? error : 0; }

  int get_system_metrics(int index) override {
    ++metric_reads;
    switch (index) {
      case METRIC_XVIRTUALSCREEN: return left;
      case METRIC_YVIRTUALSCREEN: return top;
      case METRIC_CXVIRTUALSCREEN: return width;
      case METRIC_CYVIRTUALSCREEN: return height;
    }
    ADD_FAILURE() << "metric " << index;
    return 0;
  }

  Calls take() { return std::exchange(calls, {}); }

  // "key vk=65 scan=0 flags=2" / "mouse 32768,0 data=0 flags=49155"
  static std::string describe(const InputRecord& r) {
    if (r.type == InputRecord::KEYBOARD)
      return "key vk=" + std::to_string(r.keyboard.vk) + " scan=" + std::to_string(r.keyboard.scan) +
             " flags=" + std::to_string(r.keyboard.flags);
    return "mouse " + std::to_string(r.mouse.dx) + "," + std::to_string(r.mouse.dy) +
           " data=" + std::to_string(static_cast<std::int32_t>(r.mouse.data)) +
           " flags=" + std::to_string(r.mouse.flags);
  }
};

std::string vk_down(int vk) { return "key vk=" + std::to_string(vk) + " scan=0 flags=0"; }
std::string vk_up(int vk) { return "key vk=" + std::to_string(vk) + " scan=0 flags=2"; }
// A key Windows sends as an extended key (KEYEVENTF_EXTENDEDKEY).
std::string ext_down(int vk) { return "key vk=" + std::to_string(vk) + " scan=0 flags=1"; }
std::string ext_up(int vk) { return "key vk=" + std::to_string(vk) + " scan=0 flags=3"; }
std::string uni_down(int unit) { return "key vk=0 scan=" + std::to_string(unit) + " flags=4"; }
std::string uni_up(int unit) { return "key vk=0 scan=" + std::to_string(unit) + " flags=6"; }
std::string mouse(int x, int y, std::uint32_t flags, int data = 0) {
  return "mouse " + std::to_string(x) + "," + std::to_string(y) + " data=" + std::to_string(data) +
         " flags=" + std::to_string(flags);
}
constexpr std::uint32_t MOVE = 49153;  // move | absolute | virtual desktop

TEST(WinTranslateKey, Table) {
  using K = Action::Kind;
  struct Case {
    const char* name;
    std::uint32_t keysym;
    bool shortcut;
    bool swap;
    std::optional<Action> expected;
  };
  const Case cases[] = {
      {"a", 'a', false, false, Action{K::unicode, 97}},
      {"a with shortcut", 'a', true, false, Action{K::vk, 65}},
      {"A with shortcut", 'A', true, false, Action{K::vk, 65}},
      {"A", 'A', false, false, Action{K::unicode, 65}},
      {"! with shortcut", '!', true, false, Action{K::vk, 49}},
      {"? with shortcut", '?', true, false, Action{K::vk, VK_OEM_2}},
      {"~ with shortcut", '~', true, false, Action{K::vk, VK_OEM_3}},
      {"space with shortcut", ' ', true, false, Action{K::vk, VK_SPACE}},
      {"space", ' ', false, false, Action{K::unicode, 32}},
      {"| with shortcut", '|', true, false, Action{K::vk, VK_OEM_5}},
      {"e-acute with shortcut", 0xE9, true, false, std::nullopt},
      {"e-acute", 0xE9, false, false, Action{K::unicode, 0xE9}},
      {"euro", 0x010020AC, false, false, Action{K::unicode, 0x20AC}},
      {"EuroSign", 0x20AC, false, false, Action{K::unicode, 0x20AC}},
      {"EcuSign", 0x20A0, false, false, Action{K::unicode, 0x20A0}},
      {"past EuroSign", 0x20AD, false, false, std::nullopt},
      {"Control_L swapped", XK_Control_L, false, true, Action{K::vk, VK_LWIN}},
      {"Super_L swapped", XK_Super_L, false, true, Action{K::vk, VK_LCONTROL}},
      {"Control_R swapped", XK_Control_R, false, true, Action{K::vk, VK_RWIN}},
      {"Super_R", XK_Super_R, false, false, Action{K::vk, VK_RWIN}},
      {"Meta_L swapped", XK_Meta_L, false, true, Action{K::vk, VK_LWIN}},
      {"Meta_L", XK_Meta_L, false, false, Action{K::vk, VK_LWIN}},
      {"ISO_Level3_Shift", XK_ISO_Level3_Shift, false, false, Action{K::vk, VK_RMENU}},
      {"Return with shortcut", XK_Return, true, false, Action{K::vk, VK_RETURN}},
      {"KP_Enter", XK_KP_Enter, false, false, Action{K::vk, VK_KP_ENTER}},
      {"Help", XK_Help, false, false, Action{K::vk, VK_INSERT}},
      {"Menu", XK_Menu, false, false, Action{K::vk, VK_APPS}},
      {"Print", XK_Print, false, false, Action{K::vk, VK_SNAPSHOT}},
      {"keypad 9", XK_KP_0 + 9, false, false, Action{K::vk, 105}},
      {"F24", XK_F1 + 23, false, false, Action{K::vk, 135}},
      {"F25", XK_F1 + 24, false, false, std::nullopt},
      {"KP_Equal", XK_KP_Equal, false, false, std::nullopt},
      {"surrogate", 0x0100D83D, false, false, std::nullopt},
      {"above U+10FFFF", 0x01110000, false, false, std::nullopt},
      {"DEL character", 0x7F, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(translate_key(c.keysym, c.shortcut, c.swap), c.expected);
  }
}

TEST(WinToAbsolute, EdgesAndClamps) {
  struct Case {
    double x, y;
    std::pair<int, int> origin, size;
    std::pair<int, int> expected;
  };
  const Case cases[] = {
      {0, 0, {0, 0}, {1920, 1080}, {0, 0}},
      {1919, 1079, {0, 0}, {1920, 1080}, {65535, 65535}},
      {1, 1, {0, 0}, {1024, 768}, {64, 86}},          // 85 (65535 / 767, rounded) is pixel 0 of 768
      {959.5, 0, {0, 0}, {1920, 1080}, {32734, 0}},   // the pixel under the point: 959
      {-5, 2000, {0, 0}, {1920, 1080}, {0, 65535}},
      {0.99, 1078.5, {0, 0}, {1920, 1080}, {0, 65415}},
      {500, 500, {0, 0}, {1, 1080}, {0, 0}},
      {500, 500, {0, 0}, {1920, 0}, {0, 0}},
      {-1920, 0, {-1920, 0}, {3840, 1080}, {0, 0}},
      {0, 0, {-1920, 0}, {3840, 1080}, {32768, 0}},
      {1919, 0, {-1920, 0}, {3840, 1080}, {65535, 0}},
      {std::nan(""), 3, {0, 0}, {1920, 1080}, {0, 183}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(to_absolute(c.x, c.y, c.origin, c.size), c.expected);
  }
}

// Windows maps an absolute value v to the pixel floor(v * size / 65536): every pixel of
// common desktop sizes comes back as itself.
TEST(WinToAbsolute, EveryPixelMapsBackOntoItself) {
  for (int size : {2, 3, 600, 767, 768, 1024, 1080, 1366, 1920, 2560, 3840, 5120, 7680}) {
    for (int pixel = 0; pixel < size; ++pixel) {
      const std::int64_t v = to_absolute(pixel, 0, {0, 0}, {size, 2}).first;
      ASSERT_EQ(v * size / 65536, pixel) << "size " << size;
      ASSERT_EQ(to_absolute(pixel + 0.75, 0, {0, 0}, {size, 2}).first, v) << "size " << size;
    }
  }
}

class WinInput : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingWin32> shim = std::make_shared<RecordingWin32>();
  win::InputInjector in{shim};
  Calls take() { return shim->take(); }
};

TEST_F(WinInput, CharactersAreUnicodeUnlessAShortcutModifierIsHeld) {
  in.key('c', true);
  in.key('c', false);
  EXPECT_EQ(take(), (Calls{{uni_down(99)}, {uni_up(99)}}));
  in.key(XK_Control_L, true);
  in.key('c', true);
  in.key('c', false);
  in.key(XK_Control_L, false);
  EXPECT_EQ(take(), (Calls{{vk_down(VK_LCONTROL)}, {vk_down(67)}, {vk_up(67)}, {vk_up(VK_LCONTROL)}}));
  // Shift is no shortcut modifier.
  in.key(XK_Shift_L, true);
  in.key('A', true);
  EXPECT_EQ(take(), (Calls{{vk_down(VK_LSHIFT)}, {uni_down('A')}}));
}

TEST_F(WinInput, AReleaseReplaysWhatItsPressSent) {
  in.key('c', true);
  in.key(XK_Control_L, true);
  in.key('c', false);
  EXPECT_EQ(take(), (Calls{{uni_down(99)}, {vk_down(VK_LCONTROL)}, {uni_up(99)}}));
  in.key('e', true);           // with Control held: a virtual key
  in.key(XK_Control_L, false);
  in.key('e', false);
  EXPECT_EQ(take(), (Calls{{vk_down(69)}, {vk_up(VK_LCONTROL)}, {vk_up(69)}}));
}

TEST_F(WinInput, RepeatsReleasesWithoutPressAndUntypableKeysSendNothing) {
  in.key('x', true);
  in.key('x', true);
  in.key('x', false);
  in.key('x', false);
  in.key(XK_Alt_L, false);
  EXPECT_EQ(take(), (Calls{{uni_down('x')}, {uni_up('x')}}));
  in.key(XK_Control_R, true);
  in.key(0xE9, true);  // no virtual key with a shortcut held: dropped, not recorded
  in.key(XK_Control_R, false);
  in.key(0xE9, false);
  in.key(0x0100DFFF, true);
  in.key(0x0100DFFF, false);
  EXPECT_EQ(take(), (Calls{{ext_down(VK_RCONTROL)}, {ext_up(VK_RCONTROL)}}));
}

// Keys by keysym carry the layout's scan code, and the extended-key flag where the key is one
// of the E0 keys: without it AltGr acts as left Alt and the arrows as keypad digits.
TEST_F(WinInput, KeysCarryTheirScanCodeAndTheExtendedFlag) {
  shim->scans = {{VK_RETURN, 0x1C}, {VK_RMENU, 0x38}, {VK_LMENU, 0x38}, {VK_LEFT, 0x4B},
                 {VK_DIVIDE, 0x35}, {VK_NUMLOCK, 0x45}, {VK_DELETE, 0x53}, {0x41, 0x1E}};
  const auto key = [](int vk, int scan, int flags) {
    return "key vk=" + std::to_string(vk) + " scan=" + std::to_string(scan) + " flags=" + std::to_string(flags);
  };
  struct Case {
    std::uint32_t keysym;
    std::string down, up;
  };
  const Case cases[] = {
      {XK_Return, key(VK_RETURN, 0x1C, 0), key(VK_RETURN, 0x1C, 2)},
      {XK_KP_Enter, key(VK_RETURN, 0x1C, 1), key(VK_RETURN, 0x1C, 3)},  // keypad Enter, not Return
      {XK_Alt_L, key(VK_LMENU, 0x38, 0), key(VK_LMENU, 0x38, 2)},
      {XK_Alt_R, key(VK_RMENU, 0x38, 1), key(VK_RMENU, 0x38, 3)},
      {XK_Left, key(VK_LEFT, 0x4B, 1), key(VK_LEFT, 0x4B, 3)},
      {XK_KP_Divide, key(VK_DIVIDE, 0x35, 1), key(VK_DIVIDE, 0x35, 3)},
      {XK_Num_Lock, key(VK_NUMLOCK, 0x45, 1), key(VK_NUMLOCK, 0x45, 3)},
      {XK_Delete, key(VK_DELETE, 0x53, 1), key(VK_DELETE, 0x53, 3)},
      {XK_Control_R, key(VK_RCONTROL, 0, 1), key(VK_RCONTROL, 0, 3)},
  };
  for (const auto& c : cases) {
    in.key(c.keysym, true);
    in.key(c.keysym, false);
    EXPECT_EQ(take(), (Calls{{c.down}, {c.up}})) << std::hex << c.keysym;
  }
  for (int vk : {VK_HOME, VK_END, VK_PRIOR, VK_NEXT, VK_INSERT, VK_UP, VK_DOWN, VK_RIGHT})
    EXPECT_TRUE(is_extended_vk(static_cast<std::uint16_t>(vk))) << vk;
  for (int vk : {VK_RETURN, VK_LCONTROL, VK_LSHIFT, VK_RSHIFT, VK_NUMPAD0, VK_ADD, VK_ESCAPE, std::uint16_t{0x41}})
    EXPECT_FALSE(is_extended_vk(static_cast<std::uint16_t>(vk))) << vk;
  // A shortcut by virtual key carries its scan code too.
  in.key(XK_Control_L, true);
  in.key('a', true);
  in.key('a', false);
  in.key(XK_Control_L, false);
  EXPECT_EQ(take()[1], Call{key(0x41, 0x1E, 0)});
}

// Input Windows refuses (an elevated foreground window) is reported once per window, in
// words the user can act on.
TEST_F(WinInput, InputBlockedByAnElevatedWindowIsWarnedOncePerWindow) {
  static std::vector<std::string> warnings;
  static bool installed = false;
  if (!installed) {
    log::controller().add_handler([](const log::Record& r) {
      if (r.level == log::Level::Warning) warnings.push_back(r.message);
    });
    installed = true;
  }
  warnings.clear();
  shim->blocked = true;
  in.key('x', true);
  in.key('x', false);
  in.pointer(0, 10, 10);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "input to an elevated window was blocked by Windows: run Veralume as administrator to control it");
  shim->foreground = 0x200;  // another elevated window
  in.key('y', true);
  in.key('y', false);
  EXPECT_EQ(warnings.size(), 2u);
  shim->blocked = false;
  in.key('z', true);
  EXPECT_EQ(warnings.size(), 2u);
  EXPECT_EQ(take().size(), 6u) << "refused input is still sent, not held back";
}

TEST_F(WinInput, AstralCharactersGoAsTwoCodeUnitsInOneCall) {
  in.key(0x0101F600, true);
  in.key(0x0101F600, false);
  EXPECT_EQ(take(), (Calls{{uni_down(0xD83D), uni_down(0xDE00)}, {uni_up(0xD83D), uni_up(0xDE00)}}));
}

TEST_F(WinInput, ModifierCountsAndTheSwap) {
  in.key(XK_Alt_R, true);
  in.key(XK_ISO_Level3_Shift, true);
  in.key(XK_Alt_R, false);
  in.key('a', true);  // VK_RMENU still counted once: shortcut
  in.key(XK_ISO_Level3_Shift, false);
  in.key('b', true);
  EXPECT_EQ(take(), (Calls{{ext_down(VK_RMENU)}, {ext_down(VK_RMENU)}, {ext_up(VK_RMENU)}, {vk_down(65)},
                           {ext_up(VK_RMENU)}, {uni_down('b')}}));

  win::InputInjector swapped(shim, true);
  swapped.key(XK_Super_L, true);
  swapped.key('v', true);
  swapped.key(XK_Super_L, false);  // keyed by the keysym as sent
  swapped.key(XK_Control_L, true);
  swapped.release_all();
  EXPECT_EQ(take(), (Calls{{vk_down(VK_LCONTROL)}, {vk_down(86)}, {vk_up(VK_LCONTROL)}, {ext_down(VK_LWIN)},
                           {vk_up(86)}, {ext_up(VK_LWIN)}}));
}

TEST_F(WinInput, PointerMessagesGoAsOneCall) {
  in.pointer(BTN_LEFT, 959.5, 0);
  EXPECT_EQ(take(), (Calls{{mouse(32734, 0, MOVE), mouse(32734, 0, MOVE | 2)}}));
  in.pointer(BTN_LEFT, 959.5, 0);  // nothing new
  EXPECT_EQ(take(), Calls{});
  in.pointer(BTN_LEFT, 1919, 1079);
  in.pointer(BTN_MIDDLE | BTN_RIGHT, 1919, 1079);
  EXPECT_EQ(take(), (Calls{{mouse(65535, 65535, MOVE)},
                           {mouse(65535, 65535, MOVE | 4), mouse(65535, 65535, MOVE | 8),
                            mouse(65535, 65535, MOVE | 32)}}));
  in.pointer(0, 0, 0);
  EXPECT_EQ(take(), (Calls{{mouse(0, 0, MOVE), mouse(0, 0, MOVE | 16), mouse(0, 0, MOVE | 64)}}));
}

TEST_F(WinInput, WheelBitsScrollWhenNewlySet) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> masks;
    Calls calls;
    int lines = 3;
  };
  const Case cases[] = {
      {"up then release", {8, 0}, {{mouse(0, 0, 2048, 360)}}},
      {"down", {16}, {{mouse(0, 0, 2048, -360)}}},
      {"left is negative", {32}, {{mouse(0, 0, 4096, -360)}}},
      {"right is positive", {64}, {{mouse(0, 0, 4096, 360)}}},
      {"held", {8, 8}, {{mouse(0, 0, 2048, 360)}}},
      {"up and down cancel", {24}, {}},
      {"left and right cancel", {96}, {}},
      {"both axes", {8 | 64}, {{mouse(0, 0, 2048, 360), mouse(0, 0, 4096, 360)}}},
      {"one line a notch", {16}, {{mouse(0, 0, 2048, -120)}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<RecordingWin32>();
    win::InputInjector injector(recorder, false, c.lines);
    injector.pointer(0, 0, 0);
    recorder->take();
    for (std::uint8_t mask : c.masks) injector.pointer(mask, 0, 0);
    EXPECT_EQ(recorder->take(), c.calls);
  }
  // A move, a button and a wheel of one message share the call, in that order.
  in.pointer(BTN_RIGHT | BTN_WHEEL_DOWN, 1919, 0);
  EXPECT_EQ(take(), (Calls{{mouse(65535, 0, MOVE), mouse(65535, 0, MOVE | 8), mouse(65535, 0, 2048, -360)}}));
}

TEST_F(WinInput, MetricsAreReadOnEveryMessage) {
  in.pointer(0, 0, 0);
  EXPECT_EQ(shim->metric_reads, 4);
  shim->left = -1920;
  shim->width = 3840;
  in.pointer(0, -1920, 0);
  in.pointer(0, 1919, 0);
  shim->width = 1;  // degenerate: every record at (0, 0)
  in.pointer(BTN_LEFT, 50, 50);
  EXPECT_EQ(take(), (Calls{{mouse(0, 0, MOVE)}, {mouse(0, 0, MOVE)}, {mouse(65535, 0, MOVE)},
                           {mouse(0, 0, MOVE), mouse(0, 0, MOVE | 2)}}));
  EXPECT_EQ(shim->metric_reads, 16);
}

TEST_F(WinInput, ReleaseAllReleasesKeysInOrderThenButtons) {
  in.release_all();
  EXPECT_EQ(take(), Calls{});
  in.key(XK_Shift_L, true);
  in.key('a', true);
  in.pointer(BTN_LEFT | BTN_WHEEL_UP, 10, 20);
  take();
  in.release_all();
  EXPECT_EQ(take(), (Calls{{vk_up(VK_LSHIFT)}, {uni_up('a')}, {mouse(342, 1214, MOVE | 4)}}));
  in.release_all();
  in.key('a', false);
  in.key(XK_Control_L, true);  // counts are back at 0: not a shortcut until this press
  in.key('a', true);
  EXPECT_EQ(take(), (Calls{{vk_down(VK_LCONTROL)}, {vk_down(65)}}));
}

}  // namespace

// ---- the host's keyboard layout ----

// A recording shim that knows a few keys of one of four layouts, as VkKeyScanEx reports them.
class LayoutWin32 final : public Win32InputShim {
 public:
  explicit LayoutWin32(std::shared_ptr<RecordingWin32> recorder, std::map<char16_t, LayoutKey> keys)
      : _recorder(std::move(recorder)), _keys(std::move(keys)) {}
  unsigned send_input(const std::vector<InputRecord>& records) override { return _recorder->send_input(records); }
  int get_system_metrics(int index) override { return _recorder->get_system_metrics(index); }
  std::optional<LayoutKey> layout_key(char16_t ch) override {
    auto it = _keys.find(ch);
    if (it == _keys.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::shared_ptr<RecordingWin32> _recorder;
  std::map<char16_t, LayoutKey> _keys;
};

constexpr std::uint8_t SHIFT = SHIFT_STATE_SHIFT, ALTGR = SHIFT_STATE_CTRL | SHIFT_STATE_ALT;
constexpr std::uint8_t VK_OEM_102 = 0xE2;

// Keys of the US, French, German and UK layouts (Windows' own virtual keys and shift states).
std::map<char16_t, LayoutKey> layout_table(const std::string& name) {
  if (name == "us")
    return {{u'a', {0x41, 0}},  {u'A', {0x41, SHIFT}}, {u'@', {0x32, SHIFT}}, {u'{', {VK_OEM_4, SHIFT}},
            {u'1', {0x31, 0}},  {u'z', {0x5A, 0}},     {u'+', {VK_OEM_PLUS, SHIFT}}};
  if (name == "fr")
    return {{u'a', {0x41, 0}},         {u'@', {0x30, ALTGR}},       {u'{', {0x34, ALTGR}},
            {u'1', {0x31, SHIFT}},     {u'~', {0x32, ALTGR, true}}, {u'\u00e9', {0x32, 0}},
            {u'\u20ac', {0x45, ALTGR}}, {u'^', {VK_OEM_6, 0, true}}, {u'z', {0x5A, 0}}};
  if (name == "de")
    return {{u'@', {0x51, ALTGR}},    {u'{', {0x37, ALTGR}},   {u'#', {VK_OEM_2, 0}},  {u'\u00df', {VK_OEM_4, 0}},
            {u'\u20ac', {0x45, ALTGR}}, {u'z', {0x5A, 0}},      {u'+', {VK_OEM_PLUS, 0}}, {u'1', {0x31, 0}}};
  return {{u'@', {VK_OEM_3, SHIFT}}, {u'"', {0x32, SHIFT}},     {u'#', {VK_OEM_7, 0}},     {u'\\', {VK_OEM_102, 0}},
          {u'~', {VK_OEM_7, SHIFT}}, {u'\u20ac', {0x34, ALTGR}}, {u'\u00a3', {0x33, SHIFT}}};
}

// A US viewer's keys reach a host with another layout as that layout's keys, typed with exactly
// the shift state each needs: the viewer's Shift is lifted and put back around a key that needs
// none, AltGr is pressed as Control+Alt; a character the layout lacks, or has only on a dead
// key, goes as Unicode input.
TEST(WinLayouts, CharactersTypeWithExactlyTheShiftStateTheirKeyNeeds) {
  struct Case {
    const char* layout;
    char32_t ch;
    bool viewer_shift;  // the viewer holds Shift around the key, as a US keyboard types it
    Calls expected;     // the key's press and release
  };
  const auto altgr = [](int vk, bool lift_shift) {
    Call call;
    if (lift_shift) call.push_back(vk_up(VK_LSHIFT));
    for (const auto& r : {vk_down(VK_LCONTROL), ext_down(VK_RMENU), vk_down(vk), ext_up(VK_RMENU), vk_up(VK_LCONTROL)})
      call.push_back(r);
    if (lift_shift) call.push_back(vk_down(VK_LSHIFT));
    return Calls{call, {vk_up(vk)}};
  };
  const Case cases[] = {
      {"us", U'a', false, {{vk_down(0x41)}, {vk_up(0x41)}}},
      {"us", U'A', true, {{vk_down(0x41)}, {vk_up(0x41)}}},
      {"us", U'A', false, {{vk_down(VK_LSHIFT), vk_down(0x41), vk_up(VK_LSHIFT)}, {vk_up(0x41)}}},
      {"us", U'@', true, {{vk_down(0x32)}, {vk_up(0x32)}}},
      {"us", U'\u00e9', false, {{uni_down(0xE9)}, {uni_up(0xE9)}}},  // not on the layout
      {"fr", U'@', true, altgr(0x30, true)},
      {"fr", U'{', true, altgr(0x34, true)},
      {"fr", U'\u20ac', false, altgr(0x45, false)},
      {"fr", U'1', false, {{vk_down(VK_LSHIFT), vk_down(0x31), vk_up(VK_LSHIFT)}, {vk_up(0x31)}}},
      {"fr", U'\u00e9', false, {{vk_down(0x32)}, {vk_up(0x32)}}},
      {"fr", U'~', true, {{uni_down('~')}, {uni_up('~')}}},  // a dead key there
      {"fr", U'^', true, {{uni_down('^')}, {uni_up('^')}}},
      {"de", U'@', true, altgr(0x51, true)},
      {"de", U'#', true, {{vk_up(VK_LSHIFT), vk_down(VK_OEM_2), vk_down(VK_LSHIFT)}, {vk_up(VK_OEM_2)}}},
      {"de", U'\u00df', false, {{vk_down(VK_OEM_4)}, {vk_up(VK_OEM_4)}}},
      {"gb", U'@', true, {{vk_down(VK_OEM_3)}, {vk_up(VK_OEM_3)}}},
      {"gb", U'"', true, {{vk_down(0x32)}, {vk_up(0x32)}}},
      {"gb", U'#', true, {{vk_up(VK_LSHIFT), vk_down(VK_OEM_7), vk_down(VK_LSHIFT)}, {vk_up(VK_OEM_7)}}},
      {"gb", U'\\', false, {{vk_down(VK_OEM_102)}, {vk_up(VK_OEM_102)}}},
      {"gb", U'\u20ac', false, altgr(0x34, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " U+" + std::to_string(static_cast<int>(c.ch)));
    auto recorder = std::make_shared<RecordingWin32>();
    win::InputInjector in(std::make_shared<LayoutWin32>(recorder, layout_table(c.layout)));
    const std::uint32_t keysym = char_to_keysym(c.ch);
    if (c.viewer_shift) in.key(XK_Shift_L, true);
    recorder->take();
    in.key(keysym, true);
    in.key(keysym, false);
    EXPECT_EQ(recorder->take(), c.expected);
    if (c.viewer_shift) in.key(XK_Shift_L, false);
    EXPECT_EQ(recorder->take(), c.viewer_shift ? Calls{{vk_up(VK_LSHIFT)}} : Calls{});
  }
}

// With Control held, a character presses the key that carries it on the host's layout, and the
// viewer's modifiers stay as they are: Control+Z on a German keyboard, Control+plus (zoom) where
// plus needs no Shift, Control+e-acute on a French keyboard.
TEST(WinLayouts, ShortcutsPressTheLayoutsKeyWithTheViewersModifiers) {
  struct Case {
    const char* layout;
    std::vector<std::uint32_t> held;
    std::uint32_t keysym;
    Call press;
  };
  const Case cases[] = {
      {"de", {XK_Control_L}, 'z', {vk_down(0x5A)}},
      {"de", {XK_Control_L, XK_Shift_L}, '+', {vk_down(VK_OEM_PLUS)}},
      {"us", {XK_Control_L, XK_Shift_L}, '+', {vk_down(VK_OEM_PLUS)}},
      {"fr", {XK_Control_L}, 0xE9, {vk_down(0x32)}},
      {"fr", {XK_Control_L}, 'q', {vk_down(0x51)}},  // not in the table: the US key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + std::to_string(c.keysym));
    auto recorder = std::make_shared<RecordingWin32>();
    win::InputInjector in(std::make_shared<LayoutWin32>(recorder, layout_table(c.layout)));
    for (auto ks : c.held) in.key(ks, true);
    recorder->take();
    in.key(c.keysym, true);
    EXPECT_EQ(recorder->take(), Calls{c.press});
    in.release_all();
  }
}

std::string scan(int code, std::uint32_t flags) {
  return "key vk=0 scan=" + std::to_string(code) + " flags=" + std::to_string(flags);
}

// Keys by position go as scan codes, E0 keys with the extended flag; NumLock and Pause as their
// virtual keys. Modifiers by position count for shortcuts typed by keysym; release_all lets go
// of them; a code of 0 goes by keysym.
TEST_F(WinInput, KeysByScanCode) {
  in.key_code(0x1E, 'a', true);
  in.key_code(0x1E, 'a', true);  // auto-repeat
  in.key_code(0x1E, 'A', false);
  in.key_code(0xCD, XK_Right, true);
  in.key_code(0xCD, XK_Right, false);
  in.key_code(0x45, XK_Num_Lock, true);
  in.key_code(0x45, XK_Num_Lock, false);
  in.key_code(0xC6, XK_Pause, true);
  in.key_code(0xC6, XK_Pause, false);
  EXPECT_EQ(take(), (Calls{{scan(0x1E, SI_SCANCODE)}, {scan(0x1E, SI_SCANCODE)}, {scan(0x1E, SI_SCANCODE | SI_KEYUP)},
                           {scan(0x4D, SI_SCANCODE | SI_EXTENDEDKEY)},
                           {scan(0x4D, SI_SCANCODE | SI_EXTENDEDKEY | SI_KEYUP)},
                           {vk_down(VK_NUMLOCK)}, {vk_up(VK_NUMLOCK)}, {vk_down(VK_PAUSE)}, {vk_up(VK_PAUSE)}}));
  in.key_code(0x9D, XK_Control_R, true);
  in.key('c', true);  // a shortcut: Control is held by position
  in.key_code(0, 'x', true);
  in.release_all();
  EXPECT_EQ(take(), (Calls{{scan(0x1D, SI_SCANCODE | SI_EXTENDEDKEY)}, {vk_down(67)}, {vk_down(88)},
                           {scan(0x1D, SI_SCANCODE | SI_EXTENDEDKEY | SI_KEYUP)}, {vk_up(67)}, {vk_up(88)}}));
}
