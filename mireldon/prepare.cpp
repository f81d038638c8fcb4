#include "mireldon/prepare.h"

#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "mireldon/denoise.h"
#include "mireldon/loudness.h"
#include "mireldon/snap.h"

namespace mireldon {

std::optional<double> ParseLoudness(const std::string& value) {
  const char* text = value.c_str();
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (value.empty() || *end != '\0' || !std::isfinite(v) || v < kLowestLoudness ||
      v > kHighestLoudness)
    return std::nullopt;
  return v;
}

std::string LoudnessError(const std::string& value) {
  return "--loudness takes a target from -50 to -5 LUFS, not '" + value + "'";
}

void PrepareSound(Recording& r, const SoundOptions& options) {
  if ((!options.denoise && !options.loudness) || r.Streamed() || r.Empty()) return;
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
    const std::vector<size_t> bounds =
        r.pauses.Empty() ? BlockGrid(n, r.rate, r.unit) : r.pauses.Snapped();
    const LoudnessProfile profile = MeasureLoudnessOnThreads(r.samples.data(), n, r.rate, bounds, LoudnessThreads());
    GainCurve(bounds, BlockGains(profile, bounds, *options.loudness), r.rate)
        .Apply(r.samples.data(), 0, n);
    MeasureEnvelope(r);
  }
}

}  // namespace mireldon
