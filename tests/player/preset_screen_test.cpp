// F8: the preset screen, driven by keys from the main menu.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "player_fixture.h"

using testing_support::Harness;
using testing_support::Trim;
namespace area = orbeline::area;
namespace scan = platform::scan;

namespace {

// The four codes are the arrow characters of the PC character set. Each takes one cell, which
// gives the 76 columns checked in the layout test.
const std::string kHelp = std::string("Use \x18, \x19, \x1A, and \x1B") +
                          " to adjust, ESC to reset to default values, ENTER to exit.";

// Pads on the left to three places, so 5 becomes two blanks and a 5. The number may have at most
// three characters, sign included, as the padding length is unsigned.
std::string Field3(int v) {
  std::string s = std::to_string(v);
  return std::string(3 - s.size(), ' ') + s;
}

// Each text is 17 characters long (9 of label, 3 of number, 5 of digit mark) and replaces 17
// blanks, so the row stays 80 wide. The fields start 25 columns apart.
std::string ValueRow(int min, int mid, int max) {
  std::string row(80, ' ');
  row.replace(0, 17, "Minimum: " + Field3(min) + "  (1)");
  row.replace(25, 17, " Middle: " + Field3(mid) + "  (5)");
  row.replace(50, 17, "Maximum: " + Field3(max) + "  (9)");
  return row;
}

enum Press { Up, Down, Left, Right, F7, F9, Esc, Enter };

// Queues the whole key script first and then runs the program until the script is used up. The
// tests look at the screen and the program as the last key left them.
struct Screen : Harness {
  // `normal`: switch to Normal in the menu first.
  explicit Screen(const std::vector<Press>& keys, bool normal = false) {
    // Start-up leaves the program in Clock, so one F7 in the main menu is enough to reach Normal.
    if (normal) F(7);
    F(8);
    for (Press k : keys) {
      switch (k) {
        case Up: Ext(scan::Up); break;
        case Down: Ext(scan::Down); break;
        case Left: Ext(scan::Left); break;
        case Right: Ext(scan::Right); break;
        case F7: F(7); break;
        case F9: F(9); break;
        case Esc: Key(27); break;
        case Enter: Key(13); break;
      }
    }
    Run();
  }
  // The columns of row 23 in the highlight colour.
  std::vector<int> Highlighted() const {
    std::vector<int> cols;
    for (int c = 1; c <= 80; ++c)
      if (screen.cell(23, c).fg == orbeline::kLightBlue) cols.push_back(c);
    return cols;
  }
};

std::vector<Press> Times(int n, Press k) { return std::vector<Press>(size_t(n), k); }
// Lets a case be written as a few single presses followed by a long run of one key. A bare brace
// list cannot be an operand, so the cases spell out the vector type on the left.
std::vector<Press> operator+(std::vector<Press> a, const std::vector<Press>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Screen columns count from 1. Field 0 covers columns 9 to 12, the blank after the label and the
// three digits; fields 1 and 2 begin at 34 and 59.
std::vector<int> FieldColumns(int field) {
  const int c = 9 + 25 * field;
  return {c, c + 1, c + 2, c + 3};
}

TEST(PresetScreen, Layout) {
  Screen s({});
  EXPECT_EQ(Trim(s.Row(19)), kHelp);
  EXPECT_EQ(kHelp.size(), 76u);
  EXPECT_EQ(Trim(s.Row(20)), "");
  EXPECT_EQ(Trim(s.Row(21)), "Present defaults for: (CLOCK)");
  // Trim drops the end of the row, so the cell after the 29 characters of the text is checked by
  // itself. It belongs to the padding of the mode name.
  EXPECT_EQ(s.Code(21, 30), ' ');
  EXPECT_EQ(Trim(s.Row(22)), "");
  EXPECT_EQ(s.Row(23), ValueRow(100, 140, 255));
  EXPECT_EQ(Trim(s.Row(24)), "");
  EXPECT_EQ(s.Highlighted(), FieldColumns(0));
  // The last field ends at column 67. Apart from the highlighted columns 9 to 12, all of it must
  // be in the normal colour.
  for (int c = 1; c <= 67; ++c)
    if (c < 9 || c > 12) {
      EXPECT_EQ(s.screen.cell(23, c).fg, orbeline::kBrightWhite) << "column " << c;
    }
  Screen normal({}, true);
  EXPECT_EQ(Trim(normal.Row(21)), "Present defaults for: (NORMAL)");
  EXPECT_EQ(normal.Row(23), ValueRow(225, 241, 255));
}

TEST(PresetScreen, OtherKeysAreIgnored) {
  Harness h;
  h.F(8).Text("a").F(10).F(1).Key(12).Ext(scan::Home);
  h.Run();
  EXPECT_EQ(Trim(h.Row(19)), kHelp);
  EXPECT_EQ(h.Row(23), ValueRow(100, 140, 255));
  EXPECT_TRUE(h.memory.PlayCalls().empty());
}

struct MoveCase {
  const char* what;
  std::vector<Press> keys;
  int field;
};

// The highlight stops at the first and last field and does not wrap around. Moving it changes no
// value.
TEST(PresetScreen, LeftAndRightMoveTheHighlight) {
  const MoveCase cases[] = {
      {"right", {Right}, 1},
      {"right twice", {Right, Right}, 2},
      {"right on the maximum", {Right, Right, Right}, 2},
      {"left on the minimum", {Left}, 0},
      {"right then left", {Right, Left}, 0},
  };
  for (const auto& c : cases) {
    Screen s(c.keys);
    EXPECT_EQ(s.Highlighted(), FieldColumns(c.field)) << c.what;
    EXPECT_EQ(s.Row(23), ValueRow(100, 140, 255)) << c.what;
  }
}

struct LimitCase {
  const char* what;
  bool normal;
  std::vector<Press> keys;
  int min, mid, max;
};

// A press moves the value by 5 in Clock and by 1 in Normal. The minimum falls from 100 to 5 in 19
// presses and stays there, since another step would give 0. The middle is held between the other
// two: 8 presses down take it from 140 to 100, and 23 up to 255. In Normal the minimum reaches 241
// after 16 of the 20 presses.
TEST(PresetScreen, UpAndDownStopAtTheLimits) {
  const LimitCase cases[] = {
      {"clock minimum down 19 times", false, Times(19, Down), 5, 140, 255},
      {"clock minimum down 25 times", false, Times(25, Down), 5, 140, 255},
      {"clock minimum up to the middle", false, Times(9, Up), 140, 140, 255},
      {"clock middle down to the minimum", false, std::vector<Press>{Right} + Times(9, Down), 100, 100, 255},
      {"clock middle up to the maximum", false, std::vector<Press>{Right} + Times(30, Up), 100, 255, 255},
      {"clock maximum down 23 times", false, std::vector<Press>{Right, Right} + Times(23, Down), 100, 140, 140},
      {"clock maximum down 24 times", false, std::vector<Press>{Right, Right} + Times(24, Down), 100, 140, 140},
      {"maximum up", false, {Right, Right, Up}, 100, 140, 255},
      {"normal steps by one", true, {Down}, 224, 241, 255},
      {"normal minimum down to one", true, Times(300, Down), 1, 241, 255},
      {"normal minimum up stops at the middle", true, Times(20, Up), 241, 241, 255},
      {"normal middle then cannot go below", true, Times(20, Up) + std::vector<Press>{Right, Down}, 241, 241,
       255},
  };
  for (const auto& c : cases) {
    Screen s(c.keys, c.normal);
    EXPECT_EQ(s.Row(23), ValueRow(c.min, c.mid, c.max)) << c.what;
    // Up and Down change only what the screen shows.
    EXPECT_EQ(s.program.SpeedPresets, orbeline::kDefaultPresets) << c.what;
  }
}

// Only the selected field is drawn after Up and Down, so a field's last
// position on screen stays exactly as it was printed.
TEST(PresetScreen, HighlightShowsTheChangedValue) {
  Screen s({Right, Up});
  EXPECT_EQ(s.Highlighted(), FieldColumns(1));
  EXPECT_EQ(s.Row(23).substr(33, 4), " 145");
}

// The minimum ends at 100 - 19 * 5 = 5. Digit 2 lies three quarters of the way from the middle
// down to it: 135 * 3 / 4 is 101 in whole numbers, and 140 - 101 = 39.
TEST(PresetScreen, EnterStoresAndRecomputes) {
  Screen s(Times(19, Down) + std::vector<Press>{Enter});
  EXPECT_EQ(s.program.SpeedPresets[1], (std::array<int16_t, 3>{5, 140, 255}));
  EXPECT_EQ(s.program.SpeedTable[1], 5);
  EXPECT_EQ(s.program.SpeedTable[2], 39);
  EXPECT_EQ(s.screen.Foreground(), orbeline::kBrightWhite);
  EXPECT_EQ(Trim(s.Row(19)), "         F1 - Load a file                   F2 - Save edited values");
}

TEST(PresetScreen, EnterWithoutChangeStillMarksTheTablesDirty) {
  Harness h;
  // The play comes first because start-up leaves the flag raised and only a play lowers it;
  // otherwise the check would prove nothing. F8 is delayed so that the play does not discard it as
  // a waiting key.
  h.F(9).F(8, 1.0).Key(13);
  h.Run();
  ASSERT_EQ(h.memory.PlayCalls().size(), 1u);
  EXPECT_EQ(h.program.TablesDirty, 1);
  EXPECT_EQ(h.program.SpeedPresets, orbeline::kDefaultPresets);
}

// Down and F7 store 95 as the Clock minimum, and the second Down lowers the Normal middle to 240
// on the screen. ESC must undo both, although Clock is no longer shown, and leave the mode and the
// highlighted field as they are.
TEST(PresetScreen, EscOnTheNormalScreenResetsBothModes) {
  Screen s({Down, F7, Right, Down, Esc});
  EXPECT_EQ(s.program.PlaybackMode, 0);
  EXPECT_EQ(s.program.SpeedPresets, orbeline::kDefaultPresets);
  EXPECT_EQ(Trim(s.Row(21)), "Present defaults for: (NORMAL)");
  EXPECT_EQ(s.Row(23), ValueRow(225, 241, 255));
  EXPECT_EQ(s.Highlighted(), FieldColumns(1));
  EXPECT_EQ(s.program.SpeedTable[1], 225);
}

TEST(PresetScreen, F7StoresIntoTheOldModeAndKeepsTheField) {
  Screen s({Right, Up, F7});
  EXPECT_EQ(s.program.SpeedPresets[1], (std::array<int16_t, 3>{100, 145, 255}));
  EXPECT_EQ(s.program.PlaybackMode, 0);
  EXPECT_EQ(s.AreaByte(area::ModeByte), 0);
  EXPECT_EQ(s.program.PresetStep, 1);
  EXPECT_EQ(Trim(s.Row(21)), "Present defaults for: (NORMAL)");
  EXPECT_EQ(s.Row(23), ValueRow(225, 241, 255));
  EXPECT_EQ(s.Highlighted(), FieldColumns(1));

  // Coming back to Clock reads the stored presets again, so the 145 must survive the trip, and the
  // table is computed from it.
  Screen back({Right, Up, F7, F7});
  EXPECT_EQ(back.Row(23), ValueRow(100, 145, 255));
  EXPECT_EQ(back.program.SpeedTable[5], 145);
}

// The changed middle has to be stored before the play: no block has a speed of its own, so all 64
// use digit 5 and must get 135 and not 140.
TEST(PresetScreen, F9StoresThenPlaysAndStays) {
  Screen s({Right, Down, F9});
  ASSERT_EQ(s.memory.PlayCalls().size(), 1u);
  const auto a = s.memory.PlayCalls()[0].area;
  for (int b = 1; b <= 64; ++b) EXPECT_EQ(player_test::PerBlock(a, area::SpeedBytes, b), 135) << b;
  EXPECT_EQ(s.program.SpeedPresets[1][1], 135);
  EXPECT_EQ(Trim(s.Row(19)), kHelp);
  EXPECT_EQ(s.Highlighted(), FieldColumns(1));
}

}  // namespace

TEST(PresetScreen, WideDamagedPresetsLeaveNothingBehind) {
  Harness h;
  // Presets as only a damaged settings file brings them, in place when F8 is taken.
  h.keys.onDeliver = [&](platform::RawKey k) {
    if (k == platform::Extended(scan::F1 + 7)) h.program.SpeedPresets[1] = {300, -50, 1000};
  };
  h.F(8).Key(27);
  h.Run();
  EXPECT_EQ(h.Row(23), ValueRow(100, 140, 255));
}
