// UTF-8 decoding and encoding shared by the text converters of the protocol library and the
// server.
#pragma once

#include <cstddef>
#include <string>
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

// Appends the UTF-8 form of a code point (one to four bytes; the caller passes at most
// U+10FFFF).
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The code points of UTF-8 text, each malformed sequence (as utf8_next delimits it) becoming
// one U+FFFD.
inline std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = utf8_next(s, i);
    out.push_back(cp == UTF8_INVALID ? U'\uFFFD' : cp);
  }
  return out;
}

inline std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append_utf8(out, cp);
  return out;
}

// Characters that change how text around them shows without showing themselves: C1
// controls (U+0080..U+009F), bidirectional overrides, embeddings, isolates and marks, and the
// zero-width characters. A name holding one can read as another ("invoice\u202Efdp.exe" shows
// as "invoiceexe.pdf").
inline constexpr bool is_invisible_control(char32_t c) {
  return (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace veralume
