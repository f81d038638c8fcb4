#include "mireldon/convert.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mireldon {

namespace {

// Rounds half to even, as lrint does, in plain float arithmetic so that the
// loops below vectorise: adding 1.5 * 2^23 leaves no fraction bits.
inline float RoundEven(float x) {
  constexpr float kMagic = 12582912.0f;
  return (x + kMagic) - kMagic;
}

// Rounded before it is clipped (the same result: the bounds are whole): with
// the clip last, the compiler cannot turn the clip into branches around the
// rounding, and the loop vectorises.
inline int16_t ToSample(float x) {
  return int16_t(std::min(std::max(RoundEven(x), -32768.0f), 32767.0f));
}

}  // namespace

void Convert(const float* in, size_t n, float scale, int16_t* out) {
  size_t i = ConvertWide(in, n, scale, out);
#if defined(__SSE2__)
  const __m128 s = _mm_set1_ps(scale), lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f);
  for (; i + 8 <= n; i += 8) {
    __m128 a = _mm_mul_ps(_mm_loadu_ps(in + i), s), b = _mm_mul_ps(_mm_loadu_ps(in + i + 4), s);
    a = _mm_min_ps(_mm_max_ps(a, lo), hi);
    b = _mm_min_ps(_mm_max_ps(b, lo), hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b)));
  }
#endif
  for (; i < n; ++i) out[i] = ToSample(in[i] * scale);
}

void Convert(const int16_t* in, size_t n, float gain, int16_t* out) {
  for (size_t i = 0; i < n; ++i) out[i] = ToSample(in[i] * gain);
}

}  // namespace mireldon
