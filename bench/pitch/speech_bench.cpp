// Which stretcher, with which settings, --keep-pitch should use for speech:
// SoundTouch with its own and with speech-minded settings against libsonic,
// each given a whole stretch as the player gives it, on the speech sample,
// on espeak-ng speech made here and on a synthetic low voice, at 0.5, 0.71,
// 1.41 and 1.83. Rubber Band's R3 engine, offline, is the reference: the
// closer a stretcher's spectrum comes to its output of the same stretch, the
// better.
// Run: build/bench/pitch/bench_speech_stretch [--grid]
//   --grid: the summary of many SoundTouch settings and of libsonic, by
//   median distance.
#include <fftw3.h>
#include <sonic.h>
#include <soundtouch/SoundTouch.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "mireldon/recording.h"
#include "mireldon/stretch.h"
#include "mireldon/tables.h"
#include "synth.h"

namespace {

using bench::Clock;
using bench::Run;
using bench::Seconds;
using bench::Signal;

constexpr size_t kPiece = 1024;  // as the player's stretcher gives it
const double kFactors[] = {0.5, 0.71, 1.41, 1.83};

struct Input {
  std::string name;
  Signal samples;
  int rate = 0;
};

// espeak-ng speaking `text` in `voice` at `pitch` (0-99, 50 its own), at its
// own rate of 22050 Hz or brought to `rate` by sox (undithered: every run
// hears the same).
Input Espeak(const char* voice, int pitch, int rate, const char* text) {
  Input input;
  char dir[] = "/tmp/speech-bench-XXXXXX";
  if (!mkdtemp(dir)) return input;
  std::string raw = std::string(dir) + "/voice.wav", wav = std::string(dir) + "/rate.wav";
  std::string command = "espeak-ng -v " + std::string(voice) + " -p " + std::to_string(pitch) +
                        " -s 165 -w " + raw + " '" + text + "'";
  if (rate) command += " && sox -D " + raw + " -r " + std::to_string(rate) + " " + wav + " rate -v";
  if (std::system(command.c_str()) == 0) {
    synth::Sound s = synth::ReadSound(rate ? wav : raw);
    input.rate = s.rate;
    input.samples = synth::ToFloat(s.samples.data(), s.samples.size());
    input.name = "espeak-ng " + std::string(voice) + (pitch != 50 ? ", pitch " + std::to_string(pitch) : "") +
                 ", " + std::to_string(s.rate) + " Hz";
  }
  unlink(raw.c_str());
  unlink(wav.c_str());
  rmdir(dir);
  return input;
}

// --- The candidates -------------------------------------------------------

// Milliseconds; 0 leaves SoundTouch's own choice, which follows the tempo.
struct Settings {
  int sequence = 0, seek = 0, overlap = 8;
  bool quick = false;
};

// Gives `in` to the library in the player's pieces, taking what it has made
// after each and after the flush that put(nullptr, 0) stands for.
template <typename Put, typename Receive>
void InPieces(const Signal& in, Run& run, Put&& put, Receive&& receive) {
  std::vector<float> buffer(4 * kPiece);
  auto drain = [&] {
    for (int got; (got = receive(buffer.data(), int(buffer.size()))) > 0;)
      run.out.insert(run.out.end(), buffer.begin(), buffer.begin() + got);
  };
  for (size_t used = 0; used < in.size(); used += kPiece) {
    put(in.data() + used, int(std::min(kPiece, in.size() - used)));
    drain();
  }
  put(nullptr, 0);
  drain();
}

Run SoundTouchRun(const Signal& in, int rate, double factor, Settings s) {
  Run run;
  auto start = Clock::now();
  soundtouch::SoundTouch st;
  st.setChannels(1);
  st.clear();  // as the player starts each stretch: the output then starts with the input
  st.setSampleRate(unsigned(rate));
  st.setSetting(SETTING_SEQUENCE_MS, s.sequence);
  st.setSetting(SETTING_SEEKWINDOW_MS, s.seek);
  st.setSetting(SETTING_OVERLAP_MS, s.overlap);
  st.setSetting(SETTING_USE_QUICKSEEK, s.quick);
  st.setTempo(factor);
  InPieces(
      in, run,
      [&](const float* p, int k) { k ? st.putSamples(p, unsigned(k)) : st.flush(); },
      [&](float* b, int k) { return int(st.receiveSamples(b, unsigned(k))); });
  run.seconds = Seconds(Clock::now() - start);
  return run;
}

Run SonicRun(const Signal& in, int rate, double factor, int quality) {
  Run run;
  auto start = Clock::now();
  sonicStream s = sonicCreateStream(rate, 1);
  sonicSetSpeed(s, float(factor));
  sonicSetQuality(s, quality);
  InPieces(
      in, run,
      [&](const float* p, int k) {
        k ? sonicWriteFloatToStream(s, const_cast<float*>(p), k) : sonicFlushStream(s);
      },
      [&](float* b, int k) { return sonicReadFloatFromStream(s, b, k); });
  sonicDestroyStream(s);
  run.seconds = Seconds(Clock::now() - start);
  return run;
}

// The player's own stretcher, cut or padded to the exact length.
Run PlayerRun(const Signal& in, int rate, double factor) {
  Run run;
  auto start = Clock::now();
  mireldon::PitchKeeper().Stretch(in.data(), in.size(), rate, factor, [&](const float* f, size_t k) {
    run.out.insert(run.out.end(), f, f + k);
    return true;
  });
  run.seconds = Seconds(Clock::now() - start);
  return run;
}

struct Candidate {
  std::string name;
  std::function<Run(const Signal&, int, double)> stretch;
};

Candidate SoundTouchCandidate(Settings s) {
  char name[96];
  if (s.sequence == 0 && s.seek == 0 && s.overlap == 8 && !s.quick)
    std::snprintf(name, sizeof name, "SoundTouch, its defaults");
  else
    std::snprintf(name, sizeof name, "SoundTouch %s/%s/%d ms%s",
                  s.sequence ? std::to_string(s.sequence).c_str() : "auto",
                  s.seek ? std::to_string(s.seek).c_str() : "auto", s.overlap,
                  s.quick ? ", quick seek" : "");
  return {name, [s](const Signal& in, int rate, double f) { return SoundTouchRun(in, rate, f, s); }};
}

Candidate SonicCandidate(int quality) {
  return {"libsonic, quality " + std::to_string(quality),
          [quality](const Signal& in, int rate, double f) { return SonicRun(in, rate, f, quality); }};
}

// --- The distance ---------------------------------------------------------

// Power spectra of Hann-windowed 32 ms frames every 10 ms.
struct Spectra {
  size_t bins = 0, frames = 0, len = 0, hop = 0;
  std::vector<float> power;  // frames x bins
};

std::mutex fftwPlanning;  // FFTW's planner is not thread-safe, its plans are

Spectra Stft(const Signal& x, int rate) {
  Spectra s;
  s.len = size_t(std::lround(rate * 0.032));
  s.hop = size_t(std::lround(rate * 0.01));
  s.bins = s.len / 2 + 1;
  s.frames = x.size() >= s.len ? (x.size() - s.len) / s.hop + 1 : 0;
  s.power.resize(s.frames * s.bins);
  float* frame = fftwf_alloc_real(s.len);
  fftwf_complex* spectrum = fftwf_alloc_complex(s.bins);
  std::unique_lock<std::mutex> planning(fftwPlanning);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(int(s.len), frame, spectrum, FFTW_ESTIMATE);
  planning.unlock();
  std::vector<float> window(s.len);
  for (size_t i = 0; i < s.len; ++i) window[i] = float(0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(s.len)));
  for (size_t f = 0; f < s.frames; ++f) {
    for (size_t i = 0; i < s.len; ++i) frame[i] = x[f * s.hop + i] * window[i];
    fftwf_execute(plan);
    float* p = &s.power[f * s.bins];
    for (size_t k = 0; k < s.bins; ++k) p[k] = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
  }
  planning.lock();
  fftwf_destroy_plan(plan);
  planning.unlock();
  fftwf_free(spectrum);
  fftwf_free(frame);
  return s;
}

constexpr double kVoicedDb = 30;  // frames this close to the loudest
constexpr double kFloorDb = 60;   // bins below the loudest bin by more count as this

// The reference's voiced frames: loud enough and periodic (the pitch
// measure of bench/pitch finds a pitch in the 40 ms around the frame).
std::vector<size_t> VoicedFrames(const Signal& ref, const Spectra& s, int rate) {
  std::vector<double> energy(s.frames, 0);
  for (size_t f = 0; f < s.frames; ++f)
    for (size_t k = 0; k < s.bins; ++k) energy[f] += s.power[f * s.bins + k];
  double loudest = s.frames ? *std::max_element(energy.begin(), energy.end()) : 0;
  size_t len = size_t(rate * 0.04);
  std::vector<size_t> voiced;
  for (size_t f = 0; f < s.frames; ++f) {
    long at = long(f * s.hop + s.len / 2) - long(len / 2);
    if (energy[f] < loudest * std::pow(10, -kVoicedDb / 10) || at < 0 || size_t(at) + len > ref.size())
      continue;
    if (synth::FramePitch(ref.data() + at, len, rate) > 0) voiced.push_back(f);
  }
  return voiced;
}

struct Reference {
  Spectra spectra;
  std::vector<size_t> voiced;
  float floor = 0;
};

Reference MakeReference(const Signal& ref, int rate) {
  Reference r;
  r.spectra = Stft(ref, rate);
  r.voiced = VoicedFrames(ref, r.spectra, rate);
  float peak = r.spectra.power.empty() ? 0 : *std::max_element(r.spectra.power.begin(), r.spectra.power.end());
  r.floor = float(peak * std::pow(10, -kFloorDb / 10));
  return r;
}

// The mean over the reference's voiced frames of the root mean square
// difference in dB between the two power spectra, bin by bin.
double Distance(const Reference& ref, const Signal& out, int rate) {
  Spectra s = Stft(out, rate);
  double sum = 0;
  for (size_t f : ref.voiced) {
    const float* a = &ref.spectra.power[f * s.bins];
    const float* b = &s.power[f * s.bins];
    double square = 0;
    for (size_t k = 0; k < s.bins; ++k) {
      double d = 10 * std::log10(std::max(a[k], ref.floor) / std::max(b[k], ref.floor));
      square += d * d;
    }
    sum += std::sqrt(square / double(s.bins));
  }
  return ref.voiced.empty() ? 0 : sum / double(ref.voiced.size());
}

// --- The table ------------------------------------------------------------

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Exactly SpeedLength frames, as the player cuts or pads.
Signal Fit(Signal out, size_t target) {
  out.resize(target, 0.0f);
  return out;
}

// One stretch of one input at one speed, and the reference's output of it.
struct Stretched {
  const Input* input;
  double factor;
  size_t target;
  Reference ref;
  double refHeld;  // the share of voiced frames whose pitch the reference holds
};

std::vector<Stretched> References(const std::vector<Input>& inputs) {
  std::vector<Stretched> all;
  for (const Input& input : inputs)
    for (double factor : kFactors) {
      size_t target = mireldon::SpeedLength(input.samples.size(), factor);
      Signal out = Fit(bench::RubberBandStudied(input.samples, input.rate, factor).out, target);
      double held = bench::ComparePitch(input.samples, out, factor, input.rate).held;
      all.push_back({&input, factor, target, MakeReference(out, input.rate), held});
    }
  return all;
}

struct Row {
  const Stretched* stretch;
  bench::PitchResult pitch;
  long off;  // the library's own length - SpeedLength
  double speed, distance;
};

struct Summary {
  std::string name;
  bool reference = false;  // not a candidate
  std::vector<Row> rows;
  double worstPitch = 0;  // %, the median ratio's distance from 1
  double held = 1;        // the least share, of what the reference holds, of voiced frames held
  double slowest = 0, median = 0;
  bool exact = true;
};

constexpr double kPitchLimit = 1;  // %
constexpr double kHeldLimit = 0.75;  // of the reference's share

bool Holds(const Summary& s) { return s.worstPitch <= kPitchLimit && s.held >= kHeldLimit && s.exact; }

// `reps`: the fastest of that many runs is timed.
Summary Measure(const Candidate& c, const std::vector<Stretched>& all, int reps) {
  Summary sum;
  sum.name = c.name;
  sum.slowest = 1e30;
  std::vector<double> distances;
  for (const Stretched& st : all) {
    const Input& in = *st.input;
    Run best;
    for (int rep = 0; rep < reps; ++rep) {
      Run r = c.stretch(in.samples, in.rate, st.factor);
      if (rep == 0 || r.seconds < best.seconds) best = std::move(r);
    }
    Row row{&st, {}, long(best.out.size()) - long(st.target), double(st.target) / in.rate / best.seconds, 0};
    Signal out = Fit(std::move(best.out), st.target);
    row.distance = Distance(st.ref, out, in.rate);
    row.pitch = bench::ComparePitch(in.samples, out, st.factor, in.rate);
    sum.worstPitch = std::max(sum.worstPitch, std::fabs(row.pitch.ratio - 1) * 100);
    sum.held = std::min(sum.held, row.pitch.held / st.refHeld);
    distances.push_back(row.distance);
    sum.exact = sum.exact && row.off == 0;
    sum.slowest = std::min(sum.slowest, row.speed);
    sum.rows.push_back(row);
  }
  sum.median = Median(distances);
  return sum;
}

void PrintRows(const Summary& s) {
  for (const Row& r : s.rows)
    std::printf("| %s | %s | %.2f | %.2f %% | %.0f %% (%.0f %%) | %+ld | %.0f | %.2f |\n", s.name.c_str(),
                r.stretch->input->name.c_str(), r.stretch->factor, std::fabs(r.pitch.ratio - 1) * 100,
                r.pitch.held * 100, r.stretch->refHeld * 100, r.off, r.speed, r.distance);
  std::fflush(stdout);
}

void PrintSummaries(const std::vector<Summary>& sums) {
  std::printf("\n| candidate | worst pitch error | voiced frames held, least share of the reference's | "
              "library's length exact | slowest x real time | median distance |\n|---|---|---|---|---|---|\n");
  for (const Summary& s : sums)
    std::printf("| %s | %.2f %% | %.2f | %s | %.0f | %.3f dB |\n", s.name.c_str(), s.worstPitch, s.held,
                s.exact ? "yes" : "no", s.slowest, s.median);
  const Summary* best = nullptr;
  for (const Summary& s : sums)
    if (!s.reference && Holds(s) && (!best || s.median < best->median)) best = &s;
  std::printf("\nkept: %s\n", best ? best->name.c_str() : "none holds the pitch and the length");
}

std::vector<Candidate> Grid() {
  std::vector<Candidate> all;
  for (int sequence : {0, 15, 20, 25, 30, 35, 40, 50, 60})
    for (int seek : {0, 8, 10, 12, 15, 20, 25})
      for (int overlap : {4, 6, 8, 10, 12}) all.push_back(SoundTouchCandidate({sequence, seek, overlap, false}));
  all.push_back(SonicCandidate(0));
  all.push_back(SonicCandidate(1));
  return all;
}

// libsonic's own length against the exact one as a stretch grows: the
// input spoken again and again.
void SonicDrift(const Input& in) {
  const double seconds[] = {4, 8, 16, 32, 60};
  std::printf("\nlibsonic (quality 0), library's length - exact, %s repeated\n| speed |", in.name.c_str());
  for (double s : seconds) std::printf(" %.0f s |", s);
  std::printf("\n|---|---|---|---|---|---|\n");
  Signal long_;
  while (long_.size() < size_t(60 * in.rate)) long_.insert(long_.end(), in.samples.begin(), in.samples.end());
  for (double factor : kFactors) {
    std::printf("| %.2f |", factor);
    for (double s : seconds) {
      Signal part(long_.begin(), long_.begin() + long(s * in.rate));
      long off = long(SonicRun(part, in.rate, factor, 0).out.size()) - long(mireldon::SpeedLength(part.size(), factor));
      std::printf(" %+ld |", off);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool grid = argc > 1 && std::strcmp(argv[1], "--grid") == 0;
  mireldon::Recording speech;
  if (mireldon::DecodeRecording(SPEECH_SAMPLE, speech) != mireldon::status::Done) {
    std::fprintf(stderr, "cannot load %s\n", SPEECH_SAMPLE);
    return 1;
  }
  std::vector<int16_t> frames = synth::FramesOf(speech);
  std::vector<Input> inputs;
  inputs.push_back({"speech sample, 8000 Hz", synth::ToFloat(frames.data(), frames.size()), speech.rate});
  inputs.push_back(Espeak("en-us", 50, 0,
                          "The quick brown fox jumps over the lazy dog. How much wood would a "
                          "woodchuck chuck? She sells sea shells by the sea shore."));
  inputs.push_back(Espeak("en-us+f3", 50, 0,
                          "Please call Stella. Ask her to bring these things with her from the "
                          "store: six spoons of fresh snow peas and a big toy frog."));
  inputs.push_back(Espeak("en-gb", 20, 16000,
                          "When the sunlight strikes raindrops in the air, they act as a prism "
                          "and form a rainbow. Nobody ever finds the end of it."));
  inputs.push_back({"a low voice, 70 Hz gliding 3 %, 16000 Hz", synth::LowVoice(16000, 6 * 16000), 16000});
  inputs.push_back(Espeak("en-us", 0, 0,
                          "Numbers such as seventeen, forty two and ninety nine are read aloud "
                          "slowly and clearly."));
  for (const Input& in : inputs)
    if (in.rate == 0 || in.samples.empty()) {
      std::fprintf(stderr, "cannot make the espeak-ng speech (needs espeak-ng and sox)\n");
      return 1;
    }
  std::vector<Stretched> all = References(inputs);

  if (grid) {
    // Every setting on 8 threads: the speeds of this table are not measured alone.
    std::vector<Candidate> grid = Grid();
    std::vector<Summary> sums(grid.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w)
      workers.emplace_back([&] {
        for (size_t i; (i = next++) < grid.size();) sums[i] = Measure(grid[i], all, 1);
      });
    for (std::thread& w : workers) w.join();
    std::sort(sums.begin(), sums.end(), [](auto& a, auto& b) { return a.median < b.median; });
    PrintSummaries(sums);
    return 0;
  }

  std::vector<Candidate> candidates = {
      {"Rubber Band R3, offline (the reference)", bench::RubberBandStudied},
      SoundTouchCandidate({}),
      SoundTouchCandidate({40, 15, 8, false}),
      SoundTouchCandidate({35, 12, 8, false}),
      SoundTouchCandidate({35, 12, 8, true}),
      SoundTouchCandidate({25, 12, 8, false}),
      SonicCandidate(0),
      SonicCandidate(1),
      {"the player's PitchKeeper", PlayerRun},
  };
  std::printf("| candidate | input | speed | pitch error | voiced frames held (reference) | "
              "library's length - target | x real time | distance, dB |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  std::vector<Summary> sums;
  for (const Candidate& c : candidates) {
    sums.push_back(Measure(c, all, 3));
    sums.back().reference = &c == &candidates[0];
    PrintRows(sums.back());
  }
  PrintSummaries(sums);
  SonicDrift(inputs[1]);
  return 0;
}
