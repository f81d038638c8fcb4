// A small program on the real front end, for the terminal tests: a known
// screen, and the last key as the keyboard decoded it.
//
//   row 1       "front end probe"
//   rows 3-6    the 256 CP437 codes, 64 to a row
//   row 8       "0123456789ABCDEF", each character in its DOS colour on black
//   row 12      "key N: ext 59" or "key N: chr 27" (N counts the keys)
//   row 25      "Z" in column 80
//
// Keys: q ends with a clean terminal, Q clears the screen but for "left
// behind" on row 2 and ends leaving that text in the terminal, b rings
// the bell, t switches F1..F10 to the characters 128..137, x flips the cell
// at row 20, column 31 between 176 and '5' and changes nothing else. It
// writes its process id to probe.pid in the working directory, ends with
// status 0 on SIGINT, SIGTERM and SIGHUP, and prints "ended by a signal"
// then.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/clock.h"
#include "platform/real/terminal.h"
#include "platform/screen.h"

namespace {
struct Ended {};
}  // namespace

int main() {
  if (FILE* f = std::fopen("probe.pid", "w")) {
    std::fprintf(f, "%d\n", int(getpid()));
    std::fclose(f);
  }
  platform::Screen s;
  platform::SteadyClock clock;
  platform::Terminal terminal(s);
  platform::TerminalKeyboard keyboard(terminal, clock);
  keyboard.OnEndRequest([] { throw Ended{}; });

  s.SetColours(15, 0);
  s.ClearScreen();
  s.ShowCursor(false);
  s.Put(1, 1, "front end probe");
  for (int code = 0; code < 256; ++code) s.Put(3 + code / 64, 1 + code % 64, uint8_t(code));
  for (int c = 0; c < 16; ++c) {
    s.SetColours(uint8_t(c), 0);
    s.Put(8, 1 + c, "0123456789ABCDEF"[c]);
  }
  s.SetColours(15, 0);
  s.Put(25, 80, 'Z');
  s.Put(20, 31, '5');

  bool as_chars = false;
  int count = 0;
  try {
    for (;;) {
      const platform::RawKey k = keyboard.Wait();
      if (!k.extended && k.code == 'x') {
        s.Put(20, 31, s.ReadCode(20, 31) == '5' ? uint8_t(176) : uint8_t('5'));
        continue;
      }
      const std::string line = "key " + std::to_string(++count) + ": " +
                               (k.extended ? "ext " : "chr ") + std::to_string(k.code);
      s.Put(12, 1, line + std::string(80 - line.size(), ' '));
      if (k.extended) continue;
      if (k.code == 'q') {
        terminal.Restore(false);
        return 0;
      }
      if (k.code == 'Q') {
        s.ClearScreen();
        s.Put(2, 1, "left behind");
        terminal.Restore(true);
        return 0;
      }
      if (k.code == 'b') s.Bell();
      if (k.code == 't') keyboard.SetFunctionKeysAsChars(as_chars = !as_chars);
    }
  } catch (const Ended&) {
    terminal.Restore(false);
    std::puts("ended by a signal");
  }
  return 0;
}
