// Encoder speed against the bare library calls on the same full 1920x1080 frame.
//
// Pairs to compare (the ratio is what matters, both run in the same process):
//   BM_TightJpeg   vs BM_BareTjCompress   (goal <= 1.1x)
//   BM_RawNative   vs BM_Memcpy           (goal <= 1.2x)
//   BM_Zlib        vs BM_BareDeflate      (goal <= 1.1x)
//   BM_FromBgrxRgb565 as a figure (vs BM_Memcpy).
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

const Rect FULL{0, 0, W, H};

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * W * H * 4);
}

// The encoder on the whole frame, once per iteration.
void run_encoder(benchmark::State& state, Encoder& enc) {
  const Frame& f = photo_frame();
  for (auto _ : state) {
    Bytes msg = enc.encode(f, {&FULL, 1});
    benchmark::DoNotOptimize(msg.data());
  }
  set_bytes(state);
}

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

BENCHMARK_MAIN();
