// --window in the editor: the window call after the load, and Alt-Right,
// Alt-Left, > and < in the main menu, on the scripted platform.
#include <gtest/gtest.h>

#include <vector>

#include "core/keys.h"
#include "player_fixture.h"

using platform::ScriptedPlayerMemory;
using testing_support::Harness;
namespace loaded = mireldon::loaded;

namespace {

using Kind = ScriptedPlayerMemory::Call::Kind;

// A 10-minute recording at 8000 Hz, worked on in windows of `length`
// hundredths from `from`.
struct Windowed : Harness {
  // The window goes straight into the program's fields before Run. `length` is held apart from
  // `to`, since a window cut short at the recording's end must still remember its full step.
  explicit Windowed(uint32_t from, uint32_t length, bool on = true) {
    program.Window.on = on;
    program.Window.from = from;
    program.Window.to = from + length;
    program.Window.length = length;
    Put(loaded::Rate, 8000, 4);
    // 600 s at 8000 Hz are 4,800,000 frames, or 60000 hundredths: the end at which the windows in
    // the tests below are cut.
    Put(loaded::Frames, 600 * 8000, 8);
    memory.recordingEnd = 65535;
  }
  // Writes `v` with its lowest byte first: 8000 is 0x1F40, so 4 bytes go out as 40 1F 00 00.
  void Put(uint16_t offset, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
      memory.WriteLinear(platform::Linear(testing_support::kPlayerSegment, uint16_t(offset + i)),
                         uint8_t(v >> (8 * i)));
  }
  // The windows asked for, as [from, to) pairs.
  std::vector<std::pair<uint32_t, uint32_t>> Windows() const {
    std::vector<std::pair<uint32_t, uint32_t>> w;
    for (const auto& c : memory.Calls())
      if (c.kind == Kind::Window) w.push_back({c.from, c.to});
    return w;
  }
};

using Windows = std::vector<std::pair<uint32_t, uint32_t>>;

TEST(Window, GivenAfterTheLoadAndTheBlocksCoverIt) {
  Windowed h(6000, 6000);
  EXPECT_EQ(h.Run(), Harness::End::ScriptExhausted);
  ASSERT_EQ(h.memory.Calls().size(), 2u);
  EXPECT_EQ(h.memory.Calls()[0].kind, Kind::Load);
  EXPECT_EQ(h.Windows(), (Windows{{6000, 12000}}));
  // The block map counts from the window's own start: 0 to 6000, not 6000 to 12000.
  EXPECT_EQ(h.program.Blocks, orbeline::BuildBlockMap(0, 6000));
}

TEST(Window, AltRightMovesItByItsLengthWithTheEffectsKept) {
  Windowed h(6000, 6000);
  h.program.Levels.on = true;
  h.Ext(157);
  // Done to the program while the player is asked: the move must keep it.
  h.memory.onCall = [&](const ScriptedPlayerMemory::Call& c) {
    // Acts on the second window's call alone. TablesDirty is cleared here, so the 1 expected below
    // must have been set after the call.
    if (c.kind == Kind::Window && c.from == 12000) {
      h.program.Effects.Block(5).pause = 3;
      h.program.TablesDirty = 0;
    }
  };
  EXPECT_EQ(h.Run(), Harness::End::ScriptExhausted);
  EXPECT_EQ(h.Windows(), (Windows{{6000, 12000}, {12000, 18000}}));
  EXPECT_EQ(h.program.Effects.Block(5).pause, 3);
  EXPECT_EQ(h.program.TablesDirty, 1);
  EXPECT_EQ(h.program.Window.from, 12000u);
  EXPECT_EQ(h.program.Blocks, orbeline::BuildBlockMap(0, 6000));
  // 12000 hundredths are 2:00.00, and 6000 over 64 blocks are 93.75 hundredths, shown as 0.94 s.
  EXPECT_NE(h.Row(18).find("10:00.00  window 2:00.00 - 3:00.00  blocks of 0.94 s"), std::string::npos)
      << h.Row(18);
}

TEST(Window, TheLastEndsAtTheRecordingsEndAndGoesNoFurther) {
  Windowed h(49000, 7000);
  // The first key would reach 63000 and is cut to 60000; the second adds no call. Going back then
  // steps by the full 7000, not by the 4000 of the cut window.
  h.Key('>').Ext(157).Key('<').Ext(155);
  EXPECT_EQ(h.Run(), Harness::End::ScriptExhausted);
  EXPECT_EQ(h.Windows(), (Windows{{49000, 56000}, {56000, 60000}, {49000, 56000}, {42000, 49000}}));
  EXPECT_EQ(h.program.Window.length, 7000u);
}

TEST(Window, TheFirstGoesBackNoFurther) {
  Windowed h(3000, 7000);
  // 3000 less 7000 falls below zero, so the window starts at 0 and keeps its full length; the
  // second key asks for nothing.
  h.Key('<').Key('<');
  EXPECT_EQ(h.Run(), Harness::End::ScriptExhausted);
  EXPECT_EQ(h.Windows(), (Windows{{3000, 10000}, {0, 7000}}));
}

TEST(Window, WithoutItTheKeysDoNothingInTheMainMenu) {
  Windowed with(0, 6000, false);
  with.Key('>').Ext(157).Key('<').Ext(155);
  // A second session without the keys is the reference: all 25 screen rows must agree.
  Windowed without(0, 6000, false);
  EXPECT_EQ(with.Run(), Harness::End::ScriptExhausted);
  EXPECT_EQ(without.Run(), Harness::End::ScriptExhausted);
  EXPECT_EQ(with.memory.Calls().size(), 1u);
  for (int r = 1; r <= 25; ++r) EXPECT_EQ(with.Row(r), without.Row(r)) << r;
}

TEST(Window, TheRowEditorNeverTakesTheKeys) {
  Windowed h(6000, 6000);
  h.F(4).Key('>').Ext(157);
  EXPECT_EQ(h.Run(), Harness::End::ScriptExhausted);
  EXPECT_EQ(h.Windows().size(), 1u);
}

TEST(Window, OneStartingPastTheRecordingsEndIsRefused) {
  // 60000 is the recording's end itself, so a start exactly on the end is refused too, before a
  // window is asked for.
  Windowed h(60000, 6000);
  EXPECT_THROW(h.Run(), orbeline::WindowPastEnd);
  EXPECT_TRUE(h.Windows().empty());
}

}  // namespace
