#pragma once
// Terminal input as PC key presses. A terminal sends characters (UTF-8 or
// single bytes) and escape sequences for the special keys; the decoder turns
// them into RawKeys with the scan codes a PC keyboard would give, so that the
// keyboard reader accepts and discards keys exactly as on the PC.
//
// Sequences are recognised in this order:
//   1. those defined for the terminal at hand (its terminfo entry, loaded at
//      start by the front end through Define);
//   2. the CSI / SS3 grammar of the xterm family (xterm, tmux, VTE, konsole
//      and most emulators), with the rxvt and Linux console variants;
//   3. ESC followed by a character: that key with Alt held, except that
//      Alt-1 .. Alt-9, Alt-0 are F1 .. F10 (for emulators that keep the
//      F-keys for themselves); the PC's own Alt-digit codes come with Shift
//      held as well (ESC ! .. ESC ( and ESC ));
//   4. single characters.
// A sequence that parses but names no PC key is swallowed whole, so that its
// bytes never arrive as ESC and letters.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/keyboard.h"

namespace platform {

// The PC scan code of a special key with its modifiers (Alt beats Ctrl beats
// Shift, as in the BIOS).
enum class PcKey { F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
                   Home, Up, PgUp, Left, Right, End, Down, PgDn, Insert, Delete, BackTab };
struct Modifiers {
  bool shift = false, alt = false, ctrl = false;
};
RawKey PcScan(PcKey key, Modifiers mods = {});

// ESC and an ordinary character: that key with Alt (Alt-X is scan 45), if
// the PC has that key; a digit is a function key.
std::optional<RawKey> AltKey(uint8_t ch);

// Terminfo capability names of the special keys and the keys they stand for
// (kf13 is Shift-F1, kHOM5 Ctrl-Home and so on, in the xterm numbering).
std::vector<std::pair<std::string, RawKey>> TerminfoKeyNames();

// How long a lone ESC waits for the rest of a sequence: ESCDELAY (in
// milliseconds, as curses takes it) when it is set to a number, else 25 ms.
double EscDelaySeconds(const char* escdelay);

class KeyDecoder {
 public:
  // utf8: input characters are UTF-8; otherwise single bytes taken as Latin-1.
  explicit KeyDecoder(bool utf8 = true) : utf8_(utf8) {}

  // A sequence that means `key` on this terminal; it wins over the grammar.
  // The first meaning given to a sequence stays.
  void Define(std::string sequence, RawKey key);

  void Feed(std::string_view bytes) { buffer_.append(bytes); }

  // The next key press. Nothing when the bytes are used up or stop inside a
  // sequence that more bytes could complete (Pending then says so).
  std::optional<RawKey> Next();
  bool Pending() const { return !buffer_.empty(); }
  // Whether any key, whole or in part, waits to be taken.
  bool Holding() const { return !settled_.empty() || !buffer_.empty(); }

  // No more bytes came within the ESC delay: settle what waits. A lone ESC
  // is the ESC key, ESC [ and ESC O are Alt-[ and Alt-O, a cut-off sequence
  // or character is dropped.
  void Flush();

 private:
  enum class Step { Key, Swallowed, Incomplete };
  struct Result {
    Step step;
    size_t length = 0;
    RawKey key{};
  };
  Result Parse(std::string_view in) const;
  Result ParseEscape(std::string_view in) const;
  Result ParseCsi(std::string_view in) const;
  Result ParseSs3(std::string_view in) const;
  Result ParseChar(std::string_view in) const;

  // The defined sequences as a trie: a key costs one walk along its bytes,
  // however many sequences the terminal has.
  struct Node {
    std::vector<std::pair<char, uint32_t>> next;  // sorted by byte
    std::optional<RawKey> key;
  };
  std::optional<uint32_t> Child(uint32_t node, char byte) const;

  bool utf8_;
  std::string buffer_;
  std::deque<RawKey> settled_;  // keys from a Flush, ahead of the buffer
  std::vector<Node> defined_{Node{}};  // [0] is the root
};

}  // namespace platform
