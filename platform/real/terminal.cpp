#include "platform/real/terminal.h"

#include <curses.h>
#include <term.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/colours.h"
#include "platform/cp437.h"

namespace platform {

namespace {

// Signal state. The handlers only set these and write a byte to the
// wake-up pipe, which the keyboard's poll() watches.
volatile std::sig_atomic_t g_end_signal = 0;
volatile std::sig_atomic_t g_resized = 0;
int g_wake[2] = {-1, -1};

constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH};
struct sigaction g_previous[std::size(kHandled)];

extern "C" void OnSignal(int sig) {
  const int saved = errno;
  if (sig == SIGWINCH)
    g_resized = 1;
  else
    g_end_signal = sig;
  if (g_wake[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] ssize_t n = write(g_wake[1], &byte, 1);
  }
  errno = saved;
}

void InstallHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // Restart interrupted calls elsewhere (file reads, the player's socket);
  // our own poll() returns through the wake-up pipe anyway.
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kHandled); ++i) sigaction(kHandled[i], &sa, &g_previous[i]);
}

void RemoveHandlers() {
  for (size_t i = 0; i < std::size(kHandled); ++i) sigaction(kHandled[i], &g_previous[i], nullptr);
}

SCREEN* g_screen = nullptr;

bool Has(const char* capability) {
  const char* s = tigetstr(capability);
  return s != nullptr && s != reinterpret_cast<char*>(-1) && *s != '\0';
}

bool HasAlternateScreen() { return Has("rmcup"); }

// Why this terminal cannot show the program, or nothing when it can. Looks
// at the terminfo entry only: nothing is sent.
std::optional<std::string> Unusable() {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
    return "standard input and output must be a terminal";
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0') return "TERM is not set";
  const std::string named = std::string("TERM=") + term;
  int error = 0;
  if (setupterm(term, STDOUT_FILENO, &error) != OK) {
    if (error == 1) return named + " is a hard-copy terminal";
    if (error == -1) return "no terminfo database found for " + named;
    return named + " is not a known terminal type (no terminfo entry)";
  }
  std::optional<std::string> reason;
  if (!Has("cup")) reason = named + " cannot move the cursor; use a full-screen terminal";
  del_curterm(cur_term);
  return reason;
}

// tputs writes through a function of one character: collect the bytes.
std::string* g_collect = nullptr;
int Collect(int c) {
  g_collect->push_back(static_cast<char>(c));
  return c;
}

}  // namespace

Terminal::Terminal(const Screen& screen) : screen_(screen) {
  std::setlocale(LC_ALL, "");
  utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  if (auto reason = Unusable()) throw TerminalUnusable(*reason);

  if (g_wake[0] < 0 && pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  g_end_signal = 0;
  g_resized = 0;
  // Before curses starts, so that it keeps its own handlers off these signals.
  InstallHandlers();

  use_tioctl(TRUE);  // the window's real size, whatever LINES and COLUMNS say
  g_screen = newterm(nullptr, stdout, stdin);
  if (g_screen == nullptr) {
    RemoveHandlers();
    const char* term = std::getenv("TERM");
    throw std::runtime_error(std::string("cannot use the terminal (TERM=") + (term ? term : "") +
                             ")");
  }
  set_term(g_screen);
  active_ = true;

  if (has_colors() && start_color() == OK) colours_ = COLORS >= 16 ? 16 : COLORS >= 8 ? 8 : 0;
  // Colour pair 0 is what curses returns to after every update: make it the
  // program's usual bright white (plain white where bright needs bold) on
  // black, so that redrawing such a cell sends no colour at all.
  if (colours_ == 16) assume_default_colors(15, 0);
  if (colours_ == 8) assume_default_colors(7, 0);
  cbreak();
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  keypad(stdscr, TRUE);  // the keys send what terminfo says they send
  scrollok(stdscr, FALSE);
  idlok(stdscr, FALSE);
  typeahead(-1);  // we read the keys ourselves; never cut a draw short
  // Ctrl-S and Ctrl-Q are keys, not flow control.
  struct termios t;
  if (tcgetattr(input_fd_, &t) == 0) {
    t.c_iflag &= ~(IXON | IXOFF);
    tcsetattr(input_fd_, TCSANOW, &t);
    def_prog_mode();
  }
  // Until the first endwin, curses flushes its output after every cursor
  // move, so one update would reach the terminal in many writes. Leaving and
  // resuming once, before anything is drawn, puts it in its running state.
  endwin();
  doupdate();
  ApplySize();
}

Terminal::~Terminal() { Restore(false); }

bool Terminal::EndRequested() const { return g_end_signal != 0; }

int Terminal::WakeFd() const { return g_wake[0]; }

void Terminal::HandleWake() {
  char buf[64];
  while (read(g_wake[0], buf, sizeof buf) > 0) {
  }
  if (g_resized) {
    g_resized = 0;
    ApplySize();
  }
}

void Terminal::DefineKeys(KeyDecoder& decoder) const {
  for (const auto& [name, key] : TerminfoKeyNames()) {
    const char* seq = tigetstr(name.c_str());
    if (seq != nullptr && seq != reinterpret_cast<char*>(-1)) decoder.Define(seq, key);
  }
}

void Terminal::ApplySize() {
  struct winsize ws {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
    resize_term(ws.ws_row, ws.ws_col);
  too_small_ = LINES < kMinRows || COLS < kColumns;
  redraw_all_ = true;
}

void Terminal::DrawNotice() {
  const std::string size = std::to_string(COLS) + " x " + std::to_string(LINES);
  const std::vector<std::string> notice = {
      "This terminal is " + size + ".",
      "ORBELINE needs at least 80 x 24.",
      "Please make it larger.",
  };
  wattrset(stdscr, A_NORMAL);
  werase(stdscr);
  const int top = std::max(0, (LINES - int(notice.size())) / 2);
  for (size_t i = 0; i < notice.size() && top + int(i) < LINES; ++i) {
    const int width = std::min<int>(int(notice[i].size()), COLS);
    mvwaddnstr(stdscr, top + int(i), std::max(0, (COLS - width) / 2), notice[i].c_str(), width);
  }
  leaveok(stdscr, TRUE);
  ShowCursor(false);
  clearok(curscr, TRUE);
  wnoutrefresh(stdscr);
  doupdate();
}

Terminal::Look Terminal::LookOf(uint8_t fg, uint8_t bg) {
  attr_t attrs = A_NORMAL;
  int cf, cb;
  if (colours_ == 16) {
    cf = CursesColour(fg);
    cb = CursesColour(bg);
  } else if (colours_ == 8) {
    cf = CursesColour(fg) & 7;
    cb = CursesColour(bg) & 7;
    if (IsBright(fg)) attrs |= A_BOLD;
  } else {  // no colours: bright is bold, a background shows reversed
    if (IsBright(fg)) attrs |= A_BOLD;
    if ((bg & 7) != 0 && (bg & 7) != (fg & 7)) attrs |= A_REVERSE;
    return {attrs, 0};
  }
  if ((colours_ == 16 && cf == 15 && cb == 0) || (colours_ == 8 && cf == 7 && cb == 0))
    return {attrs, 0};
  const int key = cf << 8 | cb;
  auto it = pairs_.find(key);
  if (it == pairs_.end()) {
    const int next = int(pairs_.size()) + 1;
    if (next >= COLOR_PAIRS) return {attrs, 0};
    init_pair(short(next), short(cf), short(cb));
    it = pairs_.emplace(key, short(next)).first;
  }
  return {attrs, it->second};
}

void Terminal::ShowCursor(bool show) {
  // curs_set writes at once; only when the state changes.
  if (cursor_shown_ == int(show)) return;
  curs_set(show ? 1 : 0);
  cursor_shown_ = int(show);
}

void Terminal::Draw() {
  if (!active_) return;
  if (g_resized) {
    g_resized = 0;
    ApplySize();
  }
  if (too_small_) {
    if (redraw_all_) DrawNotice();
    redraw_all_ = false;
    drawn_bells_ = screen_.Bells();  // no late bells once it grows
    drawn_repaints_ = screen_.Repaints();
    return;
  }
  const unsigned bells = screen_.Bells();
  if (screen_.Repaints() != drawn_repaints_) redraw_all_ = true;
  drawn_repaints_ = screen_.Repaints();
  if (!redraw_all_ && screen_.Version() == drawn_version_ && bells == drawn_bells_) return;
  const bool all = redraw_all_;
  if (all) {
    wattrset(stdscr, A_NORMAL);
    werase(stdscr);  // also what lies beyond 80x25
    clearok(curscr, TRUE);
  }

  const int rows = std::min(kRows, LINES);  // row 25 where the terminal has it
  for (int r = 1; r <= rows; ++r) {
    for (int c = 1; c <= kColumns; ++c) {
      const Cell& cell = screen_.cell(r, c);
      Cell& old = drawn_[r - 1][c - 1];
      if (!all && cell == old) continue;
      old = cell;
      const Look look = LookOf(cell.fg, cell.bg);
      const wchar_t text[2] = {
          utf8_ ? wchar_t(Cp437Glyph(cell.code)) : wchar_t(Cp437Ascii(cell.code)), L'\0'};
      cchar_t cc;
      setcchar(&cc, text, attr_t(look.attrs), look.pair, nullptr);
      // The bottom right cell cannot move the cursor on; that error is expected.
      mvwadd_wch(stdscr, r - 1, c - 1, &cc);
    }
  }

  const bool show = screen_.CursorVisible();
  leaveok(stdscr, show ? FALSE : TRUE);
  if (!show) ShowCursor(false);
  if (show) wmove(stdscr, std::min(screen_.CursorRow(), rows) - 1, screen_.CursorColumn() - 1);
  wnoutrefresh(stdscr);
  doupdate();
  if (show) ShowCursor(true);
  if (bells != drawn_bells_) beep();

  drawn_bells_ = bells;
  drawn_version_ = screen_.Version();
  redraw_all_ = false;
}

void Terminal::Restore(bool keep_text) {
  if (!active_) return;
  active_ = false;
  const bool alternate = HasAlternateScreen();
  int last = 0;  // the last row with text
  for (int r = 1; r <= kRows; ++r)
    if (!ScreenRowText(screen_, r, utf8_).empty()) last = r;
  // Empty lines printed last still count: the text ends where the cursor is.
  if (keep_text)
    last = std::max(last, screen_.CursorColumn() == 1 ? screen_.CursorRow() - 1 : screen_.CursorRow());

  const bool small = too_small_;
  if (!alternate) {
    // The terminal keeps what curses drew: make that the last screen (the
    // confirmed end has cleared it). The notice is no last screen: it is
    // cleared, and the text is written from the top as on a shell's screen.
    active_ = true;
    if (small) {
      wattrset(stdscr, A_NORMAL);
      werase(stdscr);
      wnoutrefresh(stdscr);
      doupdate();
    } else {
      Draw();
    }
    active_ = false;
  }
  curs_set(1);
  endwin();
  std::string text;
  // Through tputs, which turns the padding marks ($<5>) into delays.
  auto move_to = [&](int row) {
    if (!Has("cup")) return;
    g_collect = &text;
    tputs(tiparm(tigetstr("cup"), row, 0), 1, Collect);
    g_collect = nullptr;
  };
  if (alternate || small) {
    // Back on the shell's screen, or on a cleared one: the rows down to the
    // last one with text.
    if (!alternate) move_to(0);
    if (keep_text)
      for (int r = 1; r <= last; ++r) text += ScreenRowText(screen_, r, utf8_) + "\n";
  } else if (last < LINES) {
    // endwin left the cursor on the bottom line; the prompt comes back
    // right below the text instead.
    move_to(last);
  }
  delscreen(g_screen);
  g_screen = nullptr;
  RemoveHandlers();

  std::fflush(stdout);
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
}

// The keyboard.

TerminalKeyboard::TerminalKeyboard(Terminal& terminal, Clock& clock)
    : terminal_(terminal),
      clock_(clock),
      decoder_(terminal.Utf8()),
      esc_delay_(EscDelaySeconds(std::getenv("ESCDELAY"))) {
  terminal.DefineKeys(decoder_);
}

RawKey TerminalKeyboard::Wait() { return *Take(std::nullopt); }

std::optional<RawKey> TerminalKeyboard::Poll() {
  auto key = Take(-INFINITY);
  if (!key) terminal_.Draw();
  return key;
}

std::optional<RawKey> TerminalKeyboard::WaitUntil(double deadline) { return Take(deadline); }

void TerminalKeyboard::End() {
  if (on_end_) on_end_();
  throw std::runtime_error("the program was asked to end");
}

bool TerminalKeyboard::ReadInput() {
  struct pollfd p {terminal_.InputFd(), POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char buf[256];
  const ssize_t n = read(terminal_.InputFd(), buf, sizeof buf);
  if (n > 0) {
    decoder_.Feed(std::string_view(buf, size_t(n)));
    last_input_ = clock_.Now();
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
  End();  // end of input or a read error: the terminal has gone
}

std::optional<RawKey> TerminalKeyboard::Take(std::optional<double> deadline) {
  for (;;) {
    if (terminal_.EndRequested()) End();
    if (auto key = decoder_.Next()) {
      if (terminal_.TooSmall()) continue;  // keys typed at the notice do nothing
      return ApplyFunctionKeySwitch(*key, fkeys_as_chars_);
    }
    if (ReadInput()) continue;

    const double now = clock_.Now();
    if (decoder_.Pending() && now >= last_input_ + esc_delay_) {
      decoder_.Flush();
      continue;
    }
    if (deadline && now >= *deadline) return std::nullopt;

    terminal_.Draw();
    int timeout = -1;
    auto limit = [&](double t) {
      const int ms = std::max(0, int(std::ceil((t - now) * 1000)));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    };
    if (deadline) limit(*deadline);
    if (decoder_.Pending()) limit(last_input_ + esc_delay_);
    struct pollfd fds[2] = {{terminal_.InputFd(), POLLIN, 0}, {terminal_.WakeFd(), POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) End();
    if (fds[1].revents != 0) terminal_.HandleWake();
  }
}

}  // namespace platform
