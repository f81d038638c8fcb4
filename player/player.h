#pragma once
// Recording load and block map, playback tables, speed presets and mode.
#include <array>
#include <cstdint>
#include <string>

#include "core/program.h"

namespace orbeline {

void LoadRecording(Program& p, const std::string& name);
// The loaded recording's length in hundredths, its last one counted whole.
uint32_t RecordingHundredths(platform::PlayerMemory& m);
BlockMap BuildBlockMap(uint16_t start, uint16_t end);
// --window: the next window (direction 1) or the one before (-1), its blocks
// made again with the effect table kept. False when there is none that way.
bool MoveWindow(Program& p, int direction);

// F9. True when a failure (or the one notice of a run) took the message
// window: the caller draws its own screen there again. Builds the tables
// first when TablesDirty says so.
bool PlayRange(Program& p);

using AreaBytes = std::array<uint8_t, area::Size>;
using SpeedTable = std::array<int16_t, 10>;  // speed byte by digit, entries 1..9

// The player's area after F9's table build, and the stretch A..B it plays.
struct PlayerTables {
  AreaBytes area;
  int16_t first, last;
};
// `now` with every address entry and the tables of blocks A..B (the
// cursors) written as F9 writes them; every other byte stays as it is.
PlayerTables BuildPlayerTables(const AreaBytes& now, const EffectTable& effects, const BlockMap& map,
                               const SpeedTable& speeds);

// The mode as an index into the per-mode arrays: 0 Normal, anything else
// Clock. Only a damaged settings file brings a value other than 0 or 1.
inline int ModeIndex(const Program& p) { return p.PlaybackMode == 0 ? 0 : 1; }

// The default presets, by mode: minimum, middle, maximum.
constexpr std::array<std::array<int16_t, 3>, 2> kDefaultPresets{{{225, 241, 255}, {100, 140, 255}}};

// The speed bytes of the digits from one mode's presets (minimum, middle,
// maximum).
SpeedTable SpeedTableOf(const std::array<int16_t, 3>& preset);
void ComputeSpeedTable(Program& p);
void ResetSpeedPresets(Program& p);
void ApplyPlaybackMode(Program& p);
void TogglePlaybackMode(Program& p);
void EditSpeedPresets(Program& p);

}  // namespace orbeline
