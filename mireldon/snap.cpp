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

// Where the boundary goes; frames past the envelope count as loud.
size_t Choose(const Window& win, size_t end, int rate, const Envelope& envelope) {
  bool found = false;
  uint8_t bestLevel = 0;
  size_t best = win.g, bestDistance = 0;
  for (size_t j = win.first; j < win.last; ++j) {
    size_t a = EnvelopeFrameStart(j, rate), b = std::min(EnvelopeFrameStart(j + 1, rate), end);
    // A frame that the boundary touches is as near as can be: when one of
    // those is among the quietest, the boundary stays where it is.
    size_t distance = win.g < a ? a - win.g : win.g > b ? win.g - b : 0;
    uint8_t l = j < envelope.size() ? envelope[j] : uint8_t(255);
    if (!found || l < bestLevel || (l == bestLevel && distance < bestDistance)) {
      found = true;
      bestLevel = l;
      best = distance == 0 ? win.g : (a + b) / 2;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace

void MeasureFrames(const int16_t* at, size_t first, size_t last, size_t n, int rate, uint8_t* out) {
  const size_t base = EnvelopeFrameStart(first, rate);
  for (size_t j = first; j < last; ++j) {
    size_t a = EnvelopeFrameStart(j, rate), b = std::min(EnvelopeFrameStart(j + 1, rate), n);
    out[j - first] = FrameLevel(at + (a - base), b - a);
  }
}

Envelope ComputeEnvelope(const int16_t* samples, size_t n, int rate) {
  Envelope env(EnvelopeFrames(n, rate));
  MeasureFrames(samples, 0, env.size(), n, rate, env.data());
  return env;
}

uint8_t LoudLevel(const Envelope& envelope) {
  std::array<size_t, 256> count{};
  for (uint8_t l : envelope) ++count[l];
  const size_t sounding = envelope.size() - count[0];
  const size_t rank = (sounding * 95 + 99) / 100;  // ceil(0.95 * sounding)
  size_t seen = 0;
  for (int l = 1; l < 256; ++l)
    if ((seen += count[size_t(l)]) >= rank && rank > 0) return uint8_t(l);
  return 0;
}

bool EnvelopeState::Wait() const {
  if (Complete()) return true;
  over_.wait(0, std::memory_order_acquire);
  return over_.load(std::memory_order_acquire) == 1;
}

void EnvelopeState::Publish(size_t ready) {
  if (ready == Frames()) loud_ = LoudLevel(levels_);
  ready_.store(ready, std::memory_order_release);
  if (ready == Frames()) {
    over_.store(1, std::memory_order_release);
    over_.notify_all();
  }
}

void EnvelopeState::StopShort() {
  over_.store(2, std::memory_order_release);
  over_.notify_all();
}

namespace {

// The envelope frame that holds sample s.
size_t FrameOf(size_t s, int rate) {
  size_t j = size_t(uint64_t(s) * 100 / uint64_t(rate));
  while (EnvelopeFrameStart(j + 1, rate) <= s) ++j;
  return j;
}

}  // namespace

std::vector<PauseRun> FindPauseRuns(const Envelope& envelope, uint8_t loud, int rate, size_t from,
                                    size_t n) {
  std::vector<PauseRun> runs;
  if (rate <= 0 || n == 0 || envelope.empty()) return runs;
  auto quiet = [&](size_t j) { return envelope[j] == 0 || envelope[j] + kPauseDepth <= loud; };
  const size_t end = from + n, frames = envelope.size();
  size_t j = FrameOf(from, rate);
  // A run that began before the stretch is measured from its own start.
  if (j < frames && quiet(j))
    while (j > 0 && quiet(j - 1)) --j;
  for (; j < frames && EnvelopeFrameStart(j, rate) < end;) {
    if (!quiet(j)) {
      ++j;
      continue;
    }
    size_t k = j;
    while (k < frames && quiet(k)) ++k;
    size_t a = std::max(EnvelopeFrameStart(j, rate), from), b = std::min(EnvelopeFrameStart(k, rate), end);
    if (k - j >= kPauseFrames && a < b) runs.push_back({a, b});
    j = k;
  }
  return runs;
}

std::vector<PauseRun> FindPauseRuns(const EnvelopeState& envelope, size_t from, size_t n) {
  if (!envelope.Complete()) return {};
  n = std::min(n, envelope.Samples() - std::min(from, envelope.Samples()));
  return FindPauseRuns(envelope.Levels(), envelope.Loud(), envelope.Rate(), from, n);
}

std::vector<size_t> SnapBoundaries(const std::vector<size_t>& grid, const Envelope& envelope,
                                   int rate) {
  std::vector<size_t> snapped = grid;
  if (grid.size() < 3 || rate <= 0) return snapped;
  // A window stays within a quarter of either block, so no boundary can
  // reach its neighbours; the clamp keeps that true whatever the grid.
  for (size_t k = 1; k + 1 < grid.size(); ++k) {
    Window win = WindowOf(grid, k, rate);
    if (win.last > win.first)
      snapped[k] = std::clamp(Choose(win, grid.back(), rate, envelope), snapped[k - 1], grid[k + 1]);
  }
  return snapped;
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

PauseSnap FindPauses(const int16_t* samples, size_t n, int rate) {
  return PauseSnap(BlockGrid(n, rate), ComputeEnvelope(samples, n, rate), rate);
}

PauseSnap FindPauses(const Recording& recording) {
  if (!recording.envelope || !recording.envelope->Wait()) return {};
  std::vector<size_t> grid =
      BlockGrid(size_t(recording.WindowFrames()), recording.rate, recording.unit);
  for (size_t& g : grid) g += size_t(recording.Origin());
  return PauseSnap(std::move(grid), recording.envelope->Levels(), recording.rate);
}

void SnapWhenMeasured(Recording& recording) {
  if (recording.pauses.Empty() && recording.envelope && recording.envelope->Complete())
    recording.pauses = FindPauses(recording);
}

size_t PauseSnap::Move(size_t frame) const {
  auto it = std::lower_bound(grid_.begin(), grid_.end(), frame);
  if (it == grid_.end() || *it != frame) return frame;
  return snapped_[size_t(it - grid_.begin())];
}

}  // namespace mireldon
