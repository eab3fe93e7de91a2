/*
 * Loads images from X window dumps and PPM files into one RGB layout and measures how far two of
 * them differ. A screenshot is the output of the xwd program passed straight to the dump parser,
 * with a string serving as the byte buffer. Malformed input and a failed command are reported as
 * runtime_error.
 */
#include "support/xwd.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/process.h"

namespace veralume::testing {

namespace {

// Does no bounds check, so the caller must ensure off + 4 bytes exist. The cast through unsigned
// char keeps bytes of 0x80 and above from being sign-extended.
std::uint32_t be32(const std::string& b, std::size_t off) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[off + i])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

// Counts the zero bits below the mask: 0xFF0000 gives 16. A zero mask gives 0 instead of looping
// forever.
int shift_of(std::uint32_t mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

}  // namespace

RgbImage parse_xwd(const std::string& b) {
  if (b.size() < 100) throw std::runtime_error("xwd: short file");
  std::uint32_t header_size = be32(b, 0);
  std::uint32_t format = be32(b, 8);
  int width = static_cast<int>(be32(b, 16));
  int height = static_cast<int>(be32(b, 20));
  std::uint32_t byte_order = be32(b, 28);
  std::uint32_t bpp = be32(b, 44);
  std::uint32_t bytes_per_line = be32(b, 48);
  std::uint32_t red_mask = be32(b, 56), green_mask = be32(b, 60), blue_mask = be32(b, 64);
  std::uint32_t ncolors = be32(b, 76);
  if (format != 2 || (bpp != 32 && bpp != 24)) throw std::runtime_error("xwd: unsupported format");
  // Pixels follow the header and a colour table of 12 bytes an entry: a 100-byte header with 256
  // entries puts them at 3172.
  std::size_t data = header_size + static_cast<std::size_t>(ncolors) * 12;
  if (b.size() < data + static_cast<std::size_t>(bytes_per_line) * height) throw std::runtime_error("xwd: truncated");
  RgbImage img;
  img.width = width;
  img.height = height;
  img.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  int rs = shift_of(red_mask), gs = shift_of(green_mask), bs = shift_of(blue_mask);
  std::size_t bytes = bpp / 8;
  for (int y = 0; y < height; ++y) {
    // Rows are bytes_per_line apart, which can exceed the pixels' own width because of padding.
    const unsigned char* row = reinterpret_cast<const unsigned char*>(b.data()) + data + static_cast<std::size_t>(y) * bytes_per_line;
    for (int x = 0; x < width; ++x) {
      const unsigned char* p = row + x * bytes;
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < bytes; ++i) {
        // Non-zero means most significant byte first: 11 22 33 gives 0x112233, otherwise 0x332211.
        v = byte_order ? (v << 8) | p[i] : v | (std::uint32_t{p[i]} << (8 * i));
      }
      std::uint8_t* o = img.rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
      o[0] = static_cast<std::uint8_t>((v & red_mask) >> rs);
      o[1] = static_cast<std::uint8_t>((v & green_mask) >> gs);
      o[2] = static_cast<std::uint8_t>((v & blue_mask) >> bs);
    }
  }
  return img;
}

RgbImage screenshot(const std::string& display) {
  auto result = run_command({"xwd", "-root", "-silent", "-display", display}, std::chrono::seconds(20));
  if (result.status != 0) throw std::runtime_error("xwd failed: " + result.output);
  return parse_xwd(result.output);
}

RgbImage read_ppm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, maxval = 0;
  in >> magic >> w >> h >> maxval;
  // Drops the single whitespace byte after maxval; skipping more could eat pixel bytes that look
  // like whitespace.
  in.get();
  // A number that fails to parse leaves zero, so this also rejects a broken header.
  if (magic != "P6" || maxval != 255 || w <= 0 || h <= 0) throw std::runtime_error("ppm: unsupported " + path);
  RgbImage img;
  img.width = w;
  img.height = h;
  img.rgb.resize(static_cast<std::size_t>(w) * h * 3);
  in.read(reinterpret_cast<char*>(img.rgb.data()), static_cast<std::streamsize>(img.rgb.size()));
  if (!in) throw std::runtime_error("ppm: truncated " + path);
  return img;
}

double mean_abs_diff(const RgbImage& a, const RgbImage& b) {
  if (a.width != b.width || a.height != b.height) throw std::runtime_error("images differ in size");
  double sum = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) sum += std::abs(int(a.rgb[i]) - int(b.rgb[i]));
  // Channels 10, 20, 30 against 13, 20, 24 give (3 + 0 + 6) / 3 = 3. Empty images count as equal,
  // avoiding 0 / 0.
  return a.rgb.empty() ? 0 : sum / static_cast<double>(a.rgb.size());
}

}  // namespace veralume::testing
