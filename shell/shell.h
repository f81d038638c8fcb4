#pragma once
// Start-up, the player search, the title, and the main menu.
#include "core/program.h"

namespace orbeline {

void StartUp(Program& p);  // never returns normally: every end throws ProgramEnd
void FindPlayer(Program& p);
void MainMenu(Program& p);

}  // namespace orbeline
