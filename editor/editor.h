#pragma once
// The row editor and the value rules.
#include "core/program.h"

namespace orbeline {

void RowEditor(Program& p, int row);
void BufferRule(Program& p, int value);
void PauseRule(Program& p, int value);
void SpeedRule(Program& p, int value);
void RepeatRule(Program& p, int value);

}  // namespace orbeline
