// Which library slows speech down at its own pitch for the player: Rubber
// Band's R3 engine or SoundTouch. Both stretch a 150 Hz pulse train through
// three formants and the speech sample at the factors of the speed digits;
// for each the table shows the output's pitch against the input's (by
// autocorrelation, frame by frame at matching times), how far the library's
// own output length is from round(frames / factor), the speed of the stretch
// on one core, and how long the first output frames take.
#include <rubberband/RubberBandStretcher.h>
#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "contract/protocol.h"
#include "measure.h"
#include "mireldon/recording.h"
#include "mireldon/render.h"
#include "mireldon/tables.h"
#include "synth.h"

namespace {

using bench::Clock;
using bench::kPiece;
using bench::Run;
using bench::Seconds;
using bench::Signal;

// A 150 Hz pulse train through three resonators, like a held vowel.
Signal Vowel(int rate, double seconds) {
  size_t n = size_t(rate * seconds);
  Signal x(n, 0.0f);
  // The period stays fractional so that rounding doesn't build up: at 8000 Hz it is 53.33 samples,
  // and the pulses land on 0, 53, 106 and 160, which keeps the mean pitch at 150 Hz.
  double period = rate / 150.0;
  for (double t = 0; t < double(n); t += period) x[size_t(t)] = 1;
  // Centre frequency and bandwidth of each resonator, in Hz.
  const double formants[][2] = {{700, 80}, {1220, 90}, {2600, 120}};
  for (auto& f : formants) {
    // Pole radius and angle of a two-pole filter: a wider band gives a smaller r and a faster
    // decay. 700 Hz with an 80 Hz band at 22050 Hz gives r about 0.989 and w about 0.199 radians
    // per sample.
    double r = std::exp(-M_PI * f[1] / rate), w = 2 * M_PI * f[0] / rate;
    double a1 = 2 * r * std::cos(w), a2 = -r * r, y1 = 0, y2 = 0;
    // Filtering in place chains the resonators: each one takes the output of the one before, with
    // its own y1 and y2 starting from zero.
    for (float& s : x) {
      double y = (1 - r) * s + a1 * y1 + a2 * y2;
      y2 = y1;
      y1 = y;
      s = float(y);
    }
  }
  // The chain's gain depends on the rate, so the result is scaled to a peak of 0.5. RenderRows
  // relies on this bound when it converts to 16 bits.
  float peak = 0;
  for (float s : x) peak = std::max(peak, std::fabs(s));
  for (float& s : x) s *= 0.5f / peak;
  return x;
}

using Stretch = std::function<Run(const Signal&, int, double)>;

// Real-time mode, padded at the start and its delay cut from the output as
// the library says.
Run RubberBandRealTime(const Signal& in, int rate, double factor) {
  using RB = RubberBand::RubberBandStretcher;
  Run run;
  auto start = Clock::now();
  // Rubber Band takes output length over input length, the inverse of the speed: factor 0.5
  // becomes a ratio of 2.
  RB rb(size_t(rate), 1, RB::OptionProcessRealTime | RB::OptionEngineFiner | RB::OptionThreadingNever,
        1.0 / factor);
  rb.setMaxProcessSize(kPiece);
  size_t pad = rb.getPreferredStartPad(), skip = rb.getStartDelay();
  // At least one zero, so that z has an element to point to even without a pad.
  std::vector<float> zeros(std::max(pad, size_t(1)), 0.0f), buffer(kPiece * 8);
  const float* z = zeros.data();
  if (pad) rb.process(&z, pad, false);
  auto drain = [&] {
    // available() gives 0 when more input is needed and -1 once everything has been read after the
    // final piece; both end the loop.
    for (int a; (a = rb.available()) > 0;) {
      float* o = buffer.data();
      size_t got = rb.retrieve(&o, std::min(size_t(a), buffer.size()));
      // The delay may span several retrievals, so skip counts down: with 5000 to drop and blocks
      // of 2048, the cuts are 2048, 2048 and 904, and the third block keeps its last 1144 frames.
      size_t cut = std::min(skip, got);
      skip -= cut;
      // Blocks that fall wholly within the delay don't count as first output.
      if (run.out.empty() && got > cut) run.firstMs = Seconds(Clock::now() - start) * 1000;
      run.out.insert(run.out.end(), buffer.begin() + long(cut), buffer.begin() + long(got));
    }
  };
  bench::FeedInPieces(rb, in, drain);
  run.seconds = Seconds(Clock::now() - start);
  return run;
}

Run SoundTouch(const Signal& in, int rate, double factor) {
  Run run;
  auto start = Clock::now();
  soundtouch::SoundTouch st;
  st.setSampleRate(uint(rate));
  st.setChannels(1);
  // The tempo is the speed itself, not its inverse as with Rubber Band.
  st.setTempo(factor);
  std::vector<float> buffer(kPiece * 8);
  auto drain = [&] {
    for (uint got; (got = st.receiveSamples(buffer.data(), uint(buffer.size()))) > 0;) {
      if (run.out.empty()) run.firstMs = Seconds(Clock::now() - start) * 1000;
      run.out.insert(run.out.end(), buffer.begin(), buffer.begin() + long(got));
    }
  };
  for (size_t used = 0; used < in.size();) {
    size_t piece = std::min(kPiece, in.size() - used);
    st.putSamples(in.data() + used, uint(piece));
    used += piece;
    drain();
  }
  // Pushes out what the library still holds back; without it the end of the stretch would be
  // missing from the output.
  st.flush();
  drain();
  run.seconds = Seconds(Clock::now() - start);
  return run;
}

struct Library {
  const char* name;
  Stretch stretch;
};

struct Timing {
  double seconds = 0, firstMs = 0;
  uint64_t frames = 0;
};

// One play of blocks 1..64 through the renderer, the sound thrown away.
Timing RenderPlay(mireldon::Renderer& r, const mireldon::Recording& rec, const synth::Tables& t) {
  Timing out;
  auto start = Clock::now();
  r.Play(rec, t.bytes, 1, 64, [&](const int16_t*, size_t n) {
    // Checked before n is added, so the time is that of the first sound handed over.
    if (out.frames == 0) out.firstMs = Seconds(Clock::now() - start) * 1000;
    out.frames += n;
    return true;
  });
  out.seconds = Seconds(Clock::now() - start);
  return out;
}

// Takes a copy, so the caller's order survives the sort. v must not be empty; an even count gives
// the upper of the two middle values.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The player's renderer on the dense edit list over 10 minutes, resampling
// and with --keep-pitch: medians of 5.
void RenderRows() {
  std::printf("\nThe renderer, dense edit list over 10 minutes (all 64 blocks, nine speeds, "
              "repeats, groups, echoes, pauses), medians of 5\n");
  std::printf("| recording | mode | speeds | play | x real time | first sound |\n|---|---|---|---|---|---|\n");
  for (int rate : {8000, 22050, 44100}) {
    Signal voice = Vowel(rate, 600);
    mireldon::Recording rec;
    rec.rate = rate;
    rec.samples.resize(voice.size());
    for (size_t i = 0; i < voice.size(); ++i) rec.samples[i] = int16_t(std::lrint(voice[i] * 32767));
    uint32_t end = uint32_t(mireldon::EndPosition(rec.samples.size(), rate));
    for (uint8_t mode : {1, 0})
      for (bool keep : {false, true}) {
        // One renderer serves all five plays of a row, so a one-off cost in the first play drops
        // out of the median.
        mireldon::Renderer r;
        r.KeepPitch(keep);
        synth::Tables t = synth::Dense(end, mode);
        std::vector<double> wall, first;
        uint64_t frames = 0;
        for (int rep = 0; rep < 5; ++rep) {
          Timing tm = RenderPlay(r, rec, t);
          wall.push_back(tm.seconds);
          first.push_back(tm.firstMs);
          frames = tm.frames;
        }
        double seconds = Median(wall);
        // Real-time speed is seconds of sound over seconds of work: 13230000 frames at 22050 Hz
        // are 600 s, and made in 2 s they print as 300.
        std::printf("| %d Hz | %s | %s | %.3f s | %.0f | %.2f ms |\n", rate, mode ? "Clock" : "Normal",
                    keep ? "--keep-pitch" : "resampled", seconds, double(frames) / rate / seconds,
                    Median(first));
      }
  }
  // The goals are only printed for the reader; no result is checked against them and the exit
  // status doesn't depend on them.
  std::printf("goals with --keep-pitch: at least 20 x real time, first sound within 5 ms\n");
}

struct Input {
  const char* name;
  Signal samples;
  int rate;
};

}  // namespace

int main(int argc, char** argv) {
  std::string speechPath = argc > 1 ? argv[1] : SPEECH_SAMPLE;
  mireldon::Recording speech;
  if (mireldon::DecodeRecording(speechPath, speech) != mireldon::status::Done) {
    std::fprintf(stderr, "cannot load %s\n", speechPath.c_str());
    return 1;
  }
  const std::vector<int16_t> frames = synth::FramesOf(speech);
  Signal speechSamples = synth::ToFloat(frames.data(), frames.size());

  const Input inputs[] = {{"vowel 150 Hz, 22050 Hz, 6 s", Vowel(22050, 6), 22050},
                          {"speech sample, 8000 Hz, 6.3 s", speechSamples, speech.rate}};
  const Library libraries[] = {{"Rubber Band R3, offline", bench::RubberBandOffline},
                               {"Rubber Band R3, real-time", RubberBandRealTime},
                               {"SoundTouch", SoundTouch}};
  const double factors[] = {0.5, 0.71, 1.41, 1.83};

  std::printf("| input | library | factor | pitch out/in (median) | frames within 1 %% | "
              "within 1 %% within 30 ms | length - round(frames/factor) | x real time | first output, ms |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const Input& input : inputs)
    for (const Library& lib : libraries)
      for (double factor : factors) {
        Run best;
        for (int rep = 0; rep < 3; ++rep) {
          Run r = lib.stretch(input.samples, input.rate, factor);
          // Keeps the fastest of three runs whole, so its output and first-output time belong
          // together. The rep == 0 test is needed because a fresh Run has 0 seconds, which no real
          // run could beat.
          if (rep == 0 || r.seconds < best.seconds) best = std::move(r);
        }
        // The vowel has 132300 frames, so at 0.71 the target is 186338.
        long target = std::lround(double(input.samples.size()) / factor);
        bench::PitchResult p = bench::ComparePitch(input.samples, best.out, factor, input.rate);
        // Taken from the target rather than from the library's own length, so an output that is
        // too long earns no extra speed.
        double outSeconds = double(target) / input.rate;
        std::printf("| %s | %s | %.2f | %.4f | %.0f %% of %zu | %.0f %% | %+ld | %.0f | %.1f |\n",
                    input.name, lib.name, factor, p.ratio, p.within * 100, p.frames, p.nearby * 100,
                    long(best.out.size()) - target, outSeconds / best.seconds, best.firstMs);
      }
  RenderRows();
  return 0;
}
