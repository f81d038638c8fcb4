#include "mireldon/convert.h"

#include <algorithm>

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
  for (size_t i = 0; i < n; ++i) out[i] = ToSample(in[i] * scale);
}

void Convert(const int16_t* in, size_t n, float gain, int16_t* out) {
  for (size_t i = 0; i < n; ++i) out[i] = ToSample(in[i] * gain);
}

}  // namespace mireldon
