// --loudness and --denoise: what a load does to a recording before any play
// reads it. The loudness is checked with libebur128's own meter over each
// block as played; the cleaning against the clean speech it was made from.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

#include "contract/protocol.h"
#include "mireldon/denoise.h"
#include "mireldon/loudness.h"
#include "mireldon/prepare.h"
#include "mireldon/render.h"
#include "mireldon/snap.h"
#include "mireldon/tables.h"
#include "mireldon/true_peak.h"
#include "synth.h"

namespace {

using mireldon::Recording;
using mireldon::Renderer;

constexpr int kRate = 16000;
constexpr size_t kBlock = kRate / 2;  // 64 blocks of 0.5 s on the grid of a 32 s recording

struct Measured {
  double lufs, truePeak;  // LUFS (-inf when gated out), dBTP
};

// Gated as R128 gates a programme; a stretch shorter than its 400 ms
// blocks over all of its frames, ungated.
Measured Measure(const int16_t* x, size_t n, int rate) {
  ebur128_state* st = ebur128_init(1, unsigned(rate), EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  const unsigned long ms = (unsigned long)(n * 1000 / size_t(rate));
  if (ms < 400) ebur128_set_max_window(st, ms);
  ebur128_add_frames_short(st, x, n);
  double lufs = -HUGE_VAL, peak = 0;
  if (ms < 400) ebur128_loudness_window(st, ms, &lufs);
  else ebur128_loudness_global(st, &lufs);
  ebur128_true_peak(st, 0, &peak);
  ebur128_destroy(&st);
  return {lufs, peak > 0 ? 20 * std::log10(peak) : -HUGE_VAL};
}

// A voice of 150 Hz and its harmonics in syllables of 190 ms with gaps of
// 60 ms, each syllable at the level of the block that holds its middle,
// over a steady hum and hiss. Syllables at phase kInGaps leave the block
// boundaries in the gaps, so that the recording never steps and no block
// hears its neighbour; the hum goes on through the ramps, where a step would
// show. At kEarly a syllable starts 25 ms before each boundary, in the block
// before, until the boundary snaps into the gap before it.
bool Silent(int k) { return k % 9 == 4; }
constexpr int kPeaky = 30;  // quiet speech with a click near full scale
const double kLevels[] = {-35, -30, -25, -20, -15};
constexpr double kInGaps = 0.88, kEarly = 0.1;

double Voice(size_t i, double phase) {
  const double t = double(i) / kRate, f = std::fmod(t / 0.25 + phase, 1.0);
  const double syllable = f < 0.76 ? std::pow(std::sin(M_PI * f / 0.76), 2) : 0;
  double v = 0;
  for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * 150 * h * t) / h;
  return syllable * v;
}

Recording Blocks(double phase = kInGaps, size_t block = kBlock) {
  // The voice's loudness at amplitude 1, to set each block's level in LUFS.
  std::vector<int16_t> probe(4 * kRate);
  for (size_t i = 0; i < probe.size(); ++i) probe[i] = int16_t(std::lrint(1000 * Voice(i, phase)));
  const double unit = Measure(probe.data(), probe.size(), kRate).lufs - 20 * std::log10(1000.0);
  std::mt19937 random(7);
  std::normal_distribution<double> hiss(0, 3);  // about -80 dBFS
  std::vector<int16_t> s(64 * block);
  const double seconds = double(block) / kRate;
  for (size_t i = 0; i < s.size(); ++i) {
    const int k = int(i / block);
    const double syllable = std::floor(double(i) / kRate / 0.25 + phase);
    const int own = int((syllable + 0.38 - phase) * 0.25 / seconds);
    const double a = own < 0 || own > 63 || Silent(own)
                         ? 0.0
                         : std::pow(10.0, (kLevels[own % 5] - unit) / 20);
    double v = a * Voice(i, phase) + 100 * std::sin(2 * M_PI * 60.7 * double(i) / kRate) + hiss(random);
    if (k == kPeaky && i % block == block / 2) v = 24000;
    s[i] = int16_t(std::clamp(std::lrint(v), -32768L, 32767L));
  }
  Recording r{kRate, std::move(s)};
  mireldon::MeasureEnvelope(r);
  return r;
}

std::vector<int16_t> PlayAll(const Recording& r) {
  synth::Tables t;  // every block of the grid at natural speed, as F9 sends them
  const uint64_t end = mireldon::EndPosition(r.WindowFrames(), r.rate, r.unit);
  for (int k = 1; k <= 64; ++k) t.Block(k, uint16_t((k - 1) * end / 64), uint16_t(k * end / 64));
  std::vector<int16_t> out;
  Renderer renderer;
  EXPECT_EQ(renderer.Play(r, t.bytes, 1, 64,
                          [&](const int16_t* f, size_t n) {
                            out.insert(out.end(), f, f + n);
                            return true;
                          }),
            mireldon::Rendered::Whole);
  return out;
}

double Rms(const std::vector<int16_t>& x, size_t from, size_t to) {
  return synth::Rms(x.data() + from, to - from);
}

// The largest change from one sample to the next in [from, to).
int MaxStep(const std::vector<int16_t>& x, size_t from, size_t to) {
  int most = 0;
  for (size_t i = from + 1; i < to; ++i) most = std::max(most, std::abs(x[i] - x[i - 1]));
  return most;
}

TEST(Loudness, EachSpeakingBlockComesToTheTargetAndNothingSteps) {
  const Recording before = Blocks();
  Recording r = before;
  mireldon::SoundOptions options;
  options.loudness = -20;
  mireldon::PrepareSound(r, options);
  const std::vector<int16_t> heard = PlayAll(r);
  ASSERT_EQ(heard.size(), before.samples.size());
  const std::vector<int16_t>& was = before.samples;

  EXPECT_LE(Measure(heard.data(), heard.size(), kRate).truePeak, -1.0);
  const size_t ramp = kRate / 20;  // the most a ramp reaches into a block
  for (int k = 0; k < 64; ++k) {
    SCOPED_TRACE("block " + std::to_string(k + 1));
    const size_t a = size_t(k) * kBlock, b = a + kBlock;
    const Measured in = Measure(was.data() + a, kBlock, kRate);
    const Measured out = Measure(heard.data() + a, kBlock, kRate);
    if (Silent(k)) {
      EXPECT_NEAR(Rms(heard, a + ramp, b - ramp), Rms(was, a + ramp, b - ramp), 0.05);
    } else if (k == kPeaky) {
      EXPECT_LE(out.truePeak, -1.0);
      EXPECT_LT(out.lufs, -21.0) << "the click holds the block back";
      EXPECT_GT(out.lufs, in.lufs);
    } else {
      EXPECT_NEAR(out.lufs, -20.0, 1.0) << "from " << in.lufs;
    }
    // Across the boundary the sound changes no faster than the louder of
    // the two blocks makes the recording's own changes there.
    if (k == 0) continue;
    const size_t lo = a - kRate / 40, hi = a + kRate / 40;  // the gap
    auto gain = [&](size_t from, size_t to) {
      const double w = Rms(was, from, to);
      return w > 0 ? Rms(heard, from, to) / w : 1.0;
    };
    const double g = std::max(gain(a - kBlock + ramp, a - ramp), gain(a + ramp, b - ramp));
    EXPECT_LE(MaxStep(heard, lo, hi), 1.1 * g * MaxStep(was, lo, hi) + 2);
  }
}

TEST(Loudness, ShortBlocksAreMeasuredOverTheirOwnFrames) {
  // A 0.2 s block is too short for R128's 400 ms gating blocks: its own
  // frames are one block, and a silent one stays out of the gain.
  std::vector<int16_t> tone = synth::Tone(kRate, kRate, 440, 8000);
  std::fill(tone.begin() + kRate / 2, tone.begin() + kRate / 2 + kRate / 5, int16_t(0));
  const mireldon::LoudnessProfile p = mireldon::MeasureLoudness(tone.data(), tone.size(), kRate);
  const double whole = Measure(tone.data(), kRate / 2, kRate).lufs;
  EXPECT_NEAR(mireldon::StretchLoudness(p, kRate / 4, kRate / 4 + kRate / 5), whole, 0.5);
  EXPECT_LT(mireldon::StretchLoudness(p, kRate / 2, kRate / 2 + kRate / 5),
            whole - mireldon::kSpeechGate);
  const std::vector<size_t> bounds = {0, kRate / 2, kRate / 2 + kRate / 5, size_t(kRate)};
  const std::vector<float> gains = mireldon::BlockGains(p, bounds, whole - 6);
  EXPECT_NEAR(20 * std::log10(gains[0]), -6, 0.5);
  EXPECT_EQ(gains[1], 1.0f);
}

TEST(Loudness, TheGainsFollowTheBoundariesWherePausesMovedThem) {
  const Recording before = Blocks(kEarly);
  Recording snapped = before;
  mireldon::SoundOptions options;
  options.loudness = -20;
  options.snapToPauses = true;
  mireldon::PrepareSound(snapped, options);
  ASSERT_FALSE(snapped.pauses.Empty());
  const std::vector<size_t>& bounds = snapped.pauses.Snapped();
  ASSERT_NE(bounds, snapped.pauses.Grid());
  const std::vector<int16_t> heard = synth::FramesOf(snapped);
  // Each block as it now stands is at the target: measured between its moved boundaries.
  for (size_t k = 0; k + 1 < bounds.size(); ++k) {
    if (Silent(int(k)) || int(k) == kPeaky) continue;
    SCOPED_TRACE("block " + std::to_string(k + 1));
    EXPECT_NEAR(Measure(heard.data() + bounds[k], bounds[k + 1] - bounds[k], kRate).lufs,
                -20.0, 1.0);
  }
}

TEST(Loudness, AWindowsBlocksEachComeToTheTarget) {
  // The window's blocks are 0.25 s, and every one has a level of its own:
  // the gains of the whole recording's 0.5 s blocks would leave each of them
  // 2.5 LU or more away from the target.
  constexpr size_t kQuarter = kRate / 4;
  const Recording before = Blocks(kInGaps, kQuarter);
  for (bool snap : {false, true}) {
    SCOPED_TRACE(snap ? "snapped" : "on the grid");
    std::vector<int16_t> s = Blocks(kInGaps, kBlock).samples;
    s.resize(s.size() / 2);
    s.insert(s.end(), before.samples.begin(), before.samples.end());
    Recording r{kRate, s};
    r.unit = mireldon::PositionUnit(r.Frames(), r.rate);
    mireldon::MeasureEnvelope(r);
    mireldon::SoundOptions options;
    options.loudness = -20;
    mireldon::PrepareSound(r, options);
    ASSERT_EQ(mireldon::SetWindow(r, 1600, 3200), mireldon::status::Done);
    mireldon::FollowBlocks(r, snap);
    const std::vector<size_t> bounds = mireldon::BlocksOf(r);
    ASSERT_EQ(bounds.size(), 65u);
    ASSERT_EQ(bounds.front(), 16u * kRate);
    if (snap) {
      EXPECT_EQ(bounds, r.pauses.Snapped());
    }
    const std::vector<int16_t> heard = PlayAll(r);
    ASSERT_EQ(heard.size(), before.samples.size());
    for (int k = 0; k < 64; ++k) {
      if (Silent(k) || k == kPeaky) continue;
      SCOPED_TRACE("block " + std::to_string(k + 1));
      const size_t a = bounds[size_t(k)] - 16 * kRate, b = bounds[size_t(k) + 1] - 16 * kRate;
      EXPECT_NEAR(Measure(heard.data() + a, b - a, kRate).lufs, -20.0, 1.0)
          << "from " << Measure(before.samples.data() + a, b - a, kRate).lufs;
    }
    EXPECT_LE(Measure(heard.data(), heard.size(), kRate).truePeak, -1.0);
  }
}

TEST(Loudness, ARecordingReadFromItsFileIsEvenedAndCleanedAsOneHeld) {
  // Both options and the snaps: the file is read once in the background,
  // and the plays hear what the held recording gives.
  const Recording blocks = Blocks(kEarly);
  synth::TempDir dir;
  const std::string path = dir / "BLOCKS.WAV";
  synth::WriteSound(path, blocks.samples, kRate);
  Recording held, streamed;
  ASSERT_EQ(mireldon::DecodeRecording(path, held), mireldon::status::Done);
  ASSERT_EQ(mireldon::DecodeRecording(path, streamed, 1000), mireldon::status::Done);
  ASSERT_FALSE(held.Streamed());
  ASSERT_TRUE(streamed.Streamed());
  mireldon::SoundOptions options;
  options.loudness = -20;
  options.denoise = options.snapToPauses = true;
  mireldon::PrepareSound(held, options);
  mireldon::PrepareSound(streamed, options);
  ASSERT_TRUE(streamed.preparing);
  mireldon::FollowBlocks(held, true);
  mireldon::FollowBlocks(streamed, true, true);
  ASSERT_TRUE(streamed.Streamed());
  ASSERT_TRUE(streamed.gains);
  EXPECT_EQ(streamed.Frames(), held.Frames());
  ASSERT_TRUE(streamed.envelope->Complete());
  EXPECT_EQ(streamed.envelope->Levels(), held.envelope->Levels());
  EXPECT_NE(held.pauses.Snapped(), held.pauses.Grid());
  EXPECT_EQ(streamed.pauses.Snapped(), held.pauses.Snapped());
  // The held loudness is measured in parts on threads, the streamed in one
  // pass: the same, frame for frame.
  const std::vector<int16_t> a = PlayAll(held), b = PlayAll(streamed);
  ASSERT_EQ(a.size(), blocks.samples.size());
  EXPECT_EQ(b, a);
  EXPECT_NE(synth::FramesOf(streamed), blocks.samples);
  // A window then gives both the same gains again.
  ASSERT_EQ(mireldon::SetWindow(held, 800, 2400), mireldon::status::Done);
  ASSERT_EQ(mireldon::SetWindow(streamed, 800, 2400), mireldon::status::Done);
  mireldon::FollowBlocks(held, true);
  mireldon::FollowBlocks(streamed, true);
  EXPECT_EQ(mireldon::BlocksOf(streamed), mireldon::BlocksOf(held));
  const std::vector<int16_t> c = PlayAll(held);
  EXPECT_EQ(c.size(), size_t(16 * kRate));
  EXPECT_EQ(PlayAll(streamed), c);
}

TEST(Loudness, TruePeaksAreLibebur128s) {
  // Pieces of every length from 1 frame, over a voice, noise and a tone at a
  // quarter of the rate at 45 degrees (whose samples miss its peak by 3 dB):
  // each piece's peak as the library's own true-peak meter gives it.
  for (int rate : {8000, 44100, 96000, 192000}) {
    SCOPED_TRACE(std::to_string(rate) + " Hz");
    std::mt19937 random(5);
    std::normal_distribution<double> noise(0, 1500);
    const size_t frames = size_t(rate);
    std::vector<int16_t> s(frames);
    for (size_t i = 0; i < s.size(); ++i) {
      const double t = double(i) / rate;
      double v = 9000 * std::sin(2 * M_PI * 180 * t) + (i > s.size() / 3 ? noise(random) : 0);
      if (i > s.size() * 2 / 3) v = 20000 * std::sin(M_PI / 2 * double(i) + M_PI / 4);
      s[i] = int16_t(std::clamp(std::lrint(v), -32768L, 32767L));
    }
    ebur128_state* st = ebur128_init(1, unsigned(rate), EBUR128_MODE_TRUE_PEAK);
    mireldon::TruePeak ours(rate);
    size_t pieces = 0;
    for (size_t at = 0, n = 1; at < s.size(); at += n, n = n * 3 % 211 + 1, ++pieces) {
      n = std::min(n, s.size() - at);
      double theirs = 0;
      ebur128_add_frames_short(st, s.data() + at, n);
      ebur128_prev_true_peak(st, 0, &theirs);
      ASSERT_NEAR(ours.Add(s.data() + at, n), theirs, 1e-6 * theirs + 1e-9) << "at " << at << ", " << n;
    }
    ebur128_destroy(&st);
    EXPECT_GT(pieces, 50u);
  }
}

TEST(Loudness, PartsMeasuredAtOnceMakeTheWholeProfile) {
  // 40 s of a voice whose level changes every 0.5 s, in four parts, one of
  // them short: each part's first segments are where a meter that forgot
  // its warm-up would differ, and the one-pass meter starts afresh there too.
  const Recording r = Blocks();
  std::vector<int16_t> s;
  for (int i = 0; i < 2; ++i) s.insert(s.end(), r.samples.begin(), r.samples.begin() + 20 * kRate);
  s.resize(s.size() - kRate / 3);
  const std::vector<size_t> bounds = mireldon::BlockGrid(s.size(), kRate);
  const auto one = mireldon::MeasureLoudness(s.data(), s.size(), kRate, bounds);
  for (unsigned threads : {2u, 3u, 8u}) {
    const auto parts = mireldon::MeasureLoudnessOnThreads(s.data(), s.size(), kRate, bounds, threads);
    EXPECT_EQ(parts.cuts, one.cuts);
    EXPECT_EQ(parts.peaks, one.peaks);
    EXPECT_EQ(parts.power, one.power);
  }
  // Afresh after a second's warm-up, not from silence: every segment's power
  // is what libebur128's momentary meter gives when it runs on throughout.
  ebur128_state* st = ebur128_init(1, kRate, EBUR128_MODE_M);
  ASSERT_EQ(one.power.size(), (s.size() + kRate / 100 - 1) / (kRate / 100));
  for (size_t k = 0; k < one.power.size(); ++k) {
    const size_t a = mireldon::SegmentStart(k, kRate), b = std::min(mireldon::SegmentStart(k + 1, kRate), s.size());
    ebur128_add_frames_short(st, s.data() + a, b - a);
    double lufs = -HUGE_VAL;
    ebur128_loudness_window(st, 10, &lufs);
    const double power = std::isfinite(lufs) ? std::pow(10.0, (lufs + 0.691) / 10) : 0.0;
    ASSERT_NEAR(one.power[k], power, 1e-9 * power + 1e-15) << "segment " << k;
  }
  ebur128_destroy(&st);
}

// Speech from espeak-ng with white noise at 18 dB SNR over the whole of it.
struct Noisy {
  std::vector<int16_t> clean, noisy;
  int rate = 0;
};

const Noisy& Speech() {
  static const Noisy speech = [] {
    Noisy n;
    synth::TempDir dir;
    const std::string path = dir / "speech.wav";
    const std::string command =
        "espeak-ng -v en -s 150 -w '" + path +
        "' 'The lesson begins at nine. Please open your books on page twelve. "
        "Read the first paragraph aloud, slowly, and then stop. "
        "We will talk about it together before the break.' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return n;
    synth::Sound s = synth::ReadSound(path);
    n.rate = s.rate;
    n.clean = s.samples;
    double power = 0;
    for (int16_t v : n.clean) power += double(v) * v;
    power /= double(n.clean.size());
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0, std::sqrt(power / std::pow(10.0, 1.8)));
    for (int16_t v : n.clean)
      n.noisy.push_back(int16_t(std::clamp(std::lrint(v + noise(random)), -32768L, 32767L)));
    return n;
  }();
  return speech;
}

double Db(double ratio) { return 10 * std::log10(ratio); }

TEST(Denoise, TakesTheNoiseOutOfThePausesAndMovesNothing) {
  const Noisy& s = Speech();
  ASSERT_GT(s.rate, 0) << "espeak-ng made no speech";
  Recording r{s.rate, s.noisy};
  mireldon::MeasureEnvelope(r);
  const uint64_t length = Renderer::Length(r, synth::Dense(
      uint32_t(mireldon::EndPosition(r.Frames(), r.rate, r.unit))).bytes, 1, 64);
  mireldon::SoundOptions options;
  options.denoise = true;
  mireldon::PrepareSound(r, options);
  const std::vector<int16_t>& out = r.samples;
  ASSERT_EQ(out.size(), s.clean.size());
  EXPECT_EQ(Renderer::Length(r, synth::Dense(
      uint32_t(mireldon::EndPosition(r.Frames(), r.rate, r.unit))).bytes, 1, 64), length);

  // The pauses: 10 ms frames of the clean speech 40 dB below its loudest,
  // after the suppressor's first second.
  const size_t frame = size_t(s.rate) / 100, start = size_t(s.rate);
  double loudest = 0;
  for (size_t i = 0; i + frame <= s.clean.size(); i += frame)
    loudest = std::max(loudest, synth::Rms(s.clean.data() + i, frame));
  double noiseIn = 0, noiseOut = 0, speech = 0, errorIn = 0, errorOut = 0;
  size_t pauses = 0;
  for (size_t i = start; i + frame <= s.clean.size(); i += frame) {
    if (synth::Rms(s.clean.data() + i, frame) < loudest / 100) {
      ++pauses;
      for (size_t j = i; j < i + frame; ++j)
        noiseIn += double(s.noisy[j]) * s.noisy[j], noiseOut += double(out[j]) * out[j];
    }
    for (size_t j = i; j < i + frame; ++j) {
      speech += double(s.clean[j]) * s.clean[j];
      errorIn += std::pow(double(s.noisy[j]) - s.clean[j], 2);
      errorOut += std::pow(double(out[j]) - s.clean[j], 2);
    }
  }
  ASSERT_GT(pauses, 50u);
  EXPECT_GE(Db(noiseIn / noiseOut), 10.0);
  EXPECT_GE(Db(speech / errorOut) - Db(speech / errorIn), 3.0);

  // On its own frames: the cleaned speech lines up with the clean one best
  // at no offset at all.
  auto correlation = [&](int lag) {
    double sum = 0;
    for (size_t i = start; i + 1000 < out.size(); ++i) sum += double(s.clean[i]) * out[size_t(int(i) + lag)];
    return sum;
  };
  const double here = correlation(0);
  for (int lag : {-int(frame), -int(frame) / 2, -1, 1, int(frame) / 2, int(frame)})
    EXPECT_GT(here, correlation(lag)) << "lag " << lag;
}

TEST(Denoise, PieceByPieceIsTheWholeAtOnce) {
  const Noisy& s = Speech();
  ASSERT_GT(s.rate, 0);
  const std::vector<int16_t> whole = mireldon::Denoise(s.noisy.data(), s.noisy.size(), s.rate);
  mireldon::Denoiser d(s.rate);
  std::vector<int16_t> pieces;
  for (size_t at = 0, n = 1; at < s.noisy.size(); at += n, n = n * 3 % 4099 + 1)
    d.Add(s.noisy.data() + at, std::min(n, s.noisy.size() - at), pieces);
  d.Finish(pieces);
  EXPECT_EQ(pieces, whole);
}

TEST(SoundPreparation, WithoutTheOptionsTheRecordingIsLeftAsItWas) {
  const Recording before = Blocks();
  Recording r = before;
  mireldon::SoundOptions options;
  options.keepPitch = options.slowPauses = true;
  mireldon::PrepareSound(r, options);
  EXPECT_EQ(r.samples, before.samples);
  EXPECT_EQ(r.envelope, before.envelope);
  EXPECT_EQ(PlayAll(r), PlayAll(before));
}

TEST(SoundPreparation, LoudnessTargetsAreReadAsTheCommandLineGivesThem) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {{"-20", -20.0}, {"-23.5", -23.5}, {"-5", -5.0}, {"-50", -50.0}, {"-51", {}},
               {"0", {}},      {"", {}},         {"-20dB", {}}, {"nan", {}},  {"loud", {}}};
  for (const auto& c : cases) EXPECT_EQ(mireldon::ParseLoudness(c.text), c.value) << c.text;
}

}  // namespace
