// What the envelope that every load measures costs against the rest of the
// load, for 10-minute recordings, and what --snap-to-pauses adds to a play.
// Run by hand:
//   build/bench/snap/bench_snap
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// Each run times itself and returns seconds, so it can keep setup and clean-up outside its own
// clock. The smallest result is kept, as other work on the machine can only lengthen a run; with
// `times` at 0 the 1e9 start value comes back.
double Best(int times, const std::function<double()>& run) {
  double best = 1e9;
  for (int i = 0; i < times; ++i) best = std::min(best, run());
  return best;
}

const char* Verdict(bool ok) { return ok ? "met" : "NOT MET"; }

}  // namespace

// A missed goal changes only the printed text: the exit status is 1 just when the temporary
// directory cannot be made.
int main() {
  char pattern[] = "/tmp/bench-snap-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  std::string dir = pattern;
  std::string mono = dir + "/ten.wav", stereo = dir + "/ten44.wav", raw = dir + "/ten.spk";
  {
    auto voice = synth::Speech(size_t(600) * 22050, 22050);
    synth::WriteSound(mono, voice, 22050);
    auto high = synth::Speech(size_t(600) * 44100, 44100);
    std::vector<int16_t> two;
    two.reserve(high.size() * 2);
    // The second channel is the first inverted at half level, so the two differ and their sum is
    // not silence. The arithmetic is done in int, so even -32768 fits: it gives 16384.
    for (int16_t s : high) two.push_back(s), two.push_back(int16_t(-s / 2));
    synth::WriteSound(stereo, two, 44100, 2);
    // The stream must end with this block: its destructor flushes the last bytes, and the loads
    // below read the file by its path.
    std::ofstream out(raw, std::ios::binary);
    // Takes the nearest earlier 22050 Hz sample without filtering: i = 8 reads voice[22]. Dividing
    // by 256 gives -128 to 127, and adding 128 makes that unsigned 8-bit, with silence at 128.
    for (size_t i = 0; i < size_t(600) * 8000; ++i) out.put(char(128 + voice[i * 22050 / 8000] / 256));
  }

  std::printf("The envelope of a 10-minute recording against its load (best of 5, warm cache)\n");
  std::printf("| recording | load (envelope included) | envelope | envelope / load | pauses from it |\n");
  std::printf("|---|---|---|---|---|\n");
  bool met = false;
  for (const auto& [name, file] : {std::pair{"WAV 22050 Hz mono", mono}, std::pair{"WAV 44100 Hz stereo", stereo},
                                   std::pair{"headerless 8000 Hz", raw}}) {
    const std::string path = file;  // lambdas cannot take a structured binding
    mireldon::Recording r;
    double load = Best(5, [&] {
      mireldon::Recording fresh;
      auto start = Clock::now();
      mireldon::DecodeRecording(path, fresh);
      double s = Since(start);
      // The clock has stopped before the move, so handing the recording on costs the figure
      // nothing. The steps below work on the last one decoded.
      r = std::move(fresh);
      return s;
    });
    double measure = Best(5, [&] {
      auto start = Clock::now();
      mireldon::MeasureEnvelope(r);
      return Since(start);
    });
    mireldon::PauseSnap pauses;
    double find = Best(5, [&] {
      auto start = Clock::now();
      pauses = mireldon::FindPauses(r);
      return Since(start);
    });
    // `name` is a plain C string, so the std::string makes this compare text and not pointers.
    // Only this row decides the goal; 0.010 is in seconds.
    if (name == std::string("WAV 44100 Hz stereo")) met = measure <= 0.010;
    std::printf("| %s | %.1f ms | %.2f ms | %.1f %% | %.3f ms |\n", name, load * 1000, measure * 1000,
                measure / load * 100, find * 1000);
  }
  std::printf("goal: the envelope of 10 minutes of 44.1 kHz in a few ms (at most 10): %s\n", Verdict(met));

  // A streamed recording (held bytes 1000) measured in the background: how
  // long until complete, the load itself not waiting.
  {
    mireldon::Recording s;
    auto start = Clock::now();
    mireldon::DecodeRecording(stereo, s, 1000);
    double load = Since(start);
    s.envelope->Wait();
    // The second figure counts from the same start, so it includes the load.
    std::printf("streamed WAV 44100 Hz stereo: load %.2f ms, envelope complete after %.1f ms\n\n",
                load * 1000, Since(start) * 1000);
  }

  // The dense edit list over the 22050 Hz recording, with and without the
  // boundaries moved: medians of 7, the sound thrown away.
  mireldon::Recording r;
  mireldon::DecodeRecording(mono, r);
  // The file is mono, so its sample count is also its frame count.
  synth::Tables dense = synth::Dense(uint32_t(mireldon::EndPosition(r.samples.size(), r.rate)));
  mireldon::Renderer renderer;
  // A full copy, so both plays render the same samples and tables, and only the pauses set next
  // differ.
  mireldon::Recording snapping = r;
  snapping.pauses = mireldon::FindPauses(r);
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
  // Index 4 is the middle of nine sorted times, so it has to change along with the number of
  // rounds.
  double without = plain[4], with = snapped[4];
  std::printf("Dense edit list over the 22050 Hz recording (medians of 9, taken in turns)\n");
  std::printf("| play | without snapping | with snapping | with / without |\n|---|---|---|---|\n");
  std::printf("| 64 blocks | %.1f ms | %.1f ms | %.2f |\n", without * 1000, with * 1000, with / without);
  // A play of 100 ms without snapping may take up to 105 ms with it.
  std::printf("goal: as fast as without (within the noise of a few per cent): %s\n",
              Verdict(with <= without * 1.05));
  std::filesystem::remove_all(dir);
  return 0;
}
