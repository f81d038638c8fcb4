// The real orbeline on a real terminal: with no resident player, and with
// the real player when it is built.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/terminal/tmux_session.h"

namespace {

using tmux_test::TempDir;
using tmux_test::TmuxOptions;
using tmux_test::TmuxSession;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Orbeline : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmux_test::TmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  }

  // As a user runs it from the shell: the terminal modes are recorded before
  // and after, and the shell prints "after" once orbeline has returned.
  TmuxOptions FromShell(int width, int height) const {
    return {.command = "stty -a > before.txt; '" ORBELINE_BIN
                       "'; s=$?; stty -a > after.txt; echo after; exit $s",
            .directory = work.path(),
            // Without a player started there, none is resident.
            .env = {{"XDG_RUNTIME_DIR", runtime.path()}},
            .width = width,
            .height = height};
  }

  // The modes stty shows after orbeline are those before it (the first
  // line, with the window's size, aside).
  void ExpectTerminalRestored() const {
    auto modes = [](std::string text) { return text.substr(text.find('\n') + 1); };
    const std::string before = ReadFile(work / "before.txt"), after = ReadFile(work / "after.txt");
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(modes(after), modes(before));
    EXPECT_NE(after.find(" icanon "), std::string::npos) << after;
    EXPECT_NE(after.find(" echo "), std::string::npos) << after;
  }

  TempDir runtime, work;
};

TEST_F(Orbeline, WithoutPlayerLeavesTheNotInstalledMessageAndARestoredTerminal) {
  TmuxSession s(FromShell(80, 25));
  ASSERT_EQ(s.WaitForExit(), 0) << s.Screen();
  const std::vector<std::string> expected = {
      "",
      "One moment please...",
      "",
      "",
      "MIRELDON.EXE has not been installed in memory.",
      "You must exit BASIC and load MIRELDON.EXE from the DOS prompt.",
      "Then RUN this program again.",
      // What that means on Linux, on stderr.
      "orbeline: make the player resident with `mireldon` (see mireldon --help)",
      "after",  // the shell goes on right below the message
      "",
  };
  std::vector<std::string> rows = s.Rows();
  rows.resize(expected.size());
  EXPECT_EQ(rows, expected) << s.Screen();
  ExpectTerminalRestored();
}

// The message replaces the notice, with an alternate screen and without
// (vt100 has none).
TEST_F(Orbeline, WithoutPlayerEndsCleanlyInATerminalTooSmallForIt) {
  for (const char* term : {"tmux-256color", "vt100"}) {
    SCOPED_TRACE(term);
    TmuxOptions o = FromShell(60, 20);
    o.command = std::string("TERM=") + term + " " + o.command;
    TmuxSession s(o);
    ASSERT_EQ(s.WaitForExit(), 0) << s.Screen();
    EXPECT_EQ(s.Row(2), "One moment please...") << s.Screen();
    EXPECT_EQ(s.Row(5), "MIRELDON.EXE has not been installed in memory.") << s.Screen();
    EXPECT_TRUE(s.WaitForText("Then RUN this program again.", 0)) << s.Screen();
    EXPECT_FALSE(s.WaitForText("ORBELINE needs", 0)) << s.Screen();
    ExpectTerminalRestored();
  }
}

// A shell line in a pane, and what it leaves there.
struct ShellCase {
  const char* what;
  std::string command;                // after "echo before; "
  std::vector<std::string> rows;      // after "before", up to the shell's "status N"
  int status;
};

TEST_F(Orbeline, CommandLineAndUnusableTerminalsLeaveTheScreenAlone) {
  const std::string bin = "'" ORBELINE_BIN "'";
  const std::vector<std::string> usage = {"Usage: orbeline [-l|--[no-]levels] [-w|--window FROM-TO] [--text FILE]",
                                          "                [RECORDING]",
                                          "       orbeline --help | --version",
                                          "Try 'orbeline --help'."};
  std::filesystem::create_directories(work / "conf/orbeline");
  std::ofstream(work / "conf/orbeline/config") << "# mine\nlevel = yes\n";
  auto with_usage = [&](std::string first) {
    std::vector<std::string> rows = {std::move(first)};
    rows.insert(rows.end(), usage.begin(), usage.end());
    return rows;
  };
  const ShellCase cases[] = {
      {"unknown option", bin + " --bogus", with_usage("orbeline: unknown option '--bogus'"), 2},
      {"short option", bin + " -x", with_usage("orbeline: unknown option '-x'"), 2},
      {"in a cluster", bin + " -xV", with_usage("orbeline: unknown option '-x'"), 2},
      {"a value", bin + " --version=2", with_usage("orbeline: option '--version' takes no value"), 2},
      {"two recordings", bin + " ONE.SPK TWO.SPK", with_usage("orbeline: unexpected argument 'TWO.SPK'"), 2},
      {"a missing recording", bin + " lesson3.mp3", {"orbeline: lesson3.mp3: No such file or directory"}, 2},
      {"a directory", bin + " conf", {"orbeline: conf: not a file"}, 2},
      {"a missing text", bin + " --text lesson3.txt", {"orbeline: lesson3.txt: No such file or directory"}, 2},
      {"a text without its name", bin + " --text", with_usage("orbeline: option '--text' needs a value"), 2},
      {"a window backwards", bin + " --window 5:00-4:00",
       {"orbeline: --window 5:00-4:00: the window must end after it starts"}, 2},
      {"an empty window", bin + " --window 90-90", {"orbeline: --window 90-90: the window must end after it starts"}, 2},
      {"a window too short", bin + " -w 1:00-1:00.5",
       {"orbeline: --window 1:00-1:00.5: the window is shorter than 0.64 s"}, 2},
      {"not a window", bin + " --window 1:75-2:00",
       {"orbeline: --window 1:75-2:00: FROM-TO takes times as h:mm:ss, m:ss or seconds"}, 2},
      {"a wrong settings line", "XDG_CONFIG_HOME=" + (work / "conf") + " " + bin,
       {(work / "conf/orbeline/config") + ":2: unknown key 'level'"}, 2},
      {"version", bin + " --version", {"orbeline " ORBELINE_VERSION}, 0},
      {"short version", bin + " -V", {"orbeline " ORBELINE_VERSION}, 0},
      {"dumb terminal", "TERM=dumb " + bin,
       {"orbeline: TERM=dumb cannot move the cursor; use a full-screen terminal"}, 1},
      {"unknown terminal", "TERM=foo " + bin,
       {"orbeline: TERM=foo is not a known terminal type (no terminfo entry)"}, 1},
      {"no terminal", bin + " < /dev/null",
       {"orbeline: standard input and output must be a terminal"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TmuxSession s({.command = "echo before; " + c.command + "; echo status $?",
                   .directory = work.path(),
                   .env = {{"XDG_RUNTIME_DIR", runtime.path()}}});
    ASSERT_EQ(s.WaitForExit(), 0) << s.Screen();
    std::vector<std::string> expected = {"before"};
    expected.insert(expected.end(), c.rows.begin(), c.rows.end());
    expected.push_back("status " + std::to_string(c.status));
    std::vector<std::string> rows = s.Rows();
    rows.resize(expected.size() + 1);
    expected.push_back("");
    EXPECT_EQ(rows, expected) << s.Screen();
  }
}

TEST_F(Orbeline, HelpTellsTheKeysTheRecordingAndThePlayer) {
  const std::string help = tmux_test::RunProgram({ORBELINE_BIN, "--help"}).output;
  for (const char* part : {"Usage: orbeline [OPTION]", "SPEECH.SPK", "current directory", "`mireldon`",
                           "mireldon --help", "F1   load a file", "F10  end the program",
                           "Alt-1 .. Alt-9 and Alt-0", "Ctrl-L", "--version", "ESCDELAY", "--text FILE",
                           "NAME.TXT"})
    EXPECT_NE(help.find(part), std::string::npos) << part << " in\n" << help;
  EXPECT_EQ(tmux_test::RunProgram({ORBELINE_BIN, "-h"}).output, help);
}

// A terminal whose cursor addressing carries padding ($<5> in vt100's):
// the padding is never text.
TEST_F(Orbeline, PaddingInTerminfoStringsIsNoText) {
  TmuxOptions o = FromShell(80, 24);
  o.command = "TERM=vt100 " + o.command;
  TmuxSession s(o);
  ASSERT_EQ(s.WaitForExit(), 0) << s.Screen();
  EXPECT_EQ(s.Row(5), "MIRELDON.EXE has not been installed in memory.") << s.Screen();
  for (const auto& row : s.Rows()) EXPECT_EQ(row.find("$<"), std::string::npos) << s.Screen();
  ExpectTerminalRestored();
}

#ifdef MIRELDON_BIN
// The real player, resident for one test, on a recording of two seconds.
class OrbelineWithPlayer : public Orbeline {
 protected:
  void SetUp() override {
    Orbeline::SetUp();
    if (IsSkipped()) return;
    {
      // Two seconds of a tone as headerless 8-bit PCM at 8000 Hz.
      std::ofstream spk(work / "SPEECH.SPK", std::ios::binary);
      for (int i = 0; i < 16000; ++i) spk.put(char(128 + (i % 16 < 8 ? 40 : -40)));
    }
    player.emplace(TmuxOptions{.command = "'" MIRELDON_BIN "' --foreground --output=wav --wav-dir '" +
                                          wav.path() + "'",
                               .directory = work.path(),
                               .env = {{"XDG_RUNTIME_DIR", runtime.path()}}});
    ASSERT_TRUE(player->WaitForText("resident")) << player->Screen();
  }
  void TearDown() override {
    if (player) tmux_test::RunProgram({MIRELDON_BIN, "--unload"}, {{"XDG_RUNTIME_DIR", runtime.path()}});
  }

  static constexpr const char* kMenuRow = "         F1 - Load a file                   F2 - Save edited values";

  // Answers "y" to the end question and expects a clean terminal.
  void EndAndExpectClean(TmuxSession& s, int height) {
    ASSERT_TRUE(s.WaitForRow(20, std::string(23, ' ') + "End program, are you sure? (Y/N)"))
        << s.Screen();
    s.SendText("y");
    ASSERT_EQ(s.WaitForExit(), 0) << s.Screen();
    std::vector<std::string> clean(static_cast<size_t>(height));  // nothing left behind
    clean[0] = "after";
    EXPECT_EQ(s.Rows(), clean) << s.Screen();
    ExpectTerminalRestored();
  }

  TempDir wav;
  std::optional<TmuxSession> player;
};

// With and without an alternate screen (vt100 and linux have none).
TEST_F(OrbelineWithPlayer, WaitsForTheTerminalToGrowAndEndsClean) {
  for (const char* term : {"tmux-256color", "vt100", "linux"}) {
    SCOPED_TRACE(term);
    TmuxOptions o = FromShell(60, 20);
    o.command = std::string("TERM=") + term + " " + o.command;
    TmuxSession s(o);
    ASSERT_TRUE(s.WaitForText("ORBELINE needs at least 80 x 24.")) << s.Screen();
    s.Resize(80, 24);
    ASSERT_TRUE(s.WaitForRow(19, kMenuRow)) << s.Screen();
    s.SendKeys({"F10"});
    EndAndExpectClean(s, 24);
  }
}

// 80x24, the F-keys as Alt and a digit: a settings file with a name beyond
// ASCII saved and loaded again by typing its name, a recording with such a
// name loaded by the player, then the end.
TEST_F(OrbelineWithPlayer, WorksIn80x24WithAltDigitsAndNamesBeyondAscii) {
  TmuxSession s(FromShell(80, 24));
  ASSERT_TRUE(s.WaitForRow(19, kMenuRow)) << s.Screen();
  const std::vector<std::string> effect_screen = s.Rows();
  const std::string name = "\xc3\x9c" "BUNG";  // ÜBUNG

  s.SendKeys({"M-2"});  // F2: save
  ASSERT_TRUE(s.WaitForText("Save what file?")) << s.Screen();
  s.SendText(name);
  s.SendKeys({"Enter"});
  ASSERT_TRUE(s.WaitForRow(19, kMenuRow)) << s.Screen();
  EXPECT_EQ(ReadFile(work / (name + ".BUF")).substr(0, 5), " 0 \r\n") << s.Screen();

  s.SendKeys({"M-4"});  // F4: a pause on the first block, which the load takes away
  s.SendText("5");
  s.SendKeys({"Enter"});
  ASSERT_TRUE(s.WaitUntil([&](const auto& rows) { return rows != effect_screen && rows[18] == kMenuRow; }))
      << s.Screen();

  s.SendKeys({"M-1"});  // F1: load
  ASSERT_TRUE(s.WaitForText("Load what file?")) << s.Screen();
  s.SendText(name + ".BUF");
  s.SendKeys({"Enter"});
  ASSERT_TRUE(s.WaitUntil([&](const auto& rows) { return rows == effect_screen; })) << s.Screen();

  // A failed load would report the missing file and ask again.
  std::filesystem::copy_file(work / "SPEECH.SPK", work / (name + ".SPK"));
  s.SendKeys({"M-1"});
  ASSERT_TRUE(s.WaitForText("Load what file?")) << s.Screen();
  s.SendText(name + ".SPK");
  s.SendKeys({"Enter"});
  ASSERT_TRUE(s.WaitUntil([&](const auto& rows) { return rows == effect_screen; })) << s.Screen();

  s.SendKeys({"M-0"});  // F10: the end question
  EndAndExpectClean(s, 24);
}

// A window that starts past the recording's end is refused before anything
// is drawn: on a terminal without an alternate screen, a title drawn and
// taken away would leave its trace.
TEST_F(OrbelineWithPlayer, AWindowPastTheRecordingsEndIsRefusedBeforeTheScreenIsTouched) {
  TmuxSession s({.command = "echo before; TERM=vt100 '" ORBELINE_BIN "' --window 0:05-0:10; echo status $?",
                 .directory = work.path(),
                 .env = {{"XDG_RUNTIME_DIR", runtime.path()}}});
  ASSERT_EQ(s.WaitForExit(), 0) << s.Screen();
  std::vector<std::string> rows = s.Rows();
  rows.resize(4);
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "before", "orbeline: --window 0:05-0:10: the recording ends before the window starts",
                      "status 2", ""}))
      << s.Screen();
}

// A recording named on the command line, from a directory below the
// current one and in another format, is the one the player loads.
TEST_F(OrbelineWithPlayer, LoadsTheRecordingNamedOnTheCommandLine) {
  std::filesystem::create_directories(work / "lessons");
  {
    // One second of 8-bit PCM at 8000 Hz as a WAV file.
    std::ofstream wav(work / "lessons/lesson one.wav", std::ios::binary);
    auto put = [&](uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) wav.put(char(v >> (8 * i)));
    };
    wav << "RIFF";
    put(36 + 8000, 4);
    wav << "WAVEfmt ";
    for (uint32_t v : {16u, 1u | 1u << 16, 8000u, 8000u, 1u | 8u << 16}) put(v, 4);
    wav << "data";
    put(8000, 4);
    for (int i = 0; i < 8000; ++i) wav.put(char(128 + (i % 20 < 10 ? 50 : -50)));
  }
  TmuxOptions o = FromShell(80, 25);
  o.command.replace(o.command.find("'; s=$?"), 1, "' 'lessons/lesson one.wav'");
  TmuxSession s(o);
  ASSERT_TRUE(s.WaitForRow(19, kMenuRow)) << s.Screen();
  const std::string status =
      tmux_test::RunProgram({MIRELDON_BIN, "--status"}, {{"XDG_RUNTIME_DIR", runtime.path()}}).output;
  EXPECT_NE(status.find("Its recording: 0:00:01 at 8000 Hz"), std::string::npos) << status;
  EXPECT_NE(status.find("Its recording's file: " + work / "lessons/lesson one.wav" + ".\n"), std::string::npos)
      << status;
  s.SendKeys({"F10"});
  EndAndExpectClean(s, 25);
}

// Another program writes over the screen; Ctrl-L in the menu brings all of
// it back, though the program's own screen has not changed.
TEST_F(OrbelineWithPlayer, CtrlLRepaintsAScreenWrittenOver) {
  TmuxSession s(FromShell(80, 24));
  ASSERT_TRUE(s.WaitForRow(19, kMenuRow)) << s.Screen();
  const std::vector<std::string> effect_screen = s.Rows();
  const std::string tty = s.Tmux({"display-message", "-p", "-t", "test", "#{pane_tty}"}).output;
  {
    std::ofstream out(tty.substr(0, tty.find('\n')));
    out << "\x1b[2J\x1b[5;10Hgarbage\x1b[20;1Hmore garbage";
  }
  ASSERT_TRUE(s.WaitForText("more garbage")) << s.Screen();
  s.SendKeys({"C-l"});
  ASSERT_TRUE(s.WaitUntil([&](const auto& rows) { return rows == effect_screen; })) << s.Screen();
  s.SendKeys({"F10"});
  EndAndExpectClean(s, 24);
}
#endif

}  // namespace
