#pragma once
// Start-up, the player search, the title, and the main menu.
#include <cstdint>
#include <optional>
#include <string>

#include "core/program.h"

namespace orbeline {

void StartUp(Program& p);  // never returns normally: every end throws ProgramEnd
void FindPlayer(Program& p);
// The segment of the player whose name (upper case) a vector points to.
std::optional<uint16_t> PlayerSegment(platform::PlayerMemory& memory, const std::string& name);
// Why --window's start cannot be: the player is given the recording to tell
// its length before anything is drawn. Empty when it fits, or when the
// start-up will tell what is wrong (no player, no recording).
std::string WindowRefusal(platform::PlayerMemory& memory, platform::Files& files,
                          const std::string& recording, const std::string& text, uint32_t from);
void MainMenu(Program& p);

}  // namespace orbeline
