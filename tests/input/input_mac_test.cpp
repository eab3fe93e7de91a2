// The macOS injector against a recording Quartz shim: every posted event is described as
// one line and whole sequences are compared.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/rfb.h"
#include "common/utf8.h"
#include "server/input/input_mac.h"

using namespace veralume;
using namespace veralume::mac;
using namespace veralume::rfb;

namespace {

// One record type serves keyboard, mouse and scroll events, and kind decides which fields mean
// anything. The defaults double as "never set": click_state is -1, and flags_set and text_set are
// false until the matching setter runs, so a test can tell flags of zero from flags that were
// never assigned.
struct Recorded {
  enum class Kind { Keyboard, Mouse, Scroll } kind;
  EventType type = EventType::KeyDown;
  std::uint16_t key_code = 0;
  bool down = false;
  double x = 0, y = 0;
  MouseButton button = MouseButton::Left;
  std::int32_t wheel1 = 0, wheel2 = 0;
  std::uint64_t flags = 0;
  bool flags_set = false;
  std::u16string text;
  bool text_set = false;
  std::int64_t click_state = -1;
  int posted = 0;
  int released = 0;
};

// Stands in for Quartz by keeping every created event as a Recorded and handing out its address as
// the EventRef. The setters and post change that record in place, and take() turns the posted ones
// into text.
class RecordingQuartz final : public QuartzShim {
 public:
  std::deque<Recorded> created;     // stable addresses: an EventRef points into it
  // Pointers into created, which is never cleared during a test, so they stay valid after take()
  // and after release().
  std::vector<Recorded*> posted;    // in post order
  // While true, each create call returns null and records nothing, so such an event is also absent
  // from the check in TearDown.
  bool fail_creation = false;

  EventRef create_keyboard_event(std::uint16_t key_code, bool down) override {
    Recorded r{Recorded::Kind::Keyboard};
    // down is stored apart from type because set_type may later turn the event into FlagsChanged;
    // describe() can then still print "fc 56 down" or "fc 56 up".
    r.type = down ? EventType::KeyDown : EventType::KeyUp;
    r.down = down;
    r.key_code = key_code;
    return add(r);
  }
  EventRef create_mouse_event(EventType type, double x, double y, MouseButton button) override {
    Recorded r{Recorded::Kind::Mouse};
    r.type = type;
    r.x = x;
    r.y = y;
    r.button = button;
    return add(r);
  }
  EventRef create_scroll_wheel_event(ScrollUnit unit, std::int32_t wheel1, std::int32_t wheel2) override {
    // Each wheel event must count in lines; a pixel unit would fail the test here, since
    // describe() does not print the unit.
    EXPECT_EQ(unit, ScrollUnit::Line);
    Recorded r{Recorded::Kind::Scroll};
    r.type = EventType::ScrollWheel;
    r.wheel1 = wheel1;
    r.wheel2 = wheel2;
    return add(r);
  }
  void set_type(EventRef event, EventType type) override { get(event).type = type; }
  // Marks the flags as assigned even when they are zero, which describe() prints as "-" rather
  // than "no-flags".
  void set_flags(EventRef event, std::uint64_t flags) override {
    get(event).flags = flags;
    get(event).flags_set = true;
  }
  // length counts UTF-16 units, and the text is copied, so the caller's buffer need not outlive
  // the call or end in a zero.
  void set_unicode_string(EventRef event, const char16_t* units, std::size_t length) override {
    get(event).text.assign(units, length);
    get(event).text_set = true;
  }
  void set_click_state(EventRef event, std::int64_t count) override { get(event).click_state = count; }
  // Only the pointer is queued. The line is made later by take(), so it shows the record as it is
  // then, not as it was when posted.
  void post(EventRef event) override {
    ++get(event).posted;
    posted.push_back(&get(event));
  }
  // Counts the release but keeps the record alive, because take() usually describes the event
  // after the injector has let go of it.
  void release(EventRef event) override { ++get(event).released; }
  // Returns whatever layout holds at the time of the call, so a test can switch layouts between
  // two key messages.
  std::vector<LayoutKey> layout_keys() override { return layout; }

  std::vector<LayoutKey> layout;  // the current keyboard layout (empty: unknown)

  // One line per posted event, then forget them.
  std::vector<std::string> take() {
    // Clearing posted makes each call report only what came since the previous one; the records
    // stay in created for TearDown.
    std::vector<std::string> lines;
    for (const Recorded* r : posted) lines.push_back(describe(*r));
    posted.clear();
    return lines;
  }

  // Builds the notation used by the expectations. Flag letters come in the fixed order S, C, O, M,
  // so Shift with Command is "SM" whatever order they were pressed in. A '!' press reads: key 18
  // down S "!"/1.
  static std::string describe(const Recorded& r) {
    std::string flags;
    if (r.flags & FLAG_MASK_SHIFT) flags += 'S';
    if (r.flags & FLAG_MASK_CONTROL) flags += 'C';
    if (r.flags & FLAG_MASK_ALTERNATE) flags += 'O';
    if (r.flags & FLAG_MASK_COMMAND) flags += 'M';
    if (flags.empty()) flags = "-";
    // Comes last so that it replaces the "-" an unassigned, zero flags value has just produced.
    if (!r.flags_set) flags = "no-flags";
    std::string out;
    switch (r.kind) {
      case Recorded::Kind::Keyboard:
        out = r.type == EventType::FlagsChanged ? "fc " : "key ";
        out += std::to_string(r.key_code) + (r.down ? " down " : " up ") + flags;
        // The number after the slash is the length in UTF-16 units, not characters: U+1F600 prints
        // as "/2". An event without text gets no quotes at all, which differs from one with an
        // empty text.
        if (r.text_set) out += " \"" + utf8(r.text) + "\"/" + std::to_string(r.text.size());
        break;
      case Recorded::Kind::Mouse:
        out = type_name(r.type) + " " + number(r.x) + "," + number(r.y) + " " + button_name(r.button);
        // Moves and drags are expected to carry no click count, so the part is left out unless
        // set_click_state was called.
        if (r.click_state >= 0) out += " click=" + std::to_string(r.click_state);
        out += " " + flags;
        break;
      case Recorded::Kind::Scroll:
        out = "scroll " + std::to_string(r.wheel1) + "," + std::to_string(r.wheel2) + " " + flags;
        break;
    }
    return out;
  }

  // %g drops trailing zeros, so 10.5 prints as "10.5" and 20.0 as "20", which keeps the expected
  // lines short.
  static std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
  }

  static std::string utf8(const std::u16string& units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
      char32_t c = units[i];
      // Joins a surrogate pair into one code point and skips its second half. For D83D DE00:
      // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate at the very end has no partner
      // and is passed on as it is.
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size()) c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
      append_utf8(out, c);
    }
    return out;
  }

  static std::string type_name(EventType type) {
    switch (type) {
      case EventType::LeftMouseDown: return "LeftDown";
      case EventType::LeftMouseUp: return "LeftUp";
      case EventType::RightMouseDown: return "RightDown";
      case EventType::RightMouseUp: return "RightUp";
      case EventType::MouseMoved: return "Moved";
      case EventType::LeftMouseDragged: return "LeftDragged";
      case EventType::RightMouseDragged: return "RightDragged";
      case EventType::OtherMouseDown: return "OtherDown";
      case EventType::OtherMouseUp: return "OtherUp";
      case EventType::OtherMouseDragged: return "OtherDragged";
      // A type the mouse tests do not expect still gets a visible text, so it shows up as a
      // mismatch in the compared lines.
      default: return "type" + std::to_string(static_cast<int>(type));
    }
  }

  static std::string button_name(MouseButton button) {
    switch (button) {
      case MouseButton::Left: return "left";
      case MouseButton::Right: return "right";
      case MouseButton::Center: return "center";
    }
    return "?";
  }

 private:
  // A deque keeps references to its elements valid across push_back; with a vector, growth would
  // leave earlier handles and the pointers in posted dangling.
  EventRef add(const Recorded& r) {
    if (fail_creation) return nullptr;
    created.push_back(r);
    return reinterpret_cast<EventRef>(&created.back());
  }
  // Undoes the cast in add(), so the handle must be a non-null one that add() returned.
  static Recorded& get(EventRef event) { return *reinterpret_cast<Recorded*>(event); }
};

// Gives each test its own shim and a clock it moves by hand. Injectors made here share that shim,
// so their events land in one list in post order.
class MacInput : public ::testing::Test {
 protected:
  // Runs after each test over all events it created, including those already taken, so a leaked,
  // unposted or twice released event fails even where the test compared no lines for it.
  void TearDown() override {
    // Every event is posted once and then released.
    for (const Recorded& r : shim->created) {
      EXPECT_EQ(r.posted, 1) << RecordingQuartz::describe(r);
      EXPECT_EQ(r.released, 1) << RecordingQuartz::describe(r);
    }
  }

  // Each call gives an injector with no keys or buttons held. The clock lambda reads now when it
  // is called, so changing now afterwards takes effect; it captures this, so the injector must not
  // outlive the fixture.
  mac::InputInjector make(bool swap = false, int scroll_lines = 3) {
    return mac::InputInjector(shim, swap, scroll_lines, [this] { return now; });
  }
  std::vector<std::string> take() { return shim->take(); }

  std::shared_ptr<RecordingQuartz> shim = std::make_shared<RecordingQuartz>();
  // In seconds, the unit in which the click tests state their half-second limit.
  double now = 10.0;
};

using Lines = std::vector<std::string>;

// One press checked in isolation: the keys in held go down first and their events are thrown away,
// then the single press of keysym is compared. An empty press list means that nothing may be
// posted.
struct KeyCase {
  const char* name;
  std::vector<std::uint32_t> held;  // pressed first
  std::uint32_t keysym;
  Lines press;  // what the press posts
};

TEST_F(MacInput, KeyPressTranslation) {
  // The layout is empty here, so the US keys apply. With Control, Option or Command held, a US
  // character is posted as key and flags without text; with only Shift or nothing it carries its
  // text. A character on no US key, such as e-acute, goes as key 0 with its text and without the
  // Option flag. Unicode keysyms are 0x01000000 plus the code point, so 0x0100003B is ';'.
  const KeyCase cases[] = {
      {"Shift+A", {XK_Shift_L}, 'A', {"key 0 down S \"A\"/1"}},
      {"! alone: Shift from its key", {}, '!', {"key 18 down S \"!\"/1"}},
      {"Control+c", {XK_Control_L}, 'c', {"key 8 down C"}},
      {"Option+e", {XK_Alt_L}, 'e', {"key 14 down O"}},
      {"Option+e-acute: no Option on a character", {XK_Alt_L}, 0xE9, {"key 0 down - \"\u00e9\"/1"}},
      {"Command+q", {XK_Super_L}, 'q', {"key 12 down M"}},
      {"Meta is Command", {XK_Meta_R}, 'v', {"key 9 down M"}},
      {"ISO_Level3_Shift is Option", {XK_ISO_Level3_Shift}, '[', {"key 33 down O"}},
      {"Shift does not suppress", {XK_Shift_R}, '~', {"key 50 down S \"~\"/1"}},
      {"capital: Shift from its key", {}, 'Z', {"key 6 down S \"Z\"/1"}},
      {"Unicode keysym of a US character", {}, 0x0100003B, {"key 41 down - \";\"/1"}},
      {"U+1F600", {}, 0x0101F600, {"key 0 down - \"\U0001F600\"/2"}},
      {"space", {}, ' ', {"key 49 down - \" \"/1"}},
      {"grave", {}, '`', {"key 50 down - \"`\"/1"}},
      {"Return carries no character", {XK_Control_L}, XK_Return, {"key 36 down C"}},
      {"F1", {}, XK_F1, {"key 122 down -"}},
      {"F13", {}, XK_F1 + 12, {"key 105 down -"}},
      {"F20", {}, XK_F1 + 19, {"key 90 down -"}},
      {"keypad 0", {}, XK_KP_0, {"key 82 down -"}},
      {"keypad 7", {}, XK_KP_0 + 7, {"key 89 down -"}},
      {"keypad 8", {}, XK_KP_0 + 8, {"key 91 down -"}},
      {"keypad =", {}, XK_KP_Equal, {"key 81 down -"}},
      {"Help like Insert", {}, XK_Help, {"key 114 down -"}},
      {"Insert", {}, XK_Insert, {"key 114 down -"}},
      {"F21", {}, XK_F1 + 20, {}},
      {"Menu", {}, XK_Menu, {}},
      {"Print", {}, XK_Print, {}},
      {"Pause", {}, XK_Pause, {}},
      {"Scroll_Lock", {}, XK_Scroll_Lock, {}},
      {"DEL character", {}, 0x7F, {}},
      {"NoSymbol", {}, 0, {}},
      {"surrogate", {}, 0x0100D800, {}},
      {"above U+10FFFF", {}, 0x01110000, {}},
  };
  // A new injector for each case keeps modifiers held in one row from leaking into the next; the
  // first take() drops the "fc" lines of the held keys.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto injector = make();
    for (std::uint32_t k : c.held) injector.key(k, true);
    take();
    injector.key(c.keysym, true);
    EXPECT_EQ(take(), c.press);
  }
}

// Keyboard layouts as UCKeyTranslate describes them: every character key with what it types
// alone and with Shift. The US layout, and the Apple French (AZERTY), German (QWERTZ) and
// British layouts as changes of it.
std::vector<LayoutKey> us_layout() {
  // Both strings run in parallel: the same index is the same key, as with index 26, which is '1'
  // in plain and '!' in shifted. A character inserted in one must be inserted in the other at the
  // same place.
  const std::u32string plain = U"abcdefghijklmnopqrstuvwxyz1234567890-=[];'\\,./`";
  const std::u32string shifted = U"ABCDEFGHIJKLMNOPQRSTUVWXYZ!@#$%^&*()_+{}:\"|<>?~";
  std::vector<LayoutKey> keys;
  // The optional from char_keycode is dereferenced unchecked, so every character in plain must
  // have a US key.
  for (std::size_t i = 0; i < plain.size(); ++i) keys.push_back({*char_keycode(plain[i]), plain[i], shifted[i]});
  return keys;
}

// Replaces whole entries by key code and leaves all others as on US. A change whose key code is
// not in the US list has no effect, so this can alter keys but not add them.
std::vector<LayoutKey> changed_layout(const std::vector<LayoutKey>& changes) {
  std::vector<LayoutKey> keys = us_layout();
  for (const LayoutKey& change : changes)
    for (LayoutKey& key : keys)
      if (key.key_code == change.key_code) key = change;
  return keys;
}

// Zeros mark a key that types no character by itself: key 33 is '[' on US, and here '[' is then on
// no key at all. The digits sit in the shifted column, as with key 18, which types '&' alone and
// '1' with Shift.
const std::vector<LayoutKey> AZERTY = changed_layout({
    {12, U'a', U'A'}, {13, U'z', U'Z'}, {0, U'q', U'Q'}, {6, U'w', U'W'}, {41, U'm', U'M'},
    {46, U',', U'?'}, {43, U';', U'.'}, {47, U':', U'/'}, {44, U'=', U'+'}, {39, U'\u00f9', U'%'},
    {33, 0, 0}, {30, U'$', U'*'}, {18, U'&', U'1'}, {19, U'\u00e9', U'2'}, {20, U'"', U'3'},
    {21, U'\'', U'4'}, {23, U'(', U'5'}, {22, U'\u00a7', U'6'}, {26, U'\u00e8', U'7'}, {28, U'!', U'8'},
    {25, U'\u00e7', U'9'}, {29, U'\u00e0', U'0'}, {27, U')', U'\u00b0'}, {24, U'-', U'_'},
});
// Y and Z trade places: key 16 types z and key 6 types y. The '/' of key 44 moves to the shifted
// side of key 26.
const std::vector<LayoutKey> QWERTZ = changed_layout({
    {16, U'z', U'Z'}, {6, U'y', U'Y'}, {41, U'\u00f6', U'\u00d6'}, {39, U'\u00e4', U'\u00c4'},
    {33, U'\u00fc', U'\u00dc'}, {27, U'\u00df', U'?'}, {24, 0, 0}, {44, U'-', U'_'},
    {19, U'2', U'"'}, {22, U'6', U'&'}, {26, U'7', U'/'},
});

// British: Shift+3 is the pound sign, and # is on no key without Option.
const std::vector<LayoutKey> BRITISH = changed_layout({{20, U'3', U'\u00a3'}});

// Like KeyCase, with a layout to install first. It is held by pointer, so the layout must outlive
// the table of cases.
struct LayoutCase {
  const char* name;
  const std::vector<LayoutKey>* layout;  // nullptr: the layout cannot be read
  std::vector<std::uint32_t> held;
  std::uint32_t keysym;
  Lines press;
};

// A shortcut looks for its character among both the plain and the shifted characters of the
// layout, and falls back to the US key if it is on neither. Unlike typed text it never gains a
// Shift of its own: AZERTY Command+1 finds '1' on the shifted side of key 18 and posts "key 18
// down M". S appears only in rows that hold Shift.
TEST_F(MacInput, ShortcutsPressTheKeyThatTypesTheCharacterOnTheCurrentLayout) {
  const auto us = us_layout();
  const LayoutCase cases[] = {
      {"US Command+a", &us, {XK_Super_L}, 'a', {"key 0 down M"}},
      {"US Command+q", &us, {XK_Super_L}, 'q', {"key 12 down M"}},
      {"US Command+Shift+Z", &us, {XK_Super_L, XK_Shift_L}, 'Z', {"key 6 down SM"}},
      {"US Command+?", &us, {XK_Super_L, XK_Shift_L}, '?', {"key 44 down SM"}},
      {"AZERTY Command+a is not Command+q", &AZERTY, {XK_Super_L}, 'a', {"key 12 down M"}},
      {"AZERTY Command+q", &AZERTY, {XK_Super_L}, 'q', {"key 0 down M"}},
      {"AZERTY Command+w", &AZERTY, {XK_Super_L}, 'w', {"key 6 down M"}},
      {"AZERTY Command+z", &AZERTY, {XK_Super_L}, 'z', {"key 13 down M"}},
      {"AZERTY Command+m", &AZERTY, {XK_Super_L}, 'm', {"key 41 down M"}},
      {"AZERTY Control+comma", &AZERTY, {XK_Control_L}, ',', {"key 46 down C"}},
      {"AZERTY Command+1 is a shifted key there", &AZERTY, {XK_Super_L}, '1', {"key 18 down M"}},
      {"AZERTY Command+= ", &AZERTY, {XK_Super_L}, '=', {"key 44 down M"}},
      {"AZERTY Option+[ is on no key: its US key", &AZERTY, {XK_Alt_L}, '[', {"key 33 down O"}},
      {"AZERTY plain a types by value", &AZERTY, {}, 'a', {"key 12 down - \"a\"/1"}},
      {"QWERTZ Command+z", &QWERTZ, {XK_Super_L}, 'z', {"key 16 down M"}},
      {"QWERTZ Command+y", &QWERTZ, {XK_Super_L}, 'y', {"key 6 down M"}},
      {"QWERTZ Command+c", &QWERTZ, {XK_Super_L}, 'c', {"key 8 down M"}},
      {"QWERTZ Control+-", &QWERTZ, {XK_Control_L}, '-', {"key 44 down C"}},
      {"QWERTZ Command+/ is Shift+7 there", &QWERTZ, {XK_Super_L}, '/', {"key 26 down M"}},
      {"British Command+3", &BRITISH, {XK_Super_L}, '3', {"key 20 down M"}},
      {"British Command+@ is Shift+2 as on US", &BRITISH, {XK_Super_L, XK_Shift_L}, '@', {"key 19 down SM"}},
      {"unknown layout: US keys", nullptr, {XK_Super_L}, 'a', {"key 0 down M"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An unreadable layout is passed as an empty list, for which the injector uses the US keys.
    shim->layout = c.layout ? *c.layout : std::vector<LayoutKey>{};
    auto injector = make();
    for (std::uint32_t k : c.held) injector.key(k, true);
    take();
    injector.key(c.keysym, true);
    EXPECT_EQ(take(), c.press);
  }
}

TEST_F(MacInput, ReleaseLiftsTheKeyThePressWentDownOnAfterALayoutChange) {
  auto injector = make();
  // Set after the injector was made, so the expected key 12 also shows that the layout is not
  // fixed at construction.
  shim->layout = AZERTY;
  injector.key(XK_Super_L, true);
  injector.key('a', true);
  shim->layout = us_layout();  // the user switched layouts meanwhile
  // Looked up afresh on the US layout, 'a' would be key 0, and key 12 would stay down on the host.
  // The release has to use the key code remembered from the press.
  injector.key('a', false);
  injector.key(XK_Super_L, false);
  EXPECT_EQ(take(), (Lines{"fc 55 down M", "key 12 down M", "key 12 up M", "fc 55 up -"}));
}

// Each modifier keysym is tracked on its own, and a flag stays set while at least one key that
// gives it is held. The flags on an event already include the change it reports: the first Shift
// goes down with S, the last one goes up with "-".
TEST_F(MacInput, ModifierCountsFollowTheHeldKeys) {
  auto in = make();
  in.key(XK_Shift_L, true);
  EXPECT_EQ(take(), Lines{"fc 56 down S"});
  in.key(XK_Shift_R, true);
  EXPECT_EQ(take(), Lines{"fc 60 down S"});
  in.key(XK_Shift_L, true);  // auto-repeat of a held modifier
  EXPECT_EQ(take(), Lines{});
  in.key(XK_Shift_L, false);  // the other Shift is still down
  EXPECT_EQ(take(), Lines{"fc 56 up S"});
  in.key('A', true);
  EXPECT_EQ(take(), Lines{"key 0 down S \"A\"/1"});
  in.key(XK_Shift_R, false);
  EXPECT_EQ(take(), Lines{"fc 60 up -"});
  in.key(XK_Shift_R, false);  // not held any more
  in.key(XK_Alt_R, false);    // never pressed
  EXPECT_EQ(take(), Lines{});
  in.key('A', false);
  // No Shift is held any more, yet S is posted, because it comes from what 'A' needs on its key
  // and not from the held modifiers.
  EXPECT_EQ(take(), Lines{"key 0 up S \"A\"/1"});
  // Two keysyms on one Option key count twice.
  in.key(XK_Alt_R, true);
  // Shares key code 61 with the right Alt, so lifting one of the two posts an "up" that still
  // carries O; only the second clears the flag.
  in.key(XK_ISO_Level3_Shift, true);
  in.key(XK_Alt_R, false);
  EXPECT_EQ(take(), (Lines{"fc 61 down O", "fc 61 down O", "fc 61 up O"}));
  in.key(XK_ISO_Level3_Shift, false);
  EXPECT_EQ(take(), Lines{"fc 61 up -"});
}

TEST_F(MacInput, LetterPressesRepeatAndOneReleaseEndsThem) {
  auto in = make();
  in.key('x', true);
  in.key('x', true);
  in.key('x', false);
  // The first release already ended the press, however often it had repeated, so this one finds
  // nothing to lift and posts nothing.
  in.key('x', false);
  EXPECT_EQ(take(), (Lines{"key 7 down - \"x\"/1", "key 7 down - \"x\"/1", "key 7 up - \"x\"/1"}));
  // A keysym that types nothing is not recorded: its release posts nothing either.
  in.key(0x0100DC00, true);
  in.key(0x0100DC00, false);
  in.release_all();
  EXPECT_EQ(take(), Lines{});
}

// Flags and text of a release are worked out when it happens, not copied from the press. With
// Control down by then, the 'c' typed as text goes up as a plain "C" shortcut; in the second half
// Control goes first, so a key pressed without text is released with it.
TEST_F(MacInput, ReleaseUsesTheModifiersHeldAtThatMoment) {
  auto in = make();
  in.key('c', true);
  in.key(XK_Control_L, true);
  in.key('c', false);
  EXPECT_EQ(take(), (Lines{"key 8 down - \"c\"/1", "fc 59 down C", "key 8 up C"}));
  in.key('c', true);
  in.key(XK_Control_L, false);
  in.key('c', false);
  EXPECT_EQ(take(), (Lines{"key 8 down C", "fc 59 up -", "key 8 up - \"c\"/1"}));
}

TEST_F(MacInput, SwapExchangesControlAndCommandButNotMeta) {
  auto in = make(true);
  in.key(XK_Control_L, true);
  in.key(XK_Control_L, false);
  EXPECT_EQ(take(), (Lines{"fc 55 down M", "fc 55 up -"}));
  // With the swap on, Super becomes Control (key 59) and right Control becomes right Command (key
  // 54), while Meta stays Command (key 55). Two Command keys are thus held, so M must outlast the
  // first of them.
  in.key(XK_Super_L, true);
  in.key(XK_Meta_L, true);
  in.key(XK_Control_R, true);
  in.key('c', true);
  EXPECT_EQ(take(), (Lines{"fc 59 down C", "fc 55 down CM", "fc 54 down CM", "key 8 down CM"}));
  // The record holds swapped keysyms: release_all does not swap them back.
  in.release_all();
  // M is still set on the second line because key 54 is down until the third. By the time 'c' is
  // lifted no modifier is left, so it goes up with its text.
  EXPECT_EQ(take(), (Lines{"fc 59 up M", "fc 55 up M", "fc 54 up -", "key 8 up - \"c\"/1"}));
  in.key(XK_Control_L, true);
  in.release_all();
  EXPECT_EQ(take(), (Lines{"fc 55 down M", "fc 55 up -"}));
}

TEST_F(MacInput, ReleaseAllReleasesKeysInOrderThenButtons) {
  auto in = make();
  in.release_all();
  EXPECT_EQ(take(), Lines{});
  in.key(XK_Shift_L, true);
  in.key('a', true);
  in.key(XK_Control_R, true);
  in.key('b', true);
  in.pointer(BTN_LEFT, 5, 6);
  // Moves the clock 0.1 s past the first press, so the press after it counts as the second click.
  now += 0.1;
  in.pointer(0, 5, 6);
  in.pointer(BTN_LEFT | BTN_WHEEL_UP, 5, 6);  // a double click, held
  take();
  in.release_all();
  // Modifiers are lifted in their place among the other keys, so later releases see fewer flags:
  // 'a' goes up while Control is still held and has no text, 'b' goes up after it and has. The
  // held left button comes last and keeps the count 2 of its press; the wheel bit in the same mask
  // needs no release.
  EXPECT_EQ(take(), (Lines{"fc 56 up C", "key 0 up C", "fc 62 up -", "key 11 up - \"b\"/1",
                           "LeftUp 5,6 left click=2 -"}));
  // Everything is forgotten after the first call, so neither a second one nor a late release from
  // the viewer posts anything.
  in.release_all();
  in.key('b', false);
  EXPECT_EQ(take(), Lines{});
  in.key('a', true);
  EXPECT_EQ(take(), Lines{"key 0 down - \"a\"/1"});
}

TEST_F(MacInput, PointerMotionAndDrags) {
  auto in = make();
  in.pointer(0, 10.5, 20);
  in.pointer(0, 10.5, 20);  // no move, no change
  // A plain move names the left button although none is held.
  EXPECT_EQ(take(), Lines{"Moved 10.5,20 left -"});
  in.pointer(BTN_LEFT, 11, 20);  // a button change carries the move
  in.pointer(BTN_LEFT, 12, 21);
  EXPECT_EQ(take(), (Lines{"LeftDown 11,20 left click=1 -", "LeftDragged 12,21 left -"}));
  in.pointer(BTN_LEFT | BTN_RIGHT, 12, 21);
  in.pointer(BTN_MIDDLE | BTN_RIGHT, 13, 22);
  in.pointer(BTN_MIDDLE | BTN_RIGHT, 14, 22);
  in.pointer(BTN_MIDDLE, 15, 22);
  in.pointer(BTN_MIDDLE, 16, 22);
  // Changes within one message are posted in the order left, right, middle, each at the new
  // position. With right and middle both held the drag is reported for the right button; only
  // after that one is lifted does the drag become a middle one.
  EXPECT_EQ(take(), (Lines{"RightDown 12,21 right click=1 -", "LeftUp 13,22 left click=1 -",
                           "OtherDown 13,22 center click=1 -", "RightDragged 14,22 right -",
                           "RightUp 15,22 right click=1 -", "OtherDragged 16,22 center -"}));
  in.key(XK_Shift_L, true);
  take();
  in.pointer(BTN_LEFT | BTN_RIGHT, 16, 22);
  // Left restarts at 1 because its last press was at x = 11, 5 points away. Right counts 2: its
  // last press at 12,21 is 4 points off in x and 1 in y, and the clock has not moved.
  EXPECT_EQ(take(), (Lines{"LeftDown 16,22 left click=1 S", "RightDown 16,22 right click=2 S",
                           "OtherUp 16,22 center click=1 S"}));
}

// There is no earlier position to compare with, and the press already carries its own, so no
// "Moved" line comes before it.
TEST_F(MacInput, FirstPointerMessageWithAButtonPostsOnlyThePress) {
  auto in = make();
  in.pointer(BTN_LEFT, 3, 4);
  EXPECT_EQ(take(), Lines{"LeftDown 3,4 left click=1 -"});
}

TEST_F(MacInput, WheelScrollsOnceWhenABitBecomesSet) {
  struct WheelCase {
    const char* name;
    std::vector<std::uint8_t> masks;
    Lines scrolls;
    int lines = 3;
  };
  // The masks are the raw bits: 8 up, 16 down, 32 left, 64 right. Only bits that were clear in the
  // previous message scroll, so {8, 24} gives 3 and then -3, not 0. Bits that become set together
  // are summed, so 24 gives 3 - 3 = 0 and no event is posted.
  const WheelCase cases[] = {
      {"up then release", {8, 0}, {"scroll 3,0 -"}},
      {"up held", {8, 8, 8}, {"scroll 3,0 -"}},
      {"two notches", {8, 0, 8, 0}, {"scroll 3,0 -", "scroll 3,0 -"}},
      {"down", {16}, {"scroll -3,0 -"}},
      {"left", {32}, {"scroll 0,3 -"}},
      {"right", {64}, {"scroll 0,-3 -"}},
      {"up and down cancel", {24}, {}},
      {"left and right cancel", {96}, {}},
      {"up and left", {40}, {"scroll 3,3 -"}},
      {"down after up held", {8, 24}, {"scroll 3,0 -", "scroll -3,0 -"}},
      {"bit 128 ignored", {128, 0}, {}},
      {"five lines", {16}, {"scroll -5,0 -"}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = make(false, c.lines);
    // Places the pointer first, so that the following messages at 1,1 bring no "Moved" lines into
    // the comparison.
    in.pointer(0, 1, 1);
    take();
    for (std::uint8_t mask : c.masks) in.pointer(mask, 1, 1);
    EXPECT_EQ(take(), c.scrolls);
  }
  auto in = make();
  in.key(XK_Super_R, true);
  in.pointer(BTN_LEFT | BTN_WHEEL_UP, 2, 2);
  // Button changes are posted before the scroll of the same message, and the scroll carries the
  // held modifiers too.
  EXPECT_EQ(take(), (Lines{"fc 54 down M", "LeftDown 2,2 left click=1 M", "scroll 3,0 M"}));
  in.pointer(BTN_WHEEL_DOWN, 3, 3);  // a move with a button change and a wheel
  EXPECT_EQ(take(), (Lines{"LeftUp 3,3 left click=1 M", "scroll -3,0 M"}));
  in.pointer(0, 4, 4);
  // The wheel-down bit is cleared here, which scrolls nothing and is no button change, so the
  // message counts as a plain move.
  EXPECT_EQ(take(), Lines{"Moved 4,4 left M"});
}

TEST_F(MacInput, ClickCountsNeedNearPressesWithinHalfASecond) {
  struct Press {
    double t, x, y;
  };
  struct ClickCase {
    const char* name;
    std::vector<Press> presses;
    std::vector<int> counts;
  };
  // Nearness is checked for each axis by itself with 4 points included: from 10,10 to 14,6 is 4 in
  // both, so it counts although the straight distance is about 5.7. The half second is included as
  // well. Both are measured from the previous press, not from the first of the chain, so presses
  // at x = 0, 4 and 8 reach 3.
  const ClickCase cases[] = {
      {"3 points and 0.3 s apart", {{0, 10, 10}, {0.3, 13, 10}}, {1, 2}},
      {"4.0 points is near", {{0, 10, 10}, {0.25, 14, 6}}, {1, 2}},
      {"4.5 points in x restarts", {{0, 10, 10}, {0.25, 14.5, 10}}, {1, 1}},
      {"4.5 points in y restarts", {{0, 10, 10}, {0.25, 10, 5.5}}, {1, 1}},
      {"0.5 s counts on", {{0, 10, 10}, {0.5, 10, 10}}, {1, 2}},
      {"0.51 s restarts", {{0, 10, 10}, {0.51, 10, 10}}, {1, 1}},
      {"no upper bound", {{0, 1, 1}, {0.25, 1, 1}, {0.5, 1, 1}, {0.75, 1, 1}}, {1, 2, 3, 4}},
      {"near to the last press", {{0, 0, 0}, {0.25, 4, 0}, {0.5, 8, 0}}, {1, 2, 3}},
      {"a slow press starts a new chain", {{0, 1, 1}, {0.25, 1, 1}, {1.0, 1, 1}, {1.25, 1, 1}}, {1, 2, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = make();
    Lines expected;
    for (std::size_t i = 0; i < c.presses.size(); ++i) {
      const auto& p = c.presses[i];
      // The clock is set before the press, since the count is decided by the time at that moment.
      now = 10.0 + p.t;
      in.pointer(BTN_LEFT, p.x, p.y);
      in.pointer(0, p.x, p.y);
      const std::string at = RecordingQuartz::number(p.x) + "," + RecordingQuartz::number(p.y);
      const std::string count = std::to_string(c.counts[i]);
      expected.push_back("LeftDown " + at + " left click=" + count + " -");
      // The release repeats the count of its press instead of starting a new one.
      expected.push_back("LeftUp " + at + " left click=" + count + " -");
    }
    EXPECT_EQ(take(), expected);
  }
}

TEST_F(MacInput, ClickCountsArePerButtonAndTimedFromPressToPress) {
  auto in = make();
  in.pointer(BTN_LEFT, 1, 1);
  now += 0.1;
  in.pointer(BTN_LEFT | BTN_RIGHT, 1, 1);
  now += 0.1;
  in.pointer(BTN_RIGHT, 1, 1);
  now += 0.25;  // the left release came 0.2 s after its press; the next press 0.45 s
  in.pointer(BTN_LEFT | BTN_RIGHT | BTN_MIDDLE, 1, 1);
  // The second left press comes 0.1 + 0.1 + 0.25 = 0.45 s after the first, so it counts 2. The
  // right press in between does not break the left chain, as it would with one counter for all
  // buttons.
  EXPECT_EQ(take(), (Lines{"LeftDown 1,1 left click=1 -", "RightDown 1,1 right click=1 -",
                           "LeftUp 1,1 left click=1 -", "LeftDown 1,1 left click=2 -",
                           "OtherDown 1,1 center click=1 -"}));
}

TEST_F(MacInput, FailedEventCreationStillTracksState) {
  auto in = make();
  shim->fail_creation = true;
  in.key(XK_Shift_L, true);
  in.pointer(BTN_LEFT, 1, 1);
  EXPECT_EQ(take(), Lines{});
  shim->fail_creation = false;
  in.key('a', true);
  in.release_all();
  // The releases of Shift and of the left button are posted although their presses never were:
  // both were recorded as held before the event could be created. A failed press therefore still
  // gets its release.
  EXPECT_EQ(take(), (Lines{"key 0 down - \"a\"/1", "fc 56 up -", "key 0 up - \"a\"/1", "LeftUp 1,1 left click=1 -"}));
}

// A character goes by value with exactly the Shift its key needs on the current layout: the
// viewer's Shift (a US keyboard types @ as Shift+2) cannot make an application that reads the
// key and its flags see another character, and a character that needs Shift carries it.
TEST_F(MacInput, HeldShiftCannotChangeTheCharacterPosted) {
  const auto us = us_layout();
  // S depends only on which side of its key the character is, whatever the viewer holds. On AZERTY
  // '2' is the shifted side of key 19 and gains S, while e-acute is the plain side of the same key
  // and loses the held Shift. A character on no key takes both its key and its Shift from US: '@'
  // becomes key 19 with S.
  const LayoutCase cases[] = {
      {"US 1 with Shift held", &us, {XK_Shift_L}, '1', {"key 18 down - \"1\"/1"}},
      {"US @ without Shift", &us, {}, '@', {"key 19 down S \"@\"/1"}},
      {"US a with Shift held", &us, {XK_Shift_L}, 'a', {"key 0 down - \"a\"/1"}},
      {"AZERTY 2 is shifted there", &AZERTY, {}, '2', {"key 19 down S \"2\"/1"}},
      {"AZERTY e-acute with Shift held", &AZERTY, {XK_Shift_L}, 0xE9, {"key 19 down - \"\u00e9\"/1"}},
      {"AZERTY @ is on no key: its US key and Shift", &AZERTY, {}, '@', {"key 19 down S \"@\"/1"}},
      {"QWERTZ sharp s with Shift held", &QWERTZ, {XK_Shift_R}, 0xDF, {"key 27 down - \"\u00df\"/1"}},
      {"QWERTZ ? is Shift+sharp s", &QWERTZ, {}, '?', {"key 27 down S \"?\"/1"}},
      {"British pound sign is Shift+3 there", &BRITISH, {}, 0xA3, {"key 20 down S \"\u00a3\"/1"}},
      {"British 3 with Shift held", &BRITISH, {XK_Shift_L}, '3', {"key 20 down - \"3\"/1"}},
      {"British # is on no key: its US key and Shift", &BRITISH, {}, '#', {"key 20 down S \"#\"/1"}},
      {"unknown layout: US rules", nullptr, {XK_Shift_L}, ';', {"key 41 down - \";\"/1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shim->layout = c.layout ? *c.layout : std::vector<LayoutKey>{};
    auto in = make();
    for (auto k : c.held) in.key(k, true);
    take();
    in.key(c.keysym, true);
    EXPECT_EQ(take(), c.press);
    // Lifts the case's keys through the same injector; the take() after it discards those lines so
    // that the next case starts with an empty list.
    in.release_all();
    take();
  }
}

// Keys by position post the Mac key at the scan code's place with the held modifiers' flags and
// no character: the host's layout makes it. Modifiers by position set the flags; a code without
// a Mac key goes by keysym; release_all lets go of keys held by position.
TEST_F(MacInput, KeysByPositionPostTheKeyAtThatPlace) {
  auto in = make();
  // Place decides, not keysym: 0x10 gives key 12, where a lookup of 'a' on US would give key 0.
  in.key_code(0x10, 'a', true);  // where US has Q: the French A
  in.key_code(0x10, 'a', false);
  in.key_code(0x2A, XK_Shift_L, true);
  in.key_code(0x1E, 'Q', true);
  in.key_code(0x1E, 'Q', true);  // auto-repeat
  // The keysym differs from the press, as it can when Shift changes in between; the release still
  // finds key 0, so the press must be matched by its code.
  in.key_code(0x1E, 'q', false);
  in.key_code(0x2A, XK_Shift_L, false);
  in.key_code(0xCD, XK_Right, true);
  in.key_code(0x5D, XK_Menu, true);  // no Mac key there, and none for the keysym either
  in.key_code(0x56, 0xB2, true);     // the ISO key left of Z
  in.release_all();
  // release_all lifts only the arrow and the ISO key, in the order they went down. The Menu press
  // posted nothing and so has nothing to lift, and the first two keys were already up.
  EXPECT_EQ(take(), (Lines{"key 12 down -", "key 12 up -", "fc 56 down S", "key 0 down S", "key 0 down S",
                           "key 0 up S", "fc 56 up -", "key 124 down -", "key 10 down -", "key 124 up -",
                           "key 10 up -"}));
  auto swapped = make(true);
  // The swap applies to modifiers sent by position as well: the result is key 55 with M, and the
  // 'c' that follows gets the Command flag.
  swapped.key_code(0x1D, XK_Control_L, true);  // left Control's place, swapped: Command
  swapped.key_code(0x2E, 'c', true);
  swapped.release_all();
  EXPECT_EQ(take(), (Lines{"fc 55 down M", "key 8 down M", "fc 55 up -", "key 8 up -"}));
}

}  // namespace
