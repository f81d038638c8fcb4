/*
 * Checks how the bytes a terminal sends become PC key codes. Feed adds bytes to a KeyDecoder, Next
 * hands out the keys that are settled, and Flush settles what still waits once the ESC delay is
 * over. Decode runs that whole cycle for the table in Cases(), which is used twice: with the
 * built-in grammar alone and with terminal definitions added. Further tests feed sequences in
 * pieces, let definitions compete with the grammar, and check the terminfo names and the length of
 * the delay.
 */
#include "platform/key_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

// The prefix keeps apart keys that share a number: extended 59 is F1, character 59 a semicolon.
// Comparing these texts makes a failed check print the keys.
std::string Describe(const std::vector<RawKey>& keys) {
  std::string s;
  for (auto k : keys) s += (k.extended ? " ext " : " chr ") + std::to_string(k.code);
  return s.empty() ? " (none)" : s;
}

// Next gives nothing both when no bytes are left and when the start of a sequence is waiting, so
// bytes may remain in the decoder afterwards.
std::vector<RawKey> Drain(KeyDecoder& d) {
  std::vector<RawKey> keys;
  while (auto k = d.Next()) keys.push_back(*k);
  return keys;
}

// Feeds the bytes at once, lets the ESC delay pass, and gives every key.
std::vector<RawKey> Decode(const std::string& bytes, bool utf8 = true, KeyDecoder d = KeyDecoder()) {
  // This replaces the decoder passed in, along with its definitions, so `d` counts only when
  // `utf8` is true.
  if (!utf8) d = KeyDecoder(false);
  d.Feed(bytes);
  // Drained before and after the flush, so keys settled at once come first and those that had to
  // wait for the delay follow.
  auto keys = Drain(d);
  d.Flush();
  for (auto k : Drain(d)) keys.push_back(k);
  return keys;
}

struct Case {
  const char* what;
  // A std::string and not a C string, because Ctrl-@ sends a zero byte.
  std::string bytes;
  std::vector<RawKey> keys;
};

const RawKey Esc = Char(27);

// Extended codes of F1 to F10 run from 59, with Shift from 84, with Ctrl from 94 and with Alt from
// 104, so Alt-F2 is 104 + 1 = 105. In xterm's sequences the modifier number is 1 plus Shift 1, Alt
// 2, Ctrl 4 and Meta 8: 6 is Ctrl-Shift and 7 is Ctrl-Alt. The PC has one code per key, so Alt
// wins over Ctrl and Ctrl over Shift.
const std::vector<Case>& Cases() {
  // Some literals are split, as in "\x80" "a", because a hex escape would otherwise take in the
  // letter or digit after it.
  static const std::vector<Case> cases = {
      // Ordinary and control characters.
      {"letter", "a", {Char('a')}},
      {"Enter", "\r", {Char(13)}},
      {"keypad Enter as a line feed", "\n", {Char(13)}},
      {"Backspace as DEL", "\x7f", {Char(8)}},
      {"Backspace as Ctrl-H", "\x08", {Char(8)}},
      {"Ctrl-L", "\x0c", {Char(12)}},
      {"Ctrl-@", std::string(1, '\0'), {Extended(3)}},
      {"typed quickly", "ab\x1b[A\r", {Char('a'), Char('b'), Extended(scan::Up), Char(13)}},
      // ESC alone and next to other keys.
      {"ESC alone", "\x1b", {Esc}},
      {"ESC twice", "\x1b\x1b", {Esc, Esc}},
      {"ESC then Up", "\x1b\x1b[A", {Esc, Extended(scan::Up)}},
      // Function keys in each family.
      {"F1 SS3", "\x1bOP", {Extended(59)}},
      {"F1 VT220", "\x1b[11~", {Extended(59)}},
      {"F1 Linux console", "\x1b[[A", {Extended(59)}},
      {"F5 Linux console", "\x1b[[E", {Extended(63)}},
      {"F4 SS3", "\x1bOS", {Extended(62)}},
      {"F5", "\x1b[15~", {Extended(63)}},
      {"F10", "\x1b[21~", {Extended(68)}},
      {"F11", "\x1b[23~", {Extended(scan::F11)}},
      {"F12", "\x1b[24~", {Extended(scan::F12)}},
      // Modified function keys (xterm parameters), all kept apart.
      {"Shift-F1", "\x1b[1;2P", {Extended(84)}},
      {"Ctrl-F1", "\x1b[1;5P", {Extended(94)}},
      {"Alt-F1", "\x1b[1;3P", {Extended(104)}},
      {"Ctrl-Shift-F1 is Ctrl-F1", "\x1b[1;6P", {Extended(94)}},
      {"Ctrl-Alt-F2 is Alt-F2", "\x1b[1;7Q", {Extended(105)}},
      {"Meta-F3 is Alt-F3", "\x1b[1;9R", {Extended(106)}},
      {"old xterm Shift-F1", "\x1bO2P", {Extended(84)}},
      {"Shift-F10", "\x1b[21;2~", {Extended(93)}},
      {"Ctrl-F10", "\x1b[21;5~", {Extended(103)}},
      {"Alt-F10", "\x1b[21;3~", {Extended(113)}},
      {"Shift-F11", "\x1b[23;2~", {Extended(scan::ShiftF11)}},
      {"Shift-F12", "\x1b[24;2~", {Extended(scan::ShiftF12)}},
      {"Ctrl-F11", "\x1b[23;5~", {Extended(scan::CtrlF11)}},
      {"Ctrl-F12", "\x1b[24;5~", {Extended(scan::CtrlF12)}},
      {"Alt-F11", "\x1b[23;3~", {Extended(scan::AltF11)}},
      {"Alt-F12", "\x1b[24;3~", {Extended(scan::AltF12)}},
      {"rxvt Shift-F5", "\x1b[15$", {Extended(88)}},
      {"rxvt Ctrl-F5", "\x1b[15^", {Extended(98)}},
      // Cursor block.
      {"Up", "\x1b[A", {Extended(scan::Up)}},
      {"Up application mode", "\x1bOA", {Extended(scan::Up)}},
      {"Down", "\x1b[B", {Extended(scan::Down)}},
      {"Right", "\x1b[C", {Extended(scan::Right)}},
      {"Left", "\x1bOD", {Extended(scan::Left)}},
      {"Home", "\x1b[H", {Extended(scan::Home)}},
      {"Home VT220", "\x1b[1~", {Extended(scan::Home)}},
      {"Home rxvt", "\x1b[7~", {Extended(scan::Home)}},
      {"End", "\x1bOF", {Extended(scan::End)}},
      {"End VT220", "\x1b[4~", {Extended(scan::End)}},
      {"PgUp", "\x1b[5~", {Extended(scan::PgUp)}},
      {"PgDn", "\x1b[6~", {Extended(scan::PgDn)}},
      {"Insert", "\x1b[2~", {Extended(scan::Insert)}},
      {"Delete", "\x1b[3~", {Extended(scan::Delete)}},
      {"Shift-Up is Up", "\x1b[1;2A", {Extended(scan::Up)}},
      {"Ctrl-PgUp", "\x1b[5;5~", {Extended(scan::CtrlPgUp)}},
      {"Ctrl-Home", "\x1b[1;5H", {Extended(119)}},
      {"Ctrl-Right", "\x1b[1;5C", {Extended(116)}},
      {"Alt-Up", "\x1b[1;3A", {Extended(152)}},
      {"Alt-Delete", "\x1b[3;3~", {Extended(163)}},
      {"rxvt Ctrl-Left", "\x1bOd", {Extended(115)}},
      {"Shift-Tab", "\x1b[Z", {Extended(15)}},
      {"keypad Enter", "\x1bOM", {Char(13)}},
      {"keypad 7", "\x1bOw", {Char('7')}},
      // Alt with characters.
      {"Alt-X", "\x1bx", {Extended(45)}},
      {"Alt-Shift-X", "\x1bX", {Extended(45)}},
      {"Alt-Q", "\x1bq", {Extended(16)}},
      {"Alt-M", "\x1bm", {Extended(50)}},
      // Alt and a digit stands for the F-key that emulators may keep for
      // themselves; with Shift as well it is the PC's Alt-digit.
      {"Alt-1 is F1", "\x1b" "1", {Extended(scan::F1)}},
      {"Alt-9 is F9", "\x1b" "9", {Extended(scan::F1 + 8)}},
      {"Alt-0 is F10", "\x1b" "0", {Extended(scan::F1 + 9)}},
      {"Alt-Shift-1", "\x1b!", {Extended(120)}},
      {"Alt-Shift-9", "\x1b(", {Extended(scan::Alt9)}},
      {"Alt-Shift-0", "\x1b)", {Extended(scan::Alt0)}},
      {"Alt-minus", "\x1b-", {Extended(scan::AltMinus)}},
      {"Alt-equals", "\x1b=", {Extended(scan::AltEquals)}},
      {"Alt-plus is Alt-equals", "\x1b+", {Extended(scan::AltEquals)}},
      {"Alt-Backspace", "\x1b\x7f", {Extended(14)}},
      {"Alt-[ cut off", "\x1b[", {Extended(26)}},
      {"Alt-O cut off", "\x1bO", {Extended(24)}},
      // UTF-8 characters that code page 437 has, and those it lacks.
      {"e acute", "\xc3\xa9", {Char(130)}},
      {"light shade", "\xe2\x96\x91", {Char(176)}},
      {"smiley", "\xe2\x98\xba", {Char(1)}},
      {"no-break space", "\xc2\xa0", {Char(255)}},
      {"euro sign is not in CP437", "\xe2\x82\xac" "a", {Char('a')}},
      {"stray continuation byte", "\x80" "a", {Char('a')}},
      {"overlong slash", "\xc0\xaf" "a", {Char('a')}},
      {"lead byte broken off", "\xe2\x96" "a", {Char('a')}},
      {"character cut off at the end", "\xe2\x96", {}},
      // Sequences that name no PC key vanish whole.
      {"unknown tilde key", "\x1b[99~a", {Char('a')}},
      {"bracketed paste mark", "\x1b[200~x\x1b[201~", {Char('x')}},
      {"mouse report", "\x1b[<0;12;5M", {}},
      {"keypad 5", "\x1b[E", {}},
      {"cut-off sequence", "\x1b[1;", {}},
      {"sequence broken by a control byte", "\x1b[1\r", {Char(13)}},
      {"Alt with a character not on the PC", "\x1b\xc3\xa9z", {Char('z')}},
  };
  return cases;
}

TEST(KeyDecode, TerminalBytesGivePcKeys) {
  for (const auto& c : Cases()) EXPECT_EQ(Describe(Decode(c.bytes)), Describe(c.keys)) << c.what;
}

// A terminal's definitions are looked up along the bytes of the sequence:
// with every sequence of the cases defined as the key it stands for, and
// many more beside them, each case decodes as before.
TEST(KeyDecode, DefinitionsGiveTheSameKeysAsTheGrammar) {
  KeyDecoder defined;
  for (const auto& c : Cases()) {
    KeyDecoder one;  // a whole sequence: its key comes without waiting
    one.Feed(c.bytes);
    // Defines only a single sequence that gives one key. Drain(one) runs without a Flush, so a
    // case that settles only after the delay does not match and is left out.
    if (c.bytes.size() > 1 && c.bytes[0] == '\x1b' && c.keys.size() == 1 &&
        c.bytes.find('\x1b', 1) == std::string::npos && Drain(one) == c.keys)
      defined.Define(c.bytes, c.keys[0]);
  }
  // These share their beginnings with sequences of the table, such as ESC [ 99 and ESC [ 200, but
  // none is in it. A lookup that stopped at a partial match would show up as the odd key 1.
  for (int n = 30; n < 400; ++n) defined.Define("\x1b[" + std::to_string(n) + ";9~", Extended(1));
  for (const auto& c : Cases())
    EXPECT_EQ(Describe(Decode(c.bytes, true, defined)), Describe(c.keys)) << c.what;
}

TEST(KeyDecode, WaitsForTheRestOfASequence) {
  KeyDecoder d;
  d.Feed("\x1b");
  EXPECT_FALSE(d.Next());
  // Tells a caller that bytes are waiting, so that it knows to let the delay run and then flush.
  EXPECT_TRUE(d.Pending());
  d.Feed("[1;");
  EXPECT_FALSE(d.Next());
  // ESC [ 1 ; 2 P has now come in three pieces and still counts as one key, Shift-F1. No Flush was
  // needed, as the last byte completes it.
  d.Feed("2P");
  EXPECT_EQ(Describe(Drain(d)), Describe({Extended(84)}));
  EXPECT_FALSE(d.Pending());

  // A UTF-8 character split between two reads waits in the same way: c3 a9 is one e acute, code
  // 130.
  d.Feed("\xc3");
  EXPECT_FALSE(d.Next());
  d.Feed("\xa9");
  EXPECT_EQ(Describe(Drain(d)), Describe({Char(130)}));
}

TEST(KeyDecode, FlushSettlesOnlyWhatWaits) {
  KeyDecoder d;
  d.Feed("x\x1b");
  // The `x` comes out at once; only the ESC behind it is held back.
  EXPECT_EQ(Describe(Drain(d)), Describe({Char('x')}));
  d.Flush();
  d.Feed("y");  // after the delay: a key of its own, not Alt-Y
  EXPECT_EQ(Describe(Drain(d)), Describe({Esc, Char('y')}));
  d.Feed("\x1b");
  d.Flush();
  d.Feed("1");  // nor F1
  EXPECT_EQ(Describe(Drain(d)), Describe({Esc, Char('1')}));
}

// Definitions are asked before the grammar, and the first one given for a sequence stays. Where
// one definition begins another, the shorter can be settled only when the next byte or a Flush
// decides.
TEST(KeyDecode, TerminalDefinitionsWinAndMayBeLonger) {
  KeyDecoder d;
  d.Define("\x1b[25~", Extended(84));   // the grammar knows no 25~
  d.Define("\x1bOu", Extended(scan::F1));  // the grammar reads keypad 5 here
  d.Define("\x1b[1;2P", Extended(1));   // a second meaning: the first stays
  d.Define("\x1b[1;2P", Extended(2));
  d.Define("\x1b[A", Extended(scan::Up));
  d.Define("\x1b[A9", Extended(scan::F12));  // a longer one makes the shorter wait
  d.Feed("\x1b[25~\x1bOu\x1b[1;2P");
  EXPECT_EQ(Describe(Drain(d)), Describe({Extended(84), Extended(scan::F1), Extended(1)}));
  d.Feed("\x1b[A");
  EXPECT_FALSE(d.Next());
  d.Feed("9");
  // The 9 was used up as the end of the longer sequence, so no character 9 follows F12.
  EXPECT_EQ(Describe(Drain(d)), Describe({Extended(scan::F12)}));
}

TEST(KeyDecode, SingleByteLocaleTakesLatin1) {
  // In Latin-1 e9 is e acute and b0 the degree sign, codes 130 and 248. Read as UTF-8, the same
  // two bytes would be the start of an unfinished character.
  EXPECT_EQ(Describe(Decode("\xe9\xb0", false)), Describe({Char(130), Char(248)}));
}

TEST(KeyDecode, TerminfoNamesInXtermNumbering) {
  auto names = TerminfoKeyNames();
  // A missing name is reported and an empty key returned, so the remaining names are still
  // checked.
  auto find = [&](const std::string& n) -> RawKey {
    for (auto& [name, key] : names)
      if (name == n) return key;
    ADD_FAILURE() << "no " << n;
    return {};
  };
  // xterm counts twelve function keys for each modifier: kf1 plain, kf13 Shift, kf25 Ctrl, kf37
  // Ctrl-Shift, kf49 Alt, kf61 Alt-Shift. So kf63 is Alt-Shift-F3, which the PC knows as Alt-F3,
  // 106. The digit after names like kHOM is the modifier number, 5 for Ctrl and 3 for Alt.
  const std::vector<std::pair<std::string, RawKey>> expected = {
      {"kf1", Extended(59)},    {"kf10", Extended(68)},   {"kf12", Extended(134)},
      {"kf13", Extended(84)},   {"kf23", Extended(135)},  {"kf25", Extended(94)},
      {"kf35", Extended(137)},  {"kf37", Extended(94)},   {"kf49", Extended(104)},
      {"kf60", Extended(140)},  {"kf63", Extended(106)},  {"khome", Extended(71)},
      {"knp", Extended(81)},    {"kHOM", Extended(71)},   {"kHOM5", Extended(119)},
      {"kPRV5", Extended(132)}, {"kUP3", Extended(152)},  {"kDC5", Extended(147)},
  };
  for (auto& [name, key] : expected) EXPECT_EQ(Describe({find(name)}), Describe({key})) << name;
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(KeyDecode, EscDelayIsTakenFromItsMilliseconds) {
  // The whole value has to be a number: "10ms" is not read as 10 but gives the default of 0.025 s,
  // as unset, empty and negative values do. "0" is a valid wish for no delay.
  const std::pair<const char*, double> cases[] = {
      {nullptr, 0.025}, {"", 0.025},  {"0", 0.0},      {"100", 0.1},
      {"1000", 1.0},    {"x", 0.025}, {"-5", 0.025},   {"10ms", 0.025},
      {"99999999999999999999", 60.0},  // held to a minute
  };
  for (auto [value, seconds] : cases)
    EXPECT_DOUBLE_EQ(EscDelaySeconds(value), seconds) << (value ? value : "(unset)");
}

}  // namespace
}  // namespace platform
