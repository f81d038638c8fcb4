// The real orbeline on a real terminal: with no resident player, and with
// the real player when it is built.
#include <gtest/gtest.h>

#include <fstream>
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

TEST_F(Orbeline, WithoutPlayerEndsCleanlyInATerminalTooSmallForIt) {
  TmuxSession s(FromShell(60, 20));
  ASSERT_EQ(s.WaitForExit(), 0) << s.Screen();
  EXPECT_EQ(s.Row(5), "MIRELDON.EXE has not been installed in memory.") << s.Screen();
  EXPECT_TRUE(s.WaitForText("Then RUN this program again.", 0)) << s.Screen();
  ExpectTerminalRestored();
}

#ifdef MIRELDON_BIN
TEST_F(Orbeline, WithPlayerWaitsForTheTerminalToGrowAndEndsClean) {
  {
    // Two seconds of a tone as headerless 8-bit PCM at 8000 Hz.
    std::ofstream spk(work / "SPEECH.SPK", std::ios::binary);
    for (int i = 0; i < 16000; ++i) spk.put(char(128 + (i % 16 < 8 ? 40 : -40)));
  }
  TempDir wav;
  TmuxSession player({.command = "'" MIRELDON_BIN "' --foreground --output=wav --wav-dir '" +
                                 wav.path() + "'",
                      .directory = work.path(),
                      .env = {{"XDG_RUNTIME_DIR", runtime.path()}}});
  struct Unload {
    const std::string& runtime;
    ~Unload() { tmux_test::RunProgram({MIRELDON_BIN, "--unload"}, {{"XDG_RUNTIME_DIR", runtime}}); }
  } unload{runtime.path()};
  ASSERT_TRUE(player.WaitForText("resident")) << player.Screen();

  TmuxSession s(FromShell(60, 20));
  ASSERT_TRUE(s.WaitForText("ORBELINE needs at least 80 x 24.")) << s.Screen();
  s.Resize(80, 25);
  ASSERT_TRUE(s.WaitForRow(19, "         F1 - Load a file                   F2 - Save edited values"))
      << s.Screen();
  s.SendKeys({"F10"});
  ASSERT_TRUE(s.WaitForRow(20, std::string(23, ' ') + "End program, are you sure? (Y/N)"))
      << s.Screen();
  s.SendText("y");
  ASSERT_EQ(s.WaitForExit(), 0) << s.Screen();
  std::vector<std::string> clean(25);  // nothing left behind
  clean[0] = "after";
  EXPECT_EQ(s.Rows(), clean) << s.Screen();
  ExpectTerminalRestored();
}
#endif

}  // namespace
