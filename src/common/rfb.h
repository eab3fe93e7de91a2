// RFB vocabulary: message, encoding and security numbers, keysyms, the server-to-client
// packers, and the pixel format with its conversions to and from BGRX frames.
//
// Everything here is stateless and callable from any thread. Every multi-byte integer on
// the wire is big-endian; encodings are signed 32-bit values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace veralume::rfb {

// ---------------------------------------------------------------------------------------
// Handshake vocabulary

// The 12 bytes the server sends first.
inline constexpr std::string_view PROTOCOL_VERSION = "RFB 003.008\n";

// Security types (one byte each on the wire).
inline constexpr std::uint8_t SEC_INVALID = 0;
inline constexpr std::uint8_t SEC_NONE = 1;
inline constexpr std::uint8_t SEC_VNC_AUTH = 2;
inline constexpr std::uint8_t SEC_VENCRYPT = 19;

// VeNCrypt subtypes (u32 on the wire).
inline constexpr std::uint32_t VENCRYPT_PLAIN = 256;
inline constexpr std::uint32_t VENCRYPT_TLS_NONE = 257;
inline constexpr std::uint32_t VENCRYPT_TLS_VNC = 258;
inline constexpr std::uint32_t VENCRYPT_TLS_PLAIN = 259;
inline constexpr std::uint32_t VENCRYPT_X509_NONE = 260;
inline constexpr std::uint32_t VENCRYPT_X509_VNC = 261;
inline constexpr std::uint32_t VENCRYPT_X509_PLAIN = 262;

// SecurityResult: success is u32 0; failure is u32 1, then u32 length and the reason in
// UTF-8 (the RFB 3.8 form; a 3.7 viewer gets the bare u32 1 instead).
Bytes pack_security_result(bool ok, std::string_view reason = {});

// ---------------------------------------------------------------------------------------
// Message types

// Client to server.
inline constexpr std::uint8_t MSG_SET_PIXEL_FORMAT = 0;
inline constexpr std::uint8_t MSG_SET_ENCODINGS = 2;
inline constexpr std::uint8_t MSG_FB_UPDATE_REQUEST = 3;
inline constexpr std::uint8_t MSG_KEY_EVENT = 4;
inline constexpr std::uint8_t MSG_POINTER_EVENT = 5;
inline constexpr std::uint8_t MSG_CLIENT_CUT_TEXT = 6;
inline constexpr std::uint8_t MSG_CLIENT_FILES = 7;
inline constexpr std::uint8_t MSG_ENABLE_CONTINUOUS_UPDATES = 150;
inline constexpr std::uint8_t MSG_CLIENT_FENCE = 248;

// Server to client.
inline constexpr std::uint8_t MSG_FB_UPDATE = 0;
inline constexpr std::uint8_t MSG_SET_COLOUR_MAP = 1;
inline constexpr std::uint8_t MSG_BELL = 2;
inline constexpr std::uint8_t MSG_SERVER_CUT_TEXT = 3;
inline constexpr std::uint8_t MSG_SERVER_FILES = 4;
inline constexpr std::uint8_t MSG_END_OF_CONTINUOUS_UPDATES = 150;
inline constexpr std::uint8_t MSG_SERVER_FENCE = 248;

// ---------------------------------------------------------------------------------------
// Encodings and pseudo-encodings

inline constexpr std::int32_t ENC_RAW = 0;
inline constexpr std::int32_t ENC_COPYRECT = 1;
inline constexpr std::int32_t ENC_ZLIB = 6;
inline constexpr std::int32_t ENC_TIGHT = 7;
inline constexpr std::int32_t ENC_ZRLE = 16;
inline constexpr std::int32_t ENC_DESKTOP_SIZE = -223;
inline constexpr std::int32_t ENC_LAST_RECT = -224;
inline constexpr std::int32_t ENC_CURSOR = -239;
inline constexpr std::int32_t ENC_JPEG_QUALITY_0 = -32;     // levels 0..9 are -32..-23
inline constexpr std::int32_t ENC_COMPRESS_LEVEL_0 = -256;  // levels 0..9 are -256..-247
inline constexpr std::int32_t ENC_FINE_QUALITY_0 = -512;    // qualities 0..100 are -512..-412
inline constexpr std::int32_t ENC_QUILLET_FILES = -307;
// Veralume's own opt-in to the file clipboard ("VRLF"), outside every registered range: a viewer
// that lists it speaks the extension whatever else it lists. Our web viewer, which is built on a
// standard viewer's core and so lists the standard pseudo-encodings, opts in with it.
inline constexpr std::int32_t ENC_VERALUME_FILES = 0x56524C46;
inline constexpr std::int32_t ENC_POINTER_POS = -232;
inline constexpr std::int32_t ENC_VMWARE_CURSOR_POSITION = 0x574D5666;

// Pseudo-encodings of the public RFB registry that standard viewers list. The registry gives
// -307 to DesktopName, which those viewers list too; a list holding any of these comes from
// such a viewer, not from one that speaks the file-clipboard extension.
inline constexpr std::int32_t ENC_QEMU_EXTENDED_KEY = -258;
inline constexpr std::int32_t ENC_EXTENDED_DESKTOP_SIZE = -308;
inline constexpr std::int32_t ENC_XVP = -309;
inline constexpr std::int32_t ENC_CLIENT_REDIRECT = -311;
inline constexpr std::int32_t ENC_FENCE = -312;
inline constexpr std::int32_t ENC_CONTINUOUS_UPDATES = -313;
inline constexpr std::int32_t ENC_CURSOR_WITH_ALPHA = -314;
inline constexpr std::int32_t ENC_EXTENDED_CLIPBOARD = static_cast<std::int32_t>(0xC0A1E5CEu);
inline constexpr std::int32_t STANDARD_VIEWER_ENCODINGS[] = {
    ENC_QEMU_EXTENDED_KEY, ENC_EXTENDED_DESKTOP_SIZE, ENC_XVP,           ENC_CLIENT_REDIRECT,
    ENC_FENCE,             ENC_CONTINUOUS_UPDATES,    ENC_CURSOR_WITH_ALPHA, ENC_EXTENDED_CLIPBOARD};

// ---------------------------------------------------------------------------------------
// Fences and continuous updates

// Fence flags (u32). BlockBefore: the receiver handles everything that came before the fence
// first; BlockAfter: nothing after it until the fence has been answered; SyncNext: the answer
// waits until the message after the fence has been handled; Request: answer this fence.
inline constexpr std::uint32_t FENCE_BLOCK_BEFORE = 0x1;
inline constexpr std::uint32_t FENCE_BLOCK_AFTER = 0x2;
inline constexpr std::uint32_t FENCE_SYNC_NEXT = 0x4;
inline constexpr std::uint32_t FENCE_REQUEST = 0x80000000u;
inline constexpr std::uint32_t FENCE_KNOWN_FLAGS = FENCE_BLOCK_BEFORE | FENCE_BLOCK_AFTER | FENCE_SYNC_NEXT;
inline constexpr std::size_t FENCE_MAX_PAYLOAD = 64;

// A fence in either direction: msg_type (MSG_SERVER_FENCE or MSG_CLIENT_FENCE), three padding
// bytes, u32 flags, u8 payload length (at most FENCE_MAX_PAYLOAD), the payload.
Bytes pack_fence(std::uint8_t msg_type, std::uint32_t flags, ByteView payload);
// EndOfContinuousUpdates: the single byte MSG_END_OF_CONTINUOUS_UPDATES.
Bytes pack_end_of_continuous_updates();

// EnableContinuousUpdates (viewer to server, 10 bytes): type, u8 enable, then the area as
// u16 x, y, w, h.
struct ContinuousUpdates {
  bool enable = false;
  int x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const ContinuousUpdates&, const ContinuousUpdates&) = default;
};
Bytes pack_enable_continuous_updates(const ContinuousUpdates& request);
// Reads the 9 bytes after the type byte. Throws std::invalid_argument for any other size.
ContinuousUpdates unpack_enable_continuous_updates(ByteView body);

// One CopyRect rectangle: the header with the destination (x, y, w, h, ENC_COPYRECT) and
// u16 src_x, u16 src_y, the top-left corner of the source.
void append_copy_rect(Bytes& out, int x, int y, int w, int h, int src_x, int src_y);

// ---------------------------------------------------------------------------------------
// Tight compression control (high nibble of the control byte)

inline constexpr std::uint8_t TIGHT_FILL = 8;
inline constexpr std::uint8_t TIGHT_JPEG = 9;
inline constexpr std::uint8_t TIGHT_MAX_SUBENCODING = 9;
inline constexpr std::uint8_t TIGHT_EXPLICIT_FILTER = 4;
inline constexpr std::uint8_t TIGHT_FILTER_COPY = 0;
inline constexpr std::uint8_t TIGHT_FILTER_PALETTE = 1;
inline constexpr std::uint8_t TIGHT_FILTER_GRADIENT = 2;
inline constexpr std::size_t TIGHT_MIN_TO_COMPRESS = 12;

// The largest byte count a Tight compact length can carry (22 bits).
inline constexpr std::size_t TIGHT_MAX_COMPACT_LENGTH = 4194303;

// JPEG quality (0..100) for each JPEG quality level 0..9.
inline constexpr std::array<int, 10> JPEG_QUALITY_FOR_LEVEL = {15, 29, 41, 42, 62, 77, 79, 86, 92, 100};

// ---------------------------------------------------------------------------------------
// Pointer buttons (the RFB button mask)

inline constexpr std::uint8_t BTN_LEFT = 1;
inline constexpr std::uint8_t BTN_MIDDLE = 2;
inline constexpr std::uint8_t BTN_RIGHT = 4;
inline constexpr std::uint8_t BTN_WHEEL_UP = 8;
inline constexpr std::uint8_t BTN_WHEEL_DOWN = 16;
inline constexpr std::uint8_t BTN_WHEEL_LEFT = 32;
inline constexpr std::uint8_t BTN_WHEEL_RIGHT = 64;

// ---------------------------------------------------------------------------------------
// X11 keysyms mapped explicitly by the injectors

inline constexpr std::uint32_t XK_BackSpace = 0xFF08;
inline constexpr std::uint32_t XK_Tab = 0xFF09;
inline constexpr std::uint32_t XK_Return = 0xFF0D;
inline constexpr std::uint32_t XK_Escape = 0xFF1B;
inline constexpr std::uint32_t XK_Delete = 0xFFFF;
inline constexpr std::uint32_t XK_Home = 0xFF50;
inline constexpr std::uint32_t XK_Left = 0xFF51;
inline constexpr std::uint32_t XK_Up = 0xFF52;
inline constexpr std::uint32_t XK_Right = 0xFF53;
inline constexpr std::uint32_t XK_Down = 0xFF54;
inline constexpr std::uint32_t XK_Page_Up = 0xFF55;
inline constexpr std::uint32_t XK_Page_Down = 0xFF56;
inline constexpr std::uint32_t XK_End = 0xFF57;
inline constexpr std::uint32_t XK_Insert = 0xFF63;
inline constexpr std::uint32_t XK_Menu = 0xFF67;
inline constexpr std::uint32_t XK_Help = 0xFF6A;
inline constexpr std::uint32_t XK_Num_Lock = 0xFF7F;
inline constexpr std::uint32_t XK_KP_Enter = 0xFF8D;
inline constexpr std::uint32_t XK_KP_Multiply = 0xFFAA;
inline constexpr std::uint32_t XK_KP_Add = 0xFFAB;
inline constexpr std::uint32_t XK_KP_Subtract = 0xFFAD;
inline constexpr std::uint32_t XK_KP_Decimal = 0xFFAE;
inline constexpr std::uint32_t XK_KP_Divide = 0xFFAF;
inline constexpr std::uint32_t XK_KP_0 = 0xFFB0;  // XK_KP_0 + n for digit n
inline constexpr std::uint32_t XK_KP_Equal = 0xFFBD;
inline constexpr std::uint32_t XK_F1 = 0xFFBE;  // XK_F1 + n - 1 for Fn
inline constexpr std::uint32_t XK_Shift_L = 0xFFE1;
inline constexpr std::uint32_t XK_Shift_R = 0xFFE2;
inline constexpr std::uint32_t XK_Control_L = 0xFFE3;
inline constexpr std::uint32_t XK_Control_R = 0xFFE4;
inline constexpr std::uint32_t XK_Caps_Lock = 0xFFE5;
inline constexpr std::uint32_t XK_Meta_L = 0xFFE7;
inline constexpr std::uint32_t XK_Meta_R = 0xFFE8;
inline constexpr std::uint32_t XK_Alt_L = 0xFFE9;
inline constexpr std::uint32_t XK_Alt_R = 0xFFEA;
inline constexpr std::uint32_t XK_Super_L = 0xFFEB;
inline constexpr std::uint32_t XK_Super_R = 0xFFEC;
inline constexpr std::uint32_t XK_ISO_Level3_Shift = 0xFE03;
inline constexpr std::uint32_t XK_Print = 0xFF61;
inline constexpr std::uint32_t XK_Pause = 0xFF13;
inline constexpr std::uint32_t XK_Scroll_Lock = 0xFF14;

// ---------------------------------------------------------------------------------------
// File-clipboard extension: operation codes (second byte of each message) and limits.
// The packers and the reader live in common/transfer.h. The codes are FILE_OP_*: <windows.h>
// takes FILE_BEGIN and FILE_END as macros of its own.

inline constexpr std::uint8_t FILE_OP_CAPS = 0;
inline constexpr std::uint8_t FILE_OP_BEGIN = 1;
inline constexpr std::uint8_t FILE_OP_DATA = 2;
inline constexpr std::uint8_t FILE_OP_END = 3;
inline constexpr std::uint8_t FILE_OP_ABORT = 4;
inline constexpr std::uint8_t FILE_OP_IMAGE = 5;
inline constexpr std::size_t FILE_CHUNK = 65536;               // bytes of one DATA payload
inline constexpr std::uint64_t FILE_MAX_BYTES = 134217728;     // 128 MiB per file
inline constexpr std::size_t FILE_IMAGE_MAX = 16777216;        // 16 MiB per PNG image

// ---------------------------------------------------------------------------------------
// Pixel format

// A viewer's pixel format, in RFB wire order. Compared by value. Defaults make up the BGRX
// frame's own format (NATIVE_PIXEL_FORMAT).
struct PixelFormat {
  std::uint8_t bits_per_pixel = 32;
  std::uint8_t depth = 24;
  bool big_endian = false;
  bool true_colour = true;
  std::uint16_t red_max = 255;
  std::uint16_t green_max = 255;
  std::uint16_t blue_max = 255;
  std::uint8_t red_shift = 16;
  std::uint8_t green_shift = 8;
  std::uint8_t blue_shift = 0;

  friend constexpr bool operator==(const PixelFormat&, const PixelFormat&) = default;

  // The 16-byte wire form (three zero padding bytes at the end).
  Bytes pack() const;
  // Reads exactly 16 bytes of wire form; a non-zero flag byte is true. Throws
  // std::invalid_argument for any other size.
  static PixelFormat unpack(ByteView data);

  // bits_per_pixel / 8, rounded down.
  constexpr int bytes_per_pixel() const { return bits_per_pixel / 8; }

  // The bytes in memory are B, G, R, X: 32 bits, true colour, maxima 255, shifts 16/8/0
  // little-endian or 8/16/24 big-endian. Depth is not looked at.
  constexpr bool is_native_bgrx() const {
    if (bits_per_pixel != 32 || !true_colour || red_max != 255 || green_max != 255 || blue_max != 255)
      return false;
    if (!big_endian) return red_shift == 16 && green_shift == 8 && blue_shift == 0;
    return red_shift == 8 && green_shift == 16 && blue_shift == 24;
  }

  // Tight may send 3-byte TPIXELs: true colour, 32 bits, depth 24, maxima 255.
  constexpr bool supports_tpixel() const {
    return true_colour && bits_per_pixel == 32 && depth == 24 && red_max == 255 && green_max == 255 &&
           blue_max == 255;
  }

  // Converts a BGRX region (height rows of width pixels, row starts `stride` bytes apart)
  // into height * width pixel words in this format, rows without gaps. Throws
  // std::invalid_argument when bits_per_pixel is not 8, 16 or 32.
  //
  // Component c with maximum m != 255 becomes c * m / 255 (rounded down); the word is
  // (r << red_shift) | (g << green_shift) | (b << blue_shift) cut to bits_per_pixel bits.
  // A component shifted by 32 or more contributes nothing (it would land above the word).
  Bytes from_bgrx(const std::uint8_t* data, std::size_t stride, int width, int height) const;
  // The same, appended to `out` (so that a message can be built without a second copy).
  void append_from_bgrx(Bytes& out, const std::uint8_t* data, std::size_t stride, int width,
                        int height) const;

  // Reads width * height pixel words in this format from the start of `data` and returns a
  // BGRX frame's bytes (X = 255 on the general path; passed through on the native path).
  // Component = ((word >> shift) & max) * 255 / max, a maximum of 0 dividing by 1; a shift
  // of 32 or more reads 0. Throws std::invalid_argument for an unsupported size or when
  // `data` is too short.
  Bytes to_bgrx(ByteView data, int width, int height) const;
};

inline constexpr PixelFormat NATIVE_PIXEL_FORMAT{};

// ---------------------------------------------------------------------------------------
// Server-to-client packers. A value that does not fit its field (a width above 65535, a
// negative count) throws std::invalid_argument.

// ServerInit: width, height, pixel format, u32 name length, the name's UTF-8 bytes (`name`
// is UTF-8 already and is written as it is).
Bytes pack_server_init(int width, int height, const PixelFormat& pf, std::string_view name);

// The 12-byte rectangle header: x, y, w, h (u16 each), encoding (s32).
Bytes pack_rect_header(int x, int y, int w, int h, std::int32_t encoding);
void append_rect_header(Bytes& out, int x, int y, int w, int h, std::int32_t encoding);

// FramebufferUpdate header: MSG_FB_UPDATE, padding, u16 number of rectangles.
Bytes pack_fb_update_header(int num_rects);

// Cut text: msg_type, three padding bytes, u32 length, Latin-1 text. `text` is UTF-8; an
// invalid sequence reads as '?', CR LF becomes LF, a character above U+00FF becomes '?'.
Bytes pack_cut_text(std::uint8_t msg_type, std::string_view text);

// Tight compact length, 1 to 3 bytes, of n in 0..4194303.
Bytes pack_tight_compact_length(long long n);
void append_tight_compact_length(Bytes& out, long long n);

// ---------------------------------------------------------------------------------------
// Encodings list readers

// Fine quality (-512..-412) anywhere in the list wins, first one listed; else the first
// quality level (-32..-23) through JPEG_QUALITY_FOR_LEVEL; else nothing.
std::optional<int> jpeg_quality_from_encodings(std::span<const std::int32_t> encodings);
// The first compression level (-256..-247) as 0..9, or nothing.
std::optional<int> compress_level_from_encodings(std::span<const std::int32_t> encodings);
// True when the list opts into the file-clipboard extension: it holds ENC_VERALUME_FILES, or it
// holds ENC_QUILLET_FILES and none of STANDARD_VIEWER_ENCODINGS (a standard viewer's -307 means
// DesktopName).
bool lists_file_extension(std::span<const std::int32_t> encodings);

// ---------------------------------------------------------------------------------------
// Keysyms and characters

// The character a keysym types: printable Latin-1 (32..126, 160..255) as itself, Unicode
// keysyms (0x01xxxxxx) as their code point; nothing otherwise, and nothing for a Unicode
// keysym naming a surrogate or a code point above U+10FFFF.
std::optional<char32_t> keysym_to_char(std::uint32_t keysym);
// Printable Latin-1 maps to itself, every other code point c to 0x01000000 | c.
std::uint32_t char_to_keysym(char32_t ch);

}  // namespace veralume::rfb
