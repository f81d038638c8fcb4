#include "shell/shell.h"

#include <cmath>

#include "editor/editor.h"
#include "files/files.h"
#include "player/player.h"
#include "shell/keys.h"

namespace orbeline {

namespace {
constexpr const char* kCredit = "Written by the ORBELINE developers";
constexpr const char* kRights = "Free software: you may copy and change it";
}  // namespace

int CentreColumn(int length) {
  // 40 - n/2 rounded to the nearest whole number, a half to the even one.
  return static_cast<int>(std::nearbyint(40.0 - length / 2.0));
}

void CentreLine(Program& p, std::string_view text) {
  p.screen.MoveToColumn(CentreColumn(static_cast<int>(text.size())));
  p.screen.PrintLine(text);
}

void FindPlayer(Program& p) {
  auto& s = p.screen;
  s.ClearScreen();
  s.NewLine();
  s.PrintLine("One moment please...");
  for (auto& c : p.PlayerName)
    if (static_cast<uint8_t>(c) > 96) c = static_cast<char>(c - 32);

  for (int n = 0x40; n <= 0x7F; ++n) {
    auto v = p.memory.ReadVector(n);
    if (v.segment == 0 || v.segment > 65024) continue;
    bool same = true;
    for (int i = 0; i < 12; ++i)
      if (p.memory.ReadFarByte(v.segment, uint16_t(v.offset + i)) !=
          static_cast<uint8_t>(p.PlayerName[i]))
        same = false;
    if (same) {
      p.memory.SetArea(v.segment);
      return;
    }
  }
  s.NewLine();
  s.NewLine();
  s.PrintLine(p.PlayerName + " has not been installed in memory.");
  s.PrintLine("You must exit BASIC and load " + p.PlayerName + " from the DOS prompt.");
  s.PrintLine("Then RUN this program again.");
  throw ProgramEnd{};
}

void ClearMessageWindow(Program& p) {
  p.RedrawWindow = 1;
  p.screen.SetWindow(kMessageTop, kMessageBottom);
  p.screen.ClearWindow();
  p.screen.ResetWindow();
  p.screen.Locate(kMessageTop, 1);
  p.screen.ShowCursor(false);
}

void PressAKey(Program& p) {
  p.screen.Locate(24, 33);
  p.screen.Print("Press a key...");
  ReadKey(p);
  ClearMessageWindow(p);
}

void ConfirmEnd(Program& p) {
  auto& s = p.screen;
  ClearMessageWindow(p);
  s.ShowCursor(true);
  s.NewLine();
  CentreLine(p, "End program, are you sure? (Y/N)");
  uint8_t k = ReadKey(p);
  if (k == 'y' || k == 'Y') {
    s.SetColours(kBrightWhite, kBlack);
    s.ResetWindow();
    s.ClearScreen();
    s.Locate(1, 1);
    s.ShowCursor(true);
    p.memory.WriteAreaByte(area::LoadFlag, 0);
    p.memory.WriteAreaByte(area::RunFlag, 0);
    p.memory.WriteAreaByte(area::ModeByte, 0);
    throw ProgramEnd{true};
  }
}

void AbortMissingSpeech(Program& p) {
  p.screen.NewLine();
  p.screen.NewLine();
  p.screen.PrintLine("SPEECH.SPK is not on the disk or directory, aborting.");
  p.screen.NewLine();
  throw ProgramEnd{};
}

void MainMenu(Program& p) {
  auto& s = p.screen;
  for (;;) {
    ClearMessageWindow(p);
    p.RedrawWindow = 0;
    s.PrintLine("         F1 - Load a file                   F2 - Save edited values");
    s.PrintLine("         F3 - How much to playback          F4 - Pauses");
    s.PrintLine("         F5 - Edit speed of playback        F6 - Put in repeat and echo");
    s.PrintLine("         F7 - Toggle playback  - " + p.ModeNames[p.PlaybackMode == 0 ? 0 : 1] +
                "   F8 - Adjust speed of presets");
    s.PrintLine("         F9 - Play back your creation       F10- End program");
    do {
      int pos;
      while ((pos = KeyPosition(p.MenuKeys, ReadKey(p))) == 0) {
      }
      switch (pos) {
        case 1: LoadDialog(p); break;
        case 2: SaveDialog(p); break;
        case 3: case 4: case 5: case 6: RowEditor(p, pos - 2); break;
        case 7: TogglePlaybackMode(p); break;
        case 8: EditSpeedPresets(p); break;
        case 9: PlayRange(p); break;
        case 10: ConfirmEnd(p); break;
        case 11:  // Ctrl-L
          DrawEffectScreen(p);
          s.Repaint();
          break;
      }
    } while (p.RedrawWindow != 1);
  }
}

void StartUp(Program& p) {
  auto& s = p.screen;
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

  p.ModeNames = {"(NORMAL)", "(CLOCK) "};
  ResetSpeedPresets(p);

  p.keyboard.SetFunctionKeysAsChars(true);
  BuildKeySets(p);
  SetEditRows(p);

  for (uint16_t off = area::EightsTable; off < area::EightsTable + 64; ++off)
    p.memory.WriteAreaByte(off, 8);

  p.FileName = "SPEECH.SPK";
  p.FirstLoad = 1;
  p.TablesDirty = 1;
  LoadRecording(p, p.FileName);
  p.FirstLoad = 0;
  MainMenu(p);
}

}  // namespace orbeline
