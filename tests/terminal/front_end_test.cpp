// The terminal front end on a real terminal, through the probe program:
// what the keys arrive as, what the screen looks like, and how the terminal
// is given back.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/colours.h"
#include "platform/cp437.h"
#include "tests/terminal/tmux_session.h"

namespace {

using tmux_test::TempDir;
using tmux_test::TmuxOptions;
using tmux_test::TmuxSession;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmux_test::TmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  }
  TmuxOptions Probe(std::string shell_before = "", std::string shell_after = "") const {
    return {.command = shell_before + "'" PROBE_BIN "'" + shell_after, .directory = work.path()};
  }
  TempDir work;
};

std::string KeyLine(int n, bool extended, int code) {
  return "key " + std::to_string(n) + ": " + (extended ? "ext " : "chr ") + std::to_string(code);
}

TEST_F(FrontEnd, KeysArriveWithTheirPcScanCodes) {
  struct Case {
    const char* key;  // tmux key name, or text with text = true
    bool extended;
    int code;
    bool text = false;
  };
  const Case cases[] = {
      {"F1", true, 59},        {"F10", true, 68},       {"F11", true, 133},
      {"F12", true, 134},      {"S-F1", true, 84},      {"S-F10", true, 93},
      {"C-F1", true, 94},      {"M-F1", true, 104},     {"S-F11", true, 135},
      {"S-F12", true, 136},    {"C-F11", true, 137},    {"C-F12", true, 138},
      {"M-F11", true, 139},    {"M-F12", true, 140},    {"Home", true, 71},
      {"Up", true, 72},        {"PPage", true, 73},     {"Left", true, 75},
      {"Right", true, 77},     {"End", true, 79},       {"Down", true, 80},
      {"NPage", true, 81},     {"IC", true, 82},        {"DC", true, 83},
      {"C-PPage", true, 132},  {"C-Home", true, 119},   {"Escape", false, 27},
      {"M-x", true, 45},       {"BSpace", false, 8},
      // Alt and a digit is the F-key, for emulators that keep those; with
      // Shift too it is the PC's Alt-digit.
      {"M-1", true, 59},       {"M-9", true, 67},       {"M-0", true, 68},
      {"M-(", true, 128},      {"M-)", true, 129},
      {"Enter", false, 13},    {"C-l", false, 12},      {"Tab", false, 9},
      {"BTab", true, 15},      {"a", false, 'a', true}, {"S", false, 'S', true},
      {"~", false, '~', true}, {"\xc3\xa9", false, 130, true},  // é
      {"\xe2\x96\x91", false, 176, true},                         // ░
      // The switch: F1..F10 become the characters 128..137, others stay.
      {"t", false, 't', true}, {"F1", false, 128},      {"F10", false, 137},
      {"M-1", false, 128},     {"M-0", false, 137},
      {"S-F1", true, 84},      {"F11", true, 133},      {"t", false, 't', true},
      {"F1", true, 59},
  };
  TmuxSession s(Probe());
  ASSERT_TRUE(s.WaitForRow(1, "front end probe")) << s.Screen();
  int n = 0;
  for (const auto& c : cases) {
    if (c.text)
      s.SendText(c.key);
    else
      s.SendKeys({c.key});
    const std::string expected = KeyLine(++n, c.extended, c.code);
    if (!s.WaitForRow(12, expected)) {
      ADD_FAILURE() << c.key << ": expected \"" << expected << "\"" << s.Screen();
      return;  // the count is off from here on
    }
  }
}

TEST_F(FrontEnd, TooSmallATerminalShowsANoticeAndTheScreenComesBack) {
  TmuxOptions o = Probe();
  o.width = 60;
  o.height = 20;
  TmuxSession s(o);
  ASSERT_TRUE(s.WaitForText("ORBELINE needs at least 80 x 24.")) << s.Screen();
  EXPECT_TRUE(s.WaitForText("This terminal is 60 x 20.", 0)) << s.Screen();
  s.SendText("a");  // typed at the notice: not taken

  s.Resize(80, 25);
  ASSERT_TRUE(s.WaitForRow(1, "front end probe")) << s.Screen();
  s.SendText("c");
  ASSERT_TRUE(s.WaitForRow(12, KeyLine(1, false, 'c'))) << s.Screen();

  s.Resize(79, 25);  // one column short is too small
  ASSERT_TRUE(s.WaitForText("This terminal is 79 x 25.")) << s.Screen();
  s.Resize(80, 23);  // and so are 23 rows
  ASSERT_TRUE(s.WaitForText("This terminal is 80 x 23.")) << s.Screen();
  s.Resize(80, 24);  // 24 are enough: the 25th row is not drawn
  ASSERT_TRUE(s.WaitForRow(1, "front end probe")) << s.Screen();
  EXPECT_EQ(s.Row(12), KeyLine(1, false, 'c')) << s.Screen();
  EXPECT_EQ(s.Row(20), std::string(30, ' ') + "5") << s.Screen();
  EXPECT_EQ(s.Rows().size(), 24u) << s.Screen();
  s.Resize(100, 30);  // larger is fine: the screen stands at the top left
  ASSERT_TRUE(s.WaitForRow(25, std::string(79, ' ') + "Z")) << s.Screen();
  EXPECT_EQ(s.Row(1), "front end probe") << s.Screen();
  EXPECT_EQ(s.Row(12), KeyLine(1, false, 'c')) << s.Screen();
  EXPECT_EQ(s.Row(26), "") << s.Screen();
}

// ESCDELAY, as curses takes it, says how long ESC waits for the rest of a
// sequence: with a long one, ESC and a key typed later are still Alt and
// that key.
TEST_F(FrontEnd, EscDelayFromTheEnvironment) {
  TmuxOptions o = Probe();
  o.env = {{"ESCDELAY", "60000"}};
  TmuxSession s(o);
  ASSERT_TRUE(s.WaitForRow(1, "front end probe")) << s.Screen();
  s.SendKeys({"Escape"});
  EXPECT_FALSE(s.WaitForRow(12, KeyLine(1, false, 27), 0.3)) << "ESC did not wait";
  s.SendText("a");
  EXPECT_TRUE(s.WaitForRow(12, KeyLine(1, true, 30))) << s.Screen();  // Alt-A
}

// The characters of a captured row with their foreground colour (curses
// numbering, -1 for the default) and boldness, from tmux's SGR sequences.
struct Shown {
  std::string text;
  std::vector<int> fg;
  std::vector<bool> bold;
};
Shown ParseSgr(const std::string& row) {
  Shown out;
  int fg = -1;
  bool bold = false;
  for (size_t i = 0; i < row.size();) {
    if (row[i] == '\x1b' && i + 1 < row.size() && row[i + 1] == '[') {
      size_t end = row.find('m', i);
      std::vector<int> params;
      std::stringstream ps(row.substr(i + 2, end - i - 2));
      for (std::string p; std::getline(ps, p, ';');) params.push_back(p.empty() ? 0 : std::stoi(p));
      if (params.empty()) params.push_back(0);
      for (size_t k = 0; k < params.size(); ++k) {
        const int p = params[k];
        if (p == 0) {
          fg = -1;
          bold = false;
        } else if (p == 1 || p == 22) {
          bold = p == 1;
        } else if (p >= 30 && p <= 37) {
          fg = p - 30;
        } else if (p == 39) {
          fg = -1;
        } else if (p >= 90 && p <= 97) {
          fg = p - 90 + 8;
        } else if ((p == 38 || p == 48) && k + 2 < params.size() && params[k + 1] == 5) {
          if (p == 38) fg = params[k + 2];  // 256-colour form
          k += 2;
        }
      }
      i = end + 1;
      continue;
    }
    out.text.push_back(row[i]);
    out.fg.push_back(fg);
    out.bold.push_back(bold);
    ++i;
  }
  return out;
}

TEST_F(FrontEnd, GlyphsAndColoursInEachKindOfTerminal) {
  struct Case {
    const char* term;
    const char* locale;
    bool utf8;
    bool sixteen_colours;
  };
  const Case cases[] = {
      {"tmux-256color", "C.UTF-8", true, true},
      {"screen", "C.UTF-8", true, false},  // 8 colours: bright is bold
      {"tmux-256color", "C", false, true},  // no UTF-8: ASCII stand-ins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.term) + " " + c.locale);
    TmuxOptions o = Probe();
    o.term = c.term;
    o.env = {{"LC_ALL", c.locale}};
    TmuxSession s(o);
    ASSERT_TRUE(s.WaitForRow(1, "front end probe")) << s.Screen();
    for (int r = 0; r < 4; ++r) {
      std::string codes;
      for (int i = 0; i < 64; ++i) codes.push_back(char(r * 64 + i));
      std::string expected = c.utf8 ? platform::Cp437ToUtf8(codes) : platform::Cp437ToAscii(codes);
      expected.erase(expected.find_last_not_of(' ') + 1);
      EXPECT_EQ(s.Row(3 + r), expected) << "codes from " << r * 64;
    }

    const Shown shown = ParseSgr(s.RowWithColours(8));
    ASSERT_EQ(shown.text, "0123456789ABCDEF") << s.RowWithColours(8);
    for (int dos = 1; dos < 16; ++dos) {  // 0 is black on black
      const int curses = platform::CursesColour(uint8_t(dos));
      if (c.sixteen_colours) {
        EXPECT_EQ(shown.fg[dos], curses) << "DOS colour " << dos;
      } else {
        EXPECT_EQ(shown.fg[dos] % 8, curses % 8) << "DOS colour " << dos;
        EXPECT_EQ(shown.bold[dos], platform::IsBright(uint8_t(dos))) << "DOS colour " << dos;
      }
    }
    EXPECT_EQ(s.Row(25), std::string(79, ' ') + "Z") << s.Screen();
  }
}

TEST_F(FrontEnd, ACellChangeSendsOneMoveAndOneGlyph) {
  TmuxSession s(Probe());
  ASSERT_TRUE(s.WaitForRow(1, "front end probe")) << s.Screen();
  const std::string out = work / "out";
  ASSERT_EQ(s.Tmux({"pipe-pane", "-o", "-t", "test", "cat >> '" + out + "'"}).status, 0);
  auto wait_in_output = [&](const std::string& what, size_t from) {
    return s.WaitUntil([&](const auto&) { return ReadFile(out).find(what, from) != std::string::npos; });
  };
  s.SendText("a");
  ASSERT_TRUE(wait_in_output(KeyLine(1, false, 'a'), 0));
  ASSERT_TRUE(wait_in_output("\x1b", 0));  // the pipe is working

  // The cell at row 20, column 31 flips to 176 (░) and back to '5'.
  const std::string glyph = "\xe2\x96\x91";
  const size_t start = ReadFile(out).size();
  s.SendText("x");
  ASSERT_TRUE(wait_in_output(glyph, start));
  s.SendText("x");
  ASSERT_TRUE(s.WaitUntil([&](const auto&) { return ReadFile(out).size() > start + glyph.size() &&
                                              ReadFile(out).back() == '5'; }));
  const std::string sent = ReadFile(out).substr(start);
  const size_t first = sent.find(glyph) + glyph.size();
  EXPECT_LE(first, 16u) << "first update: " << testing::PrintToString(sent.substr(0, first));
  EXPECT_LE(sent.size() - first, 16u) << "second update: " << testing::PrintToString(sent.substr(first));
  EXPECT_EQ(s.Row(20), std::string(30, ' ') + "5");
}

TEST_F(FrontEnd, TheEndsLeaveTheTerminalAsItWas) {
  enum How { Key, CtrlC, Term, Hup };
  struct Case {
    const char* what;
    How how;
    const char* key;
    std::vector<std::string> left;  // rows 1.. after the end, before the shell's "after"
    const char* term = "tmux-256color";
  };
  const Case cases[] = {
      {"q: clean end", Key, "q", {}},
      {"Q: the text stays", Key, "Q", {"", "left behind"}},
      {"Ctrl-C", CtrlC, "C-c", {"ended by a signal"}},
      {"SIGTERM", Term, "", {"ended by a signal"}},
      {"SIGHUP", Hup, "", {"ended by a signal"}},
      // No alternate screen: what was drawn stays, the prompt comes below it.
      {"Q without alternate screen", Key, "Q", {"", "left behind"}, "linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TmuxOptions o = {
        // The shell lets Ctrl-C through to the probe and goes on after it.
        .command = "trap : INT; stty -a > before.txt; '" PROBE_BIN
                   "'; s=$?; stty -a > after.txt; echo after; exit $s",
        .directory = dir.path(),
        .term = c.term};
    TmuxSession s(o);
    ASSERT_TRUE(s.WaitForRow(1, "front end probe")) << s.Screen();
    if (c.how == Key || c.how == CtrlC) {
      s.SendKeys({c.key});
    } else {
      const int pid = std::stoi(ReadFile(dir / "probe.pid"));
      ASSERT_EQ(kill(pid, c.how == Term ? SIGTERM : SIGHUP), 0);
    }
    ASSERT_EQ(s.WaitForExit(), 0) << s.Screen();
    std::vector<std::string> expected = c.left;
    expected.push_back("after");
    expected.push_back("");
    std::vector<std::string> rows = s.Rows();
    rows.resize(expected.size());
    EXPECT_EQ(rows, expected) << s.Screen();
    const std::string before = ReadFile(dir / "before.txt");
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(ReadFile(dir / "after.txt"), before);
  }
}

}  // namespace
