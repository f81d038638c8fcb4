// The speed table spread between the presets, and the playback mode.
#include <gtest/gtest.h>

#include "player_fixture.h"

using player_test::Loaded;

namespace {

// The presets are the values for digits 1, 5 and 9, and the entries are those of digits 1 to 9 in
// order.
struct TableCase {
  std::array<int16_t, 3> presets;
  std::array<int16_t, 9> entries;
};

// The entries between two presets are found from the middle, with the quotient of the distance
// rounded down. For 1, 128, 255 digit 4 is 128 - 127 / 4 = 128 - 31 = 97, and digit 6 is 128 + 31
// = 159. In the reversed row -103 / 4 goes down to -26 and gives 126; plain C++ division would
// stop at -25 and give 125.
TEST(ComputeSpeedTable, TableOfCases) {
  const TableCase cases[] = {
      {{100, 140, 255}, {100, 110, 120, 130, 140, 168, 197, 226, 255}},
      {{225, 241, 255}, {225, 229, 233, 237, 241, 244, 248, 251, 255}},
      {{1, 128, 255}, {1, 33, 65, 97, 128, 159, 191, 223, 255}},
      {{5, 200, 201}, {5, 54, 103, 152, 200, 200, 200, 200, 201}},
      {{140, 140, 140}, {140, 140, 140, 140, 140, 140, 140, 140, 140}},
      // Out of order (only a settings file brings this): quotients go down.
      {{203, 100, 50}, {203, 178, 152, 126, 100, 87, 75, 62, 50}},
  };
  for (const auto& c : cases) {
    Loaded l;
    l.program.SpeedPresets[1] = c.presets;
    l.program.TablesDirty = 0;
    orbeline::ComputeSpeedTable(l.program);
    for (int d = 1; d <= 9; ++d)
      EXPECT_EQ(l.program.SpeedTable[d], c.entries[d - 1])
          << "presets " << c.presets[0] << "," << c.presets[1] << "," << c.presets[2] << " digit " << d;
    EXPECT_EQ(l.program.TablesDirty, 1);
  }
}

TEST(PlaybackMode, ToggleSwitchesModeByteStepAndTable) {
  Loaded l;
  auto& p = l.program;
  // Both flags are lowered first so that the checks below can see the switch raise them.
  p.RedrawWindow = 0;
  p.TablesDirty = 0;
  orbeline::TogglePlaybackMode(p);
  EXPECT_EQ(p.PlaybackMode, 0);
  EXPECT_EQ(l.AreaByte(orbeline::area::ModeByte), 0);
  EXPECT_EQ(p.PresetStep, 1);
  EXPECT_EQ(p.SpeedTable, (std::array<int16_t, 10>{0, 225, 229, 233, 237, 241, 244, 248, 251, 255}));
  EXPECT_EQ(p.RedrawWindow, 1);
  EXPECT_EQ(p.TablesDirty, 1);
  orbeline::TogglePlaybackMode(p);
  EXPECT_EQ(p.PlaybackMode, 1);
  EXPECT_EQ(l.AreaByte(orbeline::area::ModeByte), 1);
  EXPECT_EQ(p.PresetStep, 5);
  EXPECT_EQ(p.SpeedTable, (std::array<int16_t, 10>{0, 100, 110, 120, 130, 140, 168, 197, 226, 255}));
}

TEST(PlaybackMode, ResetInNormalAlsoResetsClock) {
  Loaded l;
  auto& p = l.program;
  // Neither mode holds its defaults, so a reset of the current mode alone would leave Clock at 4,
  // 5, 6.
  p.SpeedPresets = {{{1, 2, 3}, {4, 5, 6}}};
  p.PlaybackMode = 0;
  orbeline::ResetSpeedPresets(p);
  EXPECT_EQ(p.SpeedPresets[1], (std::array<int16_t, 3>{100, 140, 255}));
  EXPECT_EQ(p.SpeedPresets[0], (std::array<int16_t, 3>{225, 241, 255}));
  EXPECT_EQ(p.SpeedTable[2], 229);
}

// A mode other than 0 and 1 counts as Clock everywhere and never indexes
// outside the two modes' presets.
TEST(PlaybackMode, DamagedModeCountsAsClock) {
  for (int16_t mode : {2, 7, -1, 255, -32768}) {
    Loaded l;
    auto& p = l.program;
    // The two middles, 20 for Normal and 80 for Clock, tell which presets were used.
    p.SpeedPresets = {{{10, 20, 30}, {40, 80, 120}}};
    p.PlaybackMode = mode;
    orbeline::ComputeSpeedTable(p);
    EXPECT_EQ(p.SpeedTable[5], 80) << "mode " << mode;
    orbeline::ApplyPlaybackMode(p);
    EXPECT_EQ(p.PlaybackMode, 1) << "mode " << mode;
    EXPECT_EQ(l.AreaByte(orbeline::area::ModeByte), 1) << "mode " << mode;
    EXPECT_EQ(p.PresetStep, 5) << "mode " << mode;
    // Applying the mode has just corrected it to 1, so the damaged value is put back. The switch
    // must take it for Clock and go to Normal.
    p.PlaybackMode = mode;
    orbeline::TogglePlaybackMode(p);
    EXPECT_EQ(p.PlaybackMode, 0) << "mode " << mode;
    EXPECT_EQ(p.SpeedTable[5], 20) << "mode " << mode;
  }
}

}  // namespace
