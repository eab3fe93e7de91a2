// The extended clipboard messages (pseudo-encoding ENC_EXTENDED_CLIPBOARD): UTF-8 text in
// both directions through the cut-text message types, framed by a negative length.
//
// On the wire: msg_type, three padding bytes, s32 -(4 + payload size), u32 flags, payload.
// The flags carry formats in bits 0..15 and one action in bits 24..31 (caps may come alone).
// A provide's payload is a zlib stream of its own holding, for each format bit set, lowest
// first, u32 size and that many bytes; text is UTF-8 with CR LF line ends and a NUL at the end,
// counted in the size. Stateless, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"

namespace veralume::rfb {

// Formats.
inline constexpr std::uint32_t CLIP_TEXT = 1u << 0;
inline constexpr std::uint32_t CLIP_RTF = 1u << 1;
inline constexpr std::uint32_t CLIP_HTML = 1u << 2;
inline constexpr std::uint32_t CLIP_DIB = 1u << 3;
inline constexpr std::uint32_t CLIP_FILES = 1u << 4;
inline constexpr std::uint32_t CLIP_FORMATS = 0x0000FFFF;
// Actions.
inline constexpr std::uint32_t CLIP_CAPS = 1u << 24;
inline constexpr std::uint32_t CLIP_REQUEST = 1u << 25;
inline constexpr std::uint32_t CLIP_PEEK = 1u << 26;
inline constexpr std::uint32_t CLIP_NOTIFY = 1u << 27;
inline constexpr std::uint32_t CLIP_PROVIDE = 1u << 28;
inline constexpr std::uint32_t CLIP_ACTIONS = 0xFF000000;

// What the server announces: text, and caps, request, peek, notify and provide, with an
// unsolicited size of 0 for text, so that every transfer goes notify, request, provide.
inline constexpr std::uint32_t CLIP_SERVER_CAPS = CLIP_TEXT | CLIP_CAPS | CLIP_REQUEST | CLIP_PEEK | CLIP_NOTIFY | CLIP_PROVIDE;

// The largest text entry (NUL included) pushed unsolicited to a viewer that never sent caps:
// such viewers (libvncclient) act only on provide and drop the connection for text of 1 MiB
// or more.
inline constexpr std::size_t CLIP_UNSOLICITED_MAX = 1048575;

// A message that cannot be read as an extended clipboard message; what() says why.
class ExtClipboardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A whole message: header with the negative length, flags, payload.
Bytes pack_ext_clipboard(std::uint8_t msg_type, std::uint32_t flags, ByteView payload = {});
// Caps: `flags` holds the formats and actions; `sizes` one u32 per format bit, lowest first
// (missing entries are sent as 0, extra ones are dropped).
Bytes pack_clipboard_caps(std::uint8_t msg_type, std::uint32_t flags, std::span<const std::uint32_t> sizes);
// The caps this server sends: 03 00 00 00 FF FF FF F8 1F 00 00 01 00 00 00 00.
Bytes pack_server_clipboard_caps();
Bytes pack_clipboard_notify(std::uint8_t msg_type, std::uint32_t formats);
Bytes pack_clipboard_request(std::uint8_t msg_type, std::uint32_t formats);
Bytes pack_clipboard_peek(std::uint8_t msg_type);
// Provide with the text format: `text` (UTF-8, any line ends) as clipboard_text_to_wire gives
// it, in a new zlib stream ended with a sync flush.
Bytes pack_clipboard_provide_text(std::uint8_t msg_type, std::string_view text);

// Text for the wire: LF and lone CR become CR LF (CR LF stays), a malformed UTF-8 sequence
// becomes U+FFFD, and a NUL is appended.
std::string clipboard_text_to_wire(std::string_view text);
// Text from the wire: cut at the first NUL (a missing NUL is tolerated), CR LF and lone CR
// become LF, a malformed UTF-8 sequence becomes U+FFFD.
std::string clipboard_text_from_wire(std::string_view wire);

struct ExtClipboardMessage {
  std::uint32_t flags = 0;
  std::uint32_t action = 0;   // exactly one of CLIP_CAPS, CLIP_REQUEST, CLIP_PEEK, CLIP_NOTIFY, CLIP_PROVIDE
  std::uint32_t formats = 0;  // flags & CLIP_FORMATS
  std::vector<std::uint32_t> sizes;  // caps: one per format bit set, lowest first
  std::optional<std::string> text;   // provide with the text format: clipboard_text_from_wire of the entry
};

// Reads an extended message from `body`, the abs(length) bytes after the length field. A
// flags word with the caps bit is caps whatever else it holds; otherwise exactly one of
// request, peek, notify and provide must be set. A provide's stream is inflated only as far
// as the text entry goes, and only after its declared size (NUL included) is found to be at
// most `max_text`: nothing beyond the declared sizes is ever inflated, and what follows the
// text entry (other formats, the stream's end) is not looked at. Throws ExtClipboardError for
// a short body, no or several actions, a text entry larger than `max_text`, and a stream that
// is corrupt or ends before the text does.
ExtClipboardMessage read_ext_clipboard(ByteView body, std::size_t max_text);

}  // namespace veralume::rfb
