// Fuzzes the extended clipboard reader with the bytes a viewer puts after the length field.
// For every input it checks that
//   - nothing but ExtClipboardError comes out of a bad message,
//   - text is valid UTF-8 without CR or NUL, and no longer than the limit allows,
//   - the text sent back as a provide reads as the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/ext_clipboard.h"
#include "common/rfb.h"
#include "common/utf8.h"

using namespace veralume;

namespace {

constexpr std::size_t LIMIT = 65536;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "ext_clipboard: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rfb::ExtClipboardMessage m;
  try {
    m = rfb::read_ext_clipboard(ByteView(data, size), LIMIT);
  } catch (const rfb::ExtClipboardError&) {
    return 0;
  }
  if (!m.text) return 0;
  const std::string& text = *m.text;
  if (text.size() > LIMIT * 3) fail("text longer than the limit allows");  // U+FFFD may triple a byte
  if (text.find('\r') != std::string::npos || text.find('\0') != std::string::npos) fail("CR or NUL in text");
  if (encode_utf8(decode_utf8(text)) != text) fail("text is not valid UTF-8");
  Bytes back = rfb::pack_clipboard_provide_text(rfb::MSG_CLIENT_CUT_TEXT, text);
  rfb::ExtClipboardMessage again = rfb::read_ext_clipboard(ByteView(back).subspan(8), LIMIT * 8);
  if (again.text != text) fail("text does not survive a provide");
  return 0;
}
