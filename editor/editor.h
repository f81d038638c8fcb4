#pragma once
// The effect table's resets, the effect screen, the row editor and the value rules.
#include <cstdint>
#include <string_view>

#include "editor/glyphs.h"
#include "shell/program.h"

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

void RowEditor(Program& p, int row);
void ReportError(Program& p, std::string_view message);
void BufferRule(Program& p, int value);
void PauseRule(Program& p, int value);
void SpeedRule(Program& p, int value);
void RepeatRule(Program& p, int value);

}  // namespace orbeline
