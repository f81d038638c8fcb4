#pragma once
// The message window (rows 19 to 24) that the menu, the editor, the preset
// screen and the dialogs all print into.
#include <string_view>

#include "core/program.h"

namespace orbeline {

constexpr int kMessageTop = 19, kMessageBottom = 24;

int CentreColumn(int length);
void CentreLine(Program& p, std::string_view text);
void ClearMessageWindow(Program& p);
// "Press a key..." on the last row, waits for one, clears the window.
void PressAKey(Program& p);
// The bell, the message and "Press a key...".
void ReportError(Program& p, std::string_view message);

}  // namespace orbeline
