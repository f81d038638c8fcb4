// The energy envelope, the pauses in it and the boundary move, on tone
// bursts with 80 ms silences placed off the equal grid.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <memory>

#include "mireldon/recording.h"
#include "mireldon/snap.h"
#include "synth.h"

namespace {

using mireldon::ComputeEnvelope;
using mireldon::SnapBoundaries;

constexpr int kRate = 8000;
constexpr size_t kMs = kRate / 1000;

// 64 blocks of `blockMs`; near each inner boundary an 80 ms silence starting
// `offsetMs` after it (alternately before it, at -offsetMs - 80), in a tone
// whose level goes up and down so that its frames are not all alike.
struct Bursts {
  std::vector<int16_t> samples;
  std::vector<size_t> grid;
  std::vector<std::pair<size_t, size_t>> silences;  // per inner boundary, [from, to)

  Bursts(size_t blockMs, long offsetMs) {
    size_t block = blockMs * kMs;
    samples = synth::Tone(64 * block, kRate, 300, 1);
    for (size_t i = 0; i < samples.size(); ++i) {
      double level = 6000 + 4000 * std::sin(2 * M_PI * double(i) / (0.37 * kRate));
      samples[i] = int16_t(std::lrint(level * std::sin(2 * M_PI * 300 * double(i) / kRate)));
    }
    for (size_t k = 0; k <= 64; ++k) grid.push_back(k * block);
    for (size_t k = 1; k < 64; ++k) {
      long start = k % 2 ? offsetMs : -offsetMs - 80;
      size_t from = size_t(long(k * block) + start * long(kMs)), to = from + 80 * kMs;
      std::fill(samples.begin() + long(from), samples.begin() + long(to), 0);
      silences.push_back({from, to});
    }
  }
};

TEST(Envelope, OneByteForEachTenMillisecondsAtTheLevelOfTheSound) {
  std::vector<int16_t> s = synth::Tone(8000 + 35, kRate, 250, 32767);  // a partial last frame
  std::fill(s.begin() + 800, s.begin() + 1600, 0);
  for (size_t i = 1600; i < 2400; ++i) s[i] /= 100;  // 40 dB down
  auto env = ComputeEnvelope(s.data(), s.size(), kRate);
  ASSERT_EQ(env.size(), 101u);
  EXPECT_EQ(env[0], 249);  // a full-scale sine: -3 dB
  EXPECT_EQ(env[10], 0);   // silence
  EXPECT_EQ(env[19], 0);
  EXPECT_EQ(env[20], 169);  // -43 dB
  EXPECT_NEAR(env[100], 249, 2);  // 35 samples: not a whole period
  // 44.1 kHz frames are 441 samples; a one-sample recording has a frame.
  EXPECT_EQ(ComputeEnvelope(s.data(), 4410, 44100).size(), 10u);
  EXPECT_EQ(ComputeEnvelope(s.data(), 1, 44100).size(), 1u);
  EXPECT_TRUE(ComputeEnvelope(s.data(), 0, 44100).empty());
}

TEST(Snap, EveryBoundaryMovesIntoTheNearestSilenceWithinItsWindow) {
  // 800 ms blocks: a window of 200 ms either side; silences start 113 ms
  // after or end 113 ms before the boundary, never on the 10 ms frames.
  Bursts b(800, 113);
  auto env = ComputeEnvelope(b.samples.data(), b.samples.size(), kRate);
  auto snapped = SnapBoundaries(b.grid, env, kRate);
  ASSERT_EQ(snapped.size(), b.grid.size());
  EXPECT_EQ(snapped.front(), 0u);
  EXPECT_EQ(snapped.back(), b.samples.size());
  for (size_t k = 1; k < 64; ++k) {
    SCOPED_TRACE(k);
    auto [from, to] = b.silences[k - 1];
    EXPECT_GE(snapped[k], from);
    EXPECT_LT(snapped[k], to);
    // The nearest silent frame: the silence's edge towards the boundary,
    // rounded to the next whole frame, and half a frame on.
    size_t nearEdge = b.grid[k] < from ? from : to;
    EXPECT_LE(std::max(snapped[k], nearEdge) - std::min(snapped[k], nearEdge), 15 * kMs);
  }
}

TEST(Snap, SilencesBeyondTheWindowAreNotReached) {
  // 400 ms blocks: 100 ms either side, the silences start 150 ms away. The
  // tone's quietest frame within the window is taken instead.
  Bursts far(400, 150);
  auto env = ComputeEnvelope(far.samples.data(), far.samples.size(), kRate);
  auto snapped = SnapBoundaries(far.grid, env, kRate);
  for (size_t k = 1; k < 64; ++k) {
    SCOPED_TRACE(k);
    size_t g = far.grid[k], s = snapped[k];
    EXPECT_LE(std::max(s, g) - std::min(s, g), 100 * kMs);
    EXPECT_TRUE(s < far.silences[k - 1].first || s >= far.silences[k - 1].second);
  }
  // 2-second blocks: the window stops at 300 ms, and a silence 310 ms away
  // is out of reach.
  Bursts wide(2000, 310);
  env = ComputeEnvelope(wide.samples.data(), wide.samples.size(), kRate);
  snapped = SnapBoundaries(wide.grid, env, kRate);
  for (size_t k = 1; k < 64; ++k) {
    size_t g = wide.grid[k], s = snapped[k];
    EXPECT_LE(std::max(s, g) - std::min(s, g), 300 * kMs) << k;
  }
}

TEST(Snap, ABoundaryStaysWhereItsOwnFramesAreTheQuietest) {
  // Level sound everywhere, or the boundary already in a silence.
  std::vector<int16_t> flat(64 * 800 * kMs, 1000);
  std::vector<size_t> grid;
  for (size_t k = 0; k <= 64; ++k) grid.push_back(k * 800 * kMs);
  EXPECT_EQ(SnapBoundaries(grid, ComputeEnvelope(flat.data(), flat.size(), kRate), kRate), grid);
  for (size_t k = 1; k < 64; ++k)
    std::fill(flat.begin() + long(grid[k] - 20 * kMs), flat.begin() + long(grid[k] + 30 * kMs), 0);
  EXPECT_EQ(SnapBoundaries(grid, ComputeEnvelope(flat.data(), flat.size(), kRate), kRate), grid);
}

TEST(Snap, TinyRecordingsAndBlocksOfNoLengthStayPut) {
  // 0.3 s: positions 0..30 over 64 blocks, many boundaries alike.
  auto tone = synth::Tone(2400, kRate, 300, 8000);
  std::vector<size_t> grid;
  for (size_t k = 0; k <= 64; ++k) grid.push_back(size_t(k * 30 / 64) * 80);
  auto env = ComputeEnvelope(tone.data(), tone.size(), kRate);
  auto snapped = SnapBoundaries(grid, env, kRate);
  for (size_t k = 1; k <= 64; ++k) EXPECT_LE(snapped[k - 1], snapped[k]) << k;
  for (size_t k = 1; k < 64; ++k)
    if (grid[k] == grid[k - 1] || grid[k] == grid[k + 1]) {
      EXPECT_EQ(snapped[k], grid[k]) << k;
    }
}

TEST(Snap, AStretchMovesOnlyWhereItStartsOrEndsOnTheGrid) {
  Bursts b(800, 113);
  auto env = ComputeEnvelope(b.samples.data(), b.samples.size(), kRate);
  mireldon::PauseSnap snap(b.grid, env, kRate);
  for (size_t k = 0; k <= 64; ++k) EXPECT_EQ(snap.Move(b.grid[k]), snap.Snapped()[k]) << k;
  EXPECT_EQ(snap.Move(b.grid[5] + 1), b.grid[5] + 1);
  EXPECT_EQ(snap.Move(b.grid[5] - 1), b.grid[5] - 1);
  EXPECT_EQ(snap.Move(b.samples.size() + 9), b.samples.size() + 9);
  EXPECT_EQ(mireldon::PauseSnap().Move(400), 400u);
}

TEST(Envelope, TheLoudLevelIsThe95thPercentileOfTheFramesThatSound) {
  auto levels = [](std::initializer_list<std::pair<int, uint8_t>> runs) {
    mireldon::Envelope e;
    for (auto [count, level] : runs) e.insert(e.end(), size_t(count), level);
    return e;
  };
  mireldon::Envelope oneToHundred;
  for (int l = 1; l <= 100; ++l) oneToHundred.push_back(uint8_t(l));
  mireldon::Envelope withSilence = oneToHundred;
  withSilence.insert(withSilence.begin(), 40, 0);
  struct Case {
    const char* name;
    mireldon::Envelope env;
    uint8_t loud;
  } cases[] = {
      {"nothing", {}, 0},
      {"all silent", levels({{50, 0}}), 0},
      {"1 to 100", oneToHundred, 95},
      {"silent frames do not count", withSilence, 95},
      {"one frame", levels({{1, 200}}), 200},
      {"rank 19 of 20 is the 19th", levels({{19, 100}, {1, 250}}), 100},
      {"one more loud frame reaches it", levels({{18, 100}, {2, 250}}), 250},
  };
  for (const auto& c : cases) EXPECT_EQ(mireldon::LoudLevel(c.env), c.loud) << c.name;
}

// 3 s at 8000 Hz of a 400 Hz tone (every 10 ms frame alike) with gaps:
// silent ones of 40, 50 and 200 ms on frame edges, one of 55 ms that covers
// only four whole frames, faint ones 34 and 26 dB down, and silences at the
// start and the end.
TEST(PauseRuns, RunsOfFiveQuietFramesOrMoreClippedToTheStretch) {
  constexpr size_t kFrame = 80;
  auto samples = synth::Tone(300 * kFrame, kRate, 400, 8000);
  auto set = [&](size_t from, size_t to, double scale) {
    for (size_t i = from; i < to; ++i) samples[i] = int16_t(std::lrint(samples[i] * scale));
  };
  set(0, 6 * kFrame, 0);
  set(20 * kFrame, 24 * kFrame, 0);
  set(50 * kFrame, 55 * kFrame, 0);
  set(80 * kFrame, 100 * kFrame, 0);
  set(130 * kFrame, 150 * kFrame, 1.0 / 50);
  set(180 * kFrame, 200 * kFrame, 1.0 / 20);
  set(200 * kFrame + 5, 200 * kFrame + 5 + 440, 0);
  set(280 * kFrame, 300 * kFrame, 0);
  mireldon::Recording rec(kRate, samples);
  mireldon::MeasureEnvelope(rec);
  ASSERT_TRUE(rec.envelope && rec.envelope->Complete());
  using Runs = std::vector<mireldon::PauseRun>;
  struct Case {
    size_t from, n;
    Runs want;
  } cases[] = {
      {0, samples.size(), {{0, 480}, {4000, 4400}, {6400, 8000}, {10400, 12000}, {22400, 24000}}},
      {7000, 500, {{7000, 7500}}},                   // from inside a pause
      {4200, 2300, {{4200, 4400}, {6400, 6500}}},    // cut at both edges
      {4400, 2000, {}},                              // between two, touching both
      {0, 100, {{0, 100}}},
      {23990, 10, {{23990, 24000}}},
      {23990, 1000, {{23990, 24000}}},               // past the end
      {1600, 1000, {}},                              // the 40 ms gap alone
  };
  for (const auto& c : cases)
    EXPECT_EQ(mireldon::FindPauseRuns(*rec.envelope, c.from, c.n), c.want) << c.from << "+" << c.n;
  // Until the envelope is complete there are none.
  mireldon::EnvelopeState measuring(samples.size(), kRate);
  EXPECT_TRUE(mireldon::FindPauseRuns(measuring, 0, samples.size()).empty());
}

// Loaded recordings: held ones measured at the load, streamed ones in the
// background from a read of their own, to the same envelope.
TEST(Envelope, EveryLoadMeasuresTheWholeRecording) {
  synth::TempDir dir;
  auto tone = synth::Tone(60 * kRate, kRate, 300, 12000);
  for (size_t i = 0; i < tone.size(); ++i)
    if (i % 9000 < 1500) tone[i] = int16_t(tone[i] / (1 + int(i / 9000 % 7)));
  std::vector<int16_t> stereo;
  for (int16_t s : tone) stereo.insert(stereo.end(), {s, int16_t(s / 3)});
  synth::WriteSound(dir / "mono.wav", tone, kRate);
  synth::WriteSound(dir / "stereo.flac", stereo, kRate, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  synth::WriteHeaderless(dir / "raw.spk", tone);
  for (const char* name : {"mono.wav", "stereo.flac", "raw.spk"}) {
    for (uint64_t held : {mireldon::kMaxHeldBytes, uint64_t(1000)}) {
      SCOPED_TRACE(std::string(name) + (held == 1000 ? " streamed" : " held"));
      mireldon::Recording r;
      ASSERT_EQ(mireldon::DecodeRecording(dir / name, r, held), mireldon::status::Done);
      ASSERT_EQ(r.Streamed(), held == 1000);
      ASSERT_TRUE(r.envelope);
      if (!r.Streamed()) {
        EXPECT_TRUE(r.envelope->Complete());
      }
      ASSERT_TRUE(r.envelope->Wait());
      auto frames = synth::FramesOf(r);
      EXPECT_EQ(r.envelope->Levels(), ComputeEnvelope(frames.data(), frames.size(), kRate));
      EXPECT_EQ(r.envelope->Loud(), mireldon::LoudLevel(r.envelope->Levels()));
      EXPECT_EQ(mireldon::FindPauses(r).Snapped(), mireldon::FindPauses(frames.data(), frames.size(), kRate).Snapped());
    }
  }
}

TEST(Envelope, AStreamedMeasureStopsWithItsRecordingOrAtAFileCutShort) {
  synth::TempDir dir;
  synth::WriteBytes(dir / "long.spk", "");
  ASSERT_EQ(truncate((dir / "long.spk").c_str(), off_t(12) * 3600 * 8000), 0);
  mireldon::Recording r, dropped;
  ASSERT_EQ(mireldon::DecodeRecording(dir / "long.spk", r, 1000), mireldon::status::Done);
  ASSERT_EQ(mireldon::DecodeRecording(dir / "long.spk", dropped, 1000), mireldon::status::Done);
  // The next load's recording takes its place: its measure stops short.
  std::shared_ptr<const mireldon::EnvelopeState> left = dropped.envelope;
  dropped = {};
  EXPECT_FALSE(left->Wait());
  EXPECT_LT(left->Ready(), left->Frames());
  ASSERT_EQ(truncate((dir / "long.spk").c_str(), 8000), 0);
  EXPECT_FALSE(r.envelope->Wait());
  EXPECT_LT(r.envelope->Ready(), r.envelope->Frames());
  EXPECT_TRUE(mireldon::FindPauses(r).Empty());
  mireldon::SnapWhenMeasured(r);
  EXPECT_TRUE(r.pauses.Empty());
}

TEST(Snap, BoundariesStayOnTheGridUntilTheEnvelopeIsComplete) {
  Bursts b(800, 113);
  mireldon::Recording rec(kRate, b.samples);
  auto measuring = std::make_shared<mireldon::EnvelopeState>(b.samples.size(), kRate);
  rec.envelope = measuring;
  const size_t half = measuring->Frames() / 2;
  mireldon::MeasureFrames(b.samples.data(), 0, half, b.samples.size(), kRate, measuring->Writable());
  measuring->Publish(half);
  mireldon::SnapWhenMeasured(rec);
  EXPECT_TRUE(rec.pauses.Empty());
  mireldon::MeasureFrames(b.samples.data() + mireldon::EnvelopeFrameStart(half, kRate), half,
                          measuring->Frames(), b.samples.size(), kRate, measuring->Writable() + half);
  measuring->Publish(measuring->Frames());
  mireldon::SnapWhenMeasured(rec);
  EXPECT_EQ(rec.pauses.Snapped(), mireldon::FindPauses(b.samples.data(), b.samples.size(), kRate).Snapped());
  EXPECT_NE(rec.pauses.Snapped(), rec.pauses.Grid());
}

}  // namespace
