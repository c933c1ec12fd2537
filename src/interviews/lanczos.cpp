// Lanczos-3 resampling: each output row filtered along y from the source's bytes, then along x.

#include "interviews/lanczos.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <numeric>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace lanczos {
namespace {

// Four channels of one pixel at once (GCC's vector extension: one SSE register).
typedef float v4f __attribute__((vector_size(16)));

constexpr double LOBES = 3.0;

double sinc(double t) {
  if (t == 0.0) return 1.0;
  const double a = std::numbers::pi * t;
  return std::sin(a) / a;
}

double kernel(double t) {
  if (t <= -LOBES || t >= LOBES) return 0.0;
  return sinc(t) * sinc(t / LOBES);
}

// Filters along y: out[i] = Σ w[k] · rows[k][i] over the bytes of n source rows (n even: a last odd tap
// has a zero weight), with the sums in registers over all taps. This pass does three quarters of the
// work, so it is done in integers: the weights in steps of 1 / WEIGHT_ONE, two taps per multiply-add of
// 16-bit numbers, where floats cost a widening of every byte to a float and one multiply-add per tap.
// The weights of a row sum to exactly WEIGHT_ONE, so a flat colour stays exactly that colour; their
// rounding (and the remainder put on the largest) moves a result by at most n / WEIGHT_ONE · 255, under
// a third of a step for 18 taps.
constexpr int WEIGHT_BITS = 14;
constexpr float WEIGHT_ONE = 1 << WEIGHT_BITS;

typedef std::uint8_t v8b __attribute__((vector_size(8)));
typedef std::int32_t v8i __attribute__((vector_size(32)));
typedef float v8f __attribute__((vector_size(32)));

using ColumnFilter = void (*)(const std::uint8_t* const*, const std::int16_t*, std::uint32_t, std::size_t, float*);

void columns_tail(const std::uint8_t* const* rows, const std::int16_t* w, std::uint32_t n, std::size_t from,
                  std::size_t len, float* out) {
  for (std::size_t x = from; x < len; ++x) {
    std::int32_t acc = 0;
    for (std::uint32_t k = 0; k < n; ++k) acc += std::int32_t(w[k]) * rows[k][x];
    out[x] = float(acc) * (1 / WEIGHT_ONE);
  }
}

// Any processor: the compiler's vectors. The sums are exact integers, so every processor gets the same
// results.
void columns_plain(const std::uint8_t* const* rows, const std::int16_t* w, std::uint32_t n, std::size_t len,
                   float* out) {
  std::size_t x = 0;
  for (; x + 32 <= len; x += 32) {
    v8i a[4] = {};
    for (std::uint32_t k = 0; k < n; ++k) {
      for (int j = 0; j < 4; ++j) {
        v8b b;
        __builtin_memcpy(&b, rows[k] + x + 8 * j, 8);
        a[j] += __builtin_convertvector(b, v8i) * std::int32_t(w[k]);
      }
    }
    for (int j = 0; j < 4; ++j) {
      const v8f f = __builtin_convertvector(a[j], v8f) * (1 / WEIGHT_ONE);
      __builtin_memcpy(out + x + 8 * j, &f, sizeof f);
    }
  }
  columns_tail(rows, w, n, x, len, out);
}

#if defined(__x86_64__)
// Processors with AVX2 (nearly every x86-64 of the last decade): sixteen bytes of two rows widened to
// 16 bits and interleaved, then one multiply-add takes both taps for eight of them.
__attribute__((target("avx2,fma"))) void columns_avx2(const std::uint8_t* const* rows, const std::int16_t* w,
                                                      std::uint32_t n, std::size_t len, float* out) {
  // 64 bytes (a cache line) at a time: eight sums of eight stay in registers over all taps
  std::size_t x = 0;
  for (; x + 64 <= len; x += 64) {
    __m256i a[8];
    for (auto& v : a) v = _mm256_setzero_si256();
    for (std::uint32_t k = 0; k < n; k += 2) {
      // the two taps' weights side by side, as the multiply-add pairs them
      const std::uint32_t both = std::uint16_t(w[k]) | std::uint32_t(std::uint16_t(w[k + 1])) << 16;
      const __m256i wk = _mm256_set1_epi32(std::int32_t(both));
      for (int j = 0; j < 4; ++j) {
        const __m256i p =
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + x + 16 * j)));
        const __m256i q =
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + x + 16 * j)));
        // per 128-bit half: bytes 0-3 of both rows in pairs, then bytes 4-7
        a[2 * j] = _mm256_add_epi32(a[2 * j], _mm256_madd_epi16(_mm256_unpacklo_epi16(p, q), wk));
        a[2 * j + 1] = _mm256_add_epi32(a[2 * j + 1], _mm256_madd_epi16(_mm256_unpackhi_epi16(p, q), wk));
      }
    }
    const __m256 scale = _mm256_set1_ps(1 / WEIGHT_ONE);
    for (int j = 0; j < 4; ++j) {
      const __m256 lo = _mm256_mul_ps(_mm256_cvtepi32_ps(a[2 * j]), scale);   // bytes 0-3, 8-11
      const __m256 hi = _mm256_mul_ps(_mm256_cvtepi32_ps(a[2 * j + 1]), scale);  // bytes 4-7, 12-15
      _mm256_storeu_ps(out + x + 16 * j, _mm256_permute2f128_ps(lo, hi, 0x20));
      _mm256_storeu_ps(out + x + 16 * j + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
  }
  columns_tail(rows, w, n, x, len, out);
}
#endif

ColumnFilter pick_column_filter() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return columns_avx2;
#endif
  return columns_plain;
}
const ColumnFilter filter_columns = pick_column_filter();

std::uint8_t to_byte(float v) {
  v = std::nearbyint(v);
  return static_cast<std::uint8_t>(v < 0.f ? 0.f : v > 255.f ? 255.f : v);
}

// Filters one row of floats (four per pixel) along x into bytes. Two sums per pixel, so the adds of one
// do not wait on the other.
// pairs: for each output pixel its taps two by two as eight floats (w[k] four times, then w[k + 1];
// a last odd tap pairs with a zero), so that one multiply-add takes two pixels of the row.
// Several rows at once (src and out hold one pointer per row).
using RowFilter = void (*)(const float* const* src, std::uint32_t rows, const Taps&, const float* pairs, std::uint32_t,
                           std::uint8_t* const* out);

void row_plain(const float* src, const Taps& t, std::uint32_t out_width, std::uint8_t* out) {
  const std::uint32_t n = t.count;
  for (std::uint32_t x = 0; x < out_width; ++x) {
    const float* s = src + 4 * std::size_t(t.start[x]);
    const float* w = t.weights.data() + std::size_t(x) * n;
    v4f a{0, 0, 0, 0}, b{0, 0, 0, 0};
    std::uint32_t k = 0;
    for (; k + 1 < n; k += 2) {
      v4f p0, p1;
      __builtin_memcpy(&p0, s + 4 * k, sizeof p0);
      __builtin_memcpy(&p1, s + 4 * (k + 1), sizeof p1);
      a += p0 * w[k];
      b += p1 * w[k + 1];
    }
    if (k < n) {
      v4f p0;
      __builtin_memcpy(&p0, s + 4 * k, sizeof p0);
      a += p0 * w[k];
    }
    const v4f v = a + b;
    for (int c = 0; c < 4; ++c) out[4 * std::size_t(x) + c] = to_byte(v[c]);
  }
}

void rows_plain(const float* const* src, std::uint32_t rows, const Taps& t, const float*, std::uint32_t out_width,
                std::uint8_t* const* out) {
  for (std::uint32_t r = 0; r < rows; ++r) row_plain(src[r], t, out_width, out[r]);
}

#if defined(__x86_64__)
// One output pixel in P rows at once: the pixel's weights (eight floats per two taps, read from the
// cache level below the first, since the table for a whole row is large) are loaded once for all P,
// and the P rows' sums are independent chains of multiply-adds, so none waits on another's latency.
// Each row's sums are formed in the same order whatever P is.
template <int P>
__attribute__((target("avx2,fma"), always_inline)) inline void row_pixel_avx2(const float* const* src,
                                                                               std::uint32_t start, const float* w,
                                                                               std::uint32_t half, std::uint32_t x,
                                                                               std::uint8_t* const* out) {
  __m256 a[P], b[P];
  for (int p = 0; p < P; ++p) a[p] = b[p] = _mm256_setzero_ps();
  const std::size_t at = 4 * std::size_t(start);
  std::uint32_t j = 0;
  for (; j + 1 < half; j += 2) {
    const __m256 w0 = _mm256_loadu_ps(w + 8 * j), w1 = _mm256_loadu_ps(w + 8 * j + 8);
    for (int p = 0; p < P; ++p) {
      a[p] = _mm256_fmadd_ps(_mm256_loadu_ps(src[p] + at + 8 * j), w0, a[p]);
      b[p] = _mm256_fmadd_ps(_mm256_loadu_ps(src[p] + at + 8 * j + 8), w1, b[p]);
    }
  }
  for (int p = 0; p < P; ++p) {
    if (j < half) a[p] = _mm256_fmadd_ps(_mm256_loadu_ps(src[p] + at + 8 * j), _mm256_loadu_ps(w + 8 * j), a[p]);
    const __m256 sum = _mm256_add_ps(a[p], b[p]);
    const __m128 v = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
    const __m128i i = _mm_cvtps_epi32(v);  // to the nearest
    const __m128i bytes = _mm_packus_epi16(_mm_packus_epi32(i, i), _mm_setzero_si128());
    const std::int32_t four = _mm_cvtsi128_si32(bytes);
    __builtin_memcpy(out[p] + 4 * std::size_t(x), &four, 4);
  }
}

// Two taps (two pixels of four channels) per multiply-add, and the rounding, clamping and narrowing of
// the four channels in three instructions. Four rows at a time, then the rest one by one.
__attribute__((target("avx2,fma"))) void rows_avx2(const float* const* src, std::uint32_t rows, const Taps& t,
                                                   const float* pairs, std::uint32_t out_width,
                                                   std::uint8_t* const* out) {
  const std::uint32_t half = (t.count + 1) / 2;
  std::uint32_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    for (std::uint32_t x = 0; x < out_width; ++x)
      row_pixel_avx2<4>(src + r, t.start[x], pairs + std::size_t(x) * half * 8, half, x, out + r);
  }
  for (; r < rows; ++r) {
    for (std::uint32_t x = 0; x < out_width; ++x)
      row_pixel_avx2<1>(src + r, t.start[x], pairs + std::size_t(x) * half * 8, half, x, out + r);
  }
}
#endif

RowFilter pick_row_filter() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return rows_avx2;
#endif
  return rows_plain;
}
const RowFilter filter_rows = pick_row_filter();

std::uint32_t even(std::uint32_t n) { return n + n % 2; }

// The weights along y in steps of 1 / WEIGHT_ONE, an even number per output index (a zero pads), each
// index's summing to exactly WEIGHT_ONE: what rounding leaves over goes to its largest weight.
std::vector<std::int16_t> fixed_weights(const Taps& t) {
  const std::uint32_t n = even(t.count);
  const std::size_t outs = t.start.size();
  std::vector<std::int16_t> w(outs * n, 0);
  for (std::size_t i = 0; i < outs; ++i) {
    const float* f = t.weights.data() + i * t.count;
    std::int16_t* q = w.data() + i * n;
    std::int32_t sum = 0;
    std::uint32_t largest = 0;
    for (std::uint32_t k = 0; k < t.count; ++k) {
      q[k] = static_cast<std::int16_t>(std::lround(f[k] * WEIGHT_ONE));
      sum += q[k];
      if (f[k] > f[largest]) largest = k;
    }
    q[largest] = static_cast<std::int16_t>(q[largest] + (std::int32_t(WEIGHT_ONE) - sum));
  }
  return w;
}

// Output rows in runs of ROWS_PER_TAKE, taken from `next` until none are left: each filtered along y
// from the source's bytes, then along x. Consecutive rows read mostly the same source rows, so a run
// finds them in the cache.
constexpr std::uint32_t ROWS_PER_TAKE = 8;

void resize_rows(const os::Image& src, const Taps& tx, const std::vector<float>& pairs, const Taps& ty,
                 const std::vector<std::int16_t>& wy, os::Image& out, std::atomic<std::uint32_t>& next) {
  const std::uint32_t n = even(ty.count);
  const std::size_t len = std::size_t(src.width) * 4;
  // a run's rows filtered along y, each with one pixel more than the row, zero: the pair of a last odd
  // tap reads it (with a zero weight)
  std::vector<float> columns(ROWS_PER_TAKE * (len + 4), 0.f);
  std::vector<const std::uint8_t*> rows(n);
  const float* filtered[ROWS_PER_TAKE];
  std::uint8_t* outs[ROWS_PER_TAKE];
  for (;;) {
    const std::uint32_t from = next.fetch_add(ROWS_PER_TAKE);
    if (from >= out.height) return;
    const std::uint32_t to = std::min(out.height, from + ROWS_PER_TAKE);
    for (std::uint32_t y = from; y < to; ++y) {
      for (std::uint32_t k = 0; k < ty.count; ++k) rows[k] = src.rgba.data() + (ty.start[y] + k) * len;
      if (n > ty.count) rows[n - 1] = rows[n - 2];  // the padding tap: any row, its weight is zero
      float* column = columns.data() + (y - from) * (len + 4);
      filter_columns(rows.data(), wy.data() + std::size_t(y) * n, n, len, column);
      filtered[y - from] = column;
      outs[y - from] = out.rgba.data() + std::size_t(y) * out.width * 4;
    }
    filter_rows(filtered, to - from, tx, pairs.data(), out.width, outs);
  }
}

}  // namespace

Taps taps(std::uint32_t in, std::uint32_t out) {
  Taps t;
  if (in == 0 || out == 0) return t;
  const double scale = double(in) / out;
  const double stretch = std::max(scale, 1.0);
  const double support = LOBES * stretch;
  // the widest window any output index gets, so every index has the same number of taps
  std::uint32_t widest = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> spans(out);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double c = (i + 0.5) * scale;
    std::int64_t lo = static_cast<std::int64_t>(std::floor(c - support + 0.5));
    std::int64_t hi = static_cast<std::int64_t>(std::floor(c + support + 0.5));
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, in);
    if (hi <= lo) hi = lo + 1;  // never happens for in >= 1, kept for safety
    spans[i] = {lo, hi};
    widest = std::max<std::uint32_t>(widest, static_cast<std::uint32_t>(hi - lo));
  }
  t.count = std::min(widest, in);
  t.start.resize(out);
  t.weights.assign(std::size_t(out) * t.count, 0.f);
  // The pattern of windows repeats every `period` output indices, moved by `shift` source pixels: an
  // index whose window is the one `period` before it moved by exactly that (so neither is cut by the
  // picture's edge) copies its weights, and the sines are evaluated only for the first period and the
  // edges. For 3840 to 1280 that is one index in place of 1280.
  const std::uint32_t g = std::gcd(in, out);
  const std::uint32_t period = out / g, shift = in / g;
  std::vector<double> k(widest);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double c = (i + 0.5) * scale;
    auto [lo, hi] = spans[i];
    // the window starts early enough that all count taps lie inside the source
    const std::int64_t start = std::min<std::int64_t>(lo, std::int64_t(in) - t.count);
    t.start[i] = static_cast<std::uint32_t>(start);
    float* w = t.weights.data() + std::size_t(i) * t.count;
    if (i >= period && spans[i - period].first + shift == lo && spans[i - period].second + shift == hi) {
      const float* from = t.weights.data() + std::size_t(i - period) * t.count;
      const std::int64_t from_start = t.start[i - period];
      for (std::int64_t j = lo; j < hi; ++j) w[j - start] = from[j - shift - from_start];
      continue;
    }
    double sum = 0;
    for (std::int64_t j = lo; j < hi; ++j) sum += k[j - lo] = kernel((j + 0.5 - c) / stretch);
    if (sum == 0) sum = 1;
    for (std::int64_t j = lo; j < hi; ++j) w[j - start] = static_cast<float>(k[j - lo] / sum);
  }
  return t;
}

os::Image resize(const os::Image& source, std::uint32_t width, std::uint32_t height) {
  os::Image out;
  if (source.width == 0 || source.height == 0 || width == 0 || height == 0) return out;
  out.width = width;
  out.height = height;
  out.rgba.resize(std::size_t(width) * height * 4);
  const Taps tx = taps(source.width, width);
  const Taps ty = taps(source.height, height);
  const std::uint32_t half = (tx.count + 1) / 2;
  std::vector<float> pairs(std::size_t(width) * half * 8, 0.f);
  for (std::uint32_t x = 0; x < width; ++x) {
    for (std::uint32_t k = 0; k < tx.count; ++k)
      std::fill_n(pairs.data() + (std::size_t(x) * half + k / 2) * 8 + 4 * (k % 2), 4,
                  tx.weights[std::size_t(x) * tx.count + k]);
  }
  // Columns first: that pass reads the source's rows of bytes straight through, and the pass along x
  // then works on one output row's worth. Output rows are independent of each other, so for a large
  // picture several threads take runs of rows from a shared counter, all joined before the picture is
  // used. Runs rather than one fixed band per thread: on a busy machine a thread that is not scheduled
  // for a while would otherwise hold up the whole picture; here the others take its share.
  const std::uint64_t work = std::uint64_t(source.width) * height * ty.count;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::uint32_t threads =
      work < (1u << 22) ? 1 : std::min<std::uint32_t>({cores, 8u, (height + ROWS_PER_TAKE - 1) / ROWS_PER_TAKE});
  const std::vector<std::int16_t> wy = fixed_weights(ty);
  std::atomic<std::uint32_t> next{0};
  {
    std::vector<std::jthread> workers;
    workers.reserve(threads - 1);
    for (std::uint32_t t = 1; t < threads; ++t)
      workers.emplace_back([&] { resize_rows(source, tx, pairs, ty, wy, out, next); });
    resize_rows(source, tx, pairs, ty, wy, out, next);
  }  // joins every worker
  return out;
}

}  // namespace lanczos
