#include <optional>
#include <string>

#include "editor/editor.h"
#include "player/player.h"
#include "core/keys.h"
#include "core/ends.h"
#include "core/message_window.h"
#include "effects/effects.h"

namespace orbeline {

namespace {

constexpr int kLastCellColumn = kFirstCellColumn + kBlocks - 1;  // 78

// Positions in EditKeys.
constexpr int kSelectLast = PositionIn(kEditKeyList, key::F6),
              kPlay = PositionIn(kEditKeyList, key::F9), kEnd = PositionIn(kEditKeyList, key::F10),
              kJumpLeft = PositionIn(kEditKeyList, key::Home),
              kJumpRight = PositionIn(kEditKeyList, key::PgUp),
              kLeft = PositionIn(kEditKeyList, key::Left),
              kRight = PositionIn(kEditKeyList, key::Right),
              kFirstValue = PositionIn(kEditKeyList, uint8_t(kValueChars.front())),
              kLastValue = kFirstValue + int(kValueChars.size()) - 1,
              kClear = PositionIn(kEditKeyList, key::Esc),
              kLeave = PositionIn(kEditKeyList, key::Enter);
// F3..F6 select the rows Buffer..Repeat by their position.
static_assert(PositionIn(kEditKeyList, key::F3) == Buffer && kSelectLast == Repeat);

void ShowPrompt(Program& p) {
  auto& s = p.screen;
  ClearMessageWindow(p);
  s.NewLine();
  s.PrintLine(std::string("Please enter ") + p.EditRows[p.CurrentRow].hint +
              "  or  F9 for playback,");
  s.PrintLine(std::string(1, char(glyph::LeftArrow)) + ", " + char(glyph::RightArrow) +
              ", HOME and PG UP (above arrow keys), ESC (clear), or ENTER (end)");
}

// The position in EditKeys of the key read within one half of the blink, or
// 0 when none came (a key that is no edit key only ends the half early).
int ReadEditKey(Program& p) {
  auto code = ReadKeyTimed(p);
  return code ? KeyPosition(p.EditKeys, *code) : 0;
}

// Blinks the full block on the current cell until an edit key comes; the
// cell shows its own character again before the key is returned.
int Blink(Program& p) {
  auto& s = p.screen;
  const int line = ContentLine(p.CurrentRow), column = p.EditColumn;
  p.SavedCell = s.ReadCode(line, column);
  for (;;) {
    s.Put(line, column, glyph::FullBlock);
    int pos = ReadEditKey(p);
    s.Put(line, column, p.SavedCell);
    if (pos) return pos;
    pos = ReadEditKey(p);
    s.Put(line, column, p.SavedCell);
    if (pos) return pos;
  }
}

// The ruler marks: blocks 1, 8, 16, ..., 56, 64.
int JumpLeft(int block) {
  for (int n = block - 1;; --n) {
    if (n < 1) return 1;
    if (n % 8 == 0) return n;
  }
}

int JumpRight(int block) {
  for (int n = block + 1;; ++n) {
    if (n > kBlocks) return kBlocks;
    if (n % 8 == 0) return n;
  }
}

void ApplyValueRule(Program& p, int value) {
  switch (p.CurrentRow) {
    case Buffer: BufferRule(p, value); break;
    case Pause: PauseRule(p, value); break;
    case Speed: SpeedRule(p, value); break;
    case Repeat: RepeatRule(p, value); break;
  }
}

}  // namespace

void RowEditor(Program& p, int row) {
  if (row < Buffer || row > Repeat) return;
  p.EditColumn = kFirstCellColumn;
  int pos = row;  // starts as if F3..F6 had been pressed
  for (;;) {
    const int block = BlockAtColumn(p.EditColumn);
    if (pos <= kSelectLast) {
      p.CurrentRow = int16_t(pos);
      p.TablesDirty = 1;
      ShowPrompt(p);
    } else if (pos == kPlay) {
      if (PlayRange(p)) ShowPrompt(p);
    } else if (pos == kEnd) {
      ConfirmEnd(p);
      ShowPrompt(p);
    } else if (pos == kJumpLeft) {
      p.EditColumn = int16_t(ColumnOf(JumpLeft(block)));
    } else if (pos == kJumpRight) {
      p.EditColumn = int16_t(ColumnOf(JumpRight(block)));
    } else if (pos == kLeft) {
      if (p.EditColumn > kFirstCellColumn) --p.EditColumn;
    } else if (pos == kRight) {
      if (p.EditColumn < kLastCellColumn) ++p.EditColumn;
    } else if (pos >= kFirstValue && pos <= kLastValue) {
      p.TablesDirty = 1;
      p.RedrawWindow = 0;
      ApplyValueRule(p, pos - kFirstValue);
      if (p.RedrawWindow == 1) ShowPrompt(p);
    } else if (pos == kClear) {
      ClearRow(p, p.CurrentRow);
    } else if (pos == kLeave) {
      p.TablesDirty = 1;
      p.RedrawWindow = 1;
      return;
    }
    ShowBlockFacts(p, BlockAtColumn(p.EditColumn));
    pos = Blink(p);
  }
}

}  // namespace orbeline
