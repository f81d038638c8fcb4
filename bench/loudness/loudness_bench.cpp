// What the analysis of --loudness and the suppressor of --denoise cost at
// load, per 10 minutes of recording at 16 kHz and 44.1 kHz. Run by hand:
//   build/bench/loudness/bench_loudness
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "mireldon/denoise.h"
#include "mireldon/loudness.h"
#include "mireldon/prepare.h"
#include "mireldon/snap.h"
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
  std::printf("| rate | loudness: measure, 1 thread | on %u threads | gains and ramps | whole load step "
              "| denoise | denoise, share of one core |\n",
              mireldon::LoudnessThreads());
  std::printf("|---|---|---|---|---|---|---|\n");
  for (int rate : {16000, 44100}) {
    const size_t n = size_t(kSeconds * rate);
    // A voice and hiss: what is measured does not change what it costs.
    std::vector<int16_t> s = synth::Tone(n, rate, 150, 6000);
    const std::vector<int16_t> hiss = synth::Noise(n);
    for (size_t i = 0; i < n; ++i) s[i] = int16_t(s[i] / 2 + hiss[i] / 8);
    const std::vector<size_t> bounds = mireldon::BlockGrid(n, rate);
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
    const double denoise = Best(2, [&] { evened = mireldon::Denoise(s.data(), n, rate); });
    std::printf("| %d Hz | %.0f ms | %.0f ms | %.0f ms | %.0f ms | %.2f s | %.2f %% |\n", rate,
                measure * 1e3, threaded * 1e3, gains * 1e3, whole * 1e3, denoise, 100 * denoise / kSeconds);
  }
}
