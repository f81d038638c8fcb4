// Calls through a real sound server: a key stops a play at once, a play
// longer than the caller's silence limit is not given up, a stopped player
// is; and the editor on a real terminal: Ctrl-C during a play, each failure
// of F9, a restarted player found again.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/real/resident_player.h"
#include "tests/mireldon/player_calls.h"
#include "tests/sound/sound_server.h"
#include "tests/terminal/tmux_session.h"

namespace {

using namespace std::chrono_literals;
using sound_test::Clock;
using sound_test::Monitor;
using sound_test::Process;
using sound_test::Server;
namespace st = mireldon::status;

constexpr int kRate = 11025;
// Long enough to outlast the caller's 2-second silence limit, and to leave plenty unplayed when a
// key or signal comes about half a second in.
constexpr size_t kSeconds = 4;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Gives each test its own sound server, a monitor that records what reaches the sink, a private
// runtime directory and a 4-second noise recording. Members are destroyed in reverse order, so the
// players go first, then the monitor and the server they use, and the temporary directory last.
class Calls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Ready()) << "pulseaudio did not start:\n" << server.Log();
    // The environment has to be complete before a player starts, because both the player process
    // and the ResidentPlayerMemory inside this test find their way through it.
    server.Export();
    ASSERT_TRUE(monitor.Ready()) << "parec records nothing";
    runtime = dir / "run";
    // The XDG rules want the runtime directory to be accessible to its owner only.
    mkdir(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    synth::WriteSound(dir / "SPEECH.SPK", synth::Noise(kSeconds * kRate), kRate);
  }

  Process& StartPlayer(std::vector<std::pair<std::string, std::string>> env = {}) {
    // The vector holds pointers, so the returned reference stays valid when a later player is
    // added and the vector grows.
    auto& p = *players.emplace_back(std::make_unique<Process>(
        std::vector<std::string>{MIRELDON_BINARY, "--foreground", "--output=pulse"}, env));
    // Waiting for this line keeps a test from looking for the player before it is resident.
    EXPECT_TRUE(p.WaitForLine("is resident in " + runtime)) << p.Output();
    return p;
  }

  // The whole recording as one plain block, loaded.
  void Ready(platform::ResidentPlayerMemory& m) {
    ASSERT_EQ(synth::Find(m), 0x60);
    m.CallLoad(dir / "SPEECH.SPK");
    ASSERT_EQ(m.ReadAreaByte(mireldon::area::LoadStatus), st::Done);
    synth::Tables t;
    // The block's length is in hundredths of a second: 4 seconds make 400.
    t.Block(1, 0, uint16_t(kSeconds * 100));
    synth::WriteTables(m, t);
  }

  // How long sound went on at the sink after `at`: from the sample that
  // reached the test at `at` to the last one of the sound. It counts the
  // monitor's own delay as well, so it is an upper bound.
  double SoundAfter(Clock::time_point at, size_t soundStart) {
    // The sound counts as over after a tenth of a second of silence, 1102 samples. If it never
    // ends, the huge return value makes the caller's upper limit fail as well.
    auto end = monitor.WaitForSilenceAfter(soundStart, kRate / 10, 10s);
    if (!end) {
      ADD_FAILURE() << "the sound did not stop";
      return 1e9;
    }
    // Walks to the first sample that arrived no earlier than `at`; the samples from there to the
    // end are the overrun. With 441 left, for example, the result is 40 ms.
    size_t k = soundStart;
    while (k < *end && monitor.ArrivalOf(k) < at) ++k;
    return 1000.0 * double(*end - k) / kRate;
  }

  synth::TempDir dir;
  std::string runtime;
  Server server{kRate};
  Monitor monitor{server};
  std::vector<std::unique_ptr<Process>> players;
};

TEST_F(Calls, AKeyStopsAPlayAtOnceAndStaysForTheProgram) {
  StartPlayer();
  platform::ResidentPlayerMemory m;
  Ready(m);
  int keys[2];
  // The pipe stands in for the keyboard: the player memory watches the read end, and the test
  // types into the write end.
  ASSERT_EQ(pipe2(keys, O_CLOEXEC), 0);
  m.Watch({keys[0], nullptr, -1, nullptr});
  // The rounds share one player, one memory object and one pipe, so they also show that a stopped
  // play leaves all three fit for the next.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    size_t mark = monitor.Size();
    platform::PlayResult result{0, "", ""};
    // CallPlay returns only when the play is over, so it runs on a thread of its own while the
    // test listens and presses the key.
    std::thread play([&] { result = m.CallPlay(1, 1); });
    auto start = monitor.WaitForSound(mark, 10s);
    ASSERT_TRUE(start);
    // Half a second of sound must be recorded first, so that the key falls in the middle of the
    // play and not before it.
    ASSERT_TRUE(monitor.WaitFor(*start + kRate / 2, 10s));
    auto pressed = Clock::now();
    ASSERT_EQ(write(keys[1], "x", 1), 1);
    play.join();
    auto returned = Clock::now();
    EXPECT_EQ(result.status, st::Done);
    EXPECT_LT(Ms(returned - pressed), 500);
    EXPECT_LT(SoundAfter(pressed, *start), 50 + 60) << "ms of sound after the key (with the monitor's delay)";
    char key = 0;
    // Besides proving that the play did not swallow the key, this empties the pipe. A byte left in
    // it would stop the next round's play at once.
    EXPECT_EQ(read(keys[0], &key, 1), 1);  // the key was left for the program
    EXPECT_EQ(key, 'x');
  }
  close(keys[0]);
  close(keys[1]);
}

TEST_F(Calls, APlayLongerThanTheSilenceLimitIsHeardWholeAndAStoppedPlayerIsGivenUp) {
  Process& player = StartPlayer();
  platform::ResidentPlayerMemory m;
  Ready(m);
  auto start = Clock::now();
  EXPECT_EQ(m.CallPlay(1, 1).status, st::Done);
  // The lower bound is 3700 ms. A call that gave up after the 2-second limit, or returned without
  // waiting for the sound, would fall below it.
  EXPECT_GT(Ms(Clock::now() - start), 1000.0 * kSeconds - 300);  // it played, in real time

  size_t mark = monitor.Size();
  platform::PlayResult result{0, "", ""};
  std::thread play([&] { result = m.CallPlay(1, 1); });
  ASSERT_TRUE(monitor.WaitForSound(mark, 10s));
  // SIGSTOP freezes the player but leaves its connection open, so the caller gets no error and can
  // notice only the silence.
  kill(player.Pid(), SIGSTOP);
  auto stopped = Clock::now();
  play.join();
  // A stopped process does not act on ordinary signals such as SIGTERM until it is continued, so
  // it is woken before the fixture is taken down.
  kill(player.Pid(), SIGCONT);
  EXPECT_EQ(result.status, st::NoAnswer);
  EXPECT_LT(Ms(Clock::now() - stopped), 3000);  // 2 s of silence and no more
}

// ---- The editor on a real terminal --------------------------------------

class Editor : public Calls {
 protected:
  void SetUp() override {
    Calls::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so its failure has to
    // be checked here before going on.
    if (HasFatalFailure()) return;
    if (!tmux_test::TmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  }

  std::unique_ptr<tmux_test::TmuxSession> StartEditor(const std::string& options = "") {
    // The editor starts in the directory that holds SPEECH.SPK, and gets the runtime directory
    // explicitly in the session's environment so that it finds this test's player.
    auto s = std::make_unique<tmux_test::TmuxSession>(tmux_test::TmuxOptions{
        .command = "'" ORBELINE_BINARY "'" + options, .directory = dir.path,
        .env = {{"XDG_RUNTIME_DIR", runtime}}});
    EXPECT_TRUE(s->WaitForText("F9 - Play back your creation")) << s->Screen();
    return s;
  }

  // F9 and the sound it makes; false when none comes.
  std::optional<size_t> PlayFromTheMenu(tmux_test::TmuxSession& s) {
    // The mark is taken before F9 is sent, so the start of the sound cannot be missed and earlier
    // plays are not mistaken for this one.
    size_t mark = monitor.Size();
    s.SendKeys({"F9"});
    return monitor.WaitForSound(mark, 10s);
  }

  // F9 fails with `line`; a key brings the menu back.
  void ExpectFailure(tmux_test::TmuxSession& s, const std::string& line) {
    // The message waits for a key, so one must be sent before the menu can return; the last check
    // leaves the editor ready for the next F9.
    SCOPED_TRACE(line);
    s.SendKeys({"F9"});
    EXPECT_TRUE(s.WaitForRow(20, line)) << s.Screen();
    EXPECT_TRUE(s.WaitForText("Press a key...")) << s.Screen();
    s.SendKeys({"Space"});
    EXPECT_TRUE(s.WaitForRow(23, "         F9 - Play back your creation       F10- End program"))
        << s.Screen();
  }
};

TEST_F(Editor, AKeyStopsThePlayAndTheNextKeyIsServed) {
  StartPlayer();
  auto s = StartEditor();
  auto start = PlayFromTheMenu(*s);
  ASSERT_TRUE(start);
  ASSERT_TRUE(monitor.WaitFor(*start + kRate / 2, 10s));
  auto pressed = Clock::now();
  s->SendKeys({"x"});
  // The 30 ms on top of the limit in the direct test allow for the key's way through tmux.
  EXPECT_LT(SoundAfter(pressed, *start), 50 + 60 + 30) << "ms after the key (monitor and tmux delays too)";
  // The menu has no use for x, so after it the editor must still take F10 and ask its question.
  s->SendKeys({"F10"});
  EXPECT_TRUE(s->WaitForText("End program, are you sure? (Y/N)")) << s->Screen();
  s->SendKeys({"y"});
  EXPECT_EQ(s->WaitForExit(), 0);
}

TEST_F(Editor, WithLevelsTheBlockHeardLightsUpAndItsTimeRunsDuringF9) {
  StartPlayer();
  auto s = StartEditor(" --levels");
  // Four seconds over 64 blocks make 0.0625 s each, shown as 0.06.
  const std::string still = "SPEECH.SPK  0:04.00  64 blocks of 0.06 s";
  ASSERT_TRUE(s->WaitForRow(18, still)) << s->Screen();
  const std::string stillColours = s->RowWithColours(17);
  ASSERT_TRUE(PlayFromTheMenu(*s));
  std::vector<std::string> times;  // m:ss.cc as row 18 shows them, each once
  bool lit = false;
  // Looks about every 50 ms for 3 seconds, which ends before the 4-second play does, so the still
  // row is not back yet when the loop finishes.
  for (auto until = Clock::now() + 3s; Clock::now() < until;) {
    const std::string row = s->Row(18);
    const size_t at = row.find("  playing ");
    // The text searched for is ten characters long, so at + 10 is where the time starts. Only a
    // change from the last one is stored.
    if (at != std::string::npos && (times.empty() || times.back() != row.substr(at + 10)))
      times.push_back(row.substr(at + 10));
    lit = lit || s->RowWithColours(17) != stillColours;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(lit) << "no column of the strip changed its colour during the play";
  EXPECT_GE(times.size(), 10u) << s->Screen();
  // The times have a fixed width at this length, so comparing them as strings orders them by time.
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << ::testing::PrintToString(times);
  // After the play the still picture comes back.
  EXPECT_TRUE(s->WaitForRow(18, still)) << s->Screen();
  EXPECT_EQ(s->RowWithColours(17), stillColours);
  s->SendKeys({"F10"});
  EXPECT_TRUE(s->WaitForText("End program, are you sure? (Y/N)")) << s->Screen();
  s->SendKeys({"y"});
  EXPECT_EQ(s->WaitForExit(), 0);
}

TEST_F(Editor, AKeyStopsThePlayFromTheRowEditorAndThePresetScreenToo) {
  StartPlayer();
  auto s = StartEditor();
  struct Case {
    const char* open;
    const char* shown;  // stays on the screen after the stopped play
    const char* leave;
  } cases[] = {{"F3", "or ENTER (end)", "Enter"}, {"F8", "ENTER to exit.", "Enter"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open);
    s->SendKeys({c.open});
    ASSERT_TRUE(s->WaitForText(c.shown)) << s->Screen();
    // Despite the helper's name, F9 is sent here while the row editor or the preset screen is
    // open.
    auto start = PlayFromTheMenu(*s);
    ASSERT_TRUE(start);
    ASSERT_TRUE(monitor.WaitFor(*start + kRate / 4, 10s));
    auto pressed = Clock::now();
    s->SendKeys({"Up"});
    EXPECT_LT(SoundAfter(pressed, *start), 50 + 60 + 30);
    EXPECT_TRUE(s->WaitForText(c.shown)) << s->Screen();
    s->SendKeys({c.leave});
    EXPECT_TRUE(s->WaitForRow(23, "         F9 - Play back your creation       F10- End program"))
        << s->Screen();
  }
}

TEST_F(Editor, CtrlCAndTheEndSignalsDuringAPlayEndTheEditorAtOnce) {
  StartPlayer();
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    // The editor under a shell that tells its process number.
    const std::string pidFile = dir / "editor.pid";
    // The file of the previous signal must go, or the test could read the number of an editor that
    // has already ended.
    unlink(pidFile.c_str());
    // exec replaces the shell with the editor under the same process number, so the $$ written
    // before it is the editor's own.
    tmux_test::TmuxSession s({.command = "sh -c 'echo $$ > " + pidFile + "; exec " ORBELINE_BINARY "'",
                              .directory = dir.path, .env = {{"XDG_RUNTIME_DIR", runtime}}});
    ASSERT_TRUE(s.WaitForText("F9 - Play back your creation")) << s.Screen();
    auto start = PlayFromTheMenu(s);
    ASSERT_TRUE(start);
    auto sent = Clock::now();
    if (signal == SIGINT) {
      s.SendKeys({"C-c"});  // from the keyboard, as the user does
    } else {
      std::ifstream in(pidFile);
      pid_t pid = 0;
      ASSERT_TRUE(in >> pid);
      kill(pid, signal);
    }
    EXPECT_EQ(s.WaitForExit(), 0);
    // Ending within a second shows that the editor does not wait for the rest of the play.
    EXPECT_LT(Ms(Clock::now() - sent), 1000) << "the play is 4 s long";
    EXPECT_LT(SoundAfter(sent, *start), 200 + 60);
    EXPECT_FALSE(s.WaitForText("F9 - Play back", 0.1)) << "the terminal is given back";
    // Silence has to return before the next signal's turn, or the tail of this play could pass for
    // the start of the next.
    ASSERT_TRUE(monitor.WaitForSilenceAfter(*start, kRate / 10, 10s));
  }
}

// A play request of the test's own, as a second program would make.
int PlayAsAnotherProgram(const std::string& runtime) {
  struct stat image;
  if (stat((runtime + "/mireldon/memory").c_str(), &image) != 0) return -1;
  mireldon::Request r;
  r.call = mireldon::Call::Play;
  r.segment = 0x1000;
  // The request names the memory image by device and inode, taken from the file itself, so it
  // refers to the same image as the running player.
  r.imageDevice = image.st_dev;
  r.imageInode = image.st_ino;
  r.first = 1;
  r.last = 64;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, (runtime + "/mireldon/socket").c_str());
  std::vector<uint8_t> bytes = mireldon::EncodeRequest(r);
  uint8_t reply[8];
  // The conditions run in order and stop at the first failure. MSG_NOSIGNAL turns a closed
  // connection into an error instead of a SIGPIPE that would end the test, and MSG_WAITALL waits
  // for all eight bytes of the reply, whose sixth tells its kind.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()) ||
      recv(fd, reply, sizeof reply, MSG_WAITALL) != 8 ||
      reply[5] != uint8_t(mireldon::ReplyKind::Accepted)) {
    close(fd);
    return -1;
  }
  return fd;
}

// One editor session lives through all the failures and three players in turn, so each step also
// shows that the editor recovered from the one before.
TEST_F(Editor, EachFailureOfF9IsShownAndARestartedPlayerIsFoundAgain) {
  Process* player = &StartPlayer();
  auto s = StartEditor();
  auto first = PlayFromTheMenu(*s);  // builds the tables that the other program plays
  ASSERT_TRUE(first);
  s->SendKeys({"x"});
  ASSERT_TRUE(monitor.WaitForSilenceAfter(*first, kRate / 10, 10s));

  int other = PlayAsAnotherProgram(runtime);
  ASSERT_GE(other, 0);
  ExpectFailure(*s, "ERROR:  Cannot play: the player is busy with another program.");
  // Gives up the other program's play, so that the next failure comes from the stopped player and
  // not from a busy one.
  close(other);

  kill(player->Pid(), SIGSTOP);
  ExpectFailure(*s, "ERROR:  Cannot play: the player does not answer.");
  kill(player->Pid(), SIGCONT);

  // Unloading is done by a second run of the program, which ends the resident player behind the
  // editor's back.
  EXPECT_EQ(sound_test::Run({MIRELDON_BINARY, "--unload"}).first, 0);
  ExpectFailure(*s, "ERROR:  Cannot play: the player is not resident any more.");

  // A new player, found again; but it has no sound output.
  player = &StartPlayer({{"PULSE_SERVER", "unix:" + dir / "nobody"}});
  ExpectFailure(*s, "ERROR:  Cannot play: no sound output could be opened.");

  EXPECT_EQ(sound_test::Run({MIRELDON_BINARY, "--unload"}).first, 0);
  // This player gets no PULSE_SERVER of its own, so it uses the fixture's working server and F9
  // must be heard again.
  StartPlayer();
  EXPECT_TRUE(PlayFromTheMenu(*s)) << s->Screen();
  s->SendKeys({"x"});
  EXPECT_TRUE(s->WaitForRow(23, "         F9 - Play back your creation       F10- End program"));
}

}  // namespace
