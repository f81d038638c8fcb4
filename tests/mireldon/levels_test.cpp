// The levels that the player writes into its image for the editor's strip,
// and where in the recording a play's sound comes from.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "contract/protocol.h"
#include "mireldon/levels.h"
#include "mireldon/play.h"
#include "synth.h"

namespace {

namespace loaded = mireldon::loaded;
constexpr uint16_t kSegment = 0x1000;
constexpr int kRate = 8000;

struct Measured {
  // 3 s of sound: 300 envelope frames, frame j at level j % 200 + 1.
  explicit Measured(uint32_t unit) {
    recording.rate = kRate;
    recording.unit = unit;
    recording.samples.assign(3 * kRate, 0);
    state = std::make_shared<mireldon::EnvelopeState>(recording.samples.size(), kRate);
    for (size_t j = 0; j < state->Frames(); ++j) state->Writable()[j] = uint8_t(j % 200 + 1);
    recording.envelope = state;
  }
  uint32_t Count() const {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(image[mireldon::Linear(kSegment, uint16_t(loaded::LevelsReady + i))]) << (8 * i);
    return v;
  }
  uint8_t Level(uint32_t p) const { return image[mireldon::LevelAddress(kSegment, p)]; }

  mireldon::Recording recording;
  std::shared_ptr<mireldon::EnvelopeState> state;
  std::vector<uint8_t> image = std::vector<uint8_t>(mireldon::kImageSize, 0);
  mireldon::LevelWriter writer;
};

}  // namespace

TEST(Levels, EachPositionGetsTheLoudestOfItsFramesAsFarAsTheyAreMeasured) {
  for (uint32_t unit : {1u, 3u}) {
    SCOPED_TRACE(unit);
    Measured m(unit);
    const uint32_t positions = 300 / unit;
    m.image[mireldon::Linear(kSegment, loaded::LevelsReady)] = 77;  // an earlier recording's count
    m.writer.Restart(m.image.data(), kSegment);
    EXPECT_EQ(m.Count(), 0u);
    m.state->Publish(100);
    EXPECT_FALSE(m.writer.Write(m.image.data(), kSegment, m.recording));
    EXPECT_EQ(m.Count(), 100 / unit);  // a position is whole once all its frames are
    m.state->Publish(300);
    EXPECT_TRUE(m.writer.Write(m.image.data(), kSegment, m.recording));
    ASSERT_EQ(m.Count(), positions);
    for (uint32_t p = 0; p < positions; ++p) {
      uint8_t loudest = 0;
      for (uint32_t j = p * unit; j < (p + 1) * unit; ++j) loudest = std::max<uint8_t>(loudest, uint8_t(j % 200 + 1));
      ASSERT_EQ(m.Level(p), loudest) << p;
    }
    EXPECT_EQ(m.Level(positions), 0);
  }
}

// The editor must not wait for levels that never come.
TEST(Levels, AMeasureThatStopsShortLeavesSilenceAfterWhatCame) {
  Measured m(1);
  for (uint32_t p = 0; p < 300; ++p) m.image[mireldon::LevelAddress(kSegment, p)] = 99;  // an earlier recording's
  m.writer.Restart(m.image.data(), kSegment);
  m.state->Publish(120);
  m.state->StopShort();
  EXPECT_TRUE(m.writer.Write(m.image.data(), kSegment, m.recording));
  EXPECT_EQ(m.Count(), 300u);
  EXPECT_EQ(m.Level(119), 120);
  EXPECT_EQ(m.Level(120), 0);
  EXPECT_EQ(m.Level(299), 0);
}

// A play's frames placed on the recording: a block at natural speed, one at
// half speed with a pause after it, and a repeat of three.
TEST(Levels, ThePositionHeardFollowsThePassesOfThePlay) {
  mireldon::Recording r(kRate, synth::Tone(4 * kRate, kRate, 400, 8000));
  synth::Tables tables;
  // Positions are hundredths: block 1 is 0.5 s, block 2 0.5 s slowed to 1 s, block 3 0.2 s thrice.
  tables.Block(1, 0, 50).Block(2, 50, 100, 70, 1, 0, 2).Block(3, 200, 220, 140, 3);
  mireldon::PlayTimeline timeline(r, tables.bytes, 1, 3);
  using Heard = std::pair<int, uint16_t>;
  const std::pair<uint64_t, Heard> cases[] = {
      {0, {1, 0}},
      {kRate / 4, {1, 25}},
      {kRate / 2, {2, 50}},            // block 2 starts
      {kRate / 2 + kRate / 2, {2, 75}},  // half of the slowed block: half of its positions
      {kRate * 3 / 2 + kRate / 10, {2, 99}},  // its pause: its last position
      {kRate * 3 / 2 + kRate / 5, {3, 200}},
      {kRate * 3 / 2 + kRate / 5 + kRate / 5 + kRate / 10, {3, 210}},  // the second round
      {100 * kRate, {3, 219}},  // past the end
  };
  for (const auto& [frame, heard] : cases) EXPECT_EQ(timeline.At(frame), heard) << frame;
}
