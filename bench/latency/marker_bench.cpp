// How far the position that each Progress tells is from the sound that the
// sink plays: a private PulseAudio server with a null sink
// (tests/sound/sound_server.h), the real mireldon against it, and the
// editor's own caller (ResidentPlayerMemory) playing four blocks of 0.5 s
// of noise. For each Progress, its arrival against the moment at which
// parec (10 ms latency) delivered the sample of the position it names:
// positive when the marker comes after the sound.
//
//   bench_marker [plays]        (default 20)
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/real/resident_player.h"
#include "tests/mireldon/player_calls.h"
#include "tests/sound/sound_server.h"

namespace {

using namespace std::chrono_literals;
using sound_test::Clock;
constexpr int kRate = 11025;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int plays = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  synth::TempDir dir;
  sound_test::Server server(kRate);
  if (!server.Ready()) {
    std::fprintf(stderr, "pulseaudio did not start:\n%s\n", server.Log().c_str());
    return 1;
  }
  server.Export();
  sound_test::Monitor monitor(server);
  if (!monitor.Ready()) return 1;
  synth::WriteSound(dir / "NOISE.SPK", synth::Noise(2 * kRate), kRate);
  const std::string runtime = dir / "run";
  mkdir(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  sound_test::Process player({MIRELDON_BINARY, "--foreground", "--output=pulse"});
  if (!player.WaitForLine("is resident in")) return 1;
  platform::ResidentPlayerMemory m;
  if (synth::Find(m) < 0) return 1;
  m.CallLoad(dir / "NOISE.SPK");
  synth::Tables t;
  t.Block(1, 0, 50).Block(2, 50, 100).Block(3, 100, 150).Block(4, 150, 200);
  synth::WriteTables(m, t);

  std::vector<double> all, medians, worsts;
  for (int i = 0; i < plays; ++i) {
    std::vector<std::pair<Clock::time_point, uint16_t>> told;
    m.heard = [&](uint16_t position) { told.emplace_back(Clock::now(), position); };
    const size_t mark = monitor.Size();
    m.CallPlay(1, 4);
    auto start = monitor.WaitForSound(mark, 10s);
    if (!start || !monitor.WaitFor(*start + 2 * kRate, 10s)) return 1;
    std::vector<double> late;
    for (auto [when, position] : told)
      if (position != mireldon::kNothingHeard && position < 199)
        late.push_back(Ms(when - monitor.ArrivalOf(*start + size_t(position) * kRate / 100)));
    std::vector<double> size;
    for (double d : late) size.push_back(std::abs(d));
    medians.push_back(Percentile(size, 0.5));
    worsts.push_back(Percentile(size, 1.0));
    all.insert(all.end(), late.begin(), late.end());
  }
  std::vector<double> size;
  for (double d : all) size.push_back(std::abs(d));
  std::printf("%d plays of 2 s, %zu Progress messages\n", plays, all.size());
  std::printf("| | median | worst |\n|---|---|---|\n");
  std::printf("| marker against the sink, |ms| | %.1f | %.1f |\n", Percentile(size, 0.5), Percentile(size, 1.0));
  std::printf("| signed (positive: after the sound) | %.1f | min %.1f, max %.1f |\n", Percentile(all, 0.5),
              Percentile(all, 0.0), Percentile(all, 1.0));
  std::printf("| a play's median, over the plays | %.1f | %.1f |\n", Percentile(medians, 0.5), Percentile(medians, 1.0));
  std::printf("| a play's worst, over the plays | %.1f | %.1f |\n", Percentile(worsts, 0.5), Percentile(worsts, 1.0));
  const bool met = Percentile(size, 1.0) <= 50;
  std::printf("goal: the marker within 50 ms of the sound at the sink: %s\n", met ? "met" : "NOT MET");
  return met ? 0 : 1;
}
