#include "mireldon/snap.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>
#include <thread>

namespace mireldon {

namespace {
constexpr double kMaxReach = 0.3;  // seconds either side
}

namespace {

// The sum of the squares, exact: two 16-bit squares together fit 32 unsigned
// bits, so the loop works on pairs and vectorises (this file is built with
// -O3) without a 64-bit multiply.
__attribute__((target_clones("avx2", "default"))) uint64_t SumOfSquares(const int16_t* s, size_t n) {
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 1 < n; i += 2)
    sum += uint32_t(int32_t(s[i]) * s[i]) + uint32_t(int32_t(s[i + 1]) * s[i + 1]);
  if (i < n) sum += uint32_t(int32_t(s[i]) * s[i]);
  return sum;
}

// A frame's level is round(2 * dB + 255), at least 1: the mean squares at
// which each level from 2 on begins, worked out once, so that a frame costs
// a few comparisons instead of a logarithm.
const std::array<double, 254> kLevelSteps = [] {
  std::array<double, 254> t{};
  for (int b = 2; b <= 255; ++b) t[size_t(b - 2)] = 32768.0 * 32768.0 * std::pow(10.0, (b - 255.5) / 20);
  return t;
}();

uint8_t Level(uint64_t sum, size_t n) {
  if (sum == 0) return 0;
  double meanSquare = double(sum) / double(n);
  return uint8_t(1 + (std::upper_bound(kLevelSteps.begin(), kLevelSteps.end(), meanSquare) -
                      kLevelSteps.begin()));
}

// Frames [from, to) of the envelope.
void Levels(const int16_t* samples, size_t n, int rate, size_t from, size_t to, uint8_t* out) {
  for (size_t j = from; j < to; ++j) {
    size_t a = EnvelopeFrameStart(j, rate), b = std::min(EnvelopeFrameStart(j + 1, rate), n);
    out[j - from] = Level(SumOfSquares(samples + a, b - a), b - a);
  }
}

// Below this many samples one thread does it all: starting threads would cost more.
constexpr size_t kSamplesPerThread = size_t(1) << 21;
constexpr unsigned kMaxThreads = 4;

}  // namespace

Envelope ComputeEnvelope(const int16_t* samples, size_t n, int rate) {
  if (rate <= 0 || n == 0) return {};
  // Frames up to the one that holds the last sample.
  size_t frames = size_t(uint64_t(n - 1) * 100 / uint64_t(rate)) + 1;
  while (EnvelopeFrameStart(frames, rate) < n) ++frames;
  Envelope env(frames);
  // The sum over every sample of a long recording takes a pass through all
  // its memory: threads share it out, each its own frames.
  unsigned threads = unsigned(std::min<size_t>(kMaxThreads, n / kSamplesPerThread + 1));
  threads = std::min(threads, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> helpers;
  size_t per = (frames + threads - 1) / threads;
  try {
    for (unsigned t = 1; t < threads; ++t) {
      size_t from = std::min(frames, t * per), to = std::min(frames, from + per);
      helpers.emplace_back(Levels, samples, n, rate, from, to, env.data() + from);
    }
  } catch (const std::system_error&) {
    // No thread to be had: this one does the rest.
    for (size_t t = helpers.size() + 1; t < threads; ++t) {
      size_t from = std::min(frames, t * per);
      Levels(samples, n, rate, from, std::min(frames, from + per), env.data() + from);
    }
  }
  Levels(samples, n, rate, 0, std::min(frames, per), env.data());
  for (auto& h : helpers) h.join();
  return env;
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
