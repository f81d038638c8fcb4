#pragma once
// Recording load and block map, playback tables, speed presets and mode.
#include <cstdint>
#include <string>

#include "shell/program.h"

namespace orbeline {

void LoadRecording(Program& p, const std::string& name);
BlockMap BuildBlockMap(uint16_t start, uint16_t end);

void PlayRange(Program& p);
void BuildPlayerTables(Program& p);

void ComputeSpeedTable(Program& p);
void ResetSpeedPresets(Program& p);
void ApplyPlaybackMode(Program& p);
void TogglePlaybackMode(Program& p);
void EditSpeedPresets(Program& p);

}  // namespace orbeline
