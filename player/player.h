#pragma once
// Recording load and block map, playback tables, speed presets and mode.
#include <array>
#include <cstdint>
#include <string>

#include "core/program.h"

namespace orbeline {

void LoadRecording(Program& p, const std::string& name);
BlockMap BuildBlockMap(uint16_t start, uint16_t end);
// --window: the next window (direction 1) or the one before (-1), its blocks
// made again with the effect table kept. False when there is none that way.
bool MoveWindow(Program& p, int direction);

// F9. True when a failure (or the one notice of a run) took the message
// window: the caller draws its own screen there again.
bool PlayRange(Program& p);
void BuildPlayerTables(Program& p);

// The mode as an index into the per-mode arrays: 0 Normal, anything else
// Clock. Only a damaged settings file brings a value other than 0 or 1.
inline int ModeIndex(const Program& p) { return p.PlaybackMode == 0 ? 0 : 1; }

// The default presets, by mode: minimum, middle, maximum.
constexpr std::array<std::array<int16_t, 3>, 2> kDefaultPresets{{{225, 241, 255}, {100, 140, 255}}};

void ComputeSpeedTable(Program& p);
void ResetSpeedPresets(Program& p);
void ApplyPlaybackMode(Program& p);
void TogglePlaybackMode(Program& p);
void EditSpeedPresets(Program& p);

}  // namespace orbeline
