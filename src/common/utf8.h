// UTF-8 decoding shared by the text converters of the protocol library.
#pragma once

#include <cstddef>
#include <string_view>

namespace veralume {

// What utf8_next gives for a malformed sequence (above every code point and above U+00FF).
inline constexpr char32_t UTF8_INVALID = 0xFFFFFFFF;

// Decodes the code point that starts at s[i] (i < s.size()) and moves i past it. A malformed
// sequence gives UTF8_INVALID and consumes its maximal ill-formed subpart (at least one byte),
// so that each one stands for exactly one replacement character. Overlong forms, encoded
// surrogates and values above U+10FFFF are malformed.
inline char32_t utf8_next(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  int len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return UTF8_INVALID;
  }
  char32_t cp = b0 & (0x7Fu >> len);
  for (int k = 1; k < len; ++k) {
    if (i >= s.size()) return UTF8_INVALID;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) return UTF8_INVALID;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3Fu);
    ++i;
  }
  return cp;
}

}  // namespace veralume
