// What the encoders share about pixels: how one travels for a viewer (a full pixel word, or
// three bytes of it), and the palette of a region's colours. Included only by the encoders.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/bytes.h"
#include "common/rfb.h"

namespace veralume::encoding {

static_assert(std::endian::native == std::endian::little, "colours are read from BGRX as little-endian words");

// A colour as the encoders compare it: the B, G, R bytes of a BGRX pixel as a little-endian
// word, the fourth byte left out (a viewer never sees it).
inline std::uint32_t colour_at(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v & 0x00FFFFFFu;
}

// How pixels are written for one viewer in one place of an encoding: as the viewer's whole
// pixel word, or as three bytes of it (Tight's TPIXEL, ZRLE's CPIXEL).
class PixelWriter {
 public:
  // Tight's TPIXEL: R, G, B when the format takes them, else the pixel word.
  static PixelWriter tpixel(const rfb::PixelFormat& pf);
  // ZRLE's CPIXEL: the three bytes of a 32-bit word that hold every colour bit (depth at most
  // 24), else the pixel word.
  static PixelWriter cpixel(const rfb::PixelFormat& pf);

  int size() const { return _size; }

  // Appends the region's pixels, row by row. `tmp` is scratch space for a conversion.
  void append(Bytes& out, const std::uint8_t* src, std::size_t stride, int w, int h, Bytes& tmp) const;
  // Appends `n` colours (as `colour_at` gives them).
  void append_colours(Bytes& out, const std::uint32_t* colours, int n, Bytes& tmp) const {
    append(out, reinterpret_cast<const std::uint8_t*>(colours), static_cast<std::size_t>(n) * 4, n, 1, tmp);
  }
  // The region is sent as it lies in the frame (native little-endian words): no copy needed.
  bool verbatim() const { return _kind == Kind::Verbatim; }

 private:
  enum class Kind {
    Verbatim,  // the BGRX bytes as they are
    Bgr3,      // bytes 0..2 of each BGRX pixel
    Rgb3,      // bytes 2, 1, 0 of each BGRX pixel
    Convert,   // the format's conversion, then bytes _skip.._skip+_size-1 of each word
  };
  PixelWriter(const rfb::PixelFormat& pf, Kind kind, int size, int skip)
      : _pf(pf), _kind(kind), _size(size), _skip(skip) {}
  static PixelWriter word(const rfb::PixelFormat& pf);

  rfb::PixelFormat _pf;
  Kind _kind;
  int _size;
  int _skip;
};

// The distinct colours of a region, in order of first appearance, with a small hash table to
// find each one's index.
class Palette {
 public:
  static constexpr int MAX = 256;

  Palette() { clear(); }
  void clear() {
    std::memset(_keys, 0xFF, sizeof _keys);
    _size = 0;
  }
  int size() const { return _size; }
  const std::uint32_t* colours() const { return _colours; }

  // Collects the region's colours. Stops early and returns false as soon as there are more
  // than `limit` (at most MAX); the palette then holds the first `limit`.
  bool collect(const std::uint8_t* p, std::size_t stride, int w, int h, int limit) {
    clear();
    std::uint32_t last = 0xFFFFFFFFu;
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* row = p + stride * static_cast<std::size_t>(y);
      for (int x = 0; x < w; ++x) {
        const std::uint32_t c = colour_at(row + static_cast<std::size_t>(x) * 4);
        if (c == last) continue;
        last = c;
        if (_find_or_add(c, limit) < 0) return false;
      }
    }
    return true;
  }

  // Adds a colour unless it is there already; returns its index, or -1 when it is new and
  // the palette already holds `limit` colours.
  int add(std::uint32_t c, int limit) { return _find_or_add(c, limit); }

  // The index of a colour that is in the palette.
  int index(std::uint32_t c) const {
    std::size_t i = _slot(c);
    while (_keys[i] != c) i = (i + 1) & (SLOTS - 1);
    return _index[i];
  }

 private:
  static constexpr std::size_t SLOTS = 1024;  // at most a quarter full
  static std::size_t _slot(std::uint32_t c) { return (c * 2654435761u) >> 22; }

  int _find_or_add(std::uint32_t c, int limit) {
    std::size_t i = _slot(c);
    while (_keys[i] != 0xFFFFFFFFu) {
      if (_keys[i] == c) return _index[i];
      i = (i + 1) & (SLOTS - 1);
    }
    if (_size >= limit) return -1;
    _keys[i] = c;
    _index[i] = static_cast<std::uint8_t>(_size);
    _colours[_size] = c;
    return _size++;
  }

  std::uint32_t _keys[SLOTS];
  std::uint8_t _index[SLOTS];
  std::uint32_t _colours[MAX];
  int _size = 0;
};

}  // namespace veralume::encoding
