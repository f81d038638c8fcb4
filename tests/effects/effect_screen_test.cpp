// The effect screen: the four boxes, the ruler and the cell rules, drawn in
// full from the effect table.
#include <gtest/gtest.h>

#include <functional>

#include "editor/editor.h"
#include "effects/effects.h"
#include "tests/editor/editor_support.h"

using namespace editor_test;
using orbeline::EffectTable;
namespace K = orbeline::RepeatKind;

// Nothing follows StartScript, so the run stops where the menu waits for a key and the screen
// still holds the start-up drawing.
TEST(EffectScreen, DefaultsAfterStartUp) {
  Harness h;
  StartScript(h);
  EXPECT_EQ(h.Run(), Harness::End::ScriptExhausted);
  ExpectRows(h.screen, DefaultRows());
  for (int r = 15; r <= 18; ++r) EXPECT_EQ(h.Row(r), Times(80, ' ')) << "row " << r;
  EXPECT_EQ(h.program.Effects.cursor1, 1);
  EXPECT_EQ(h.program.Effects.cursor2, 64);
  for (int b = 1; b <= 64; ++b) {
    const auto& e = h.program.Effects.Block(b);
    // The third field is speedSet: block 1 alone carries a speed of its own, and blocks 2 to 64
    // inherit it although they store 5 as well.
    EXPECT_EQ(e, (orbeline::BlockEffects{0, 5, int16_t(b == 1), 1, K::None})) << "block " << b;
  }
}

// One table and the rows it must give. `set` changes a prepared table, so a case names just the
// fields that matter to it.
struct DrawCase {
  const char* what;
  std::function<void(EffectTable&)> set;
  std::vector<std::string> rows;  // rows 1 to 14
};

class DrawnTables : public ::testing::TestWithParam<DrawCase> {};

TEST_P(DrawnTables, ShowEveryCellByTheCellRules) {
  const auto& c = GetParam();
  Harness h;
  Prepare(h);
  c.set(h.program.Effects);
  // Cleared first, so that the 1 expected below can come from the draw alone.
  h.program.RedrawWindow = 0;
  orbeline::DrawEffectScreen(h.program);
  ExpectRows(h.screen, c.rows, c.what);
  EXPECT_EQ(h.program.RedrawWindow, 1);
  // The draw is called directly and not through the menu, so everything below the boxes must stay
  // blank down to row 25.
  for (int r = 15; r <= 25; ++r) EXPECT_EQ(h.Row(r), Times(80, ' ')) << c.what << " row " << r;
}

namespace {

std::vector<std::string> WithBuffer(const std::string& buffer) {
  return EffectRows(buffer, kDefaultPause, kDefaultSpeed, kDefaultRepeat);
}

void SetRepeat(EffectTable& t, int b, int16_t kind, int16_t value) {
  t.Block(b).repeatKind = kind;
  t.Block(b).repeatValue = value;
}

// Replaces the characters of `row` from column `column` on.
std::string Over(std::string row, int column, const std::string& text) {
  // Columns count from 1 and string positions from 0. The row keeps its length as long as the text
  // ends within it.
  row.replace(size_t(column - 1), text.size(), text);
  return row;
}

// The cursor row without either mark: 64 cells of code 196. The cases put 16 for cursor 1, 17 for
// cursor 2, or 127 where both share a block.
const std::string kNoCursor = Times(64, 196);

// Builds the expected rows by hand from the cell rules, so they do not depend on the drawing code
// under test.
std::vector<DrawCase> DrawCases() {
  std::vector<DrawCase> cases = {
      {"both cursors on block 1", [](EffectTable& t) { t.cursor2 = 1; },
       WithBuffer(With(kNoCursor, 1, 127))},
      {"both cursors on block 64", [](EffectTable& t) { t.cursor1 = 64; },
       WithBuffer(With(kNoCursor, 64, 127))},
      {"cursors on blocks 3 and 4", [](EffectTable& t) { t.cursor1 = 3, t.cursor2 = 4; },
       WithBuffer(With(With(kNoCursor, 3, 16), 4, 17))},
      {"repeat group 3-5 and echo group 6-7",
       [](EffectTable& t) {
         // Cells for blocks 1 to 10: two plain, "4", two followers as code 247, "E", one follower,
         // one plain, "9" and "2". With 54 plain cells after them that makes 64. The 255 stored in
         // a follower is never shown.
         SetRepeat(t, 3, K::RepeatRunStart, 4);
         SetRepeat(t, 4, K::SameRepeat, 255);
         SetRepeat(t, 5, K::SameRepeat, 255);
         SetRepeat(t, 6, K::Echo, 128);
         SetRepeat(t, 7, K::SameEcho, 255);
         SetRepeat(t, 9, K::Repeat, 9);
         SetRepeat(t, 10, K::RepeatRunStart, 2);  // its follower was cleared
       },
       EffectRows(kDefaultBuffer, kDefaultPause, kDefaultSpeed,
                  Times(2, 178) + "4" + Times(2, 247) + "E" + Code(247) + Code(178) + "92" +
                      Times(54, 178))},
      {"own speed 7 followed by inheriting blocks",
       [](EffectTable& t) {
         // All of 30 to 64 store speed 7, but with speedSet at 0 blocks 31 to 64 show the
         // inheriting cell. A digit appears at block 30 alone.
         for (int b = 30; b <= 64; ++b) t.Block(b).speed = 7;
         t.Block(30).speedSet = 1;
       },
       EffectRows(kDefaultBuffer, kDefaultPause, With(kDefaultSpeed, 30, '7'), kDefaultRepeat)},
      {"pauses", [](EffectTable& t) { t.Block(2).pause = 9, t.Block(64).pause = 1; },
       EffectRows(kDefaultBuffer, With(With(kDefaultPause, 2, '9'), 64, '1'), kDefaultSpeed,
                  kDefaultRepeat)},
      // Values only a settings file brings: the last decimal character.
      {"out-of-range values",
       [](EffectTable& t) {
         // The sign is dropped and the last digit kept: 12 gives "2", -3 gives "3", and -32768,
         // which has no positive counterpart in 16 bits, gives "8".
         t.Block(1).pause = 12;
         t.Block(2).pause = -3;
         t.Block(3).pause = -32768;
         t.Block(1).speed = 10;
         // A speedSet of 2 or -1 counts as set, just as 1 does, so blocks 2 and 3 show "7" and
         // "0". Block 4 has 0 there, and its 123 stays hidden.
         t.Block(2).speedSet = 2, t.Block(2).speed = -7;
         t.Block(3).speedSet = -1, t.Block(3).speed = 0;
         t.Block(4).speedSet = 0, t.Block(4).speed = 123;
         // Kinds 9, -1 and 6 are drawn as a plain repeat, by the last digit: 37 gives "7", 255
         // gives "5" and 0 gives "0". Echo, SameEcho and None ignore their value.
         SetRepeat(t, 1, 9, 37);
         SetRepeat(t, 2, -1, 255);
         SetRepeat(t, 3, K::Repeat, -32768);
         SetRepeat(t, 4, K::Echo, 3);
         SetRepeat(t, 5, K::SameEcho, 1);
         SetRepeat(t, 6, K::None, 7);
         SetRepeat(t, 7, 6, 0);
       },
       EffectRows(kDefaultBuffer, "238" + Times(61, 176), "070" + Times(61, 177),
                  "758E" + Code(247) + Code(178) + "0" + Times(57, 178))},
  };
  // Cursor columns 1..14 and 79..80 are drawn where they fall.
  const auto rows = WithBuffer(kNoCursor);
  // Gives the rows with one mark at a screen column. Index 1 is screen row 2, where the cursors
  // are drawn, and block b stands at column b + 14.
  auto over = [&](int column, uint8_t code) {
    auto r = rows;
    r[1] = Over(r[1], column, Code(code));
    return r;
  };
  // -13 + 14 is column 1, the leftmost that can be drawn. Cursor 2 keeps its default of 64 and so
  // shows at column 78.
  cases.push_back({"cursor 1 at column 1", [](EffectTable& t) { t.cursor1 = -13; }, [&] {
                     auto r = over(1, 16);
                     r[1] = Over(r[1], 78, Code(17));
                     return r;
                   }()});
  cases.push_back({"cursor 1 at column 14", [](EffectTable& t) { t.cursor1 = 0, t.cursor2 = 0; },
                   over(14, 127)});
  cases.push_back({"cursor 2 at column 79", [](EffectTable& t) { t.cursor1 = 65, t.cursor2 = 65; },
                   over(79, 127)});
  // 66 + 14 is column 80, the last one. Cursor 1 may lie beyond cursor 2; each keeps its own mark.
  cases.push_back({"cursors out of order, cursor 2 at column 80",
                   [](EffectTable& t) { t.cursor1 = 66, t.cursor2 = 5; }, [&] {
                     auto r = over(80, 16);
                     r[1] = Over(r[1], 19, Code(17));
                     return r;
                   }()});
  return cases;
}

}  // namespace

// GoogleTest evaluates the generator after main has started, so the string constants that
// DrawCases uses are already built.
INSTANTIATE_TEST_SUITE_P(Cases, DrawnTables, ::testing::ValuesIn(DrawCases()),
                         [](const auto& info) {
                           std::string n = info.param.what;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names. The cast matters because isalnum is undefined for negative
                           // char values.
                           for (auto& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(EffectScreen, LeavesTheTextCursorAsItWas) {
  // Both states are tried, since a draw that always hid or always showed the cursor would pass
  // with one of them.
  for (bool visible : {false, true}) {
    Harness h;
    Prepare(h);
    h.screen.ShowCursor(visible);
    orbeline::DrawEffectScreen(h.program);
    EXPECT_EQ(h.screen.CursorVisible(), visible);
  }
}

TEST(EffectScreen, ResetsATextWindowLeftByADialog) {
  Harness h;
  Prepare(h);
  // A window of rows 3 to 20 would confine printing and scrolling. The draw has to restore rows 1
  // to 25 and wipe the text left inside.
  h.screen.SetWindow(3, 20);
  h.screen.PrintLine("dialog text");
  orbeline::DrawEffectScreen(h.program);
  EXPECT_EQ(h.screen.WindowTop(), 1);
  EXPECT_EQ(h.screen.WindowBottom(), 25);
  ExpectRows(h.screen, DefaultRows());
  EXPECT_EQ(h.Row(15), Times(80, ' '));
}

TEST(EffectScreen, CursorColumnOffTheScreenEndsTheProgram) {
  // Columns 0 and 81 are the first ones outside, from -14 and 67. 32767 + 14 no longer fits in 16
  // bits, so the sum must not wrap back onto the screen.
  const std::pair<int16_t, int16_t> cursors[] = {{-14, 64}, {1, 67}, {-32768, 32767}, {70, 70}};
  for (auto [c1, c2] : cursors) {
    Harness h;
    Prepare(h);
    h.program.Effects.cursor1 = c1;
    h.program.Effects.cursor2 = c2;
    bool ended = false;
    try {
      orbeline::DrawEffectScreen(h.program);
    } catch (const orbeline::ProgramEnd& e) {
      // Stays false if nothing is thrown, and also if the end arrives marked as confirmed.
      ended = !e.confirmed;
    }
    EXPECT_TRUE(ended) << c1 << " " << c2;
    const std::string message = "We have a non-recoverable error.  Error # 5 In line # 2100 ";
    EXPECT_EQ(h.Row(2).substr(0, message.size()), message) << c1 << " " << c2;
  }
}

TEST(EffectScreen, CtrlLInTheMenuRedrawsTheSameScreen) {
  Harness h;
  Recorder rec(h);
  StartScript(h);
  // Cursor 1 on block 2, pause 4 on block 3, a repeat on block 4 and an echo group on 5-6.
  h.F(3).Ext(platform::scan::Right).Text("1").Key(13);
  h.F(4).Ext(platform::scan::Right).Ext(platform::scan::Right).Text("4").Key(13);
  // PgUp moves to block 8, and four steps left reach block 4. "3" goes there, "e" on block 5 and
  // "s" on block 6, which continues the echo.
  h.F(6).Ext(platform::scan::PgUp).Ext(platform::scan::Left).Ext(platform::scan::Left)
      .Ext(platform::scan::Left).Ext(platform::scan::Left).Text("3")
      .Ext(platform::scan::Right).Text("e").Ext(platform::scan::Right).Text("s").Key(13);
  h.Key(12);
  h.F(11);  // F11: a key the menu ignores, taken after the redraw
  EXPECT_EQ(h.Run(), Harness::End::ScriptExhausted);
  const auto expected =
      EffectRows(With(With(kDefaultBuffer, 1, 196), 2, 16), With(kDefaultPause, 3, '4'),
                 kDefaultSpeed, Times(3, 178) + "3E" + Code(247) + Times(58, 178));
  // The last moment belongs to F11 and the one before it to Ctrl-L, taken before the redraw.
  // Comparing it as well shows that the edits alone had already drawn the same rows.
  const auto& beforeCtrlL = rec.moments[rec.moments.size() - 2];
  ExpectRows(beforeCtrlL.screen, expected, "before Ctrl-L");
  ExpectRows(h.screen, expected, "after Ctrl-L");
  EXPECT_EQ(h.Row(19).substr(0, 25), "         F1 - Load a file");
  EXPECT_EQ(h.Row(24), Times(80, ' '));
}
