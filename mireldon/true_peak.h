#pragma once
// The true peak of 16-bit frames as libebur128 measures it (the greatest of
// the samples and of the frames oversampled 4 times below 96 kHz, twice
// below 192 kHz, by its 49-tap windowed sinc), in a form the compiler
// vectorises: the library's own takes four fifths of --loudness's measure.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mireldon {

class TruePeak {
 public:
  explicit TruePeak(int rate);
  // The true peak (linear, full scale 1) of the next n frames of the
  // recording, oversampled from what came before them.
  float Add(const int16_t* frames, size_t n);

 private:
  int factor_;
  size_t taps_;                // of each phase
  std::vector<float> coeffs_;  // phase by phase, the newest frame's first
  std::vector<float> z_;       // the frames before the next ones, then those
  std::vector<float> y_;       // one phase's output
};

}  // namespace mireldon
