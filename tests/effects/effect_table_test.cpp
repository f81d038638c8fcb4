// The two resets of the effect table: ResetAll and ClearRow with the content
// line it redraws.
#include <gtest/gtest.h>

#include "editor/editor.h"
#include "effects/effects.h"
#include "tests/editor/editor_support.h"

using namespace editor_test;
using orbeline::EffectTable;
namespace K = orbeline::RepeatKind;

namespace {

// A table in which every field of every row differs from its default, drawn.
void MakeBusy(Harness& h) {
  // Changes the table that Prepare has set up, so it has to run after Prepare.
  auto& t = h.program.Effects;
  t.cursor1 = 7;
  t.cursor2 = 7;
  for (int b = 1; b <= 64; ++b) t.Block(b).pause = int16_t(b % 10);
  // Three runs of speed: 5 up to block 19, 3 from 20 to 39 and 8 from 40 on. The speedSet marks
  // below stand where the second and third begin.
  for (int b = 1; b <= 64; ++b) t.Block(b).speed = b < 20 ? 5 : (b < 40 ? 3 : 8);
  t.Block(20).speedSet = 1;
  t.Block(40).speedSet = 1;
  t.Block(10).repeatKind = K::RepeatRunStart, t.Block(10).repeatValue = 4;
  t.Block(11).repeatKind = K::SameRepeat, t.Block(11).repeatValue = 255;
  t.Block(30).repeatKind = K::Echo, t.Block(30).repeatValue = 128;
  // Without this draw the screen would not show the busy values, and the row comparison could not
  // tell a redrawn line from an untouched one.
  orbeline::DrawEffectScreen(h.program);
}

}  // namespace

TEST(ClearRow, ResetsOnlyItsRowAndDrawsItsDefaults) {
  const auto defaults = DefaultRows();
  for (int row = 1; row <= 4; ++row) {
    Harness h;
    Prepare(h);
    MakeBusy(h);
    // Copies of table and screen from before the call; whatever ClearRow should leave alone is
    // checked against them.
    const EffectTable before = h.program.Effects;
    const platform::Screen screen = h.screen;
    h.program.TablesDirty = 0;

    orbeline::ClearRow(h.program, row);

    EffectTable expected = before;
    EffectTable reset;
    orbeline::ResetAll(reset);
    // The expected table takes the fields of the cleared row from ResetAll and all others from the
    // copy. Speed goes together with speedSet, and a repeat value with its kind.
    if (row == 1) expected.cursor1 = reset.cursor1, expected.cursor2 = reset.cursor2;
    for (int b = 1; b <= 64; ++b) {
      auto& e = expected.Block(b);
      const auto& r = reset.Block(b);
      if (row == 2) e.pause = r.pause;
      if (row == 3) e.speed = r.speed, e.speedSet = r.speedSet;
      if (row == 4) e.repeatValue = r.repeatValue, e.repeatKind = r.repeatKind;
    }
    EXPECT_EQ(h.program.Effects, expected) << "row " << row;
    EXPECT_EQ(h.program.TablesDirty, 1) << "row " << row;
    const int line = 3 * row - 1;
    for (int r = 1; r <= 25; ++r)
      EXPECT_EQ(h.Row(r), r == line ? defaults[size_t(line - 1)] : screen.RowText(r))
          << "cleared row " << row << ", screen row " << r;
  }
}

TEST(ClearRow, AllFourRowsGiveTheDefaults) {
  Harness h;
  Prepare(h);
  MakeBusy(h);
  // Clearing the rows one after another must end in the same table as a single ResetAll, with
  // nothing left that belongs to no row.
  for (int row = 1; row <= 4; ++row) orbeline::ClearRow(h.program, row);
  EffectTable reset;
  reset.cursor1 = 33;  // ResetAll replaces everything
  reset.Block(5).repeatKind = 9;
  orbeline::ResetAll(reset);
  EXPECT_EQ(h.program.Effects, reset);
  EXPECT_EQ(reset.cursor1, 1);
  EXPECT_EQ(reset.Block(1).speedSet, 1);
  ExpectRows(h.screen, DefaultRows());
}
