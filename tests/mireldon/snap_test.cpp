// The energy envelope and the boundary move, on tone bursts with 80 ms
// silences placed off the equal grid.
#include <gtest/gtest.h>

#include <cmath>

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

TEST(Snap, ReadingOnlyNearTheBoundariesFindsWhatTheWholeEnvelopeFinds) {
  // Bursts at 8000 Hz, and a rough sound at 22050 Hz whose level wanders.
  Bursts b(800, 113);
  std::vector<int16_t> rough(22050 * 70);
  uint32_t noise = 1;
  for (size_t i = 0; i < rough.size(); ++i) {
    noise = noise * 1664525 + 1013904223;
    double level = 3000 * (1.2 + std::sin(double(i) / 9000) * std::sin(double(i) / 1700));
    rough[i] = int16_t(level * (int32_t(noise) / 2147483648.0));
  }
  for (auto [held, heldRate] : {std::pair{&b.samples, kRate}, std::pair{&rough, 22050}}) {
    const std::vector<int16_t>* samples = held;  // lambdas cannot take a structured binding
    const int rate = heldRate;
    auto grid = mireldon::BlockGrid(samples->size(), rate);
    auto whole = SnapBoundaries(grid, ComputeEnvelope(samples->data(), samples->size(), rate), rate);
    size_t read = 0;
    auto found = mireldon::FindPauses(
        [&](size_t from, size_t count, std::vector<int16_t>& scratch) {
          scratch.assign(samples->begin() + long(from), samples->begin() + long(from + count));
          read += count;
          return static_cast<const int16_t*>(scratch.data());
        },
        samples->size(), rate);
    EXPECT_EQ(found.Grid(), grid);
    EXPECT_EQ(found.Snapped(), whole);
    EXPECT_NE(whole, grid);
    EXPECT_LE(read, 63 * size_t(0.61 * rate));
  }
  // A recording that cannot be read there is played on the grid.
  auto failed = mireldon::FindPauses(
      [](size_t, size_t, std::vector<int16_t>&) -> const int16_t* { return nullptr; }, b.samples.size(),
      kRate);
  EXPECT_TRUE(failed.Empty());
  EXPECT_EQ(failed.Move(b.grid[3]), b.grid[3]);
}

}  // namespace
