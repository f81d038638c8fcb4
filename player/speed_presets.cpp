// The playback mode, the two modes' speed presets and the speed table that
// turns the nine speed digits into the player's speed bytes.
#include "player/player.h"

namespace orbeline {

namespace {
// Quotient towards minus infinity: presets out of order (a settings file can
// bring them) give negative differences.
int FloorDiv(int a, int b) {
  int q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
}  // namespace

SpeedTable SpeedTableOf(const std::array<int16_t, 3>& preset) {
  const int min = preset[0], mid = preset[1], max = preset[2];
  SpeedTable t{};
  t[1] = int16_t(min);
  t[5] = int16_t(mid);
  t[9] = int16_t(max);
  const int up = max - mid, down = mid - min;
  for (int i = 6; i <= 8; ++i) t[i] = int16_t(up == 0 ? max : mid + FloorDiv((i - 5) * up, 4));
  for (int i = 2; i <= 4; ++i) t[i] = int16_t(down == 0 ? min : mid - FloorDiv((5 - i) * down, 4));
  return t;
}

void ComputeSpeedTable(Program& p) {
  p.SpeedTable = SpeedTableOf(p.SpeedPresets[ModeIndex(p)]);
  p.TablesDirty = 1;
}

void ResetSpeedPresets(Program& p) {
  p.SpeedPresets = kDefaultPresets;
  ComputeSpeedTable(p);
}

void ApplyPlaybackMode(Program& p) {
  p.PlaybackMode = int16_t(ModeIndex(p));
  p.memory.WriteAreaByte(area::ModeByte, p.PlaybackMode);
  p.PresetStep = int16_t(p.PlaybackMode * 4 + 1);
  ComputeSpeedTable(p);
}

void TogglePlaybackMode(Program& p) {
  p.PlaybackMode = int16_t(1 - ModeIndex(p));
  ApplyPlaybackMode(p);
  p.RedrawWindow = 1;
}

}  // namespace orbeline
