// Placeholder bodies until the player subsystem is built; replaced file by file.
#include "player/player.h"

namespace orbeline {
void LoadRecording(Program&, const std::string&) {}
BlockMap BuildBlockMap(uint16_t, uint16_t) { return {}; }
void PlayRange(Program&) {}
void BuildPlayerTables(Program&) {}
void ComputeSpeedTable(Program&) {}
void ResetSpeedPresets(Program&) {}
void ApplyPlaybackMode(Program&) {}
void TogglePlaybackMode(Program&) {}
void EditSpeedPresets(Program&) {}
}  // namespace orbeline
