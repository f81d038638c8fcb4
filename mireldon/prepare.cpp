/*
 * Readies a recording's sound for playing: it can be denoised, have its block boundaries moved to
 * pauses, and get a gain curve that depends on those boundaries. A streamed recording is handed to
 * StartPreparing, any other is worked through at once. FollowBlocks then takes up prepared results
 * and brings boundaries and gains up to date.
 */
#include "mireldon/prepare.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "mireldon/denoise.h"
#include "mireldon/loudness.h"
#include "mireldon/snap.h"
#include "mireldon/tables.h"

namespace mireldon {

std::optional<double> ParseLoudness(const std::string& value) {
  const char* text = value.c_str();
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // strtod stops at the first character it cannot use, so "-16x" is refused. An empty string would
  // pass that test, and NaN would pass both range tests.
  if (value.empty() || *end != '\0' || !std::isfinite(v) || v < kLowestLoudness ||
      v > kHighestLoudness)
    return std::nullopt;
  return v;
}

std::string LoudnessError(const std::string& value) {
  return "--loudness takes a target from -50 to -5 LUFS, not '" + value + "'";
}

std::vector<size_t> BlocksOf(const Recording& r) {
  if (!r.pauses.Empty()) return r.pauses.Snapped();
  std::vector<size_t> grid = BlockGrid(size_t(r.WindowFrames()), r.rate, r.unit);
  // The grid counts from the window's start; the origin turns it into frames of the recording.
  for (size_t& g : grid) g += size_t(r.Origin());
  return grid;
}

namespace {

void FollowGains(Recording& r) {
  if (!r.loudness) return;
  std::vector<size_t> bounds = BlocksOf(r);
  if (r.gains && bounds == r.gainsFor) return;
  r.gains = std::make_shared<const GainCurve>(GainsOver(*r.loudness, bounds, r.target));
  r.gainsFor = std::move(bounds);
}

}  // namespace

void PrepareSound(Recording& r, const SoundOptions& options) {
  if ((!options.denoise && !options.loudness) || r.Empty()) return;
  if (r.Streamed()) return StartPreparing(r, options);
  const size_t n = size_t(r.Frames());
  std::vector<int16_t> scratch;
  const int16_t* frames = r.Get(0, n, scratch);
  if (options.denoise) {
    r.samples = Denoise(frames, n, r.rate);
  } else if (!r.unsigned8.empty()) {
    r.samples.assign(frames, frames + n);
  }
  r.unsigned8 = {};
  // The pauses are found in the cleaned sound, where the noise no longer fills them.
  if (options.denoise) MeasureEnvelope(r);
  if (options.snapToPauses) r.pauses = FindPauses(r);
  if (options.loudness) {
    r.loudness = std::make_shared<const LoudnessProfile>(MeasureLoudnessOnThreads(
        r.samples.data(), n, r.rate, LoudnessGrid(n, r.rate), LoudnessThreads()));
    // Set before FollowGains, which reads it; the pauses, too, must be known by now, as they
    // decide the blocks.
    r.target = *options.loudness;
    FollowGains(r);
  }
}

// The gains come last, because the steps before can move the boundaries they are computed for.
void FollowBlocks(Recording& r, bool snap, bool wait) {
  TakePrepared(r, wait);
  if (snap && wait && r.pauses.Empty()) r.pauses = FindPauses(r);
  if (snap) SnapWhenMeasured(r);
  FollowGains(r);
}

}  // namespace mireldon
