// The value rules of the four rows, applied as the row editor applies them:
// to the block under its cursor, on a drawn effect screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "editor/editor.h"
#include "effects/effects.h"
#include "tests/editor/editor_support.h"

using namespace editor_test;
using orbeline::EffectTable;
namespace K = orbeline::RepeatKind;

namespace {

// One key typed on one block, with blocks counted from 1. Lists of steps are replayed front to
// back on the same table and screen, so a step depends on what the earlier ones left: "2" on block
// 30 and then "1" on block 31 would be rejected.
struct Step {
  int block;
  char key;
};

// Turns steps into failure text: {10, '7'} followed by {20, '3'} reads "7@10 3@20 ".
std::string Describe(const std::vector<Step>& steps) {
  std::string s;
  for (const auto& st : steps) s += std::string(1, st.key) + "@" + std::to_string(st.block) + " ";
  return s;
}

// Calls the rule functions directly, without the editor's key loop. A new object starts from the
// default rows, which the expected screens below are built from, so tests make a new one per case
// unless the steps are meant to build on each other.
struct Rules : Harness {
  Rules() { Prepare(*this); }

  // Types `key` on `block` of `row`, as the editor does; false when the rule
  // rejected it (it then waits in "Press a key..." for a key of the script).
  bool Type(int row, int block, char key) {
    // The rules take the block from EditColumn, where block 1 is column 15 and block 64 is column
    // 78. RedrawWindow is cleared first because a rejection sets it, and the return value is read
    // from it.
    auto& p = program;
    p.CurrentRow = int16_t(row);
    p.EditColumn = int16_t(block + 14);
    p.RedrawWindow = 0;
    // The rules receive the key's position in ValueChars, not its character code.
    const int value = int(p.ValueChars.find(key));
    try {
      switch (row) {
        case 1: orbeline::BufferRule(p, value); break;
        case 2: orbeline::PauseRule(p, value); break;
        case 3: orbeline::SpeedRule(p, value); break;
        case 4: orbeline::RepeatRule(p, value); break;
      }
    } catch (const platform::ScriptExhausted&) {
      // Reached when a rejection waits for a key and the script has none left. A step that was
      // meant to be accepted thus fails here with the error line from row 20, while a test that
      // expects a rejection must queue a key beforehand.
      ADD_FAILURE() << "rejected " << key << " on block " << block << ": " << Row(20);
      return false;
    }
    return p.RedrawWindow == 0;
  }
  // Drops the result of the single steps; a rejection still shows up as a test failure as long as
  // no key is queued.
  void Type(int row, const std::vector<Step>& steps) {
    for (const auto& s : steps) Type(row, s.block, s.key);
  }
};

}  // namespace

// ---------------------------------------------------------------- Buffer

TEST(BufferRule, MovesTheCursorMarks) {
  // The defaults are cursor 1 on block 1 and cursor 2 on block 64. Cursor 1 shows as 16, cursor 2
  // as 17, and both on one block as 127. When one leaves a shared block, the other must get its
  // own mark back: after "1" and "2" on 40, "2" on 41 leaves 16 on 40 and puts 17 on 41.
  struct Case {
    std::vector<Step> steps;
    int cursor1, cursor2;
    std::vector<std::pair<int, uint8_t>> marks;  // every cell that is not 196
  };
  const Case cases[] = {
      {{{64, '1'}}, 64, 64, {{64, 127}}},
      {{{64, '1'}, {10, '1'}}, 10, 64, {{10, 16}, {64, 17}}},
      {{{1, '2'}}, 1, 1, {{1, 127}}},
      {{{1, '2'}, {30, '2'}}, 1, 30, {{1, 16}, {30, 17}}},
      {{{3, '1'}, {4, '2'}}, 3, 4, {{3, 16}, {4, 17}}},
      {{{5, '1'}, {9, '1'}}, 9, 64, {{9, 16}, {64, 17}}},
      {{{40, '2'}, {40, '1'}}, 40, 40, {{40, 127}}},
      {{{40, '2'}, {40, '1'}, {40, '2'}, {40, '1'}}, 40, 40, {{40, 127}}},
      {{{40, '1'}, {40, '2'}, {41, '2'}}, 40, 41, {{40, 16}, {41, 17}}},
      {{{40, '1'}, {40, '2'}, {39, '1'}}, 39, 40, {{39, 16}, {40, 17}}},
      {{{20, '2'}, {20, '1'}, {1, '1'}}, 1, 20, {{1, 16}, {20, 17}}},
  };
  for (const auto& c : cases) {
    Rules r;
    r.Type(1, c.steps);
    std::string cells = Times(64, 196);
    for (auto [b, code] : c.marks) cells = With(cells, b, code);
    const std::string what = Describe(c.steps);
    EXPECT_EQ(r.program.Effects.cursor1, c.cursor1) << what;
    EXPECT_EQ(r.program.Effects.cursor2, c.cursor2) << what;
    ExpectRows(r.screen, EffectRows(cells, kDefaultPause, kDefaultSpeed, kDefaultRepeat), what);
  }
}

// Only a settings file brings such cursors; a cell off the row is never written.
TEST(BufferRule, CursorsOutsideTheRowAreNotDrawn) {
  struct Case {
    const char* what;
    int16_t cursor1, cursor2;
    Step step;
    int16_t newCursor1, newCursor2;
    std::vector<std::pair<int, uint8_t>> marks;
  };
  // Block b maps to column b + 14, so block 70 would be column 84, past the right edge, and block
  // 0 would be column 14, just left of the cells. A move has to erase the old mark only if it was
  // on the row: in the last case 30 goes back to 196, while 20 keeps its 17.
  const Case cases[] = {
      {"1 with both off the row", -100, 200, {10, '1'}, 10, 200, {{10, 16}}},
      {"2 with both off the row", -100, 200, {20, '2'}, -100, 20, {{20, 17}}},
      {"1 with both on one block off the row", 70, 70, {10, '1'}, 10, 70, {{10, 16}}},
      {"2 with both at block 0", 0, 0, {5, '2'}, 0, 5, {{5, 17}}},
      {"1 with the cursors out of order", 30, 20, {10, '1'}, 10, 20, {{10, 16}, {20, 17}}},
  };
  for (const auto& c : cases) {
    Rules r;
    auto& t = r.program.Effects;
    // The cells as a full redraw of the in-range cursors shows them.
    for (int b = 1; b <= 64; ++b) r.screen.Put(2, b + 14, 196);
    if (c.cursor1 >= 1 && c.cursor1 <= 64) r.screen.Put(2, c.cursor1 + 14, 16);
    if (c.cursor2 >= 1 && c.cursor2 <= 64) r.screen.Put(2, c.cursor2 + 14, 17);
    t.cursor1 = c.cursor1;
    t.cursor2 = c.cursor2;
    // The copy is taken after the cursors are placed by hand, so differences found later come from
    // the rule alone.
    const platform::Screen before = r.screen;
    r.Type(1, c.step.block, c.step.key);
    EXPECT_EQ(t.cursor1, c.newCursor1) << c.what;
    EXPECT_EQ(t.cursor2, c.newCursor2) << c.what;
    std::string cells = Times(64, 196);
    for (auto [b, code] : c.marks) cells = With(cells, b, code);
    EXPECT_EQ(Cells(r, 2), cells) << c.what;
    for (int row = 1; row <= 25; ++row) {
      std::string now = r.Row(row), was = before.RowText(row);
      // Cuts the 64 cells, columns 15 to 78, out of both strings, as they were compared above.
      // What remains is columns 1 to 14 and 79 to 80, where a mark for block 0 would show up.
      if (row == 2)
        now = now.substr(0, 14) + now.substr(78), was = was.substr(0, 14) + was.substr(78);
      EXPECT_EQ(now, was) << c.what << " row " << row;
    }
  }
}

// ---------------------------------------------------------------- Pause

TEST(PauseRule, SetsTheDigitAndZeroShowsTheFill) {
  Rules r;
  // Block 2 gets "0" while it is already 0, and block 3 goes from 5 back to 0; both must end up
  // showing the fill character rather than a digit.
  r.Type(2, {{1, '9'}, {2, '0'}, {3, '5'}, {3, '0'}, {64, '1'}, {10, '4'}});
  std::string cells = With(With(With(kDefaultPause, 1, '9'), 64, '1'), 10, '4');
  ExpectRows(r.screen, EffectRows(kDefaultBuffer, cells, kDefaultSpeed, kDefaultRepeat));
  for (int b = 1; b <= 64; ++b)
    EXPECT_EQ(r.program.Effects.Block(b).pause, b == 1 ? 9 : b == 64 ? 1 : b == 10 ? 4 : 0)
        << "block " << b;
}

// ---------------------------------------------------------------- Speed

TEST(SpeedRule, SpreadsToTheBlocksThatInherit) {
  struct Case {
    Step step;
    std::string speeds;  // blocks 1 to 64
    std::vector<int> ownSpeeds;
  };
  // Builds the speeds of all 64 blocks from two runs, the first at the default speed 5, so the two
  // lengths must add up to 64.
  auto run = [](int from5, int to, char d) { return Times(from5, '5') + Times(to, uint8_t(d)); };
  // The steps build on each other, so their order matters. A digit makes the block an owner and
  // spreads up to the next owner: "4" on 30 fills 30 to 63 and stops at 64, which owns its 2. "0"
  // gives up ownership and takes over the speed on the left: after "0" on 20, blocks 20 to 64
  // return to the 7 of block 19.
  const Case sequence[] = {
      {{10, '7'}, run(9, 55, '7'), {1, 10}},
      {{20, '3'}, Times(9, '5') + Times(10, '7') + Times(45, '3'), {1, 10, 20}},
      {{20, '0'}, run(9, 55, '7'), {1, 10}},
      {{10, '0'}, Times(64, '5'), {1}},
      {{1, '9'}, Times(64, '9'), {1}},
      {{64, '2'}, Times(63, '9') + "2", {1, 64}},
      {{30, '4'}, Times(29, '9') + Times(34, '4') + "2", {1, 30, 64}},
      {{30, '4'}, Times(29, '9') + Times(34, '4') + "2", {1, 30, 64}},
      {{64, '0'}, Times(29, '9') + Times(35, '4'), {1, 30}},
  };
  Rules r;
  std::string done;
  for (const auto& c : sequence) {
    r.Type(3, c.step.block, c.step.key);
    done += Describe({c.step});
    std::string speeds, cells = Times(64, 177);
    for (int b = 1; b <= 64; ++b) speeds += char('0' + r.program.Effects.Block(b).speed);
    EXPECT_EQ(speeds, c.speeds) << done;
    for (int b = 1; b <= 64; ++b) {
      bool own = std::find(c.ownSpeeds.begin(), c.ownSpeeds.end(), b) != c.ownSpeeds.end();
      EXPECT_EQ(r.program.Effects.Block(b).speedSet, own ? 1 : 0) << done << " block " << b;
      // Only owners show their digit; a block that inherits shows 177 whatever its speed is.
      if (own) cells = With(cells, b, uint8_t(c.speeds[size_t(b - 1)]));
    }
    ExpectRows(r.screen, EffectRows(kDefaultBuffer, kDefaultPause, cells, kDefaultRepeat), done);
  }
}

TEST(SpeedRule, ValuesFromAFileAreOnlyCopied) {
  Rules r;
  auto& t = r.program.Effects;
  // 42 fits no single digit and must be passed on unchanged. "0" on block 2 copies it to blocks 2
  // to 9 and stops at 10, whose nonzero speedSet counts as ownership; blocks 11 to 64 keep 5.
  t.Block(1).speed = 42;
  t.Block(10).speedSet = 2;  // shows its digit, so it keeps its speed
  t.Block(10).speed = 6;
  r.Type(3, 2, '0');
  for (int b = 2; b <= 64; ++b)
    EXPECT_EQ(t.Block(b).speed, b < 10 ? 42 : b == 10 ? 6 : 5) << "block " << b;
  EXPECT_EQ(r.Code(8, 16), 177);
}

// ---------------------------------------------------------------- Repeat

namespace {

// Kinds by letter: '.' None, 'r' Repeat, 'R' RepeatRunStart, '=' SameRepeat,
// 'E' Echo, '~' SameEcho. Cells: '.' 178, '=' 247, digits and 'E' as shown.
int16_t KindOf(char c) {
  switch (c) {
    case 'r': return K::Repeat;
    case 'R': return K::RepeatRunStart;
    case '=': return K::SameRepeat;
    case 'E': return K::Echo;
    case '~': return K::SameEcho;
  }
  return K::None;
}
uint8_t CellOf(char c) { return c == '.' ? 178 : c == '=' ? 247 : uint8_t(c); }

// kinds and cells must have the same length: the length is taken from kinds and used to index
// both. Both are needed because SameRepeat and SameEcho look alike on screen.
struct RepeatCase {
  const char* what;
  std::vector<Step> steps;
  int first;          // the first block the two strings describe; the rest have no mark
  const char* kinds;
  const char* cells;
};

// Checks all 64 blocks, those outside the described range as having no mark, so a rule that runs
// on too far is caught.
void ExpectGroups(const Rules& r, const RepeatCase& c) {
  const std::string what = std::string(c.what) + ": " + Describe(c.steps);
  std::string cells = kDefaultRepeat;
  const int n = int(strlen(c.kinds));
  for (int b = 1; b <= 64; ++b) {
    const bool described = b >= c.first && b < c.first + n;
    const char kind = described ? c.kinds[b - c.first] : '.';
    const char cell = described ? c.cells[b - c.first] : '.';
    cells = With(cells, b, CellOf(cell));
    const auto& e = r.program.Effects.Block(b);
    EXPECT_EQ(e.repeatKind, KindOf(kind)) << what << " block " << b;
    // The stored value follows from the kind: 1 without a mark, 128 for an echo, 255 for either
    // "same" kind. A count stores its digit, so cell '3' means 3.
    int16_t value = kind == '.' ? 1 : kind == 'E' ? 128 : (kind == '=' || kind == '~') ? 255
                                                                                      : cell - '0';
    EXPECT_EQ(e.repeatValue, value) << what << " block " << b;
  }
  ExpectRows(r.screen, EffectRows(kDefaultBuffer, kDefaultPause, kDefaultSpeed, cells), what);
}

const std::vector<Step> kGroup5to7 = {{5, '3'}, {6, 'S'}, {7, 'S'}};

// Takes its lists by value, so the shared kGroup5to7 is not changed by the cases that extend it.
std::vector<Step> Then(std::vector<Step> steps, std::vector<Step> more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

}  // namespace

class RepeatGroups : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(RepeatGroups, KeepTheirShape) {
  Rules r;
  r.Type(4, GetParam().steps);
  ExpectGroups(r, GetParam());
}

// A group is a head and its "same" followers, and a key on a follower splits it. With "3===" on 5
// to 8, "E" on 7 leaves 5 and 6 as "R=", makes 7 an echo and turns 8 into SameEcho. A count on
// block 6 of "3==" leaves 5 without followers, so it changes from RepeatRunStart to Repeat; a "0"
// there clears 6 and 7 but leaves 5 as RepeatRunStart.
INSTANTIATE_TEST_SUITE_P(
    Cases, RepeatGroups,
    ::testing::Values(
        RepeatCase{"a count", {{5, '3'}}, 5, "r", "3"},
        RepeatCase{"same joins the count", {{5, '3'}, {6, 'S'}}, 5, "R=", "3="},
        RepeatCase{"same twice", kGroup5to7, 5, "R==", "3=="},
        RepeatCase{"echo on the first block", Then(kGroup5to7, {{5, 'E'}}), 5, "E~~", "E=="},
        RepeatCase{"and a count again", Then(kGroup5to7, {{5, 'E'}, {5, '4'}}), 5, "R==", "4=="},
        RepeatCase{"echo inside a group", Then(kGroup5to7, {{8, 'S'}, {7, 'E'}}), 5, "R=E~",
                   "3=E="},
        RepeatCase{"count inside a group", Then(kGroup5to7, {{6, '5'}}), 5, "rR=", "35="},
        RepeatCase{"0 inside a group", Then(kGroup5to7, {{6, '0'}}), 5, "R..", "3.."},
        RepeatCase{"1 clears like 0", Then(kGroup5to7, {{6, '1'}}), 5, "R..", "3.."},
        RepeatCase{"0 on the first block", Then(kGroup5to7, {{5, '0'}}), 5, "...", "..."},
        RepeatCase{"a clear stops after the run",
                   {{5, 'e'}, {6, 's'}, {8, 'e'}, {9, 's'}, {5, '0'}},
                   5,
                   "...E~",
                   "...E="},
        RepeatCase{"same after no mark clears", {{6, 'E'}, {7, 'S'}, {6, 's'}}, 6, "..", ".."},
        RepeatCase{"same on 64 after an echo on 63", {{63, 'E'}, {64, 'S'}}, 63, "E~", "E="},
        RepeatCase{"a count on 64", {{64, '6'}}, 64, "r", "6"},
        RepeatCase{"a count before echo followers",
                   {{5, 'e'}, {6, 's'}, {7, 's'}, {6, '7'}},
                   5,
                   "ER=",
                   "E7="},
        RepeatCase{
            "echo after a run start ends its group", {{5, '3'}, {6, 's'}, {6, 'e'}}, 5, "rE", "3E"},
        RepeatCase{"same joins a group that starts at the block",
                   {{5, '2'}, {7, 'e'}, {8, 's'}, {6, 's'}, {7, 's'}},
                   5,
                   "R===",
                   "2==="},
        RepeatCase{
            "same joins an echo group", {{5, 'E'}, {6, '4'}, {7, 's'}, {6, 'S'}}, 5, "E~~", "E=="}),
    [](const auto& info) {
      std::string n = info.param.what;
      // GoogleTest accepts only letters, digits and underscores in these names and requires them
      // to be unique, so two descriptions must not differ in punctuation alone.
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Kinds a settings file can bring: "same" next to an unknown kind acts as a
// clear, as next to no mark, and nothing is touched beyond block 64.
TEST(RepeatRule, UnknownKindsAndTheLastBlock) {
  struct Case {
    const char* what;
    std::function<void(EffectTable&)> set;
    Step step;
    std::vector<std::pair<int, int16_t>> kinds;  // block, kind after the key
    std::string lastCells;                       // row 11, blocks 60 to 64 when not empty
  };
  const Case cases[] = {
      {"same after kind 9",
       [](EffectTable& t) { t.Block(4).repeatKind = 9, t.Block(4).repeatValue = 37; },
       {5, 's'},
       {{4, 9}, {5, K::None}},
       ""},
      {"same after kind -2 clears the followers",
       [](EffectTable& t) {
         // Block 5 heads a group here, so clearing it has to clear its follower on 6 as well.
         t.Block(4).repeatKind = -2;
         t.Block(5).repeatKind = K::RepeatRunStart, t.Block(5).repeatValue = 3;
         t.Block(6).repeatKind = K::SameRepeat, t.Block(6).repeatValue = 255;
       },
       {5, 'S'},
       {{4, -2}, {5, K::None}, {6, K::None}},
       ""},
      {"0 on 64 with kind 7",
       [](EffectTable& t) { t.Block(64).repeatKind = 7; },
       {64, '0'},
       {{64, K::None}},
       Times(5, 178)},
      {"0 on 63 clears a follower on 64",
       [](EffectTable& t) {
         t.Block(63).repeatKind = K::RepeatRunStart, t.Block(63).repeatValue = 2;
         t.Block(64).repeatKind = K::SameRepeat, t.Block(64).repeatValue = 255;
       },
       {63, '0'},
       {{63, K::None}, {64, K::None}},
       Times(5, 178)},
      {"echo on 63 converts the follower on 64",
       [](EffectTable& t) {
         // A follower with no head before it; the echo typed on 63 becomes its head.
         t.Block(64).repeatKind = K::SameRepeat, t.Block(64).repeatValue = 255;
       },
       {63, 'e'},
       {{63, K::Echo}, {64, K::SameEcho}},
       Times(3, 178) + "E" + Code(247)},
      {"a count on 64 after a run start",
       [](EffectTable& t) {
         t.Block(63).repeatKind = K::RepeatRunStart, t.Block(63).repeatValue = 4;
       },
       {64, '8'},
       {{63, K::Repeat}, {64, K::Repeat}},
       Times(3, 178) + "48"},
  };
  for (const auto& c : cases) {
    Rules r;
    c.set(r.program.Effects);
    // The table was changed without the screen, so it is drawn again before the key. Otherwise
    // blocks the rule does not touch would fail the comparison with CellCode below.
    orbeline::DrawEffectScreen(r.program);
    r.Type(4, c.step.block, c.step.key);
    for (auto [b, kind] : c.kinds)
      EXPECT_EQ(r.program.Effects.Block(b).repeatKind, kind) << c.what << " block " << b;
    for (int b = 1; b <= 64; ++b)
      EXPECT_EQ(r.Code(11, b + 14), orbeline::CellCode(r.program, 4, b))
          << c.what << " block " << b;
    // The loop above only proves that screen and table agree; this pins the actual characters of
    // blocks 60 to 64.
    if (!c.lastCells.empty()) {
      EXPECT_EQ(Cells(r, 11).substr(59), c.lastCells) << c.what;
    }
  }
}

// ---------------------------------------------------------------- Errors

TEST(ValueRules, RejectionsReportAndChangeNothing) {
  struct Case {
    int row;
    std::vector<Step> before;
    Step step;
    const char* message;
  };
  // The steps in `before` must be accepted, as they run with no key queued. Sharing a block is
  // allowed, so the cursor errors need a real crossing: "1" on 21 with cursor 2 on 20, or "2" on
  // 19 with cursor 1 on 20.
  std::vector<Case> cases = {
      {1, {}, {10, '0'}, "ERROR:  Enter 1 or 2 only."},
      {1, {}, {10, '3'}, "ERROR:  Enter 1 or 2 only."},
      {1, {}, {10, 'E'}, "ERROR:  Enter 1 or 2 only."},
      {1, {}, {10, 's'}, "ERROR:  Enter 1 or 2 only."},
      {1, {{20, '2'}}, {21, '1'}, "ERROR:  Cursor 1 can't go beyond cursor 2."},
      {1, {{20, '1'}}, {19, '2'}, "ERROR:  Cursor 2 can't be before cursor 1."},
      {2, {{3, '4'}}, {3, 's'}, "ERROR:  Enter 0-9 only."},
      {2, {}, {64, 'E'}, "ERROR:  Enter 0-9 only."},
      {3, {{1, '3'}}, {1, '0'}, "ERROR:  First number MUST be 1-9."},
      {3, {}, {1, 'E'}, "ERROR:  Enter 0-9 only."},
      {3, {{5, '8'}}, {5, 'S'}, "ERROR:  Enter 0-9 only."},
      {4, {}, {1, 's'}, "ERROR:  Same can't be on first block."},
      {4, {{1, '4'}}, {1, 'S'}, "ERROR:  Same can't be on first block."},
  };
  // "2" is valid in all four rows, so block 5 holds something other than its default that the
  // rejected letter could damage.
  for (char letter : std::string("lLrRbB"))
    for (int row = 1; row <= 4; ++row)
      cases.push_back({row, {{5, '2'}}, {5, letter},
                       row == 1   ? "ERROR:  Enter 1 or 2 only."
                       : row == 4 ? "ERROR:  Enter 0, 2-9, E or S"
                                  : "ERROR:  Enter 0-9 only."});
  for (const auto& c : cases) {
    Rules r;
    Recorder rec(r);
    r.Type(c.row, c.before);
    const EffectTable table = r.program.Effects;
    const platform::Screen screen = r.screen;
    const std::string what = std::to_string(c.row) + ": " + Describe(c.before) + "then " +
                             Describe({c.step}) + c.message;
    // Answers "Press a key...". The recorder captures the screen as this key arrives, which is the
    // one moment the error text can be seen.
    r.keys.Add(platform::Char('q'));
    EXPECT_FALSE(r.Type(c.row, c.step.block, c.step.key)) << what;
    // Stops the test here, as the next line reads the first moment.
    ASSERT_EQ(rec.moments.size(), 1u) << what;
    const auto& shown = rec.moments[0].screen;
    std::string line = c.message;
    EXPECT_EQ(shown.RowText(19), Times(80, ' ')) << what;
    EXPECT_EQ(shown.RowText(20), line + Times(80 - int(line.size()), ' ')) << what;
    for (int row = 21; row <= 23; ++row) EXPECT_EQ(shown.RowText(row), Times(80, ' ')) << what;
    EXPECT_EQ(shown.RowText(24), Times(32, ' ') + "Press a key..." + Times(34, ' ')) << what;
    EXPECT_EQ(shown.Bells(), 1u) << what;
    // Afterwards: the window is empty and the editor will show its prompt again.
    EXPECT_EQ(r.program.RedrawWindow, 1) << what;
    for (int row = 19; row <= 24; ++row) EXPECT_EQ(r.Row(row), Times(80, ' ')) << what;
    EXPECT_FALSE(r.screen.CursorVisible()) << what;
    EXPECT_EQ(r.program.Effects, table) << what;
    for (int row = 1; row <= 14; ++row) EXPECT_EQ(r.Row(row), screen.RowText(row)) << what;
    EXPECT_EQ(r.screen.Bells(), 1u) << what;
  }
}

// The typical use: F3, the right arrow to block 5, "1", ENTER.
TEST(ValueRules, ThroughTheEditorFromTheMenu) {
  Harness h;
  StartScript(h);
  h.F(3);
  for (int i = 0; i < 4; ++i) h.Ext(platform::scan::Right);
  h.Text("1").Key(13);
  // The second visit starts on block 1 again, and PgUp jumps to 8. The keys then put a count on 8,
  // "same" on 9 and an echo on 10, which ends the group.
  h.F(6).Ext(platform::scan::PgUp).Text("5").Ext(platform::scan::Right).Text("s");
  h.Ext(platform::scan::Right).Text("e").Key(13);
  EXPECT_EQ(h.Run(), Harness::End::ScriptExhausted);
  EXPECT_EQ(h.program.Effects.cursor1, 5);
  EXPECT_EQ(h.program.Effects.cursor2, 64);
  ExpectRows(h.screen,
             EffectRows(With(With(kDefaultBuffer, 1, 196), 5, 16), kDefaultPause, kDefaultSpeed,
                        Times(7, 178) + "5" + Code(247) + "E" + Times(54, 178)));
  EXPECT_EQ(h.program.Effects.Block(8).repeatKind, K::RepeatRunStart);
  EXPECT_EQ(h.program.Effects.Block(9).repeatKind, K::SameRepeat);
  EXPECT_EQ(h.program.Effects.Block(10).repeatKind, K::Echo);
  EXPECT_EQ(h.program.TablesDirty, 1);
  EXPECT_EQ(h.Row(19).substr(0, 25), "         F1 - Load a file");
}
