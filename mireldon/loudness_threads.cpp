// The loudness of a long recording measured in parts at once: libebur128's
// true peak alone takes about a second per 10 minutes at 44.1 kHz.
#include <algorithm>
#include <thread>

#include "mireldon/loudness.h"

namespace mireldon {

namespace {
constexpr size_t kLeastPart = 1000;  // segments: parts of at least 10 s
// Before its first segment each part hears a second of the recording, in
// which the meter's filters forget that they started from silence.
constexpr size_t kWarmSegments = 100;
}  // namespace

unsigned LoudnessThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

LoudnessProfile MeasureLoudnessOnThreads(const int16_t* samples, size_t n, int rate,
                                         const std::vector<size_t>& bounds, unsigned threads) {
  const size_t segments = (n * 100 + size_t(rate) - 1) / size_t(rate);
  const size_t parts = std::clamp<size_t>(segments / kLeastPart, 1, std::max(threads, 1u));
  if (parts == 1) return MeasureLoudness(samples, n, rate, bounds);
  std::vector<LoudnessProfile> measured(parts);
  std::vector<std::thread> running;
  for (size_t p = 0; p < parts; ++p)
    running.emplace_back([&, p] {
      const size_t first = segments * p / parts, last = segments * (p + 1) / parts;
      const size_t from = SegmentStart(first, rate), to = std::min(SegmentStart(last, rate), n);
      LoudnessMeter meter(n, rate, bounds, first);
      const size_t warm = SegmentStart(first - std::min(first, kWarmSegments), rate);
      meter.Warm(samples + warm, from - warm);
      meter.Add(samples + from, to - from);
      measured[p] = meter.Take();
    });
  for (auto& t : running) t.join();
  LoudnessProfile whole = std::move(measured[0]);
  for (size_t p = 1; p < parts; ++p) {
    const LoudnessProfile& part = measured[p];
    whole.power.insert(whole.power.end(), part.power.begin(), part.power.end());
    // Each part's first cut is where the one before ended.
    whole.cuts.insert(whole.cuts.end(), part.cuts.begin() + 1, part.cuts.end());
    whole.peaks.insert(whole.peaks.end(), part.peaks.begin(), part.peaks.end());
  }
  return whole;
}

}  // namespace mireldon
