// What the analysis of --loudness and the suppressor of --denoise cost at
// load, per 10 minutes of recording at 16 kHz and 44.1 kHz. Run by hand:
//   build/bench/loudness/bench_loudness
#include <ebur128.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "contract/protocol.h"
#include "mireldon/denoise.h"
#include "mireldon/loudness.h"
#include "mireldon/prepare.h"
#include "mireldon/snap.h"
#include "mireldon/true_peak.h"
#include "synth.h"

namespace {

using Clock = std::chrono::steady_clock;

double Best(int times, const std::function<void()>& run) {
  double best = 1e9;
  for (int i = 0; i < times; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  constexpr double kSeconds = 600;
  std::printf("| rate | true peak: libebur128 / ours | loudness: measure, 1 thread | on %u threads "
              "| gains and ramps | whole load step | frames read with gains, added | denoise "
              "| denoise, share of one core | a streamed recording's preparation (both options) |\n",
              mireldon::LoudnessThreads());
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  synth::TempDir dir;
  for (int rate : {16000, 44100}) {
    const size_t n = size_t(kSeconds * rate);
    // A voice and hiss: what is measured does not change what it costs.
    std::vector<int16_t> s = synth::Tone(n, rate, 150, 6000);
    const std::vector<int16_t> hiss = synth::Noise(n);
    for (size_t i = 0; i < n; ++i) s[i] = int16_t(s[i] / 2 + hiss[i] / 8);
    const std::vector<size_t> bounds = mireldon::BlockGrid(n, rate);
    // The true peak of every 10 ms, side by side: the library's and the one
    // the measure uses.
    const size_t segment = size_t(rate) / 100;
    double sink = 0;
    const double libraryPeak = Best(3, [&] {
      ebur128_state* st = ebur128_init(1, unsigned(rate), EBUR128_MODE_TRUE_PEAK);
      for (size_t at = 0; at + segment <= n; at += segment) {
        double peak = 0;
        ebur128_add_frames_short(st, s.data() + at, segment);
        ebur128_prev_true_peak(st, 0, &peak);
        sink = std::max(sink, peak);
      }
      ebur128_destroy(&st);
    });
    const double ownPeak = Best(3, [&] {
      mireldon::TruePeak peak(rate);
      for (size_t at = 0; at + segment <= n; at += segment)
        sink = std::max(sink, double(peak.Add(s.data() + at, segment)));
    });
    mireldon::LoudnessProfile profile;
    const double measure = Best(3, [&] { profile = mireldon::MeasureLoudness(s.data(), n, rate, bounds); });
    const double threaded = Best(3, [&] {
      profile = mireldon::MeasureLoudnessOnThreads(s.data(), n, rate, bounds, mireldon::LoudnessThreads());
    });
    std::vector<int16_t> evened = s;
    const double gains = Best(3, [&] {
      evened = s;
      mireldon::GainCurve(bounds, mireldon::BlockGains(profile, bounds, -20), rate)
          .Apply(evened.data(), 0, n);
    });
    mireldon::SoundOptions options;
    options.loudness = -20;
    const double whole = Best(3, [&] {
      mireldon::Recording r{rate, s};
      mireldon::PrepareSound(r, options);
    });
    // What a play pays for the gains: every frame read as the plays read
    // them, with the gains and without.
    mireldon::Recording plain{rate, s}, gained = plain;
    gained.gains = std::make_shared<const mireldon::GainCurve>(
        mireldon::GainsOver(profile, bounds, -20));
    auto readAll = [&](const mireldon::Recording& r) {
      std::vector<int16_t> scratch;
      for (size_t at = 0; at < n; at += 65536)
        sink += r.Get(at, std::min<size_t>(65536, n - at), scratch)[0];
    };
    const double reads = Best(3, [&] { readAll(gained); }) - Best(3, [&] { readAll(plain); });
    const double denoise = Best(2, [&] { evened = mireldon::Denoise(s.data(), n, rate); });
    // The same as a file read as it plays: its one pass in the background,
    // from the load to the plays that hear it.
    const std::string path = dir / "LONG.WAV";
    synth::WriteSound(path, s, rate);
    mireldon::SoundOptions both = options;
    both.denoise = true;
    const double streamed = Best(2, [&] {
      mireldon::Recording r;
      if (mireldon::DecodeRecording(path, r, 1000) != mireldon::status::Done || !r.Streamed()) return;
      mireldon::PrepareSound(r, both);
      mireldon::FollowBlocks(r, false, true);
      sink += double(r.gains != nullptr);
    });
    std::printf("| %d Hz | %.0f / %.0f ms | %.0f ms | %.0f ms | %.0f ms | %.0f ms | %.0f ms | %.2f s | %.2f %% | %.2f s |\n",
                rate, libraryPeak * 1e3, ownPeak * 1e3, measure * 1e3, threaded * 1e3, gains * 1e3,
                whole * 1e3, reads * 1e3, denoise, 100 * denoise / kSeconds, streamed);
    std::fprintf(stderr, "(what was read and measured adds up to %.0f)\n", sink);
  }
}
