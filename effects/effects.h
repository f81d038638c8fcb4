#pragma once
// The effect table's resets and the effect screen: what the recording load,
// the dialogs, the menu and the row editor redraw.
#include <cstdint>
#include <optional>

#include "core/ends.h"
#include "core/program.h"
#include "effects/glyphs.h"

namespace orbeline {

// The labels, fill characters and hints of the four rows (set once at start-up).
void SetEditRows(Program& p);
void ResetAll(EffectTable& t);
void ClearRow(Program& p, int row);

// What the cell of `block` (1..64) on `row` shows for the current values.
uint8_t CellCode(const Program& p, int row, int block);
// Rewrites the cell of `block` on `row` by the cell rules; a block outside
// 1..64 has no cell and is left alone.
void WriteCell(Program& p, int row, int block);
void DrawEffectScreen(Program& p);
// The failure with which DrawEffectScreen ends the program for `t`, or
// nothing: a cursor off the screen, which only a settings file brings.
std::optional<Fatal> EffectScreenFailure(const EffectTable& t);

}  // namespace orbeline
