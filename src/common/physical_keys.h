// Keys by position: the QEMU client message that carries a key's XT scan code beside its
// keysym, its acknowledgement, and the scan codes ("qnum") as the message numbers them.
//
// A qnum is the PC set-1 make code in one byte: a one-byte code below 0x7F as itself, a
// two-byte code E0 xx as 0x80 | xx. Press and release come from the message's down flag,
// never from the break bit, which is why bit 7 can mark the E0 keys.
#pragma once

#include <cstdint>
#include <optional>

#include "common/bytes.h"

namespace veralume::rfb {

// Viewer-to-server message type of the QEMU client messages and the sub-type of the
// extended key event; the bytes that follow the sub-type.
inline constexpr std::uint8_t MSG_QEMU_CLIENT = 255;
inline constexpr std::uint8_t QEMU_EXTENDED_KEY_EVENT = 0;
inline constexpr std::size_t QEMU_EXTENDED_KEY_EVENT_BODY = 10;  // u16 down, u32 keysym, u32 qnum

// Scan codes with a role of their own.
inline constexpr std::uint32_t QNUM_LEFT_SHIFT = 0x2A;
inline constexpr std::uint32_t QNUM_RIGHT_SHIFT = 0x36;
inline constexpr std::uint32_t QNUM_LEFT_CTRL = 0x1D;
inline constexpr std::uint32_t QNUM_RIGHT_CTRL = 0x9D;
inline constexpr std::uint32_t QNUM_LEFT_ALT = 0x38;
inline constexpr std::uint32_t QNUM_RIGHT_ALT = 0xB8;
inline constexpr std::uint32_t QNUM_LEFT_SUPER = 0xDB;
inline constexpr std::uint32_t QNUM_RIGHT_SUPER = 0xDC;
inline constexpr std::uint32_t QNUM_CAPS_LOCK = 0x3A;
inline constexpr std::uint32_t QNUM_NUM_LOCK = 0x45;
inline constexpr std::uint32_t QNUM_SYSRQ = 0x54;        // Alt+PrintScreen
inline constexpr std::uint32_t QNUM_PRINT_SCREEN = 0xB7;  // E0 37
inline constexpr std::uint32_t QNUM_PAUSE = 0xC6;         // by convention

// One extended key event, as read after the type and sub-type bytes.
struct ExtendedKeyEvent {
  bool down = false;
  std::uint32_t keysym = 0;  // 0 when the viewer has none
  std::uint32_t qnum = 0;    // 0 is not a key
  friend bool operator==(const ExtendedKeyEvent&, const ExtendedKeyEvent&) = default;
};

// Reads the QEMU_EXTENDED_KEY_EVENT_BODY bytes after the sub-type.
ExtendedKeyEvent parse_extended_key_event(ByteView body);
// The whole 12-byte message (what a viewer sends).
Bytes pack_extended_key_event(bool down, std::uint32_t keysym, std::uint32_t qnum);

// The Linux input-event code (KEY_*) of the key at a scan code; nothing for codes no key has.
// An X server on evdev numbers the key X keycode = code + 8.
std::optional<std::uint16_t> qnum_to_evdev(std::uint32_t qnum);

// Control and Super exchanged, left for left and right for right (the injectors' swap).
std::uint32_t qnum_ctrl_cmd_swapped(std::uint32_t qnum);

}  // namespace veralume::rfb
