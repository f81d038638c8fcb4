// Gaps and clicks where the 64 blocks of slowed speech meet: the speech
// sample and espeak-ng speech, all 64 blocks at one speed, against the
// whole recording slowed as one block. A gap: the 10 ms frame at a boundary
// at less than half the level of both 10 ms frames beside it, where those
// speak, and where the one-block play has no such dip within 2.5 ms of the
// same moment of the recording (each block's length is rounded, so the two
// drift apart by a few milliseconds). A click: a step between two samples at a boundary
// more than 1.5 times the largest within 5 ms around it, and over 500.
//   build/bench/seams/bench_seams [FILE...]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mireldon/recording.h"
#include "mireldon/render.h"
#include "mireldon/tables.h"
#include "synth.h"

namespace {

using mireldon::Recording;
using mireldon::Renderer;

std::vector<int16_t> Play(const Recording& r, const synth::Tables& t, bool keepPitch) {
  Renderer renderer;
  renderer.KeepPitch(keepPitch);
  std::vector<int16_t> out;
  renderer.Play(r, t.bytes, 1, 64, [&](const int16_t* f, size_t n) {
    out.insert(out.end(), f, f + n);
    return true;
  });
  return out;
}

struct Count {
  int boundaries = 0, gaps = 0, clicks = 0;
};

Count Measure(const Recording& r, uint8_t speed, bool keepPitch) {
  const uint32_t end = uint32_t(mireldon::EndPosition(r.Frames(), r.rate, r.unit));
  synth::Tables blocks, whole;
  blocks.Mode(0);
  whole.Mode(0).Block(1, 0, uint16_t(end), speed);
  for (int k = 2; k <= 64; ++k) whole.Nothing(k);
  std::vector<size_t> at, input;  // where each boundary falls in the play and the recording
  size_t sum = 0;
  double factor = mireldon::SpeedFactor(speed, 0);
  for (int k = 1; k <= 64; ++k) {
    uint16_t a = uint16_t((k - 1) * end / 64), b = uint16_t(k * end / 64);
    blocks.Block(k, a, b, speed);
    size_t n = mireldon::FrameAt(b, r.rate, r.Frames(), r.unit) - mireldon::FrameAt(a, r.rate, r.Frames(), r.unit);
    sum += mireldon::SpeedLength(n, factor);
    if (k < 64) {
      at.push_back(sum);
      input.push_back(mireldon::FrameAt(b, r.rate, r.Frames(), r.unit));
    }
  }
  std::vector<int16_t> cut = Play(r, blocks, keepPitch), one = Play(r, whole, keepPitch);
  const size_t frame = size_t(r.rate) / 100, near = size_t(r.rate) / 200;
  Count c;
  for (size_t k = 0; k < at.size(); ++k) {
    const size_t b = at[k];
    if (b < frame || b + frame > cut.size() || b + frame > one.size()) continue;
    ++c.boundaries;
    if (b < 2 * frame || b + 2 * frame > std::min(cut.size(), one.size())) continue;
    auto dip = [&](const std::vector<int16_t>& v, size_t b) {
      double at = synth::Rms(v.data() + b - frame / 2, frame);
      double before = synth::Rms(v.data() + b - frame / 2 - frame, frame);
      double after = synth::Rms(v.data() + b + frame / 2, frame);
      return std::min(before, after) > 300 && at < 0.5 * std::min(before, after);
    };
    // The same moment in the one-block play, and its neighbours.
    const long moment = std::lround(double(input[k]) / factor);
    bool dips = false;
    for (long x = moment - long(near / 2); x <= moment + long(near / 2); ++x)
      if (x >= long(2 * frame) && size_t(x) + 2 * frame <= one.size() && dip(one, size_t(x))) dips = true;
    if (dip(cut, b) && !dips) {
      ++c.gaps;
      if (std::getenv("SEAMS_VERBOSE"))
        std::fprintf(stderr, "gap at %zu (%ld in the one-block play)\n", b, moment);
    }
    int step = std::abs(cut[b] - cut[b - 1]), around = 0;
    for (size_t i = b - near; i < b + near; ++i)
      if (i + 1 < b || i > b) around = std::max(around, std::abs(cut[i] - cut[i - 1]));
    if (step > 500 && step > 1.5 * around) ++c.clicks;
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files{SPEECH_SAMPLE};
  synth::TempDir dir;
  std::string spoken = dir / "spoken.wav";
  std::string make = "espeak-ng -s 150 -w " + spoken +
                     " 'A listener hears every join. Slowed speech must sound whole, "
                     "with no gap and no click where the blocks meet.' >/dev/null 2>&1";
  if (std::system(make.c_str()) == 0) files.push_back(spoken);
  for (int i = 1; i < argc; ++i) files.push_back(argv[i]);
  std::printf("| recording | speed | by | boundaries | gaps | clicks |\n|---|---|---|---|---|---|\n");
  for (const std::string& f : files) {
    Recording r = synth::LoadHeld(f);
    if (r.rate == 0) {
      std::fprintf(stderr, "cannot load %s\n", f.c_str());
      continue;
    }
    for (uint8_t speed : {uint8_t(225), uint8_t(233)})
      for (bool keep : {false, true}) {
        Count c = Measure(r, speed, keep);
        std::printf("| %s (%d Hz) | %.2f | %s | %d | %d | %d |\n", f == spoken ? "espeak-ng" : f.c_str(),
                    r.rate, mireldon::SpeedFactor(speed, 0), keep ? "--keep-pitch" : "tape", c.boundaries,
                    c.gaps, c.clicks);
      }
  }
}
