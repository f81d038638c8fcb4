#pragma once
// Start-up, the main menu, the message window and the end of the program.
#include <string_view>

#include "shell/program.h"

namespace orbeline {

// The MessageWindow: rows 19 to 24.
constexpr int kMessageTop = 19, kMessageBottom = 24;

void StartUp(Program& p);  // never returns normally: every end throws ProgramEnd
void FindPlayer(Program& p);
int CentreColumn(int length);
void CentreLine(Program& p, std::string_view text);
void ClearMessageWindow(Program& p);
void PressAKey(Program& p);
void MainMenu(Program& p);
void ConfirmEnd(Program& p);
[[noreturn]] void AbortMissingSpeech(Program& p);

}  // namespace orbeline
