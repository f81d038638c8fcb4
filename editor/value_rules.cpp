/*
 * Applies a typed value to the block under the row editor's cursor, with one rule for each row. A
 * rule checks the value first and reports a refused one without touching the table; otherwise it
 * changes p.Effects and then rewrites the cells whose look has changed. The speed and repeat rules
 * also reach the blocks to the right, because those can depend on the edited block.
 */
#include "editor/editor.h"
#include "core/keys.h"
#include "core/message_window.h"
#include "effects/effects.h"

namespace orbeline {

namespace {

namespace K = RepeatKind;

constexpr int kS = ValueIndex('s'), kBigS = ValueIndex('S'), kE = ValueIndex('e'),
              kBigE = ValueIndex('E');

int CursorBlock(const Program& p) { return BlockAtColumn(p.EditColumn); }

bool IsFollower(int kind) { return kind == K::SameRepeat || kind == K::SameEcho; }

// The blocks before block 1 and after block 64 count as having no mark.
int KindOf(const Program& p, int block) {
  return block < 1 || block > kBlocks ? K::None : p.Effects.Block(block).repeatKind;
}

// The table is set first because WriteCell reads the new kind and value back through CellCode.
void SetRepeat(Program& p, int block, int16_t kind, int16_t value) {
  auto& b = p.Effects.Block(block);
  b.repeatKind = kind;
  b.repeatValue = value;
  WriteCell(p, Repeat, block);
}

// Stops at the first block that is no follower, at the latest past block 64, where KindOf gives
// None.
void ClearFollowers(Program& p, int block) {
  for (int c = block + 1; IsFollower(KindOf(p, c)); ++c)
    SetRepeat(p, c, K::None, 1);
}

// Only the kind changes: the followers keep 255 and their cells keep 247.
void ConvertFollowers(Program& p, int block, int from, int16_t to) {
  for (int c = block + 1; KindOf(p, c) == from; ++c)
    p.Effects.Block(c).repeatKind = to;
}

// A RepeatRunStart before `block` is left as a group of one.
void EndGroupBefore(Program& p, int block) {
  if (KindOf(p, block - 1) == K::RepeatRunStart) p.Effects.Block(block - 1).repeatKind = K::Repeat;
}

void SetCursor1(Program& p, int b) {
  auto& t = p.Effects;
  // The cursors may share a block but not cross: with cursor 2 on 20, cursor 1 may go to 20 but
  // not to 21.
  if (b > t.cursor2) return ReportError(p, "ERROR:  Cursor 1 can't go beyond cursor 2.");
  const int old = t.cursor1;
  t.cursor1 = int16_t(b);
  // The old cell shows 196, or cursor 2's own mark where the two shared a block.
  WriteCell(p, Buffer, old);
  WriteCell(p, Buffer, b);
}

void SetCursor2(Program& p, int b) {
  auto& t = p.Effects;
  if (b < t.cursor1) return ReportError(p, "ERROR:  Cursor 2 can't be before cursor 1.");
  const int old = t.cursor2;
  t.cursor2 = int16_t(b);
  WriteCell(p, Buffer, old);
  WriteCell(p, Buffer, b);
}

}  // namespace

void BufferRule(Program& p, int value) {
  const int b = CursorBlock(p);
  if (value == 1)
    SetCursor1(p, b);
  else if (value == 2)
    SetCursor2(p, b);
  else
    ReportError(p, "ERROR:  Enter 1 or 2 only.");
}

void PauseRule(Program& p, int value) {
  if (value > 9) return ReportError(p, "ERROR:  Enter 0-9 only.");
  const int b = CursorBlock(p);
  p.Effects.Block(b).pause = int16_t(value);
  WriteCell(p, Pause, b);
}

void SpeedRule(Program& p, int value) {
  auto& t = p.Effects;
  const int b = CursorBlock(p);
  // Block 1 has no block before it whose speed it could take.
  if (value == 0 && b == 1) return ReportError(p, "ERROR:  First number MUST be 1-9.");
  if (value > 9) return ReportError(p, "ERROR:  Enter 0-9 only.");
  int16_t v;
  // A 0 makes the block follow its left neighbour again. With 7 typed on block 10 and a 3 on block
  // 20, blocks 11 to 19 run at 7; a 0 on block 10 gives 10 to 19 the speed of block 9.
  if (value == 0) {
    v = t.Block(b - 1).speed;
    t.Block(b).speedSet = 0;
  } else {
    v = int16_t(value);
    t.Block(b).speedSet = 1;
  }
  t.Block(b).speed = v;
  WriteCell(p, Speed, b);
  // A block that shows a digit of its own keeps its speed.
  for (int c = b + 1; c <= kBlocks && t.Block(c).speedSet == 0; ++c) t.Block(c).speed = v;
}

void RepeatRule(Program& p, int value) {
  const int b = CursorBlock(p);
  if (value <= 1) {
    if (KindOf(p, b) > 1) ClearFollowers(p, b);
    SetRepeat(p, b, K::None, 1);
  } else if (value <= 9) {
    // Block b now has a mark of its own, and what followed it becomes its group. With 3 on block 5
    // and S on 6 and 7, a 2 on block 6 leaves 5 as a plain Repeat, makes 6 a RepeatRunStart and
    // keeps 7 as its SameRepeat.
    EndGroupBefore(p, b);
    int16_t kind = K::Repeat;
    if (KindOf(p, b + 1) == K::SameRepeat) {
      kind = K::RepeatRunStart;
    } else if (KindOf(p, b + 1) == K::SameEcho) {
      kind = K::RepeatRunStart;
      ConvertFollowers(p, b, K::SameEcho, K::SameRepeat);
    }
    SetRepeat(p, b, kind, int16_t(value));
  } else if (value == kE || value == kBigE) {
    EndGroupBefore(p, b);
    ConvertFollowers(p, b, K::SameRepeat, K::SameEcho);
    SetRepeat(p, b, K::Echo, 128);
  } else if (value == kS || value == kBigS) {
    if (b == 1) return ReportError(p, "ERROR:  Same can't be on first block.");
    int16_t kind, convert;
    // The block before decides which group b joins, and the followers behind b must change to the
    // same kind. With 3 on block 5, E on 6 and S on 7, an S on block 6 makes 5 a RepeatRunStart
    // and both 6 and 7 SameRepeat.
    switch (KindOf(p, b - 1)) {
      case K::Echo:
      case K::SameEcho:
        kind = K::SameEcho;
        convert = K::SameRepeat;
        break;
      case K::Repeat:
        p.Effects.Block(b - 1).repeatKind = K::RepeatRunStart;
        [[fallthrough]];
      case K::RepeatRunStart:
      case K::SameRepeat:
        kind = K::SameRepeat;
        convert = K::SameEcho;
        break;
      default:
        // No group to join (or a kind no editor wrote): "same" acts as a clear.
        ClearFollowers(p, b);
        return SetRepeat(p, b, K::None, 1);
    }
    ConvertFollowers(p, b, convert, kind);
    SetRepeat(p, b, kind, 255);
  } else {
    ReportError(p, "ERROR:  Enter 0, 2-9, E or S");
  }
}

}  // namespace orbeline
