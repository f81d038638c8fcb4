/*
 * Clears the message window and prints centred lines, errors and the key prompt in it.
 */
#include "core/message_window.h"

#include <cmath>

#include "core/keys.h"

namespace orbeline {

// A length of 31 gives 24.5 and so column 24; 33 gives 23.5, also 24.
int CentreColumn(int length) {
  // 40 - n/2 rounded to the nearest whole number, a half to the even one.
  return static_cast<int>(std::nearbyint(40.0 - length / 2.0));
}

void CentreLine(Program& p, std::string_view text) {
  p.screen.MoveToColumn(CentreColumn(static_cast<int>(text.size())));
  p.screen.PrintLine(text);
}

void ClearMessageWindow(Program& p) {
  p.RedrawWindow = 1;
  p.screen.SetWindow(kMessageTop, kMessageBottom);
  p.screen.ClearWindow();
  // The window limits only the clearing; it is lifted before the cursor goes to row 19.
  p.screen.ResetWindow();
  p.screen.Locate(kMessageTop, 1);
  p.screen.ShowCursor(false);
}

void PressAKey(Program& p) {
  p.screen.Locate(kMessageBottom, 33);
  p.screen.Print("Press a key...");
  ReadKey(p);
  ClearMessageWindow(p);
}

void ReportError(Program& p, std::string_view message) {
  ClearMessageWindow(p);
  p.screen.Bell();
  p.screen.NewLine();
  p.screen.PrintLine(message);
  PressAKey(p);
}

}  // namespace orbeline
