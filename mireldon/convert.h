#pragma once
// Sound to the output's 16-bit frames: scaled, rounded half to even (as
// lrint does) and clipped.
#include <cstddef>
#include <cstdint>

namespace mireldon {

void Convert(const float* in, size_t n, float scale, int16_t* out);  // in[i] * scale
void Convert(const int16_t* in, size_t n, float gain, int16_t* out);  // in[i] * gain

// The same with AVX2 where the processor has it, for as many frames as it
// takes in whole vectors: how many it did (0 without AVX2).
size_t ConvertWide(const float* in, size_t n, float scale, int16_t* out);

}  // namespace mireldon
