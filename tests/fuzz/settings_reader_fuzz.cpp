// libFuzzer target: any bytes as a settings file, read the way the load
// dialog reads one, then shown and turned into the player's tables as a
// loaded file is. Nothing may crash, read or write out of bounds, or leave a
// file open; the mode is always 0 or 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "effects/effects.h"
#include "files/files.h"
#include "platform/scripted_files.h"
#include "player/player.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::ScriptedPlayerMemory memory;  // 1 MiB: made once
  platform::Screen screen;
  platform::ScriptedClock clock;
  platform::ScriptedKeyboard keys{clock};
  platform::ScriptedFiles files;
  orbeline::Program p{screen, keys, clock, files, memory};
  orbeline::SetEditRows(p);
  orbeline::ResetAll(p.Effects);
  orbeline::ResetSpeedPresets(p);
  p.Blocks = orbeline::BuildBlockMap(4660, 22136);

  files.AddFile("F.BUF", std::string(reinterpret_cast<const char*>(data), size));
  bool complete = false;
  try {
    orbeline::ReadSettingsFile(p, "F.BUF");
    complete = true;
  } catch (const orbeline::BackToQuestion&) {
  }
  if (p.PlaybackMode != 0 && p.PlaybackMode != 1) abort();
  if (files.OpenHandles() != 0) abort();
  if (complete) {
    try {
      orbeline::DrawEffectScreen(p);
    } catch (const orbeline::ProgramEnd&) {
      // a cursor column off the screen ends the program by design
    }
    (void)orbeline::BuildPlayerTables(orbeline::AreaBytes{}, p.Effects, p.Blocks, p.SpeedTable);
  }
  return 0;
}
