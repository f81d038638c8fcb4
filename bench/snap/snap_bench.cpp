// What --snap-to-pauses costs: finding the pauses of a 10-minute recording
// against the time its load takes. Run by hand:
//   build/bench/snap/bench_snap
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mireldon/recording.h"
#include "mireldon/render.h"
#include "mireldon/snap.h"
#include "mireldon/tables.h"
#include "synth.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Best(int times, const std::function<double()>& run) {
  double best = 1e9;
  for (int i = 0; i < times; ++i) best = std::min(best, run());
  return best;
}

// Syllables of a voice with harmonics, separated by short pauses, and hiss.
std::vector<int16_t> Speech(size_t frames, int rate) {
  std::vector<int16_t> s(frames);
  uint32_t noise = 12345;
  double phase = 0;
  for (size_t i = 0; i < frames; ++i) {
    double t = double(i) / rate;
    phase += 2 * M_PI * (120 + 30 * std::sin(2 * M_PI * 0.7 * t)) / rate;
    double voice = 0;
    for (int h = 1; h <= 6; ++h) voice += std::sin(h * phase) / h;
    double syllable = std::max(0.0, std::sin(2 * M_PI * 3.3 * t));
    noise = noise * 1664525 + 1013904223;
    s[i] = int16_t(std::lrint(9000 * (voice * syllable + (int32_t(noise) / 2147483648.0) * 0.01)));
  }
  return s;
}

const char* Verdict(bool ok) { return ok ? "met" : "NOT MET"; }

}  // namespace

int main() {
  char pattern[] = "/tmp/bench-snap-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  std::string dir = pattern;
  std::string mono = dir + "/ten.wav", stereo = dir + "/ten44.wav", raw = dir + "/ten.spk";
  {
    auto voice = Speech(size_t(600) * 22050, 22050);
    synth::WriteSound(mono, voice, 22050);
    auto high = Speech(size_t(600) * 44100, 44100);
    std::vector<int16_t> two;
    two.reserve(high.size() * 2);
    for (int16_t s : high) two.push_back(s), two.push_back(int16_t(-s / 2));
    synth::WriteSound(stereo, two, 44100, 2);
    std::ofstream out(raw, std::ios::binary);
    for (size_t i = 0; i < size_t(600) * 8000; ++i) out.put(char(128 + voice[i * 22050 / 8000] / 256));
  }

  std::printf("Finding the pauses of a 10-minute recording against its load (best of 5, warm cache)\n");
  std::printf("| recording | load | pauses found | pauses / load | whole envelope (for comparison) |\n");
  std::printf("|---|---|---|---|---|\n");
  bool met = true;
  for (const auto& [name, file] : {std::pair{"WAV 22050 Hz mono", mono}, std::pair{"WAV 44100 Hz stereo", stereo},
                                   std::pair{"headerless 8000 Hz", raw}}) {
    const std::string path = file;  // lambdas cannot take a structured binding
    mireldon::Recording r;
    double load = Best(5, [&] {
      mireldon::Recording fresh;
      auto start = Clock::now();
      mireldon::DecodeRecording(path, fresh);
      double s = Since(start);
      r = std::move(fresh);
      return s;
    });
    mireldon::PauseSnap pauses;
    double find = Best(5, [&] {
      auto start = Clock::now();
      pauses = mireldon::FindPauses(r.samples.data(), r.samples.size(), r.rate);
      return Since(start);
    });
    double whole = Best(5, [&] {
      auto start = Clock::now();
      auto env = mireldon::ComputeEnvelope(r.samples.data(), r.samples.size(), r.rate);
      return Since(start);
    });
    met = met && find <= 0.1 * load;
    std::printf("| %s | %.1f ms | %.3f ms | %.1f %% | %.2f ms |\n", name, load * 1000, find * 1000,
                find / load * 100, whole * 1000);
  }
  std::printf("goal: at most 10 %% of the load: %s\n", Verdict(met));

  // The dense edit list over the 22050 Hz recording, with and without the
  // boundaries moved: medians of 7, the sound thrown away.
  mireldon::Recording r;
  mireldon::DecodeRecording(mono, r);
  synth::Tables dense = synth::Dense(uint32_t(mireldon::EndPosition(r.samples.size(), r.rate)));
  mireldon::Renderer renderer;
  mireldon::Recording snapping = r;
  snapping.pauses = mireldon::FindPauses(r.samples.data(), r.samples.size(), r.rate);
  auto once = [&](const mireldon::Recording& rec) {
    auto start = Clock::now();
    renderer.Play(rec, dense.bytes, 1, 64, [](const int16_t*, size_t) { return true; });
    return Since(start);
  };
  // Taken in turns, so that whatever else the machine does falls on both.
  std::vector<double> plain, snapped;
  for (int i = 0; i < 9; ++i) {
    plain.push_back(once(r));
    snapped.push_back(once(snapping));
  }
  std::sort(plain.begin(), plain.end());
  std::sort(snapped.begin(), snapped.end());
  double without = plain[4], with = snapped[4];
  std::printf("Dense edit list over the 22050 Hz recording (medians of 9, taken in turns)\n");
  std::printf("| play | without snapping | with snapping | with / without |\n|---|---|---|---|\n");
  std::printf("| 64 blocks | %.1f ms | %.1f ms | %.2f |\n", without * 1000, with * 1000, with / without);
  std::printf("goal: as fast as without (within the noise of a few per cent): %s\n",
              Verdict(with <= without * 1.05));
  std::filesystem::remove_all(dir);
  return 0;
}
