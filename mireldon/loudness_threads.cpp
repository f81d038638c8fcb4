// The loudness of a long recording measured in its parts at once: about
// 0.4 s per 10 minutes at 44.1 kHz on one thread.
#include <algorithm>
#include <atomic>
#include <thread>

#include "mireldon/loudness.h"

namespace mireldon {

unsigned LoudnessThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

LoudnessProfile MeasureLoudnessOnThreads(const int16_t* samples, size_t n, int rate,
                                         const std::vector<size_t>& bounds, unsigned threads) {
  const size_t segments = (n * 100 + size_t(rate) - 1) / size_t(rate);
  const size_t parts = std::max<size_t>(1, (segments + kPartSegments - 1) / kPartSegments);
  if (parts == 1 || threads <= 1) return MeasureLoudness(samples, n, rate, bounds);
  std::vector<LoudnessProfile> measured(parts);
  // Taken in turn: the cores of a busy host do not all run at one speed.
  std::atomic<size_t> next{0};
  auto measure = [&] {
    for (size_t p; (p = next.fetch_add(1)) < parts;) {
      const size_t first = p * kPartSegments, last = std::min(segments, first + kPartSegments);
      const size_t from = SegmentStart(first, rate), to = std::min(SegmentStart(last, rate), n);
      LoudnessMeter meter(n, rate, bounds, first, last);
      const size_t warm = SegmentStart(first - std::min(first, kWarmSegments), rate);
      meter.Warm(samples + warm, from - warm);
      meter.Add(samples + from, to - from);
      measured[p] = meter.Take();
    }
  };
  std::vector<std::thread> running;
  for (size_t t = 1; t < std::min<size_t>(threads, parts); ++t) running.emplace_back(measure);
  measure();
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
