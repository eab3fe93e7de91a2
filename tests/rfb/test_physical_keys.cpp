// Keys by position: the QEMU extended key event on the wire and the scan codes' Linux keys.
#include <gtest/gtest.h>

#include "common/physical_keys.h"

namespace veralume::rfb {
namespace {

TEST(PhysicalKeys, ExtendedKeyEventWireFormat) {
  const Bytes message = pack_extended_key_event(true, 0xFE52, 0x1A);
  EXPECT_EQ(message, (Bytes{255, 0, 0, 1, 0, 0, 0xFE, 0x52, 0, 0, 0, 0x1A}));
  EXPECT_EQ(parse_extended_key_event(ByteView(message).subspan(2)), (ExtendedKeyEvent{true, 0xFE52, 0x1A}));
  // Any non-zero down flag is a press; the keysym may be 0.
  const Bytes flag{0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0xCD};
  EXPECT_EQ(parse_extended_key_event(flag), (ExtendedKeyEvent{true, 0, 0xCD}));
  EXPECT_EQ(parse_extended_key_event(Bytes(10, 0)), (ExtendedKeyEvent{false, 0, 0}));
}

// The set-1 make codes, one byte and E0-prefixed (0x80 | code), against the Linux key codes.
TEST(PhysicalKeys, ScanCodesToLinuxKeys) {
  struct Case {
    std::uint32_t qnum;
    std::optional<std::uint16_t> key;
  };
  const Case cases[] = {
      {0x01, 1},    // Escape
      {0x10, 16},   // Q
      {0x1E, 30},   // A
      {0x29, 41},   // grave
      {0x2A, 42},   // left Shift
      {0x39, 57},   // space
      {0x45, 69},   // NumLock
      {0x53, 83},   // keypad .
      {0x54, 99},   // SysRq
      {0x56, 86},   // ISO key left of Z
      {0x57, 87},   // F11
      {0x58, 88},   // F12
      {0x64, 183},  // F13
      {0x76, 194},  // F24
      {0x73, 89},   // Ro
      {0x7D, 124},  // Yen
      {0x9C, 96},   // keypad Enter
      {0x9D, 97},   // right Control
      {0xB5, 98},   // keypad /
      {0xB7, 99},   // PrintScreen
      {0xB8, 100},  // right Alt
      {0xC6, 119},  // Pause
      {0xC7, 102},  // Home
      {0xC8, 103},  // Up
      {0xCB, 105},  // Left
      {0xCD, 106},  // Right
      {0xD0, 108},  // Down
      {0xD3, 111},  // Delete
      {0xDB, 125},  // left Super
      {0xDC, 126},  // right Super
      {0xDD, 127},  // Menu
      {0, std::nullopt},
      {0x5A, std::nullopt},
      {0x80, std::nullopt},
      {0xE5, std::nullopt},
      {0x100, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qnum);
    EXPECT_EQ(qnum_to_evdev(c.qnum), c.key);
  }
  EXPECT_EQ(qnum_ctrl_cmd_swapped(QNUM_LEFT_CTRL), QNUM_LEFT_SUPER);
  EXPECT_EQ(qnum_ctrl_cmd_swapped(QNUM_RIGHT_SUPER), QNUM_RIGHT_CTRL);
  EXPECT_EQ(qnum_ctrl_cmd_swapped(0x1E), 0x1Eu);
}

}  // namespace
}  // namespace veralume::rfb
