/*
 * Prints a last report or asks the end question, then throws ProgramEnd, which unwinds to main;
 * only ConfirmEnd can return to its caller.
 */
#include "core/ends.h"

#include <string>

#include "core/keys.h"
#include "core/message_window.h"

namespace orbeline {

std::string NonRecoverableText(const Fatal& f) {
  return "We have a non-recoverable error.  Error # " + std::to_string(f.code) + " In line # " +
         std::to_string(f.location);
}

void NonRecoverableError(Program& p, int code, int location) {
  p.Levels.shown = false;  // the report's lines may run into rows 15 to 18
  p.screen.ResetWindow();
  p.screen.NewLine();
  p.screen.PrintLine(NonRecoverableText({code, location}) + " ");
  throw ProgramEnd{};
}

void ConfirmEnd(Program& p) {
  auto& s = p.screen;
  ClearMessageWindow(p);
  s.ShowCursor(true);
  s.NewLine();
  CentreLine(p, "End program, are you sure? (Y/N)");
  uint8_t k = ReadKey(p);
  // Any other accepted key returns with the question still in the window; ClearMessageWindow has
  // set RedrawWindow, so the window's owner knows to print again.
  if (k == 'y' || k == 'Y') {
    s.SetColours(kBrightWhite, kBlack);
    s.ResetWindow();
    s.ClearScreen();
    s.Locate(1, 1);
    s.ShowCursor(true);
    // These flags lie in the player's area, not in Program, so they are cleared before the throw.
    p.memory.WriteAreaByte(area::LoadFlag, 0);
    p.memory.WriteAreaByte(area::RunFlag, 0);
    p.memory.WriteAreaByte(area::ModeByte, 0);
    throw ProgramEnd{true};
  }
}

void AbortMissingSpeech(Program& p) {
  p.screen.NewLine();
  p.screen.NewLine();
  p.screen.PrintLine(p.StartRecording + " is not on the disk or directory, aborting.");
  p.screen.NewLine();
  throw ProgramEnd{};
}

}  // namespace orbeline
