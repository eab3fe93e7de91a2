#include "server/capture/scale.h"

#include <QImage>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// AVX2 is chosen at run time where the compiler builds it on request. Not for Windows:
// there GCC may spill 32-byte vectors to a stack that is only 16-byte aligned.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define VERALUME_SCALE_AVX2 1
#include <immintrin.h>
#endif

namespace veralume {

namespace {

constexpr int MAX_FRAME_EDGE = 65535;  // the largest size a framebuffer can announce

std::shared_ptr<Frame> empty_frame(int width, int height) {
  auto frame = std::make_shared<Frame>();
  frame->width = width;
  frame->height = height;
  frame->pixels.reserve(static_cast<std::size_t>(width) * height * 4);
  return frame;
}

// Scale 1.0: one copy out of the grabber's buffer.
FramePtr copy_image(const GrabbedImage& image) {
  auto frame = empty_frame(image.width, image.height);
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
  if (image.pitch == row_bytes) {
    frame->pixels.assign(image.data, image.data + row_bytes * image.height);
  } else {
    for (int y = 0; y < image.height; ++y) {
      const std::uint8_t* src = image.data + image.pitch * y;
      frame->pixels.insert(frame->pixels.end(), src, src + row_bytes);
    }
  }
  return frame;
}

// Scale 0.5: every second row and column, starting with the first, no filtering.
FramePtr halve_image(const GrabbedImage& image) {
  const int width = (image.width + 1) / 2;
  const int height = (image.height + 1) / 2;
  auto frame = empty_frame(width, height);
  auto& pixels = frame->pixels;
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = image.data + image.pitch * (static_cast<std::size_t>(y) * 2);
    // Growing row by row keeps the vector's clearing of new bytes inside the cache.
    const std::size_t at = pixels.size();
    pixels.resize(at + row_bytes);
    std::uint8_t* dst = pixels.data() + at;
    int x = 0;
#if defined(__SSE2__)
    // Eight source pixels give four: lanes 0 and 2 of each half.
    for (; x + 4 <= width && 2 * x + 8 <= image.width; x += 4) {
      __m128 a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8 * x)));
      __m128 b = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8 * x + 16)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x),
                       _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))));
    }
#endif
    for (; x < width; ++x) std::memcpy(dst + 4 * x, src + 8 * x, 4);
  }
  return frame;
}

int scaled_edge(int edge, double scale) {
  const double scaled = std::trunc(static_cast<double>(edge) * scale);
  if (!(scaled <= MAX_FRAME_EDGE)) throw std::invalid_argument("scaled frame would be too large");
  return std::max(1, static_cast<int>(scaled));
}

// Any other scale: Qt's smooth scaling averages every source pixel under an output pixel
// (the filter widens with the reduction). The premultiplied format makes it treat all
// four bytes as independent channels: nothing is multiplied or forced to opaque.
FramePtr resize_image(const GrabbedImage& image, double scale) {
  const int width = scaled_edge(image.width, scale);
  const int height = scaled_edge(image.height, scale);
  const QImage source(image.data, image.width, image.height, static_cast<qsizetype>(image.pitch),
                      QImage::Format_ARGB32_Premultiplied);
  const QImage scaled = source.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  if (scaled.isNull() || scaled.width() != width || scaled.height() != height ||
      scaled.format() != QImage::Format_ARGB32_Premultiplied)
    throw CaptureError("could not scale the screen image to " + std::to_string(width) + "x" +
                       std::to_string(height));
  GrabbedImage view{scaled.constBits(), width, height, static_cast<std::size_t>(scaled.bytesPerLine())};
  return copy_image(view);
}

// ---- Scale 0.75: the area average on a 4:3 grid ----

// Along an edge of n source pixels (n = 4q + r) and m = max(1, trunc(0.75 n)) output pixels:
// where r is 0 every 4 source pixels give 3 output pixels; otherwise the last 4 + r source
// pixels are spread evenly over the last m - 3 (q - 1) output pixels (5 over 3, 6 over 4 or
// 7 over 5), and an edge shorter than 4 is spread over its m pixels as a whole. Every source
// pixel counts, and the 4:3 grid holds everywhere else, so that source pixel x lands at
// output pixel 0.75 x as in scale_changes.
//
// Which source pixels lie under one output pixel, and how much of each: in units where a
// source pixel is b wide and an output pixel a wide (a / b: 4 / 3, or the tail's ratio in
// lowest terms). An output pixel is at most two source pixels wide, so it touches at most
// three; its weights add up to a.
struct Taps {
  int first;  // the first source pixel under the output pixel
  std::uint32_t weight[3];  // of first, first + 1, first + 2 (0 past the edge)
  std::uint32_t sum;  // a
};

struct Edge {
  int grid_outputs;  // output pixels on the 4:3 grid, a multiple of 3: the fast kernels' part
  std::vector<Taps> taps;  // one per output pixel
};

Edge edge_taps(int n, int m) {
  Edge edge{0, std::vector<Taps>(static_cast<std::size_t>(m))};
  const int q = n / 4, r = n % 4;
  const int grid_sources = r == 0 ? 4 * q : std::max(0, 4 * (q - 1));
  edge.grid_outputs = grid_sources / 4 * 3;
  // Output i covers source [s + i * a / b, s + (i + 1) * a / b).
  auto spread = [&](int from_output, int source, std::int64_t a, std::int64_t b) {
    for (int i = from_output; i < m; ++i) {
      const std::int64_t lo = (i - from_output) * a, hi = lo + a;
      Taps& t = edge.taps[static_cast<std::size_t>(i)];
      const std::int64_t first = lo / b;
      t.first = source + static_cast<int>(first);
      t.sum = static_cast<std::uint32_t>(a);
      for (int k = 0; k < 3; ++k) {
        const std::int64_t from = std::max(lo, (first + k) * b);
        const std::int64_t to = std::min(hi, (first + k + 1) * b);
        t.weight[k] = to > from ? static_cast<std::uint32_t>(to - from) : 0;
      }
    }
  };
  spread(0, 0, 4, 3);  // the grid; the tail's taps overwrite the rest
  if (edge.grid_outputs < m) {
    const int tail_sources = n - grid_sources, tail_outputs = m - edge.grid_outputs;
    const int g = std::gcd(tail_sources, tail_outputs);
    spread(edge.grid_outputs, grid_sources, tail_sources / g, tail_outputs / g);
  }
  return edge;
}

// One output pixel from its taps, the area average rounded to the nearest (halves up).
void average_pixel(const GrabbedImage& image, const Taps& tx, const Taps& ty, std::uint8_t* out) {
  const std::uint32_t divisor = tx.sum * ty.sum;
  for (int c = 0; c < 4; ++c) {
    std::uint32_t total = divisor / 2;
    for (int j = 0; j < 3; ++j) {
      if (ty.weight[j] == 0) continue;
      const std::uint8_t* row = image.data + image.pitch * static_cast<std::size_t>(ty.first + j);
      for (int i = 0; i < 3; ++i)
        if (tx.weight[i] != 0) total += ty.weight[j] * tx.weight[i] * row[4 * (tx.first + i) + c];
    }
    out[c] = static_cast<std::uint8_t>(total / divisor);
  }
}

// The grid: every 4 x 4 source pixels give 3 x 3 output pixels. Output row
// 3k + t mixes source rows 4k + t and 4k + t + 1 with weights (3 - t, 1 + t); within a row,
// four source pixels p0..p3 give 3 p0 + p1, 2 p1 + 2 p2, p2 + 3 p3. The 16 weights add up to
// 16: the result is (sum + 8) >> 4, and 16 bits hold any sum (at most 4088).
//
// The portable loop keeps two channels in each 32-bit word (bytes 0 and 2, bytes 1 and 3),
// 16 bits apiece, so that one word operation serves two channels; compilers vectorise it
// where the target can shuffle groups of four words into groups of three (NEON's st3).
constexpr std::uint32_t EVEN_BYTES = 0x00ff00ffu;
constexpr std::uint32_t ROUNDING = 0x00080008u;

inline std::uint32_t load_word(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void store_word(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

template <unsigned A>
void row_by_quarter_portable(const std::uint8_t* __restrict upper, const std::uint8_t* __restrict lower,
                             const std::uint8_t*, std::uint8_t* __restrict out, std::size_t groups) {
  constexpr unsigned B = 4 - A;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint8_t* p = upper + 16 * g;
    const std::uint8_t* q = lower + 16 * g;
    const std::uint32_t a0 = load_word(p), a1 = load_word(p + 4), a2 = load_word(p + 8), a3 = load_word(p + 12);
    const std::uint32_t b0 = load_word(q), b1 = load_word(q + 4), b2 = load_word(q + 8), b3 = load_word(q + 12);
    // Vertical: even and odd channels of the four columns, each at most 4 * 255.
    const std::uint32_t e0 = A * (a0 & EVEN_BYTES) + B * (b0 & EVEN_BYTES);
    const std::uint32_t e1 = A * (a1 & EVEN_BYTES) + B * (b1 & EVEN_BYTES);
    const std::uint32_t e2 = A * (a2 & EVEN_BYTES) + B * (b2 & EVEN_BYTES);
    const std::uint32_t e3 = A * (a3 & EVEN_BYTES) + B * (b3 & EVEN_BYTES);
    const std::uint32_t o0 = A * (a0 >> 8 & EVEN_BYTES) + B * (b0 >> 8 & EVEN_BYTES);
    const std::uint32_t o1 = A * (a1 >> 8 & EVEN_BYTES) + B * (b1 >> 8 & EVEN_BYTES);
    const std::uint32_t o2 = A * (a2 >> 8 & EVEN_BYTES) + B * (b2 >> 8 & EVEN_BYTES);
    const std::uint32_t o3 = A * (a3 >> 8 & EVEN_BYTES) + B * (b3 >> 8 & EVEN_BYTES);
    // Horizontal, rounded.
    const std::uint32_t x0 = 3 * e0 + e1 + ROUNDING, x1 = 2 * (e1 + e2) + ROUNDING, x2 = e2 + 3 * e3 + ROUNDING;
    const std::uint32_t y0 = 3 * o0 + o1 + ROUNDING, y1 = 2 * (o1 + o2) + ROUNDING, y2 = o2 + 3 * o3 + ROUNDING;
    std::uint8_t* d = out + 12 * g;
    store_word(d, (x0 >> 4 & EVEN_BYTES) | (y0 << 4 & ~EVEN_BYTES));
    store_word(d + 4, (x1 >> 4 & EVEN_BYTES) | (y1 << 4 & ~EVEN_BYTES));
    store_word(d + 8, (x2 >> 4 & EVEN_BYTES) | (y2 << 4 & ~EVEN_BYTES));
  }
}

#if defined(__SSE2__)
// SSE2 cannot shuffle groups of four words into groups of three the way GCC's vectoriser
// needs, so x86 gets the same arithmetic by hand: 16 bits a channel, two pixels a register.
// Three output pixels in the first 12 bytes, 4 spare bytes after them.
template <unsigned A>
inline __m128i three_pixels_sse2(const std::uint8_t* upper, const std::uint8_t* lower) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i upper_weight = _mm_set1_epi16(static_cast<short>(A));
  const __m128i lower_weight = _mm_set1_epi16(static_cast<short>(4 - A));
  const __m128i first_weights = _mm_setr_epi16(3, 3, 3, 3, 2, 2, 2, 2);   // p0 for output 0, p1 for output 1
  const __m128i second_weights = _mm_setr_epi16(1, 1, 1, 1, 2, 2, 2, 2);  // p1 for output 0, p2 for output 1
  const __m128i three = _mm_set1_epi16(3);
  const __m128i rounding = _mm_set1_epi16(8);
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower));
  const __m128i p01 = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(a, zero), upper_weight),
                                    _mm_mullo_epi16(_mm_unpacklo_epi8(b, zero), lower_weight));
  const __m128i p23 = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(a, zero), upper_weight),
                                    _mm_mullo_epi16(_mm_unpackhi_epi8(b, zero), lower_weight));
  const __m128i p12 = _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(p01), _mm_castsi128_pd(p23), 1));
  const __m128i out01 = _mm_add_epi16(
      _mm_add_epi16(_mm_mullo_epi16(p01, first_weights), _mm_mullo_epi16(p12, second_weights)), rounding);
  const __m128i out2 = _mm_add_epi16(_mm_add_epi16(p23, _mm_mullo_epi16(_mm_srli_si128(p23, 8), three)), rounding);
  return _mm_packus_epi16(_mm_srli_epi16(out01, 4), _mm_srli_epi16(out2, 4));
}

template <unsigned A>
void row_by_quarter_sse2(const std::uint8_t* upper, const std::uint8_t* lower, const std::uint8_t* ahead,
                         std::uint8_t* out, std::size_t groups) {
  // Each group stores 16 bytes, the last 4 of which the next group overwrites...
  std::size_t g = 0;
  for (; g + 1 < groups; ++g) {
    _mm_prefetch(reinterpret_cast<const char*>(ahead + 16 * g), _MM_HINT_T0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12 * g), three_pixels_sse2<A>(upper + 16 * g, lower + 16 * g));
  }
  // ...except at the end of the row.
  const __m128i last = three_pixels_sse2<A>(upper + 16 * g, lower + 16 * g);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12 * g), last);
  store_word(out + 12 * g + 8, static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(last, 8))));
}
#endif

#if defined(VERALUME_SCALE_AVX2)
// AVX2 takes 16 source pixels of each row at a time (12 output pixels). The weights of both
// rows and both columns are folded into byte weights (at most 9): one byte shuffle lines up
// the two source pixels of each output pixel channel by channel, one multiply-add of bytes
// gives their weighted sum, and the other row's sum is added. Each register holds 4 output
// pixels, 2 in each 128-bit half; a half is shuffled from 16 bytes loaded where its pixels start.
#define VERALUME_AVX2 __attribute__((target("avx2")))

VERALUME_AVX2 inline __m256i weighted_pairs(const std::uint8_t* row, int low_start, int high_start, __m256i order,
                                            __m256i weights) {
  const __m256i v = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * low_start))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * high_start)), 1);
  return _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, order), weights);
}

template <unsigned A>
VERALUME_AVX2 void row_by_quarter_avx2(const std::uint8_t* upper, const std::uint8_t* lower,
                                       const std::uint8_t* ahead, std::uint8_t* out, std::size_t groups) {
  constexpr char U = A, L = 4 - A;
  // Source pixels a and b (relative to where the half was loaded) channel by channel.
#define PAIR(a, b) 4 * a, 4 * b, 4 * a + 1, 4 * b + 1, 4 * a + 2, 4 * b + 2, 4 * a + 3, 4 * b + 3
  // Outputs 0 1 | 2 3 from pixels 0-3 | 2-5; 4 5 | 6 7 from 4-7 | 8-11; 8 9 | 10 11 from 10-13 | 12-15.
  const __m256i order0 = _mm256_setr_epi8(PAIR(0, 1), PAIR(1, 2), PAIR(0, 1), PAIR(2, 3));
  const __m256i order1 = _mm256_setr_epi8(PAIR(1, 2), PAIR(2, 3), PAIR(0, 1), PAIR(1, 2));
  const __m256i order2 = _mm256_setr_epi8(PAIR(0, 1), PAIR(2, 3), PAIR(1, 2), PAIR(2, 3));
#undef PAIR
#define W(r, a, b) r * a, r * b, r * a, r * b, r * a, r * b, r * a, r * b
  const __m256i upper0 = _mm256_setr_epi8(W(U, 3, 1), W(U, 2, 2), W(U, 1, 3), W(U, 3, 1));
  const __m256i upper1 = _mm256_setr_epi8(W(U, 2, 2), W(U, 1, 3), W(U, 3, 1), W(U, 2, 2));
  const __m256i upper2 = _mm256_setr_epi8(W(U, 1, 3), W(U, 3, 1), W(U, 2, 2), W(U, 1, 3));
  const __m256i lower0 = _mm256_setr_epi8(W(L, 3, 1), W(L, 2, 2), W(L, 1, 3), W(L, 3, 1));
  const __m256i lower1 = _mm256_setr_epi8(W(L, 2, 2), W(L, 1, 3), W(L, 3, 1), W(L, 2, 2));
  const __m256i lower2 = _mm256_setr_epi8(W(L, 1, 3), W(L, 3, 1), W(L, 2, 2), W(L, 1, 3));
#undef W
  // The rounding multiply by 2048 is ((x >> 3) + 1) >> 1, which is (x + 8) >> 4.
  const __m256i rounding = _mm256_set1_epi16(2048);
  const std::size_t blocks = groups / 4;
  for (std::size_t k = 0; k < blocks; ++k) {
    const std::uint8_t* a = upper + 64 * k;
    const std::uint8_t* b = lower + 64 * k;
    _mm_prefetch(reinterpret_cast<const char*>(ahead + 64 * k), _MM_HINT_T0);
    const __m256i out0 = _mm256_mulhrs_epi16(
        _mm256_add_epi16(weighted_pairs(a, 0, 2, order0, upper0), weighted_pairs(b, 0, 2, order0, lower0)), rounding);
    const __m256i out1 = _mm256_mulhrs_epi16(
        _mm256_add_epi16(weighted_pairs(a, 4, 8, order1, upper1), weighted_pairs(b, 4, 8, order1, lower1)), rounding);
    const __m256i out2 = _mm256_mulhrs_epi16(
        _mm256_add_epi16(weighted_pairs(a, 10, 12, order2, upper2), weighted_pairs(b, 10, 12, order2, lower2)),
        rounding);
    // Packing works within halves: put the 64-bit quarters back in order.
    std::uint8_t* d = out + 48 * k;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_permute4x64_epi64(_mm256_packus_epi16(out0, out1), 0xd8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32),
                     _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(out2, out2), 0xd8)));
  }
  const std::size_t done = blocks * 4;
  if (done < groups)
    row_by_quarter_sse2<A>(upper + 16 * done, lower + 16 * done, ahead + 16 * done, out + 12 * done, groups - done);
}
#undef VERALUME_AVX2

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// One output row from the source rows above and below it; `ahead` is the next source row
// that a later output row reads, fetched into the cache meanwhile (the vector kernels: the
// hardware's own prefetching alone left them waiting on memory half the time).
using RowByQuarter = void (*)(const std::uint8_t* upper, const std::uint8_t* lower, const std::uint8_t* ahead,
                              std::uint8_t* out, std::size_t groups);

QuarterKernel best_quarter_kernel() {
#if defined(VERALUME_SCALE_AVX2)
  if (has_avx2()) return QuarterKernel::avx2;
#endif
#if defined(__SSE2__)
  return QuarterKernel::sse2;
#else
  return QuarterKernel::portable;
#endif
}

FramePtr reduce_three_quarters_with(const GrabbedImage& image, QuarterKernel kernel) {
  RowByQuarter rows[3] = {row_by_quarter_portable<3>, row_by_quarter_portable<2>, row_by_quarter_portable<1>};
#if defined(__SSE2__)
  if (kernel == QuarterKernel::sse2) {
    rows[0] = row_by_quarter_sse2<3>;
    rows[1] = row_by_quarter_sse2<2>;
    rows[2] = row_by_quarter_sse2<1>;
  }
#endif
#if defined(VERALUME_SCALE_AVX2)
  if (kernel == QuarterKernel::avx2) {
    rows[0] = row_by_quarter_avx2<3>;
    rows[1] = row_by_quarter_avx2<2>;
    rows[2] = row_by_quarter_avx2<1>;
  }
#endif
  const int width = scaled_edge(image.width, 0.75);
  const int height = scaled_edge(image.height, 0.75);
  const Edge xs = edge_taps(image.width, width);
  const Edge ys = edge_taps(image.height, height);
  const std::size_t groups = static_cast<std::size_t>(xs.grid_outputs) / 3;
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  auto frame = empty_frame(width, height);
  auto& pixels = frame->pixels;
  for (int y = 0; y < height; ++y) {
    // Growing row by row keeps the vector's clearing of new bytes inside the cache.
    const std::size_t at = pixels.size();
    pixels.resize(at + row_bytes);
    std::uint8_t* out = pixels.data() + at;
    int x = 0;
    if (y < ys.grid_outputs && groups > 0) {
      const int t = y % 3;
      const std::size_t top = static_cast<std::size_t>(y / 3) * 4 + t;
      const std::uint8_t* upper = image.data + image.pitch * top;
      const std::uint8_t* lower = upper + image.pitch;
      const std::uint8_t* ahead = top + 2 < static_cast<std::size_t>(image.height) ? lower + image.pitch : lower;
      rows[t](upper, lower, ahead, out, groups);
      x = xs.grid_outputs;
    }
    for (; x < width; ++x)
      average_pixel(image, xs.taps[static_cast<std::size_t>(x)], ys.taps[static_cast<std::size_t>(y)], out + 4 * x);
  }
  return frame;
}

void check_image(const GrabbedImage& image) {
  if (!image.data || image.width <= 0 || image.height <= 0 ||
      image.pitch < static_cast<std::size_t>(image.width) * 4)
    throw std::invalid_argument("empty or malformed image");
}

}  // namespace

FramePtr scale_image(const GrabbedImage& image, double scale) {
  check_image(image);
  if (!std::isfinite(scale) || scale <= 0)
    throw std::invalid_argument("invalid capture scale " + std::to_string(scale));
  if (scale == 0.5) return halve_image(image);
  if (scale == 1.0) return copy_image(image);
  if (scale == 0.75) return reduce_three_quarters_with(image, best_quarter_kernel());
  return resize_image(image, scale);
}

bool quarter_kernel_available(QuarterKernel kernel) {
  switch (kernel) {
    case QuarterKernel::portable:
      return true;
    case QuarterKernel::sse2:
#if defined(__SSE2__)
      return true;
#else
      return false;
#endif
    case QuarterKernel::avx2:
#if defined(VERALUME_SCALE_AVX2)
      return has_avx2();
#else
      return false;
#endif
  }
  return false;
}

FramePtr reduce_three_quarters(const GrabbedImage& image, QuarterKernel kernel) {
  check_image(image);
  if (!quarter_kernel_available(kernel)) throw std::invalid_argument("scaling kernel not available here");
  return reduce_three_quarters_with(image, kernel);
}

}  // namespace veralume
