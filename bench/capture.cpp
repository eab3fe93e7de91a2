// Change detection and scaling on a 2880 x 1800 frame, each beside its baseline:
// memcmp of the same two frames for dirty_rects, memcpy of the frame for the scalers.
// The KnownChanges cases are dirty_rects when the grabber reported where the frame changed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "server/capture/capture.h"

namespace {

using veralume::Frame;
using veralume::GrabbedImage;

constexpr int WIDTH = 2880;
constexpr int HEIGHT = 1800;

Frame screen_frame() {
  Frame frame(WIDTH, HEIGHT);
  for (std::size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = static_cast<std::uint8_t>(i * 31 + i / 4096);
  return frame;
}

struct Pair {
  Frame prev = screen_frame();
  Frame cur = prev;
};

// Tile (column, row) changed in its middle pixel; (-1, -1) for no change.
Pair changed_pair(int column, int row) {
  Pair pair;
  if (column >= 0) pair.cur.row(row * veralume::TILE + 32)[(column * veralume::TILE + 32) * 4] ^= 0xff;
  return pair;
}

// The same pair, with the grabber's report: the changed tile, or nothing.
Pair reported_pair(int column, int row) {
  Pair pair = changed_pair(column, row);
  pair.prev.source = pair.cur.source = 1;
  pair.prev.serial = 1;
  pair.cur.serial = 2;
  auto log = std::make_shared<veralume::ChangeLog>();
  log->known_from = 1;
  if (column >= 0)
    log->entries.emplace_back(2, std::make_shared<const std::vector<veralume::Rect>>(std::vector<veralume::Rect>{
                                     {column * veralume::TILE + 30, row * veralume::TILE + 30, 5, 5}}));
  pair.cur.changes = log;
  return pair;
}

void run_memcmp(benchmark::State& state, const Pair& pair) {
  for (auto _ : state) {
    int r = std::memcmp(pair.prev.pixels.data(), pair.cur.pixels.data(), pair.cur.pixels.size());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(pair.cur.pixels.size()));
}

void run_dirty(benchmark::State& state, const Pair& pair) {
  for (auto _ : state) {
    auto rects = veralume::dirty_rects(&pair.prev, pair.cur);
    benchmark::DoNotOptimize(rects.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(pair.cur.pixels.size()));
}

void BM_NoChange_Memcmp(benchmark::State& state) { static const Pair p = changed_pair(-1, -1); run_memcmp(state, p); }
void BM_NoChange_DirtyRects(benchmark::State& state) { static const Pair p = changed_pair(-1, -1); run_dirty(state, p); }
// One changed tile in the middle of the frame: memcmp stops there, dirty_rects reads on.
void BM_MiddleTile_Memcmp(benchmark::State& state) { static const Pair p = changed_pair(22, 14); run_memcmp(state, p); }
void BM_MiddleTile_DirtyRects(benchmark::State& state) { static const Pair p = changed_pair(22, 14); run_dirty(state, p); }
// One changed tile at the bottom right: both read the whole frame.
void BM_LastTile_Memcmp(benchmark::State& state) { static const Pair p = changed_pair(44, 27); run_memcmp(state, p); }
void BM_LastTile_DirtyRects(benchmark::State& state) { static const Pair p = changed_pair(44, 27); run_dirty(state, p); }

void BM_NoChange_KnownChanges(benchmark::State& state) { static const Pair p = reported_pair(-1, -1); run_dirty(state, p); }
void BM_MiddleTile_KnownChanges(benchmark::State& state) { static const Pair p = reported_pair(22, 14); run_dirty(state, p); }

BENCHMARK(BM_NoChange_Memcmp);
BENCHMARK(BM_NoChange_DirtyRects);
BENCHMARK(BM_MiddleTile_Memcmp);
BENCHMARK(BM_MiddleTile_DirtyRects);
BENCHMARK(BM_LastTile_Memcmp);
BENCHMARK(BM_LastTile_DirtyRects);
BENCHMARK(BM_NoChange_KnownChanges);
BENCHMARK(BM_MiddleTile_KnownChanges);

const Frame& source() {
  static const Frame frame = screen_frame();
  return frame;
}
GrabbedImage source_view() { return {source().pixels.data(), WIDTH, HEIGHT, source().stride()}; }

void BM_Frame_Memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> target(source().pixels.size());
  for (auto _ : state) {
    std::memcpy(target.data(), source().pixels.data(), target.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
}

void BM_Scale(benchmark::State& state, double scale) {
  const GrabbedImage view = source_view();
  for (auto _ : state) {
    auto frame = veralume::scale_image(view, scale);
    benchmark::DoNotOptimize(frame.get());
  }
}

// The 0.75 reduction through each kernel the machine runs (scale_image takes the fastest).
void BM_ThreeQuarters_Kernel(benchmark::State& state, veralume::QuarterKernel kernel) {
  if (!veralume::quarter_kernel_available(kernel)) {
    state.SkipWithError("kernel not available here");
    return;
  }
  const GrabbedImage view = source_view();
  for (auto _ : state) {
    auto frame = veralume::reduce_three_quarters(view, kernel);
    benchmark::DoNotOptimize(frame.get());
  }
}

// A 3456 x 2234 display (its height no multiple of 4): 0.75 through the exact general
// path, beside a memcpy of that frame.
constexpr int ODD_WIDTH = 3456;
constexpr int ODD_HEIGHT = 2234;
const std::vector<std::uint8_t>& odd_source() {
  static const std::vector<std::uint8_t> pixels = [] {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(ODD_WIDTH) * ODD_HEIGHT * 4);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 31 + i / 4096);
    return p;
  }();
  return pixels;
}

void BM_OddFrame_Memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> target(odd_source().size());
  for (auto _ : state) {
    std::memcpy(target.data(), odd_source().data(), target.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
}

void BM_OddFrame_ThreeQuarters(benchmark::State& state) {
  const GrabbedImage view{odd_source().data(), ODD_WIDTH, ODD_HEIGHT, ODD_WIDTH * 4ull};
  for (auto _ : state) {
    auto frame = veralume::scale_image(view, 0.75);
    benchmark::DoNotOptimize(frame.get());
  }
}

BENCHMARK(BM_Frame_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Scale, one, 1.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Scale, half, 0.5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Scale, three_quarters, 0.75)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ThreeQuarters_Kernel, avx2, veralume::QuarterKernel::avx2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ThreeQuarters_Kernel, sse2, veralume::QuarterKernel::sse2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ThreeQuarters_Kernel, portable, veralume::QuarterKernel::portable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OddFrame_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OddFrame_ThreeQuarters)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
