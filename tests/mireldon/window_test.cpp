// A window into a loaded recording: the positions, the plan, the levels and
// the snapped grid all count from the window's start.
#include <gtest/gtest.h>

#include <vector>

#include "contract/protocol.h"
#include "mireldon/levels.h"
#include "mireldon/plan.h"
#include "mireldon/recording.h"
#include "mireldon/tables.h"
#include "mireldon/words.h"
#include "synth.h"

namespace {

using mireldon::Recording;
namespace st = mireldon::status;

constexpr int kRate = 8000;

// Ten minutes of silence with one tone from 61.00 s to 61.50 s.
Recording TenMinutes() {
  Recording r(kRate, std::vector<int16_t>(600 * kRate, 0));
  const auto tone = synth::Tone(kRate / 2, kRate, 300, 12000);
  std::copy(tone.begin(), tone.end(), r.samples.begin() + 61 * kRate);
  r.unit = mireldon::PositionUnit(r.Frames(), r.rate);
  mireldon::MeasureEnvelope(r);
  return r;
}

TEST(Window, SixtySecondsOfTenMinutesAreInHundredthsFromTheWindowsStart) {
  Recording r = TenMinutes();
  ASSERT_EQ(mireldon::SetWindow(r, 6000, 12000), st::Done);
  EXPECT_EQ(r.unit, 1u);
  EXPECT_EQ(r.Origin(), 60u * kRate);
  EXPECT_EQ(mireldon::EndPosition(r.WindowFrames(), r.rate, r.unit), 6000u);
  // The editor's blocks of 0..6000: block 1 starts at the window's start, to the frame.
  synth::Tables t;
  for (int k = 1; k <= 64; ++k) t.Block(k, uint16_t((k - 1) * 6000 / 64), uint16_t(k * 6000 / 64));
  const auto passes = mireldon::PlanPlay(r, t.bytes, 1, 64, 0);
  ASSERT_EQ(passes.size(), 64u);
  EXPECT_EQ(passes.front().from, 60u * kRate);
  EXPECT_EQ(passes.back().from + passes.back().n, 120u * kRate);
  for (const auto& p : passes) {
    EXPECT_GE(p.n, size_t(0.93 * kRate)) << p.block;
    EXPECT_LE(p.n, size_t(0.94 * kRate)) << p.block;
  }
}

TEST(Window, LevelsAndPausesAreThoseOfTheWindow) {
  Recording r = TenMinutes();
  ASSERT_EQ(mireldon::SetWindow(r, 6000, 12000), st::Done);
  std::vector<uint8_t> image(mireldon::kImageSize, 0);
  mireldon::LevelWriter writer;
  writer.Restart(image.data(), 0x1000);
  ASSERT_TRUE(writer.Write(image.data(), 0x1000, r));
  auto level = [&](uint32_t p) { return image[mireldon::LevelAddress(0x1000, p)]; };
  // The tone is at positions 100 to 149 of the window.
  EXPECT_EQ(level(98), 0);
  EXPECT_GT(level(101), 0);
  EXPECT_GT(level(148), 0);
  EXPECT_EQ(level(151), 0);
  const mireldon::PauseSnap pauses = mireldon::FindPauses(r);
  ASSERT_EQ(pauses.Snapped().size(), 65u);
  EXPECT_EQ(pauses.Snapped().front(), 60u * kRate);
  EXPECT_EQ(pauses.Snapped().back(), 120u * kRate);
  // A word across the window's boundary 10 (position 937: 69.37 s) moves it
  // into the middle of the gap after the word, on the window's grid.
  const mireldon::PauseSnap words = mireldon::WordSnap(r, {{"near", 69100, 69550}, {"far", 69600, 70100}});
  ASSERT_EQ(words.Grid().size(), 65u);
  EXPECT_EQ(words.Grid().front(), 60u * kRate);
  EXPECT_EQ(words.Grid()[10], 6937u * kRate / 100);
  EXPECT_EQ(words.Snapped()[10], 69575u * kRate / 1000);
}

TEST(Window, BadOnesChangeNothingAndTheEndIsTheRecordingsAtMost) {
  Recording r = TenMinutes();
  ASSERT_EQ(mireldon::SetWindow(r, 57000, 70000), st::Done);
  EXPECT_EQ(r.Origin() + r.WindowFrames(), r.Frames());
  EXPECT_EQ(mireldon::EndPosition(r.WindowFrames(), r.rate, r.unit), 3000u);
  for (auto [from, to] : {std::pair<uint32_t, uint32_t>{6000, 6000}, {7000, 6000}, {60000, 61000}})
    EXPECT_EQ(mireldon::SetWindow(r, from, to), st::BadRequest) << from << "-" << to;
  EXPECT_EQ(r.windowFrom, 57000u);
}

TEST(Window, FiveMinutesOfTwelveHoursAreInHundredths) {
  Recording r;
  r.rate = 1000;
  r.unsigned8.resize(size_t(12 * 3600) * 1000);
  ASSERT_EQ(mireldon::PositionUnit(r.Frames(), r.rate), 66u);
  ASSERT_EQ(mireldon::SetWindow(r, 11 * 360000, 11 * 360000 + 30000), st::Done);
  EXPECT_EQ(r.unit, 1u);
  EXPECT_EQ(mireldon::EndPosition(r.WindowFrames(), r.rate, r.unit), 30000u);
  ASSERT_EQ(mireldon::SetWindow(r, 0, 2 * 360000), st::Done);
  EXPECT_EQ(r.unit, 11u);  // two hours need more than 65535 hundredths
}

}  // namespace
