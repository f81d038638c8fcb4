#pragma once
// Sound to the output's 16-bit frames: scaled, rounded half to even (as
// lrint does) and clipped.
#include <cstddef>
#include <cstdint>

namespace mireldon {

void Convert(const float* in, size_t n, float scale, int16_t* out);  // in[i] * scale
void Convert(const int16_t* in, size_t n, float gain, int16_t* out);  // in[i] * gain

}  // namespace mireldon
