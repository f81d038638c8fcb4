#pragma once
// The effects the user edits: per block a pause, a speed and a repeat/echo
// mark, and the two cursors that bound the stretch to play.
//
// Fields are 16-bit signed as a settings file stores them; a file can bring
// any value, so nothing that reads them may assume the editor's ranges.
#include <array>
#include <cstdint>

#include "contract/protocol.h"

namespace orbeline {

constexpr int kBlocks = mireldon::kBlocks;
constexpr int kFirstCellColumn = 15;  // the column of block 1's cell
constexpr int ColumnOf(int block) { return block + kFirstCellColumn - 1; }
constexpr int BlockAtColumn(int column) { return column - kFirstCellColumn + 1; }

namespace RepeatKind {
constexpr int16_t None = 0;
constexpr int16_t Repeat = 1;          // a repeat group of this block alone
constexpr int16_t RepeatRunStart = 2;  // first block of a repeat group of several
constexpr int16_t SameRepeat = 3;      // continues the repeat group before it
constexpr int16_t Echo = 4;            // first (or only) block of an echo group
constexpr int16_t SameEcho = 5;        // continues the echo group before it
}  // namespace RepeatKind

struct BlockEffects {
  int16_t pause = 0;        // 0..9, 0 = no pause
  int16_t speed = 5;        // effective speed digit 1..9, typed or inherited
  int16_t speedSet = 0;     // 1 when a digit was typed for this block
  int16_t repeatValue = 1;  // 1 none, 2..9 count, 128 echo, 255 same
  int16_t repeatKind = RepeatKind::None;
  bool operator==(const BlockEffects&) const = default;
};

struct EffectTable {
  std::array<BlockEffects, kBlocks> blocks{};  // block b at blocks[b - 1]
  int16_t cursor1 = 1;
  int16_t cursor2 = kBlocks;

  BlockEffects& Block(int b) { return blocks[b - 1]; }
  const BlockEffects& Block(int b) const { return blocks[b - 1]; }
  bool operator==(const EffectTable&) const = default;
};

// The four editable rows, numbered as the menu's F3..F6.
enum EditRow : int { Buffer = 1, Pause = 2, Speed = 3, Repeat = 4 };

struct EditRowInfo {
  const char* label;  // 12 characters
  uint8_t fill;       // cell code for "nothing set"
  const char* hint;   // shown in the editor's prompt
};

inline int ContentLine(int row) { return 3 * row - 1; }

}  // namespace orbeline
