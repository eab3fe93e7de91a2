// Character helpers shared by the macOS and Windows injectors: which unshifted character
// sits on the same key of a US keyboard as a shifted one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace veralume::us_keys {

// A character typed with Shift on a US layout -> the unshifted character on the same key.
inline std::optional<char32_t> unshifted(char32_t ch) {
  switch (ch) {
    case U'!': return U'1';
    case U'@': return U'2';
    case U'#': return U'3';
    case U'$': return U'4';
    case U'%': return U'5';
    case U'^': return U'6';
    case U'&': return U'7';
    case U'*': return U'8';
    case U'(': return U'9';
    case U')': return U'0';
    case U'_': return U'-';
    case U'+': return U'=';
    case U'{': return U'[';
    case U'}': return U']';
    case U'|': return U'\\';
    case U':': return U';';
    case U'"': return U'\'';
    case U'<': return U',';
    case U'>': return U'.';
    case U'?': return U'/';
    case U'~': return U'`';
    default: return std::nullopt;
  }
}

// The character's base for a key lookup: its shifted-table entry, else its lower-case form.
// Only lower-case forms that can land on a US key matter here: A-Z, and the Kelvin sign,
// whose lower-case form is the letter k.
inline char32_t base_character(char32_t ch) {
  if (auto base = unshifted(ch)) return *base;
  if (ch >= U'A' && ch <= U'Z') return ch - U'A' + U'a';
  if (ch == U'\u212A') return U'k';
  return ch;
}

// UTF-16 code units of one code point (1, or 2 above U+FFFF). The caller passes a
// Unicode scalar value (no surrogate, at most U+10FFFF).
inline std::u16string utf16_units(char32_t ch) {
  if (ch < 0x10000) return std::u16string(1, static_cast<char16_t>(ch));
  const std::uint32_t v = static_cast<std::uint32_t>(ch) - 0x10000;
  return {static_cast<char16_t>(0xD800 + (v >> 10)), static_cast<char16_t>(0xDC00 + (v & 0x3FF))};
}

// Whether a code point has a UTF-16 form.
inline bool is_scalar_value(char32_t ch) { return ch <= 0x10FFFF && (ch < 0xD800 || ch > 0xDFFF); }

}  // namespace veralume::us_keys
