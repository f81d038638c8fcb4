#include "mireldon/true_peak.h"

#include <algorithm>
#include <cmath>

namespace mireldon {

namespace {
constexpr size_t kTaps = 49;  // of the whole filter, as libebur128's
}  // namespace

TruePeak::TruePeak(int rate) : factor_(rate < 96000 ? 4 : rate < 192000 ? 2 : 1) {
  taps_ = factor_ > 1 ? (kTaps + size_t(factor_) - 1) / size_t(factor_) : 0;
  coeffs_.assign(size_t(factor_) * taps_, 0.0f);
  for (size_t j = 0; factor_ > 1 && j < kTaps; ++j) {
    const double m = double(j) - double(kTaps - 1) / 2, x = M_PI * m / factor_;
    const double window = 0.5 * (1 - std::cos(2 * M_PI * double(j) / double(kTaps - 1)));
    coeffs_[(j % size_t(factor_)) * taps_ + j / size_t(factor_)] =
        float((m == 0 ? 1.0 : std::sin(x) / x) * window);
  }
  z_.assign(taps_, 0.0f);
}

float TruePeak::Add(const int16_t* frames, size_t n) {
  const size_t history = taps_;
  z_.resize(history + n);
  float* z = z_.data();
  float peak = 0;
  for (size_t i = 0; i < n; ++i) {
    z[history + i] = float(frames[i]) * (1.0f / 32768.0f);
    peak = std::max(peak, std::fabs(z[history + i]));
  }
  // Each phase's output for frame i from frames i, i - 1, ..., i - taps + 1,
  // summed tap by tap over all the frames at once.
  y_.resize(n);
  float* __restrict y = y_.data();
  // Phase 0 is the frames themselves, delayed to the filter's middle: the
  // other taps are sinc's zeros.
  const size_t delay = (kTaps - 1) / 2 / size_t(factor_);
  for (size_t i = 0; i < n && history > 0; ++i) peak = std::max(peak, std::fabs(z[history + i - delay]));
  for (int p = 1; p < factor_; ++p) {
    const float* c = coeffs_.data() + size_t(p) * taps_;
    std::fill(y, y + n, 0.0f);
    for (size_t t = 0; t < taps_; ++t) {
      const float ct = c[t];
      const float* __restrict from = z + history - t;
      for (size_t i = 0; i < n; ++i) y[i] += ct * from[i];
    }
    for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(y[i]));
  }
  std::copy(z_.end() - long(history), z_.end(), z_.begin());
  z_.resize(history);
  return peak;
}

}  // namespace mireldon
