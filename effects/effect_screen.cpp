/*
 * Draws the effect screen from the effect table: four framed rows of cells, a ruler and the
 * levels. CellCode alone decides what a cell shows, and WriteCell puts it on the screen, so single
 * edits and the full redraw agree. DrawEffectScreen draws the Buffer row by itself instead, since
 * cursors from a settings file may lie outside the blocks that WriteCell accepts.
 */
#include <cstdlib>

#include "effects/effects.h"
#include "core/ends.h"

namespace orbeline {

namespace {

constexpr int kFrameLeft = kFirstCellColumn - 1;        // 14
constexpr int kFrameRight = kFirstCellColumn + kBlocks;  // 79
constexpr int kRulerRow = 14;
// Illegal function call, raised by the full redraw.
constexpr int kIllegalFunctionCall = 5, kDrawLocation = 2100;

// A settings file can bring any value: show its last decimal digit.
uint8_t LastDigit(int v) { return uint8_t('0' + std::abs(v) % 10); }

void DrawBox(Program& p, int row) {
  auto& s = p.screen;
  const int top = 3 * row - 2, line = top + 1, bottom = top + 2;
  s.Put(top, kFrameLeft, glyph::DoubleTopLeft);
  s.Put(bottom, kFrameLeft, glyph::DoubleBottomLeft);
  for (int c = kFirstCellColumn; c < kFrameRight; ++c) {
    s.Put(top, c, glyph::DoubleHorizontal);
    s.Put(bottom, c, glyph::DoubleHorizontal);
  }
  s.Put(top, kFrameRight, glyph::DoubleTopRight);
  s.Put(bottom, kFrameRight, glyph::DoubleBottomRight);
  s.Put(line, 1, p.EditRows[row].label);
  s.Put(line, kFrameLeft, glyph::DoubleVertical);
  s.Put(line, kFrameRight, glyph::DoubleVertical);
}

void DrawRuler(Program& p) {
  auto& s = p.screen;
  s.Put(kRulerRow, kFirstCellColumn, glyph::VerticalAndRight);
  // The crosses fall on blocks 8, 16 to 56, the same blocks at which the row editor's jumps stop.
  // Block 64 is left to the end piece.
  for (int b = 2; b < kBlocks; ++b)
    s.Put(kRulerRow, ColumnOf(b), b % 8 == 0 ? glyph::LightCross : glyph::LightHorizontal);
  s.Put(kRulerRow, ColumnOf(kBlocks), glyph::VerticalAndLeft);
}

}  // namespace

uint8_t CellCode(const Program& p, int row, int block) {
  const auto& t = p.Effects;
  switch (row) {
    case Buffer:
      // Both cursors are compared on every call, so a shared block gets its own sign whichever
      // cursor moved last.
      if (block == t.cursor1) return block == t.cursor2 ? glyph::House : glyph::RightTriangle;
      return block == t.cursor2 ? glyph::LeftTriangle : glyph::LightHorizontal;
    case Pause: {
      int v = t.Block(block).pause;
      return v == 0 ? glyph::LightShade : LastDigit(v);
    }
    case Speed: {
      const auto& b = t.Block(block);
      // The shade marks a block that takes its speed from the left; the speed itself is still in
      // the table.
      return b.speedSet == 0 ? glyph::MediumShade : LastDigit(b.speed);
    }
    case Repeat: {
      const auto& b = t.Block(block);
      switch (b.repeatKind) {
        case RepeatKind::None: return glyph::DarkShade;
        case RepeatKind::SameRepeat:
        case RepeatKind::SameEcho: return glyph::AlmostEqual;
        case RepeatKind::Echo: return 'E';
        // Covers Repeat and RepeatRunStart, and also a kind that is none of the known ones.
        default: return LastDigit(b.repeatValue);
      }
    }
  }
  return ' ';
}

void WriteCell(Program& p, int row, int block) {
  if (block < 1 || block > kBlocks) return;
  p.screen.Put(ContentLine(row), ColumnOf(block), CellCode(p, row, block));
}

std::optional<Fatal> EffectScreenFailure(const EffectTable& t) {
  // Column 80 still passes and 81 does not; being outside the 64 cells is no failure by itself.
  for (int c : {ColumnOf(t.cursor1), ColumnOf(t.cursor2)})
    if (c < 1 || c > platform::kColumns) return Fatal{kIllegalFunctionCall, kDrawLocation};
  return std::nullopt;
}

void DrawEffectScreen(Program& p) {
  auto& s = p.screen;
  const auto& t = p.Effects;
  s.ResetWindow();
  s.ClearScreen();
  p.RedrawWindow = 1;

  DrawBox(p, Buffer);
  // The whole line is filled first, so that the cursor signs drawn below are not overwritten.
  for (int b = 1; b <= kBlocks; ++b) s.Put(ContentLine(Buffer), ColumnOf(b), glyph::LightHorizontal);
  // Only a settings file brings a cursor off the row: columns 1..14 and 79..80
  // are drawn over the label or the frame, a column off the screen is fatal.
  if (const auto failure = EffectScreenFailure(t)) NonRecoverableError(p, failure->code, failure->location);
  const int column1 = ColumnOf(t.cursor1), column2 = ColumnOf(t.cursor2);
  if (column1 == column2) {
    s.Put(ContentLine(Buffer), column1, glyph::House);
  } else {
    s.Put(ContentLine(Buffer), column1, glyph::RightTriangle);
    s.Put(ContentLine(Buffer), column2, glyph::LeftTriangle);
  }

  for (int row : {Pause, Speed, Repeat}) {
    DrawBox(p, row);
    for (int b = 1; b <= kBlocks; ++b) WriteCell(p, row, b);
  }
  DrawRuler(p);
  ShowLevels(p, true);
}

}  // namespace orbeline
