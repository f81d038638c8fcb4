#include "mireldon/snap.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "contract/protocol.h"
#include "mireldon/recording.h"
#include "mireldon/tables.h"

namespace mireldon {

namespace {

constexpr double kMaxReach = 0.3;  // seconds either side

// round(2 * dB + 255) of the frame's mean square, at least 1; 0 for silence.
// The squares are summed exactly: two 16-bit squares together fit 32
// unsigned bits, so the loop works on pairs and vectorises (this file is
// built with -O3) without 64-bit multiplies.
uint8_t FrameLevel(const int16_t* s, size_t n) {
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 1 < n; i += 2) sum += uint32_t(int32_t(s[i]) * s[i]) + uint32_t(int32_t(s[i + 1]) * s[i + 1]);
  if (i < n) sum += uint32_t(int32_t(s[i]) * s[i]);
  if (sum == 0) return 0;
  // The mean squares at which the levels from 2 on begin: a few comparisons
  // instead of a logarithm for each frame.
  static const std::array<double, 254> steps = [] {
    std::array<double, 254> t{};
    for (int b = 2; b <= 255; ++b) t[size_t(b - 2)] = 32768.0 * 32768.0 * std::pow(10.0, (b - 255.5) / 20);
    return t;
  }();
  double meanSquare = double(sum) / double(n);
  return uint8_t(1 + (std::upper_bound(steps.begin(), steps.end(), meanSquare) - steps.begin()));
}

// The frames that a boundary looks at: those whose middle lies within a
// quarter of the shorter neighbouring block, at most 300 ms, either side.
struct Window {
  size_t g = 0, w = 0;         // the boundary and its reach either side, in samples
  size_t first = 0, last = 0;  // envelope frames [first, last)
};

Window WindowOf(const std::vector<size_t>& grid, size_t k, int rate) {
  Window win;
  win.g = grid[k];
  win.w = std::min(std::min(grid[k] - grid[k - 1], grid[k + 1] - grid[k]) / 4,
                   size_t(kMaxReach * rate));
  if (win.w == 0) return win;
  const size_t end = grid.back();
  size_t j = (win.g - std::min(win.g, win.w)) * 100 / size_t(rate);
  for (j = j > 0 ? j - 1 : 0;; ++j) {
    size_t a = EnvelopeFrameStart(j, rate), b = std::min(EnvelopeFrameStart(j + 1, rate), end);
    if (a >= end || (a + b) / 2 > win.g + win.w) break;
    if ((a + b) / 2 + win.w < win.g) continue;
    if (win.last == 0) win.first = j;
    win.last = j + 1;
  }
  return win;
}

// Where the boundary goes, given the level of each frame of its window.
template <typename LevelOf>
size_t Choose(const Window& win, size_t end, int rate, LevelOf&& level) {
  bool found = false;
  uint8_t bestLevel = 0;
  size_t best = win.g, bestDistance = 0;
  for (size_t j = win.first; j < win.last; ++j) {
    size_t a = EnvelopeFrameStart(j, rate), b = std::min(EnvelopeFrameStart(j + 1, rate), end);
    // A frame that the boundary touches is as near as can be: when one of
    // those is among the quietest, the boundary stays where it is.
    size_t distance = win.g < a ? a - win.g : win.g > b ? win.g - b : 0;
    uint8_t l = level(j);
    if (!found || l < bestLevel || (l == bestLevel && distance < bestDistance)) {
      found = true;
      bestLevel = l;
      best = distance == 0 ? win.g : (a + b) / 2;
      bestDistance = distance;
    }
  }
  return best;
}

// Every inner boundary through `place(window)`. A window stays within a
// quarter of either block, so no boundary can reach its neighbours; the
// clamp keeps that true whatever the grid.
template <typename Place>
std::vector<size_t> Snap(const std::vector<size_t>& grid, int rate, Place&& place) {
  std::vector<size_t> snapped = grid;
  if (grid.size() < 3 || rate <= 0) return snapped;
  for (size_t k = 1; k + 1 < grid.size(); ++k) {
    Window win = WindowOf(grid, k, rate);
    if (win.last > win.first) snapped[k] = std::clamp(place(win), snapped[k - 1], grid[k + 1]);
  }
  return snapped;
}

}  // namespace

Envelope ComputeEnvelope(const int16_t* samples, size_t n, int rate) {
  Envelope env;
  if (rate <= 0) return env;
  for (size_t j = 0, a = 0; a < n; a = EnvelopeFrameStart(++j, rate))
    env.push_back(FrameLevel(samples + a, std::min(EnvelopeFrameStart(j + 1, rate), n) - a));
  return env;
}

std::vector<size_t> SnapBoundaries(const std::vector<size_t>& grid, const Envelope& envelope,
                                   int rate) {
  return Snap(grid, rate, [&](const Window& win) {
    return Choose(win, grid.back(), rate,
                  [&](size_t j) { return j < envelope.size() ? envelope[j] : uint8_t(255); });
  });
}

PauseSnap::PauseSnap(std::vector<size_t> grid, const Envelope& envelope, int rate)
    : grid_(std::move(grid)), snapped_(SnapBoundaries(grid_, envelope, rate)) {}

PauseSnap::PauseSnap(std::vector<size_t> grid, std::vector<size_t> snapped)
    : grid_(std::move(grid)), snapped_(std::move(snapped)) {}

std::vector<size_t> BlockGrid(size_t n, int rate, uint32_t unit) {
  std::vector<size_t> grid;
  if (n == 0 || rate <= 0) return grid;
  // As the editor divides the positions 0..end.
  const int64_t end = int64_t(EndPosition(n, rate, unit));
  for (int k = 0; k <= kBlocks; ++k)
    grid.push_back(size_t(FrameAt(uint32_t(BlockBoundary(0, end, k)), rate, n, unit)));
  return grid;
}

PauseSnap FindPauses(const ReadSamples& read, size_t n, int rate, uint32_t unit) {
  std::vector<size_t> grid = BlockGrid(n, rate, unit);
  std::vector<int16_t> scratch;
  std::vector<uint8_t> levels;
  bool failed = false;
  // Only the frames within reach of a boundary can matter: those are all
  // that is read and measured.
  std::vector<size_t> snapped = Snap(grid, rate, [&](const Window& win) {
    size_t from = EnvelopeFrameStart(win.first, rate), to = std::min(EnvelopeFrameStart(win.last, rate), n);
    const int16_t* got = failed ? nullptr : read(from, to - from, scratch);
    failed = !got;
    if (failed) return win.g;
    levels.clear();
    for (size_t j = win.first; j < win.last; ++j) {
      size_t a = EnvelopeFrameStart(j, rate), b = std::min(EnvelopeFrameStart(j + 1, rate), n);
      levels.push_back(FrameLevel(got + (a - from), b - a));
    }
    return Choose(win, n, rate, [&](size_t j) { return levels[j - win.first]; });
  });
  // A recording that cannot be read where it matters plays on the grid.
  return failed ? PauseSnap() : PauseSnap(std::move(grid), std::move(snapped));
}

PauseSnap FindPauses(const int16_t* samples, size_t n, int rate) {
  return FindPauses([samples](size_t from, size_t, std::vector<int16_t>&) { return samples + from; },
                    n, rate);
}

PauseSnap FindPauses(const Recording& recording) {
  return FindPauses(
      [&](size_t from, size_t count, std::vector<int16_t>& scratch) -> const int16_t* {
        bool failed = false;
        const int16_t* got = recording.Get(from, count, scratch, &failed);
        return failed ? nullptr : got;
      },
      size_t(recording.Frames()), recording.rate, recording.unit);
}

size_t PauseSnap::Move(size_t frame) const {
  auto it = std::lower_bound(grid_.begin(), grid_.end(), frame);
  if (it == grid_.end() || *it != frame) return frame;
  return snapped_[size_t(it - grid_.begin())];
}

}  // namespace mireldon
