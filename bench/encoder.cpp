// Encoder speed against the bare library calls on the same full 1920x1080 frame.
//
// Pairs to compare (the ratio is what matters, both run in the same process):
//   BM_TightJpeg   vs BM_BareTjCompress   (goal <= 1.1x)
//   BM_RawNative   vs BM_Memcpy           (goal <= 1.2x)
//   BM_Zlib        vs BM_BareDeflate      (goal <= 1.1x)
//   BM_FromBgrxRgb565 as a figure (vs BM_Memcpy).
//   BM_TightLossless, BM_Zrle (photo: the worst case, every part of many colours) and
//   BM_TightText, BM_ZrleText (a terminal-like frame) as figures against BM_Zlib/BM_Memcpy;
//   their "bytes" counter is the update's size, beside BM_RawText's.
//   BM_TightLine/BM_ZrleLine: one line of text (1920 x 16) per update, a different line each
//   time (as a scrolling terminal sends them); "bytes" is the mean update size.
//   BM_TightLineStateless: the same as one encode shared by several viewers (fresh streams).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/rfb.h"
#include "server/encoding/encoder.h"
#include "support/pixel_formats.h"

using namespace veralume;

namespace {

constexpr int W = 1920, H = 1080;
constexpr int QUALITY = 92;  // level 8
constexpr int ZLEVEL = 6;

// Smooth shapes with fine grain: compresses roughly like a photograph.
const Frame& photo_frame() {
  static const Frame f = [] {
    Frame fr(W, H);
    std::mt19937 rng(42);
    for (int y = 0; y < H; ++y) {
      std::uint8_t* row = fr.row(y);
      for (int x = 0; x < W; ++x) {
        const double v = std::sin(x * 0.013) * std::cos(y * 0.021) + std::sin((x + 2 * y) * 0.004);
        const int grain = static_cast<int>(rng() % 9) - 4;
        row[x * 4 + 0] = static_cast<std::uint8_t>(std::clamp(int(128 + 60 * v) + grain, 0, 255));
        row[x * 4 + 1] = static_cast<std::uint8_t>(std::clamp(x * 255 / W + grain, 0, 255));
        row[x * 4 + 2] = static_cast<std::uint8_t>(std::clamp(y * 255 / H - grain, 0, 255));
        row[x * 4 + 3] = 0;
      }
    }
    return fr;
  }();
  return f;
}

// A terminal: 8 x 16 cells of glyphs from a small font (antialiased: four shades between ink
// and paper), mostly grey on black with some coloured words.
const Frame& text_frame() {
  static const Frame f = [] {
    Frame fr(W, H);
    std::mt19937 rng(7);
    std::uint8_t font[96][16][8];
    for (auto& glyph : font)
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 8; ++x) glyph[y][x] = (y >= 3 && y < 13 && x < 7) ? static_cast<std::uint8_t>(rng() % 7 > 3 ? rng() % 4 : 0) : 0;
    const std::uint32_t inks[] = {0xC0C0C0, 0xC0C0C0, 0xC0C0C0, 0x40E040, 0x6080FF};
    for (int row = 0; row < H / 16; ++row) {
      const int length = static_cast<int>(rng() % (W / 8));
      std::uint32_t ink = inks[0];
      for (int col = 0; col < W / 8; ++col) {
        if (rng() % 9 == 0) ink = inks[rng() % 5];
        const bool blank = col >= length || rng() % 6 == 0;
        const auto& glyph = font[rng() % 96];
        for (int y = 0; y < 16; ++y) {
          std::uint8_t* p = fr.row(row * 16 + y) + col * 8 * 4;
          for (int x = 0; x < 8; ++x, p += 4) {
            const int a = blank ? 0 : glyph[y][x];
            for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(((ink >> (8 * c)) & 0xFF) * a / 3);
            p[3] = 0;
          }
        }
      }
    }
    return fr;
  }();
  return f;
}

const Rect FULL{0, 0, W, H};

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * W * H * 4);
}

// The encoder on the whole frame (or one rectangle), once per iteration; "bytes" is the size
// of the update.
void run_encoder(benchmark::State& state, Encoder& enc, const Frame& f = photo_frame(), const Rect& r = FULL) {
  std::size_t size = 0;
  for (auto _ : state) {
    Bytes msg = enc.encode(f, {&r, 1});
    size = msg.size();
    benchmark::DoNotOptimize(msg.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * r.w * r.h * 4);
  state.counters["bytes"] = static_cast<double>(size);
}

Encoder& configured(Encoder& enc, std::vector<std::int32_t> list) {
  enc.configure(std::move(list));
  return enc;
}

// Lossless Tight as TigerVNC asks for it by default with -NoJPEG (compression level 2).
void BM_TightLossless(benchmark::State& state) {
  Encoder enc;
  run_encoder(state, configured(enc, {rfb::ENC_TIGHT, rfb::ENC_COMPRESS_LEVEL_0 + 2}));
}
void BM_Zrle(benchmark::State& state) {
  Encoder enc;
  run_encoder(state, configured(enc, {rfb::ENC_ZRLE, rfb::ENC_COMPRESS_LEVEL_0 + 2}));
}
void BM_RawText(benchmark::State& state) {
  Encoder enc;
  run_encoder(state, enc, text_frame());
}
void BM_ZlibText(benchmark::State& state) {
  Encoder enc;
  run_encoder(state, configured(enc, {rfb::ENC_ZLIB, rfb::ENC_COMPRESS_LEVEL_0 + ZLEVEL}), text_frame());
}
void BM_TightText(benchmark::State& state) {
  Encoder enc;
  run_encoder(state, configured(enc, {rfb::ENC_TIGHT, rfb::ENC_COMPRESS_LEVEL_0 + 2}), text_frame());
}
void BM_TightJpegText(benchmark::State& state) {
  Encoder enc;
  run_encoder(state, configured(enc, {rfb::ENC_TIGHT, rfb::ENC_COMPRESS_LEVEL_0 + 2, rfb::ENC_JPEG_QUALITY_0 + 6}),
              text_frame());
}
void BM_ZrleText(benchmark::State& state) {
  Encoder enc;
  run_encoder(state, configured(enc, {rfb::ENC_ZRLE, rfb::ENC_COMPRESS_LEVEL_0 + 2}), text_frame());
}
// The lines of the text frame one after the other, each its own update.
void run_lines(benchmark::State& state, std::vector<std::int32_t> list, bool stateless = false) {
  Encoder enc;
  enc.configure(std::move(list));
  Encoder::Params params = enc.params();
  params.stateless = stateless;
  const Frame& f = text_frame();
  std::size_t total = 0;
  int line = 0;
  for (auto _ : state) {
    const Rect r{0, line * 16, W, 16};
    line = (line + 1) % (H / 16);
    Bytes msg = enc.encode(f, {&r, 1}, params);
    total += msg.size();
    benchmark::DoNotOptimize(msg.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * W * 16 * 4);
  state.counters["bytes"] = static_cast<double>(total) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}
void BM_RawLine(benchmark::State& state) { run_lines(state, {rfb::ENC_RAW}); }
void BM_ZlibLine(benchmark::State& state) { run_lines(state, {rfb::ENC_ZLIB, rfb::ENC_COMPRESS_LEVEL_0 + ZLEVEL}); }
void BM_TightLine(benchmark::State& state) { run_lines(state, {rfb::ENC_TIGHT, rfb::ENC_COMPRESS_LEVEL_0 + 2}); }
// Tight as one encode for several viewers: each part on a fresh stream.
void BM_TightLineStateless(benchmark::State& state) {
  run_lines(state, {rfb::ENC_TIGHT, rfb::ENC_COMPRESS_LEVEL_0 + 2}, true);
}
void BM_ZrleLine(benchmark::State& state) { run_lines(state, {rfb::ENC_ZRLE, rfb::ENC_COMPRESS_LEVEL_0 + 2}); }

void BM_TightJpeg(benchmark::State& state) {
  Encoder enc;
  enc.configure(std::vector<std::int32_t>{rfb::ENC_TIGHT, rfb::ENC_FINE_QUALITY_0 + QUALITY});
  run_encoder(state, enc);
}

void BM_BareTjCompress(benchmark::State& state) {
  const Frame& f = photo_frame();
  tjhandle tj = tjInitCompress();
  unsigned long cap = tjBufSize(W, H, TJSAMP_420);
  unsigned char* buf = tjAlloc(static_cast<int>(cap));
  for (auto _ : state) {
    unsigned long size = cap;
    tjCompress2(tj, f.pixels.data(), W, static_cast<int>(f.stride()), H, TJPF_BGRX, &buf, &size, TJSAMP_420,
                QUALITY, TJFLAG_NOREALLOC);
    benchmark::DoNotOptimize(buf);
    benchmark::DoNotOptimize(size);
  }
  tjFree(buf);
  tjDestroy(tj);
  set_bytes(state);
}

void BM_RawNative(benchmark::State& state) {
  Encoder enc;
  run_encoder(state, enc);
}

void BM_Memcpy(benchmark::State& state) {
  const Frame& f = photo_frame();
  std::vector<std::uint8_t> dst(f.pixels.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), f.pixels.data(), f.pixels.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}

void BM_Zlib(benchmark::State& state) {
  Encoder enc;
  enc.configure(std::vector<std::int32_t>{rfb::ENC_ZLIB, rfb::ENC_COMPRESS_LEVEL_0 + ZLEVEL});
  run_encoder(state, enc);
}

void BM_BareDeflate(benchmark::State& state) {
  const Frame& f = photo_frame();
  z_stream z{};
  deflateInit2(&z, ZLEVEL, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  std::vector<std::uint8_t> out(deflateBound(&z, f.pixels.size()) + 64);
  for (auto _ : state) {
    z.next_in = const_cast<Bytef*>(f.pixels.data());
    z.avail_in = static_cast<uInt>(f.pixels.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    benchmark::DoNotOptimize(out.data());
  }
  deflateEnd(&z);
  set_bytes(state);
}

void BM_FromBgrxRgb565(benchmark::State& state) {
  const Frame& f = photo_frame();
  const rfb::PixelFormat pf = veralume::testing::rgb565();
  for (auto _ : state) {
    Bytes out = pf.from_bgrx(f.pixels.data(), f.stride(), W, H);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state);
}

}  // namespace

BENCHMARK(BM_TightJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareTjCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawNative)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDeflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FromBgrxRgb565)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TightLossless)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zrle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TightText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TightJpegText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZrleText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TightLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TightLineStateless)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZrleLine)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
