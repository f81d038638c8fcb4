// Start-up, the player search, the title, the main menu and the end question,
// run on the scripted platform.
#include <gtest/gtest.h>

#include <string>

#include "core/message_window.h"
#include "shell/shell.h"
#include "tests/support/harness.h"

using testing_support::Harness;
using testing_support::Trim;
using End = Harness::End;

namespace {

// The nine leading spaces belong to the comparison, because Trim leaves them in place. The fourth
// line carries (CLOCK), the mode in force after start-up.
const char* const kMenu[] = {
    "         F1 - Load a file                   F2 - Save edited values",
    "         F3 - How much to playback          F4 - Pauses",
    "         F5 - Edit speed of playback        F6 - Put in repeat and echo",
    "         F7 - Toggle playback  - (CLOCK)    F8 - Adjust speed of presets",
    "         F9 - Play back your creation       F10- End program",
};

// Covers the whole menu window: the five text rows 19 to 23 and row 24, which must be blank. Tests
// that leave a mark in this area rely on it to notice whether a redraw removed the mark.
void ExpectMenu(const Harness& h) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Trim(h.Row(19 + i)), kMenu[i]) << "row " << 19 + i;
  EXPECT_EQ(Trim(h.Row(24)), "");
}

}  // namespace

TEST(FindPlayer, NotInstalledMessageEndsWithoutTouchingMemory) {
  Harness h(false);
  EXPECT_EQ(h.Run(), End::Ended);
  EXPECT_EQ(Trim(h.Row(2)), "One moment please...");
  EXPECT_EQ(Trim(h.Row(3)), "");
  EXPECT_EQ(Trim(h.Row(4)), "");
  EXPECT_EQ(Trim(h.Row(5)), "MIRELDON.EXE has not been installed in memory.");
  EXPECT_EQ(Trim(h.Row(6)), "You must exit BASIC and load MIRELDON.EXE from the DOS prompt.");
  EXPECT_EQ(Trim(h.Row(7)), "Then RUN this program again.");
  EXPECT_TRUE(h.memory.Calls().empty());
  // Each interrupt vector takes four bytes, so 0x100 is where vector 0x40 lies, the first one the
  // search accepts. From there up, memory must still be all zero.
  for (uint32_t a = 0x100; a < platform::kMemorySize; ++a)
    ASSERT_EQ(h.memory.Image()[a], 0) << "address " << a;
}

struct VectorCase {
  const char* what;
  int vector;
  uint16_t segment, offset;
  std::string bytes;
  bool found;
};

class FindPlayerVectors : public ::testing::TestWithParam<VectorCase> {};

// The outcome of the search is read from how the run ends. With a player found, start-up goes on
// to the menu and runs out of scripted keys; without one, the program ends by itself after its
// message.
TEST_P(FindPlayerVectors, DecidesFromTheTwelveNameBytes) {
  const auto& c = GetParam();
  Harness h(false);
  h.memory.SetVector(c.vector, c.segment, c.offset);
  h.memory.WriteBytes(c.segment, c.offset, c.bytes);
  EXPECT_EQ(h.Run(), c.found ? End::ScriptExhausted : End::Ended) << c.what;
  if (c.found) {
    EXPECT_EQ(h.memory.Area(), c.segment) << c.what;
  }
}

// The pairs sit on both sides of each limit: vector 0x3F fails where 0x40 passes, and segment
// 65025 fails where 65024 passes. Exactly twelve bytes count, so "EXEXYZ" at the end does no harm,
// while "MIRELDON.EX" leaves a zero as the twelfth byte and fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindPlayerVectors,
    ::testing::Values(
        VectorCase{"plain", 0x40, 0x2000, 0x10, "MIRELDON.EXE", true},
        VectorCase{"last vector", 0x7F, 0x2000, 0x10, "MIRELDON.EXE", true},
        VectorCase{"below the range", 0x3F, 0x2000, 0x10, "MIRELDON.EXE", false},
        VectorCase{"trailing bytes", 0x50, 0x2000, 0x10, "MIRELDON.EXEXYZ", true},
        VectorCase{"lower case", 0x50, 0x2000, 0x10, "mireldon.exe", false},
        VectorCase{"short", 0x50, 0x2000, 0x10, "MIRELDON.EX", false},
        VectorCase{"segment at the limit", 0x50, 65024, 0x10, "MIRELDON.EXE", true},
        VectorCase{"segment above 65024", 0x50, 65025, 0x10, "MIRELDON.EXE", false}),
    [](const auto& info) {
      std::string n = info.param.what;
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so "below the
      // range" becomes "below_the_range".
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(FindPlayer, WrapsTheNameWithinItsSegment) {
  Harness h(false);
  // Offset 0xFFFA leaves room for six bytes before the segment ends. The other six must be read
  // from offset 0 of the same segment, not from the next paragraph of linear memory.
  h.memory.SetVector(0x50, 0x2000, 0xFFFA);
  h.memory.WriteBytes(0x2000, 0xFFFA, "MIRELD");
  h.memory.WriteBytes(0x2000, 0x0000, "ON.EXE");
  EXPECT_EQ(h.Run(), End::ScriptExhausted);
  EXPECT_EQ(h.memory.Area(), 0x2000);
}

TEST(FindPlayer, SegmentZeroIsPassedOverAndTheLowerVectorWins) {
  Harness h(false);
  h.memory.SetVector(0x41, 0, 0x500);  // its target holds the name, but segment 0 never counts
  h.memory.WriteBytes(0, 0x500, "MIRELDON.EXE");
  // The higher vector is installed first, so finding 0x4000 shows that the vector number decides
  // and not the order of installation.
  h.memory.InstallPlayer(0x62, 0x3000, 0x400);
  h.memory.InstallPlayer(0x61, 0x4000, 0x400);
  EXPECT_EQ(h.Run(), End::ScriptExhausted);
  EXPECT_EQ(h.memory.Area(), 0x4000);
}

TEST(StartUp, PutsTheParameterBytesInTheirStartState) {
  Harness h;
  EXPECT_EQ(h.Run(), End::ScriptExhausted);
  EXPECT_EQ(h.AreaByte(15), 1);
  EXPECT_EQ(h.AreaByte(16), 1);
  // The filled range is exactly 64 bytes, 512 to 575; the checks on 511 and 576 catch a fill that
  // is one byte too long at either end.
  for (uint16_t off = 512; off < 576; ++off) EXPECT_EQ(h.AreaByte(off), 8) << off;
  EXPECT_EQ(h.AreaByte(511), 0);
  EXPECT_EQ(h.AreaByte(576), 0);
  ASSERT_FALSE(h.memory.Calls().empty());
  const auto& load = h.memory.Calls().front();
  EXPECT_EQ(load.kind, platform::ScriptedPlayerMemory::Call::Load);
  EXPECT_EQ(load.name, "SPEECH.SPK");
  // Byte 14 must already be 2 in the area recorded with the call, so start-up has to set it before
  // it loads.
  EXPECT_EQ(load.area[14], 2);
  EXPECT_EQ(h.program.FirstLoad, 0);
  EXPECT_EQ(h.program.PlaybackMode, 1);
  EXPECT_EQ(h.program.PresetStep, 5);
  ExpectMenu(h);
  EXPECT_FALSE(h.screen.CursorVisible());
}

TEST(StartUp, TitleLinesAreCentred) {
  // A failed load leaves the title on the screen.
  Harness h;
  h.memory.loadStatus = 7;
  EXPECT_EQ(h.Run(), End::Ended);
  // find counts from 0 and screen columns from 1: index 35 is column 36, the centre column for 8
  // characters, and index 19 is column 20, the one for 39 characters.
  EXPECT_EQ(h.Row(5).find("ORBELINE"), 35u);
  EXPECT_EQ(h.Row(7).find("Buffer playback special affects program"), 19u);
  for (int r : {9, 11}) {
    std::string t = Trim(h.Row(r));
    size_t first = t.find_first_not_of(' ');
    ASSERT_NE(first, std::string::npos) << "row " << r;
    EXPECT_EQ(int(first) + 1, orbeline::CentreColumn(int(t.size() - first))) << "row " << r;
  }
  for (int r : {6, 8, 10, 12}) EXPECT_EQ(Trim(h.Row(r)), "") << "row " << r;
}

TEST(CentreLine, HalfGoesToTheEvenColumn) {
  // The column is (80 - length) / 2, with a half rounded to the even neighbour: 39 gives 20.5 and
  // so 20, but 1 gives 39.5 and so 40. A full line of 80 gives 0.
  const std::pair<int, int> cases[] = {{39, 20}, {31, 24}, {27, 26}, {32, 24}, {8, 36},
                                       {0, 40},  {1, 40},  {3, 38},  {80, 0}};
  for (auto [length, column] : cases)
    EXPECT_EQ(orbeline::CentreColumn(length), column) << "length " << length;
}

TEST(MainMenu, FourthLineShowsTheModeWithF8AtColumn45) {
  Harness h;
  // One toggle from the starting CLOCK mode gives NORMAL. That word is one letter longer, so one
  // space less follows it and F8 keeps its column.
  h.F(7);
  h.Run();
  EXPECT_EQ(Trim(h.Row(22)),
            "         F7 - Toggle playback  - (NORMAL)   F8 - Adjust speed of presets");
  EXPECT_EQ(h.Row(22).find("F8"), 44u);
}

TEST(MainMenu, KeysItDoesNotUseChangeNothing) {
  Harness h;
  int marks = 0;
  // Mark row 24 as each key is taken; a redraw of the menu would blank it.
  h.keys.onDeliver = [&](platform::RawKey) {
    h.screen.Put(24, 1, uint8_t('#'));
    ++marks;
  };
  // Left is a key the reader passes on and the menu ignores, while End is already dropped by the
  // reader. The count of 6 covers both kinds, since the callback runs for each raw key.
  h.Text("a").Key(27).Key(13).Ext(platform::scan::Left).Ext(platform::scan::End).F(11);
  EXPECT_EQ(h.Run(), End::ScriptExhausted);
  EXPECT_EQ(marks, 6);
  EXPECT_EQ(h.Code(24, 1), '#');
  EXPECT_EQ(h.program.RedrawWindow, 0);
}

TEST(MainMenu, F9LeavesTheMenuTextAsItIs) {
  Harness h;
  h.keys.onDeliver = [&](platform::RawKey) { h.screen.Put(24, 1, uint8_t('#')); };
  h.F(9);
  EXPECT_EQ(h.Run(), End::ScriptExhausted);
  EXPECT_EQ(h.memory.PlayCalls().size(), 1u);
  EXPECT_EQ(h.Code(24, 1), '#');
  EXPECT_EQ(h.program.RedrawWindow, 0);
}

TEST(MainMenu, CtrlLRedrawsTheMenu) {
  Harness h;
  // Column 70 of row 23 lies beyond the menu text, so the mark disappears only if the redraw
  // blanks the rest of the row too.
  h.keys.onDeliver = [&](platform::RawKey) { h.screen.Put(23, 70, uint8_t('#')); };
  h.Key(12);
  h.Run();
  ExpectMenu(h);
  EXPECT_EQ(h.screen.Repaints(), 1u);  // and the terminal is sent again
}

struct EndCase {
  const char* what;
  platform::RawKey key;
  bool ends;
};

// Every answer but y or Y counts as no, including Enter, Esc and function keys, which are given
// here by scan code.
TEST(ConfirmEnd, OnlyYesEnds) {
  const EndCase cases[] = {
      {"y", platform::Char('y'), true},          {"Y", platform::Char('Y'), true},
      {"n", platform::Char('n'), false},         {"N", platform::Char('N'), false},
      {"Enter", platform::Char(13), false},      {"Esc", platform::Char(27), false},
      {"~", platform::Char('~'), false},         {"F1", platform::Extended(59), false},
      {"F11", platform::Extended(133), false},
  };
  for (const auto& c : cases) {
    Harness h;
    h.F(10);
    h.keys.Add(c.key);
    h.keys.onDeliver = [&](platform::RawKey k) {
      // The question is on the screen only while its answer is awaited, so it is checked at the
      // moment that key is delivered. The F10 before it also reaches this callback and is skipped.
      if (k == c.key) {
        EXPECT_EQ(h.screen.RowText(20).find("End program, are you sure? (Y/N)"), 23u) << c.what;
        EXPECT_TRUE(h.screen.CursorVisible()) << c.what;
      }
    };
    End end = h.Run();
    if (c.ends) {
      EXPECT_EQ(end, End::Confirmed) << c.what;
      // A confirmed end clears bytes 14 to 16 of the player's area and the whole screen. A refused
      // one leaves byte 15 at 1 and brings the menu back.
      for (uint16_t off : {14, 15, 16}) EXPECT_EQ(h.AreaByte(off), 0) << c.what << " " << off;
      for (int r = 1; r <= 25; ++r) EXPECT_EQ(Trim(h.Row(r)), "") << c.what << " row " << r;
      EXPECT_TRUE(h.screen.CursorVisible());
      EXPECT_EQ(h.screen.CursorRow(), 1);
    } else {
      EXPECT_EQ(end, End::ScriptExhausted) << c.what;
      EXPECT_EQ(h.AreaByte(15), 1) << c.what;
      ExpectMenu(h);
    }
  }
}

TEST(AbortMissingSpeech, FollowsTheDiskErrorLine) {
  Harness h;
  h.memory.loadStatus = 0;
  EXPECT_EQ(h.Run(), End::Ended);
  // The load reports below the title (row 13 on): an empty row and its line,
  // then two empty rows and the abort message.
  int row = 0;
  // row stays 0 when the line is nowhere below the title, which the assertion after the loop turns
  // into a failure before row - 1 and row - 2 are used.
  for (int r = 13; r <= 25; ++r)
    if (Trim(h.Row(r)) == "SPEECH.SPK is not on the disk or directory, aborting.") row = r;
  ASSERT_NE(row, 0);
  EXPECT_EQ(Trim(h.Row(row - 1)), "");
  EXPECT_EQ(Trim(h.Row(row - 2)), "");
  // Unlike a confirmed end, the abort leaves the player's area in its start state.
  EXPECT_EQ(h.AreaByte(15), 1);
  EXPECT_EQ(h.AreaByte(14), 2);
  EXPECT_EQ(h.AreaByte(512), 8);
}
