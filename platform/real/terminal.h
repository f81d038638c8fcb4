#pragma once
// The terminal front end: ncurses draws the screen model in an 80x25 area at
// the top left of the terminal, and the keyboard reads raw key presses from
// the terminal. Only one Terminal may exist at a time (it owns the signal
// handlers).
//
// Drawing happens when the program is about to wait (the keyboard calls
// Draw before it blocks) and sends only the cells that changed since the
// last draw, or everything after Screen::Repaint. The model's 25th row is
// drawn only where the terminal has one: 80x24 is enough. A smaller terminal
// shows a notice instead, and the screen comes back when it grows.
//
// SIGINT, SIGTERM, SIGHUP and SIGQUIT only set a flag; the next wait for a
// key calls the end handler (main makes it throw orbeline::ProgramEnd), so
// the program unwinds through main, which restores the terminal.
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/clock.h"
#include "platform/key_decode.h"
#include "platform/keyboard.h"
#include "platform/screen.h"

namespace platform {

// No terminal, or one that cannot show the screen (no cursor addressing, an
// unknown TERM); what() says which. Thrown before anything is sent.
struct TerminalUnusable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Terminal {
 public:
  // The fewest rows that show the program.
  static constexpr int kMinRows = 24;

  // Takes over the terminal (curses mode). Throws TerminalUnusable, or
  // std::runtime_error when the system fails.
  explicit Terminal(const Screen& screen);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Sends what changed in the model since the last draw, in one update.
  void Draw();

  // Leaves curses mode and gives the terminal back as it was. With
  // keep_text, the model's rows up to the last one that is not blank stay
  // readable after the shell prompt returns. Safe to call more than once.
  void Restore(bool keep_text = false);

  // A signal asked the program to end.
  bool EndRequested() const;
  // Whether the locale's characters are UTF-8 (else ASCII stand-ins).
  bool Utf8() const { return utf8_; }
  // Whether the terminal is too small for the screen and shows the notice.
  bool TooSmall() const { return too_small_; }

  // For the keyboard: the descriptors to wait on, and what to do when the
  // wake-up pipe fires (a resize or an end request).
  int InputFd() const { return input_fd_; }
  int WakeFd() const;
  void HandleWake();
  // The key sequences of this terminal's terminfo entry.
  void DefineKeys(KeyDecoder& decoder) const;

 private:
  // Curses attributes and colour pair of a DOS colour combination.
  struct Look {
    unsigned attrs;
    short pair;
  };
  Look LookOf(uint8_t fg, uint8_t bg);
  void ApplySize();
  void DrawNotice();
  void ShowCursor(bool show);

  const Screen& screen_;
  bool active_ = false;
  bool utf8_ = false;
  bool too_small_ = false;
  bool redraw_all_ = true;
  int input_fd_ = 0;
  int colours_ = 0;  // 0 (none), 8 or 16
  std::array<std::array<Cell, kColumns>, kRows> drawn_{};  // what the terminal shows
  unsigned long drawn_version_ = 0;
  unsigned drawn_bells_ = 0;
  unsigned drawn_repaints_ = 0;
  int cursor_shown_ = -1;  // last curs_set state, -1 unknown
  std::map<int, short> pairs_;  // (fg << 8 | bg) of curses colours -> pair
};

// The real keyboard: raw key presses from the terminal, decoded with PC scan
// codes. Waits block in poll(); an idle program uses no CPU.
class TerminalKeyboard : public Keyboard {
 public:
  TerminalKeyboard(Terminal& terminal, Clock& clock);

  RawKey Wait() override;
  std::optional<RawKey> Poll() override;
  std::optional<RawKey> WaitUntil(double deadline) override;
  void SetFunctionKeysAsChars(bool on) override { fkeys_as_chars_ = on; }
  bool FunctionKeysAsChars() const override { return fkeys_as_chars_; }
  // Whether keys already read from the terminal wait to be taken.
  bool KeyWaiting() const { return decoder_.Holding(); }

  // Called at a wait once a signal asked the program to end, and when the
  // terminal has gone away; it is expected to throw. Without one the
  // keyboard throws std::runtime_error.
  void OnEndRequest(std::function<void()> handler) { on_end_ = std::move(handler); }

 private:
  // Waits until a key arrives or the clock passes `deadline` (none: no
  // limit; a deadline in the past: just look).
  std::optional<RawKey> Take(std::optional<double> deadline);
  bool ReadInput();  // false when nothing could be read
  [[noreturn]] void End();

  Terminal& terminal_;
  Clock& clock_;
  KeyDecoder decoder_;
  bool fkeys_as_chars_ = false;
  double esc_delay_;  // how long a lone ESC waits for the rest of a sequence
  double last_input_ = 0;
  std::function<void()> on_end_;
};

}  // namespace platform
