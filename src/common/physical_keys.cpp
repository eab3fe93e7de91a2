#include "common/physical_keys.h"

namespace veralume::rfb {

ExtendedKeyEvent parse_extended_key_event(ByteView body) {
  ExtendedKeyEvent e;
  if (body.size() < QEMU_EXTENDED_KEY_EVENT_BODY) return e;
  e.down = get_u16(body.data()) != 0;
  e.keysym = get_u32(body.data() + 2);
  e.qnum = get_u32(body.data() + 6);
  return e;
}

Bytes pack_extended_key_event(bool down, std::uint32_t keysym, std::uint32_t qnum) {
  Bytes out{MSG_QEMU_CLIENT, QEMU_EXTENDED_KEY_EVENT, 0, static_cast<std::uint8_t>(down ? 1 : 0)};
  for (std::uint32_t v : {keysym, qnum})
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  return out;
}

namespace {

// The E0-prefixed keys: second byte of the set-1 make code -> Linux key code.
struct Extended {
  std::uint8_t code;
  std::uint16_t key;
};
constexpr Extended EXTENDED[] = {
    {0x10, 165},  // previous track
    {0x19, 163},  // next track
    {0x1C, 96},   // keypad Enter
    {0x1D, 97},   // right Ctrl
    {0x20, 113},  // mute
    {0x21, 140},  // calculator
    {0x22, 164},  // play/pause
    {0x24, 166},  // stop
    {0x2E, 114},  // volume down
    {0x30, 115},  // volume up
    {0x32, 172},  // browser home
    {0x35, 98},   // keypad /
    {0x37, 99},   // PrintScreen
    {0x38, 100},  // right Alt (AltGr)
    {0x46, 119},  // Break (Ctrl+Pause)
    {0x47, 102},  // Home
    {0x48, 103},  // Up
    {0x49, 104},  // Page Up
    {0x4B, 105},  // Left
    {0x4D, 106},  // Right
    {0x4F, 107},  // End
    {0x50, 108},  // Down
    {0x51, 109},  // Page Down
    {0x52, 110},  // Insert
    {0x53, 111},  // Delete
    {0x5B, 125},  // left Super
    {0x5C, 126},  // right Super
    {0x5D, 127},  // Menu
    {0x5E, 116},  // Power
    {0x5F, 142},  // Sleep
    {0x63, 143},  // Wake
};

// One-byte codes above the PC/AT keypad (0x53): -> Linux key code, 0 for none.
struct Plain {
  std::uint8_t code;
  std::uint16_t key;
};
constexpr Plain PLAIN_HIGH[] = {
    {0x54, 99},   // SysRq (Alt+PrintScreen)
    {0x56, 86},   // the ISO key left of Z
    {0x57, 87},   // F11
    {0x58, 88},   // F12
    {0x59, 117},  // keypad =
    {0x5C, 95},   // keypad , (JIS)
    {0x64, 183},  // F13 .. F23
    {0x65, 184},
    {0x66, 185},
    {0x67, 186},
    {0x68, 187},
    {0x69, 188},
    {0x6A, 189},
    {0x6B, 190},
    {0x6C, 191},
    {0x6D, 192},
    {0x6E, 193},
    {0x70, 93},   // Katakana/Hiragana
    {0x71, 123},  // Hanja
    {0x72, 122},  // Hangeul
    {0x73, 89},   // Ro
    {0x76, 194},  // F24
    {0x79, 92},   // Henkan
    {0x7B, 94},   // Muhenkan
    {0x7D, 124},  // Yen
    {0x7E, 121},  // keypad , (Brazil)
};

}  // namespace

std::optional<std::uint16_t> qnum_to_evdev(std::uint32_t qnum) {
  if (qnum == 0 || qnum > 0xFF) return std::nullopt;
  if (qnum == QNUM_PAUSE) return 119;
  if (qnum & 0x80) {
    const std::uint8_t code = qnum & 0x7F;
    for (const auto& e : EXTENDED)
      if (e.code == code) return e.key;
    return std::nullopt;
  }
  // Escape (0x01) to keypad . (0x53): the Linux codes follow set 1 one for one.
  if (qnum <= 0x53) return static_cast<std::uint16_t>(qnum);
  for (const auto& p : PLAIN_HIGH)
    if (p.code == qnum) return p.key;
  return std::nullopt;
}

std::uint32_t qnum_ctrl_cmd_swapped(std::uint32_t qnum) {
  switch (qnum) {
    case QNUM_LEFT_CTRL: return QNUM_LEFT_SUPER;
    case QNUM_LEFT_SUPER: return QNUM_LEFT_CTRL;
    case QNUM_RIGHT_CTRL: return QNUM_RIGHT_SUPER;
    case QNUM_RIGHT_SUPER: return QNUM_RIGHT_CTRL;
    default: return qnum;
  }
}

}  // namespace veralume::rfb
