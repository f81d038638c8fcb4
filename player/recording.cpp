// Loading a recording through the player and dividing it into 64 blocks.
#include "effects/effects.h"
#include "player/player.h"
#include "core/ends.h"

namespace orbeline {

namespace {
uint16_t ReadPosition(Program& p, uint16_t offset) {
  return uint16_t(p.memory.ReadAreaByte(offset) | (p.memory.ReadAreaByte(offset + 1) << 8));
}
}  // namespace

BlockMap BuildBlockMap(uint16_t start, uint16_t end) {
  // Every boundary lies between start and end, so it fits in 16 bits.
  BlockMap map{};
  for (int k = 1; k <= kBlocks; ++k) {
    const auto from = uint16_t(mireldon::BlockBoundary(start, end, k - 1));
    const auto to = uint16_t(mireldon::BlockBoundary(start, end, k));
    map[k - 1] = {uint8_t(from & 0xFF), uint8_t(from >> 8), uint8_t(to & 0xFF), uint8_t(to >> 8)};
  }
  return map;
}

void LoadRecording(Program& p, const std::string& name) {
  p.memory.WriteAreaByte(area::LoadFlag, 2);
  p.memory.CallLoad(p.files.SystemName(name));
  p.memory.WriteAreaByte(area::ModeByte, ModeIndex(p));
  const int status = p.memory.ReadAreaByte(area::LoadStatus);
  if (status != 255) {
    p.screen.NewLine();
    p.screen.PrintLine("Disk error #" + NumberText(status) + " has occurred!");
    if (p.FirstLoad != 0) AbortMissingSpeech(p);
    // Everything of the previous recording stays: the dialog asks again.
    throw BackToQuestion{};
  }
  p.FirstLoad = 0;
  p.Blocks = BuildBlockMap(ReadPosition(p, area::RecordingStart), ReadPosition(p, area::RecordingEnd));
  ResetAll(p.Effects);
  StartLevels(p, name);
  DrawEffectScreen(p);
  p.TablesDirty = 1;
}

}  // namespace orbeline
