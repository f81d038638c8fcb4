#include "mireldon/convert.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mireldon {

#if defined(__x86_64__)
namespace {

// Every frame played from the resampler passes here. The compiler's own
// vector code has to narrow to 16 bits lane by lane; the saturating pack,
// after the clip, gives the same frames in a fraction of the instructions
// (rounded half to even: the converter's default mode, as in RoundEven).
__attribute__((target("avx2"))) size_t Wide(const float* in, size_t n, float scale,
                                                   int16_t* out) {
  const __m256 s = _mm256_set1_ps(scale), lo = _mm256_set1_ps(-32768.0f),
               hi = _mm256_set1_ps(32767.0f);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256 a = _mm256_mul_ps(_mm256_loadu_ps(in + i), s);
    __m256 b = _mm256_mul_ps(_mm256_loadu_ps(in + i + 8), s);
    a = _mm256_min_ps(_mm256_max_ps(a, lo), hi);
    b = _mm256_min_ps(_mm256_max_ps(b, lo), hi);
    // The pack works within each half: the quarters put back in order.
    __m256i packed = _mm256_packs_epi32(_mm256_cvtps_epi32(a), _mm256_cvtps_epi32(b));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_permute4x64_epi64(packed, 0xD8));
  }
  return i;
}

const bool kWide = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));

}  // namespace

size_t ConvertWide(const float* in, size_t n, float scale, int16_t* out) {
  return kWide ? Wide(in, n, scale, out) : 0;
}
#else
size_t ConvertWide(const float*, size_t, float, int16_t*) { return 0; }
#endif

}  // namespace mireldon
