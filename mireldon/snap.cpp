#include "mireldon/snap.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace mireldon {

namespace {
constexpr double kMaxReach = 0.3;  // seconds either side
}

namespace {

// The sum of the squares, exact: two 16-bit squares together fit 32 unsigned
// bits, so the loop works on pairs and vectorises (this file is built with
// -O3) without a 64-bit multiply.
uint64_t SumOfSquares(const int16_t* s, size_t n) {
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 1 < n; i += 2)
    sum += uint32_t(int32_t(s[i]) * s[i]) + uint32_t(int32_t(s[i + 1]) * s[i + 1]);
  if (i < n) sum += uint32_t(int32_t(s[i]) * s[i]);
  return sum;
}

}  // namespace

EnvelopeBuilder::EnvelopeBuilder(int rate, size_t expectedSamples)
    : rate_(rate), frameEnd_(rate > 0 ? EnvelopeFrameStart(1, rate) : 0) {
  if (rate > 0) env_.reserve(expectedSamples * 100 / size_t(rate) + 1);
}

// A frame's level is round(2 * dB + 255), at least 1: the mean squares at
// which each level from 2 on begins, worked out once, so that a frame costs
// a few comparisons instead of a logarithm.
static const std::array<double, 254>& LevelSteps() {
  static const std::array<double, 254> steps = [] {
    std::array<double, 254> t{};
    for (int b = 2; b <= 255; ++b) t[size_t(b - 2)] = 32768.0 * 32768.0 * std::pow(10.0, (b - 255.5) / 20);
    return t;
  }();
  return steps;
}

void EnvelopeBuilder::Close() {
  size_t from = EnvelopeFrameStart(env_.size(), rate_), n = std::min(frameEnd_, seen_) - from;
  uint8_t level = 0;
  if (sum_ > 0) {
    const auto& steps = LevelSteps();
    double meanSquare = double(sum_) / double(n);
    level = uint8_t(1 + (std::upper_bound(steps.begin(), steps.end(), meanSquare) - steps.begin()));
  }
  env_.push_back(level);
  sum_ = 0;
  frameEnd_ = EnvelopeFrameStart(env_.size() + 1, rate_);
}

void EnvelopeBuilder::Add(const int16_t* samples, size_t n) {
  if (rate_ <= 0) return;
  while (n > 0) {
    size_t take = std::min(n, frameEnd_ - seen_);
    sum_ += SumOfSquares(samples, take);
    samples += take;
    n -= take;
    seen_ += take;
    if (seen_ == frameEnd_) Close();
  }
}

Envelope EnvelopeBuilder::Finish() {
  if (rate_ > 0 && seen_ > EnvelopeFrameStart(env_.size(), rate_)) Close();
  return std::move(env_);
}

Envelope ComputeEnvelope(const int16_t* samples, size_t n, int rate) {
  EnvelopeBuilder builder(rate, n);
  builder.Add(samples, n);
  return builder.Finish();
}

std::vector<size_t> SnapBoundaries(const std::vector<size_t>& grid, const Envelope& envelope,
                                   int rate) {
  std::vector<size_t> snapped = grid;
  if (grid.size() < 3 || rate <= 0) return snapped;
  const size_t end = grid.back();
  const size_t reach = size_t(kMaxReach * rate);
  for (size_t k = 1; k + 1 < grid.size(); ++k) {
    const size_t g = grid[k];
    size_t block = std::min(g - grid[k - 1], grid[k + 1] - g);
    size_t w = std::min(block / 4, reach);
    if (w == 0) continue;
    // The frames whose middles lie in [g - w, g + w].
    size_t j = (g - std::min(g, w)) * 100 / size_t(rate);
    j = j > 0 ? j - 1 : 0;
    bool found = false;
    uint8_t bestLevel = 0;
    size_t bestMiddle = g, bestDistance = 0;
    for (; j < envelope.size(); ++j) {
      size_t a = EnvelopeFrameStart(j, rate), b = std::min(EnvelopeFrameStart(j + 1, rate), end);
      if (a >= end) break;
      size_t middle = (a + b) / 2;
      if (middle > g + w) break;
      if (middle + w < g) continue;
      // A frame that the boundary touches is as near as can be: when one of
      // those is among the quietest, the boundary stays where it is.
      size_t distance = g < a ? a - g : g > b ? g - b : 0;
      if (!found || envelope[j] < bestLevel ||
          (envelope[j] == bestLevel && distance < bestDistance)) {
        found = true;
        bestLevel = envelope[j];
        bestMiddle = distance == 0 ? g : middle;
        bestDistance = distance;
      }
    }
    // The window is within a quarter of either block, so no boundary can
    // reach its neighbours; the clamp keeps that true whatever the grid.
    snapped[k] = std::clamp(bestMiddle, snapped[k - 1], grid[k + 1]);
  }
  return snapped;
}

PauseSnap::PauseSnap(std::vector<size_t> grid, const Envelope& envelope, int rate)
    : grid_(std::move(grid)), snapped_(SnapBoundaries(grid_, envelope, rate)) {}

size_t PauseSnap::Move(size_t frame) const {
  auto it = std::lower_bound(grid_.begin(), grid_.end(), frame);
  if (it == grid_.end() || *it != frame) return frame;
  return snapped_[size_t(it - grid_.begin())];
}

}  // namespace mireldon
