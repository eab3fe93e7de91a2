// Byte strings and big-endian field helpers shared by every wire format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veralume {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
// High byte first: 0x1234 is appended as 12 34. The casts keep just the low eight bits.
inline void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put_u32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
// The cast keeps the two's complement bits: -1 is appended as FF FF FF FF, and get_s32 turns it
// back.
inline void put_s32(Bytes& out, std::int32_t v) { put_u32(out, static_cast<std::uint32_t>(v)); }
inline void put_u64(Bytes& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, static_cast<std::uint32_t>(v));
}
// Appends the raw bytes without a length or terminator. The view must not point into `out` itself,
// since the insertion may move its storage.
inline void put_bytes(Bytes& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }
inline void put_bytes(Bytes& out, std::string_view v) { out.insert(out.end(), v.begin(), v.end()); }

// The get_ functions check no length: the caller must make sure that 2, 4 or 8 bytes are readable
// at p.
inline std::uint16_t get_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t get_u32(const std::uint8_t* p) {
  // Widened before shifting: a plain byte becomes a signed int, which a value of 128 or more
  // shifted by 24 would overflow.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::int32_t get_s32(const std::uint8_t* p) { return static_cast<std::int32_t>(get_u32(p)); }
inline std::uint64_t get_u64(const std::uint8_t* p) {
  return (std::uint64_t{get_u32(p)} << 32) | get_u32(p + 4);
}

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string to_string(ByteView b) { return std::string(b.begin(), b.end()); }

// Hex text of bytes, upper case, each pair separated by `sep` (none when sep is 0).
inline std::string hex_upper(ByteView b, char sep = 0) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // Room for two digits and a separator per byte, so the text grows without reallocating.
  out.reserve(b.size() * 3);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // No separator precedes the first byte: 0A FF with ':' gives "0A:FF".
    if (sep && i) out.push_back(sep);
    out.push_back(digits[b[i] >> 4]);
    out.push_back(digits[b[i] & 15]);
  }
  return out;
}

}  // namespace veralume
