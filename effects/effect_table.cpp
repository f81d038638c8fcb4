/*
 * Holds the row labels and puts the effect table back to its defaults, whole or one row at a time.
 */
#include "effects/effects.h"

namespace orbeline {

void SetEditRows(Program& p) {
  p.EditRows[Buffer] = {"Buffer: (F3)", glyph::LightHorizontal, "1, 2"};
  p.EditRows[Pause] = {"Pause:  (F4)", glyph::LightShade, "0-9"};
  p.EditRows[Speed] = {"Speed:  (F5)", glyph::MediumShade, "0-9"};
  p.EditRows[Repeat] = {"Repeat: (F6)", glyph::DarkShade, "0, 2-9, E)cho, S)ame"};
}

void ResetAll(EffectTable& t) {
  t = EffectTable{};
  // Block 1 must have a speed of its own, since the blocks after it take theirs from the left.
  t.Block(1).speedSet = 1;
}

void ClearRow(Program& p, int row) {
  auto& t = p.Effects;
  switch (row) {
    case Buffer:
      t.cursor1 = 1;
      t.cursor2 = kBlocks;
      break;
    case Pause:
      for (auto& b : t.blocks) b.pause = 0;
      break;
    case Speed:
      for (auto& b : t.blocks) {
        b.speed = 5;
        b.speedSet = 0;
      }
      t.Block(1).speedSet = 1;
      break;
    case Repeat:
      for (auto& b : t.blocks) {
        b.repeatValue = 1;
        b.repeatKind = RepeatKind::None;
      }
      break;
    default:
      return;
  }
  // The cells are drawn from the table, so this follows the reset. An unknown row has already
  // returned and changes nothing.
  for (int b = 1; b <= kBlocks; ++b) WriteCell(p, row, b);
  p.TablesDirty = 1;
}

}  // namespace orbeline
