/*
 * Takes the program from its start into the main menu. StartUp finds the resident player through
 * the vectors that point to its name, which also sets the memory area used from then on, then
 * fills in the mode, presets and key sets, loads the start recording and enters MainMenu. The menu
 * loop has no exit of its own: it is left by an exception, as FindPlayer leaves with ProgramEnd
 * when there is no player. WindowRefusal uses the same search, then a load, to measure a
 * recording.
 */
#include "shell/shell.h"

#include "core/ends.h"
#include "core/keys.h"
#include "core/message_window.h"
#include "editor/editor.h"
#include "effects/effects.h"
#include "files/files.h"
#include "player/player.h"

namespace orbeline {

namespace {
constexpr const char* kCredit = "Written by the ORBELINE developers";
constexpr const char* kRights = "Free software: you may copy and change it";
}  // namespace

// The lowest matching vector wins. `name` needs at least 11 characters, since name[0] to name[11]
// are compared and a std::string can be indexed up to its terminating zero.
std::optional<uint16_t> PlayerSegment(platform::PlayerMemory& memory, const std::string& name) {
  for (int n = 0x40; n <= 0x7F; ++n) {
    auto v = memory.ReadVector(n);
    if (v.segment == 0 || v.segment > 65024) continue;
    bool same = true;
    // The offset wraps inside the segment as 16-bit addresses do: FFFFh is followed by 0000h.
    for (int i = 0; i < 12; ++i)
      if (memory.ReadFarByte(v.segment, uint16_t(v.offset + i)) != static_cast<uint8_t>(name[i]))
        same = false;
    if (same) return v.segment;
  }
  return std::nullopt;
}

void FindPlayer(Program& p) {
  auto& s = p.screen;
  s.ClearScreen();
  s.NewLine();
  s.PrintLine("One moment please...");
  // The search compares exact bytes, so the name is raised first: 'a' (97) becomes 'A' (65).
  for (auto& c : p.PlayerName)
    if (static_cast<uint8_t>(c) > 96) c = static_cast<char>(c - 32);

  if (auto segment = PlayerSegment(p.memory, p.PlayerName)) {
    p.memory.SetArea(*segment);
    return;
  }
  s.NewLine();
  s.NewLine();
  s.PrintLine(p.PlayerName + " has not been installed in memory.");
  s.PrintLine("You must exit BASIC and load " + p.PlayerName + " from the DOS prompt.");
  s.PrintLine("Then RUN this program again.");
  throw ProgramEnd{};
}

std::string WindowRefusal(platform::PlayerMemory& memory, platform::Files& files,
                          const std::string& recording, const std::string& text, uint32_t from) {
  const auto segment = PlayerSegment(memory, mireldon::kPlayerName);
  if (!segment) return "";
  memory.SetArea(*segment);
  memory.CallLoad(files.SystemName(recording), text);
  if (memory.ReadAreaByte(area::LoadStatus) != 255) return "";
  // A start equal to the length is refused too: of 500 hundredths, 499 passes and 500 does not.
  return from >= RecordingHundredths(memory) ? "the recording ends before the window starts" : "";
}

void MainMenu(Program& p) {
  auto& s = p.screen;
  for (;;) {
    ClearMessageWindow(p);
    ShowRecordingFacts(p);
    // Cleared before the first key is read, so a request left from earlier does not redraw the
    // menu again.
    p.RedrawWindow = 0;
    s.PrintLine("         F1 - Load a file                   F2 - Save edited values");
    s.PrintLine("         F3 - How much to playback          F4 - Pauses");
    s.PrintLine("         F5 - Edit speed of playback        F6 - Put in repeat and echo");
    s.PrintLine("         F7 - Toggle playback  - " + p.ModeNames[p.PlaybackMode == 0 ? 0 : 1] +
                "   F8 - Adjust speed of presets");
    s.PrintLine("         F9 - Play back your creation       F10- End program");
    do {
      int pos;
      // Positions count from 1; 0 means a key outside the current set, which is dropped.
      while ((pos = KeyPosition(p.MenuKeys, ReadKey(p))) == 0) {
      }
      switch (pos) {
        case PositionIn(kMenuKeyList, key::F1): LoadDialog(p); break;
        case PositionIn(kMenuKeyList, key::F2): SaveDialog(p); break;
        case PositionIn(kMenuKeyList, key::F3):
        case PositionIn(kMenuKeyList, key::F4):
        case PositionIn(kMenuKeyList, key::F5):
        case PositionIn(kMenuKeyList, key::F6):
          // The row is the key's distance from F3: F3 gives Buffer, the next key in the list
          // Buffer + 1. The order of these keys must therefore match that of the rows.
          RowEditor(p, pos - PositionIn(kMenuKeyList, key::F3) + Buffer);
          break;
        case PositionIn(kMenuKeyList, key::F7): TogglePlaybackMode(p); break;
        case PositionIn(kMenuKeyList, key::F8): EditSpeedPresets(p); break;
        case PositionIn(kMenuKeyList, key::F9): PlayRange(p); break;
        case PositionIn(kMenuKeyList, key::F10): ConfirmEnd(p); break;
        case PositionIn(kMenuKeyList, key::CtrlL):
          DrawEffectScreen(p);
          p.screen.Repaint();
          break;
        default: {
          // Only --window put more keys in the set: Alt-Left and '<' go back.
          const uint8_t code = p.MenuKeys[size_t(pos - 1)];
          if (MoveWindow(p, code == key::AltLeft || code == '<' ? -1 : 1)) ShowRecordingFacts(p);
          break;
        }
      }
    } while (p.RedrawWindow != 1);
  }
}

void StartUp(Program& p) {
  auto& s = p.screen;
  // Comes before the area writes below, which go into the segment found here.
  FindPlayer(p);

  s.ResetWindow();
  s.ClearScreen();
  s.SetColours(kBrightWhite, kBlack);
  s.Locate(5, 1);
  for (const char* line : {"ORBELINE", "Buffer playback special affects program", kCredit, kRights}) {
    CentreLine(p, line);
    s.NewLine();
  }

  p.PlaybackMode = 1;
  p.PresetStep = 5;
  p.memory.WriteAreaByte(area::RunFlag, 1);
  p.memory.WriteAreaByte(area::ModeByte, 1);

  // The blank after "(CLOCK)" makes both names 8 characters wide, so F8's text keeps its column in
  // the menu.
  p.ModeNames = {"(NORMAL)", "(CLOCK) "};
  ResetSpeedPresets(p);

  p.keyboard.SetFunctionKeysAsChars(true);
  BuildKeySets(p);
  SetEditRows(p);

  for (uint16_t off = area::EightsTable; off < area::EightsTable + 64; ++off)
    p.memory.WriteAreaByte(off, 8);

  p.FileName = p.StartRecording;
  // Set for this load alone; it is 0 again before the menu, where F1 can load another file.
  p.FirstLoad = 1;
  p.TablesDirty = 1;
  LoadRecording(p, p.FileName);
  p.FirstLoad = 0;
  MainMenu(p);
}

}  // namespace orbeline
