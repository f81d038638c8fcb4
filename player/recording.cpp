// Loading a recording through the player and dividing it into 64 blocks.
#include <algorithm>

#include "effects/effects.h"
#include "player/player.h"
#include "core/ends.h"

namespace orbeline {

uint32_t RecordingHundredths(platform::PlayerMemory& m) {
  auto number = [&](uint16_t offset, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(m.ReadAreaByte(uint16_t(offset + i))) << (8 * i);
    return v;
  };
  const uint64_t rate = number(mireldon::loaded::Rate, 4), frames = number(mireldon::loaded::Frames, 8);
  return rate ? uint32_t((frames * 100 + rate - 1) / rate) : 0;
}

namespace {
uint16_t ReadPosition(Program& p, uint16_t offset) {
  return uint16_t(p.memory.ReadAreaByte(offset) | (p.memory.ReadAreaByte(offset + 1) << 8));
}

void ReportFailure(Program& p, int status) {
  p.screen.NewLine();
  p.screen.PrintLine("Disk error #" + NumberText(status) + " has occurred!");
  if (p.FirstLoad != 0) AbortMissingSpeech(p);
}

// Has the player cover the window [from, from + length), cut at the
// recording's end; 255 or the player's status.
int CallWindow(Program& p, uint32_t from) {
  const uint32_t end = RecordingHundredths(p.memory);
  const uint32_t to = uint32_t(std::min<uint64_t>(uint64_t(from) + p.Window.length, end));
  const int status = p.memory.CallWindow(from, to);
  if (status == 255) {
    p.Window.from = from;
    p.Window.to = to;
  }
  return status;
}

void UseBlocks(Program& p) {
  p.Blocks = BuildBlockMap(ReadPosition(p, area::RecordingStart), ReadPosition(p, area::RecordingEnd));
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
  // The transcript given on the command line is the start-up recording's
  // only: any other finds its own.
  p.memory.CallLoad(p.files.SystemName(name), name == p.StartRecording ? p.StartText : "");
  p.memory.WriteAreaByte(area::ModeByte, ModeIndex(p));
  const int status = p.memory.ReadAreaByte(area::LoadStatus);
  if (status != 255) {
    ReportFailure(p, status);
    // Everything of the previous recording stays: the dialog asks again.
    throw BackToQuestion{};
  }
  if (p.Window.on) {
    uint32_t from = p.Window.from;
    if (from >= RecordingHundredths(p.memory)) {
      if (p.FirstLoad != 0)
        throw WindowPastEnd{"the recording ends before the window starts"};
      from = 0;  // another recording, shorter: its first window
    }
    if (const int w = CallWindow(p, from); w != 255) {
      ReportFailure(p, w);
      throw BackToQuestion{};
    }
  }
  p.FirstLoad = 0;
  UseBlocks(p);
  ResetAll(p.Effects);
  StartWords(p);
  StartLevels(p, name);
  DrawEffectScreen(p);
  p.TablesDirty = 1;
}

bool MoveWindow(Program& p, int direction) {
  if (!p.Window.on) return false;
  const uint32_t end = RecordingHundredths(p.memory), length = p.Window.length;
  uint32_t from;
  if (direction > 0) {
    if (p.Window.to >= end) return false;  // the last window
    from = p.Window.from + length;
  } else {
    if (p.Window.from == 0) return false;
    from = p.Window.from > length ? p.Window.from - length : 0;
  }
  if (const int status = CallWindow(p, from); status != 255) {
    ReportFailure(p, status);
    return false;
  }
  // The effects belong to the blocks: they move on with the window.
  UseBlocks(p);
  StartLevels(p, p.Levels.recording);
  DrawEffectScreen(p);
  p.TablesDirty = 1;
  return true;
}

}  // namespace orbeline
