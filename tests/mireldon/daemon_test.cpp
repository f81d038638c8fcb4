// The real player, run on a private runtime directory, and the real player
// memory against it: finding it, loading, playing into WAV files, a dead or
// stopped player, a second player, unloading. Every wait has a deadline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "contract/protocol.h"
#include "mireldon/image.h"
#include "mireldon/prepare.h"
#include "mireldon/recording.h"
#include "mireldon/render.h"
#include "mireldon/tables.h"
#include "mireldon/words.h"
#include "os/player_call.h"
#include "platform/real/resident_player.h"
#include "player_calls.h"
#include "synth.h"

namespace {

namespace st = mireldon::status;
constexpr size_t kMaxConnections = 64;  // what the player holds open
namespace area = mireldon::area;
using Clock = std::chrono::steady_clock;

struct Ran {
  int status;
  std::string output;  // stdout and stderr together
};

// Reads from fd until EOF, or until `stop` says the text is enough, or until
// the deadline.
std::string ReadUntil(int fd, bool (*stop)(const std::string&)) {
  std::string text;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!(stop && stop(text))) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) {
      ADD_FAILURE() << "no end of output; so far: " << text;
      break;
    }
    char buffer[512];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, size_t(n));
  }
  return text;
}

// Starts mireldon with `args`, its stdout (and stderr with `both`) into a pipe.
pid_t Spawn(const std::vector<std::string>& args, bool both, int& out) {
  std::vector<std::string> all{MIRELDON_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    if (both) dup2(p[1], 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(p[1]);
  out = p[0];
  return pid;
}

Ran Mireldon(const std::vector<std::string>& args) {
  int out = -1;
  pid_t pid = Spawn(args, true, out);
  Ran r{-1, ReadUntil(out, nullptr)};
  close(out);
  // A command that should have ended but stays (a player that ought to have
  // refused to start) is killed at the deadline.
  int status = 0;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "mireldon did not end";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    poll(nullptr, 0, 5);
  }
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

using synth::Find;
using synth::Position;

// How many positions' levels the player has written.
uint32_t LevelsReady(platform::PlayerMemory& m) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(m.ReadAreaByte(uint16_t(mireldon::loaded::LevelsReady + i))) << (8 * i);
  return v;
}
using synth::WriteTables;

class Player : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = dir / "run";
    wav = dir / "wav";
    recordings = dir / "rec";
    mkdir(runtime.c_str(), 0700);
    mkdir(recordings.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    char cwd[4096];
    saved = getcwd(cwd, sizeof cwd) ? cwd : "/";
    ASSERT_EQ(chdir(recordings.c_str()), 0);
    tone = synth::Tone(8000, 8000, 400, 16000);
    synth::WriteSound(recordings + "/TONE.SPK", tone, 8000);
  }

  void TearDown() override {
    for (pid_t pid : players) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    Mireldon({"--unload"});  // a player that a test detached
    if (chdir(saved.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << saved;
  }

  // Starts the player in the foreground; returns once it says it is resident.
  pid_t Start(const std::vector<std::string>& options = {}) {
    int out = -1;
    std::vector<std::string> args{"--foreground", "--output=wav", "--wav-dir", wav};
    args.insert(args.end(), options.begin(), options.end());
    pid_t pid = Spawn(args, false, out);
    std::string line = ReadUntil(out, [](const std::string& t) { return t.find('\n') != t.npos; });
    close(out);
    EXPECT_NE(line.find("is resident in " + runtime + "/mireldon"), std::string::npos) << line;
    players.push_back(pid);
    return pid;
  }

  // Waits for a foreground player's end; its exit status.
  int Ended(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    std::erase(players, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Sends raw bytes to the player's socket; the reply, or its kind 0.
  mireldon::Reply RawCall(const std::vector<uint8_t>& bytes) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = runtime + "/mireldon/socket";
    std::strcpy(a.sun_path, path.c_str());
    mireldon::Reply r{mireldon::ReplyKind(0), 0};
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      shutdown(fd, SHUT_WR);
      std::string reply = ReadUntil(fd, [](const std::string& t) { return t.size() >= 8; });
      if (reply.size() >= 8) mireldon::DecodeReply(reinterpret_cast<const uint8_t*>(reply.data()), r);
    }
    close(fd);
    return r;
  }

  // A connection to the player's socket that sends nothing (yet).
  int Connect() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (runtime + "/mireldon/socket").c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  // Loads TONE.SPK and fills block 1 with its first half, once.
  void LoadAndFill(platform::ResidentPlayerMemory& m) {
    ASSERT_EQ(Find(m), 0x60);
    m.CallLoad("TONE.SPK");
    ASSERT_EQ(m.ReadAreaByte(area::LoadStatus), st::Done);
    synth::Tables t;
    t.Block(1, 0, 50);
    WriteTables(m, t);
  }

  // A request of `call` for this player's image, as the caller makes one.
  mireldon::Request RequestTo(platform::ResidentPlayerMemory& m, mireldon::Call call) {
    struct stat image{};
    EXPECT_EQ(stat((runtime + "/mireldon/memory").c_str(), &image), 0);
    mireldon::Request r;
    r.call = call;
    r.segment = m.Area();
    r.imageDevice = image.st_dev;
    r.imageInode = image.st_ino;
    return r;
  }

  size_t PlayedFrames(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "/play-%04d.wav", n);
    return synth::ReadSound(wav + name).samples.size();
  }

  synth::TempDir dir;
  std::string runtime, wav, recordings, saved;
  std::vector<int16_t> tone;
  std::vector<pid_t> players;
};

TEST_F(Player, IsFoundThroughItsVectorLoadsAndPlaysEachCallIntoAWavFile) {
  Start();
  platform::ResidentPlayerMemory m;
  ASSERT_TRUE(m.Attached());
  ASSERT_EQ(Find(m), 0x60);
  for (uint16_t off = 0; off < area::Size; ++off) ASSERT_EQ(m.ReadAreaByte(off), 0) << off;

  m.WriteAreaByte(area::LoadFlag, 2);
  m.CallLoad("TONE.SPK");
  ASSERT_EQ(m.ReadAreaByte(area::LoadStatus), st::Done);
  EXPECT_EQ(Position(m, area::RecordingStart), 0);
  EXPECT_EQ(Position(m, area::RecordingEnd), 100);

  synth::Tables t;
  t.Block(1, 0, 50, 140, 2, 0, 1).Block(2, 50, 100, 70, 3, 1);
  WriteTables(m, t);
  m.CallPlay(1, 2);
  synth::Sound first = synth::ReadSound(wav + "/play-0001.wav");
  EXPECT_EQ(first.rate, 8000);
  EXPECT_EQ(first.channels, 1);
  EXPECT_EQ(first.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  ASSERT_EQ(first.samples.size(), 2 * 4000 + 800 + 3 * 8000u);
  // The repetition goes back, and the block stops inside the recording:
  // faded out and in there.
  const std::vector<int16_t> block(tone.begin(), tone.begin() + 4000);
  auto heard = [&](size_t at) {
    return std::vector<int16_t>(first.samples.begin() + long(at), first.samples.begin() + long(at + 4000));
  };
  EXPECT_LE(synth::MaxDifference(heard(0), synth::Faded(block, false, true, 8000)), 1u);
  EXPECT_LE(synth::MaxDifference(heard(4000), synth::Faded(block, true, true, 8000)), 1u);
  EXPECT_EQ(synth::Rms(first.samples.data() + 8000, 800), 0);
  double loud = synth::Rms(first.samples.data() + 8800, 8000);
  EXPECT_NEAR(synth::Rms(first.samples.data() + 8800 + 16000, 8000) / loud, 0.25, 0.01);

  m.CallLoad(recordings + "/TONE.SPK");  // an absolute name, as it stands
  ASSERT_EQ(m.ReadAreaByte(area::LoadStatus), st::Done);
  // A held recording's levels are all there when the load returns.
  EXPECT_EQ(LevelsReady(m), Position(m, area::RecordingEnd));
  EXPECT_GT(m.ReadLinear(mireldon::LevelAddress(m.Area(), 50)), 0);
  m.CallPlay(2, 2);
  EXPECT_EQ(synth::ReadSound(wav + "/play-0002.wav").samples.size(), 3 * 8000u);

  // Names ignore letter case, as DOS names do, when only one file fits.
  m.WriteAreaByte(area::LoadStatus, 0);
  m.CallLoad("tone.spk");
  EXPECT_EQ(m.ReadAreaByte(area::LoadStatus), st::Done);
  synth::WriteBytes(recordings + "/Tone.spk", "");
  m.CallLoad("tone.SPK");  // two candidates now, neither of them as typed
  EXPECT_EQ(m.ReadAreaByte(area::LoadStatus), st::NotFound);
}

// Twelve hours do not fit in hundredths: the player picks a unit, reports it,
// and plays the blocks in it, reading the samples from the file.
TEST_F(Player, ATwelveHourRecordingLoadsInItsOwnUnitAndPlays) {
  Start();
  platform::ResidentPlayerMemory m;
  ASSERT_EQ(Find(m), 0x60);
  const off_t frames = off_t(12) * 3600 * 8000;  // 691 MB of samples: read from the file
  synth::ForgeWav(recordings + "/LECTURE.WAV", 8000, uint32_t(2 * frames), 44 + 2 * frames);
  m.CallLoad("LECTURE.WAV");
  ASSERT_EQ(m.ReadAreaByte(area::LoadStatus), st::Done);
  EXPECT_EQ(Position(m, area::RecordingEnd), 65455);
  EXPECT_EQ(Position(m, mireldon::loaded::PositionUnit), 66);
  // Its levels come as the file is measured in the background: silence, here.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (LevelsReady(m) < 65455 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(LevelsReady(m), 65455u);
  EXPECT_EQ(m.ReadLinear(mireldon::LevelAddress(m.Area(), 65454)), 0);
  Ran r = Mireldon({"--status"});
  EXPECT_NE(r.output.find("Its recording: 12:00:00 at 8000 Hz; a position is 66/100 s."),
            std::string::npos)
      << r.output;

  synth::Tables t;
  t.Block(1, 65400, 65455);
  WriteTables(m, t);
  m.CallPlay(1, 1);
  EXPECT_EQ(synth::ReadSound(wav + "/play-0001.wav").samples.size(),
            size_t(frames) - 65400u * 66 * 80);
}

TEST_F(Player, AFailedLoadLeavesItsErrorNumberAndKeepsTheRecording) {
  Start();
  platform::ResidentPlayerMemory m;
  ASSERT_EQ(Find(m), 0x60);
  m.CallLoad("TONE.SPK");
  ASSERT_EQ(m.ReadAreaByte(area::LoadStatus), st::Done);
  synth::WriteBytes(recordings + "/EMPTY.SPK", "");
  mkdir((recordings + "/DIR.SPK").c_str(), 0700);
  struct Case {
    std::string name;
    uint8_t status;
  } cases[] = {
      {"MISSING.SPK", st::NotFound}, {"missing.spk", st::NotFound},  {"DIR.SPK", st::NotReadable},
      {"EMPTY.SPK", st::NotARecording}, {"", st::BadName},        {std::string(5000, 'A'), st::BadName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    m.WriteAreaByte(area::LoadStatus, 255);
    m.CallLoad(c.name);
    EXPECT_EQ(m.ReadAreaByte(area::LoadStatus), c.status);
    EXPECT_EQ(Position(m, area::RecordingEnd), 100);
  }
  synth::Tables t;
  t.Block(1, 0, 10);
  WriteTables(m, t);
  m.CallPlay(1, 1);
  EXPECT_EQ(synth::ReadSound(wav + "/play-0001.wav").samples.size(), 800u);
}

TEST_F(Player, AnswersMalformedAndStrayRequestsWithAnErrorAndServesOn) {
  Start();
  platform::ResidentPlayerMemory m;
  ASSERT_EQ(Find(m), 0x60);
  std::string hello = "hello, player\n";
  mireldon::Request stray;  // a load into an image that is not the player's
  stray.segment = m.Area();
  stray.name = "TONE.SPK";
  stray.cwd = recordings;
  struct stat image;
  ASSERT_EQ(stat((runtime + "/mireldon/memory").c_str(), &image), 0);
  mireldon::Request range;  // into the right image, but backwards
  range.call = mireldon::Call::Play;
  range.segment = m.Area();
  range.imageDevice = image.st_dev;
  range.imageInode = image.st_ino;
  range.first = 3;
  range.last = 2;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint8_t status;
  } cases[] = {
      {"text", {hello.begin(), hello.end()}, st::BadRequest},
      {"stray", mireldon::EncodeRequest(stray), st::NotThisPlayer},
      {"range", mireldon::EncodeRequest(range), st::BadRequest},
      {"nothing", {}, st::BadRequest},
  };
  for (const auto& c : cases) {
    mireldon::Reply r = RawCall(c.bytes);
    EXPECT_EQ(r.kind, mireldon::ReplyKind::Finished) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
  }
  m.CallPlay(0, 64);  // a range the player refuses: it plays nothing
  m.CallLoad("TONE.SPK");
  EXPECT_EQ(m.ReadAreaByte(area::LoadStatus), st::Done);
  m.CallPlay(65, 70);
  struct stat s;
  EXPECT_NE(stat((wav + "/play-0001.wav").c_str(), &s), 0);
}

TEST_F(Player, ADeadPlayersCallsFailAtOnceAndANewPlayerTakesOver) {
  pid_t pid = Start();
  platform::ResidentPlayerMemory m;
  ASSERT_EQ(Find(m), 0x60);
  m.CallLoad("TONE.SPK");
  ASSERT_EQ(m.ReadAreaByte(area::LoadStatus), st::Done);

  kill(pid, SIGKILL);
  Ended(pid);
  m.CallLoad("TONE.SPK");
  EXPECT_EQ(m.ReadAreaByte(area::LoadStatus), st::NoAnswer);
  m.CallPlay(1, 1);
  {
    platform::ResidentPlayerMemory late;  // its files are still there, but nobody lives in them
    EXPECT_FALSE(late.Attached());
    EXPECT_EQ(Find(late), -1);
  }

  Start();
  platform::ResidentPlayerMemory again;
  ASSERT_EQ(Find(again), 0x60);
  again.CallLoad("TONE.SPK");
  EXPECT_EQ(again.ReadAreaByte(area::LoadStatus), st::Done);
  // Still holding the dead player's image, it finds the new one.
  m.WriteAreaByte(area::LoadStatus, 0);
  m.CallLoad("TONE.SPK");
  EXPECT_EQ(m.ReadAreaByte(area::LoadStatus), st::Done);
  EXPECT_EQ(Position(m, area::RecordingEnd), 100);
}

TEST_F(Player, AStoppedPlayerDoesNotHoldTheCaller) {
  pid_t pid = Start();
  platform::ResidentPlayerMemory m;
  ASSERT_EQ(Find(m), 0x60);
  kill(pid, SIGSTOP);
  m.CallLoad("TONE.SPK");
  EXPECT_EQ(m.ReadAreaByte(area::LoadStatus), st::NoAnswer);
  kill(pid, SIGCONT);
}

TEST_F(Player, ASecondPlayerIsRefusedAndChangesNothing) {
  Start();
  platform::ResidentPlayerMemory m;
  ASSERT_EQ(Find(m), 0x60);
  m.CallLoad("TONE.SPK");
  struct stat before, after;
  ASSERT_EQ(stat((runtime + "/mireldon/memory").c_str(), &before), 0);
  for (auto args : {std::vector<std::string>{"--foreground", "--output=wav", "--wav-dir", wav},
                    std::vector<std::string>{}}) {
    Ran r = Mireldon(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("MIRELDON.EXE is already resident in " + runtime + "/mireldon"),
              std::string::npos)
        << r.output;
  }
  ASSERT_EQ(stat((runtime + "/mireldon/memory").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(m.ReadAreaByte(area::LoadStatus), st::Done);
  EXPECT_EQ(Find(m), 0x60);
  m.CallLoad("TONE.SPK");
  EXPECT_EQ(m.ReadAreaByte(area::LoadStatus), st::Done);
}

TEST_F(Player, StatusAndUnloadTakeTheNameOutOfMemoryAndRemoveTheFiles) {
  Ran r = Mireldon({"--status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "MIRELDON.EXE is not resident.\n");

  pid_t pid = Start();
  platform::ResidentPlayerMemory m;
  ASSERT_EQ(Find(m), 0x60);
  r = Mireldon({"--status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "MIRELDON.EXE is resident in " + runtime + "/mireldon (process " +
                          std::to_string(pid) + ").\n--keep-pitch is off, --snap-to-pauses is off, --snap-to-words is off, --slow-pauses is off, --loudness is off, --denoise is off.\n" +
                          "--turn-pauses is off; nothing is recorded.\n" + "Its output: WAV files in " + wav + "; its device: the default.\n" +
                          "It read no settings file.\n");
  r = Mireldon({"--unload"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "MIRELDON.EXE has been unloaded.\n");
  EXPECT_EQ(Ended(pid), 0);
  struct stat s;
  EXPECT_NE(stat((runtime + "/mireldon").c_str(), &s), 0);
  EXPECT_EQ(Find(m), -1);
  m.CallLoad("TONE.SPK");
  EXPECT_EQ(m.ReadAreaByte(area::LoadStatus), st::NoAnswer);
  EXPECT_EQ(Mireldon({"--status"}).status, 1);
}

TEST_F(Player, SoundOptionsAreToldByStatusAndChangeOnlyHowStretchesSound) {
  mireldon::Recording speech = synth::LoadHeld(SPEECH_SAMPLE);
  ASSERT_FALSE(speech.Empty());
  synth::WriteSound(recordings + "/SPEECH.SPK", speech.samples, speech.rate);
  const uint64_t end = mireldon::EndPosition(speech.samples.size(), speech.rate);
  synth::Tables t;  // every block at Normal digit 1 (half speed) with a pause, as F9 sends them
  t.Mode(0);
  for (int k = 1; k <= 64; ++k)
    t.Block(k, uint16_t((k - 1) * end / 64), uint16_t(k * end / 64), 225, 1, 0, 1);
  auto voice = synth::ToFloat(speech.samples.data(), speech.samples.size());
  const double pitch = synth::MedianPitch(voice.data(), voice.size(), speech.rate);
  // The settings file: the options without typing them, below the command line.
  const std::string config = dir / "config/orbeline/config";
  std::filesystem::create_directories(dir / "config/orbeline");
  const std::string noSettings = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  struct Case {
    std::string file;
    std::vector<std::string> options;
    std::string status;
    bool keep, snap, slow;
    std::optional<double> loudness = {};
    bool denoise = false;
  } cases[] = {
      {"", {}, "--keep-pitch is off, --snap-to-pauses is off, --snap-to-words is off, --slow-pauses is off, --loudness is off, --denoise is off.", false, false, false},
      {"", {"--keep-pitch"}, "--keep-pitch is on, --snap-to-pauses is off, --snap-to-words is off, --slow-pauses is off, --loudness is off, --denoise is off.", true, false, false},
      {"", {"--snap-to-pauses", "--keep-pitch"},
       "--keep-pitch is on, --snap-to-pauses is on, --snap-to-words is off, --slow-pauses is off, --loudness is off, --denoise is off.", true, true, false},
      {"", {"--slow-pauses"}, "--keep-pitch is off, --snap-to-pauses is off, --snap-to-words is off, --slow-pauses is on, --loudness is off, --denoise is off.", false, false, true},
      {"keep-pitch = yes\n", {}, "--keep-pitch is on, --snap-to-pauses is off, --snap-to-words is off, --slow-pauses is off, --loudness is off, --denoise is off.", true, false,
       false},
      {"# the editor's key is passed over\nlevels = yes\nkeep-pitch = yes\nslow-pauses = yes\n", {"--no-keep-pitch"},
       "--keep-pitch is off, --snap-to-pauses is off, --snap-to-words is off, --slow-pauses is on, --loudness is off, --denoise is off.", false, false, true},
      {"", {"--loudness", "-20", "--denoise", "--snap-to-pauses", "--slow-pauses"},
       "--keep-pitch is off, --snap-to-pauses is on, --snap-to-words is off, --slow-pauses is on, --loudness is -20 LUFS, --denoise is on.",
       false, true, true, -20.0, true},
      {"loudness = -23.5\n", {}, "--keep-pitch is off, --snap-to-pauses is off, --snap-to-words is off, --slow-pauses is off, --loudness is -23.5 LUFS, --denoise is off.",
       false, false, false, -23.5},
  };
  int played = 0;
  std::vector<int16_t> plain;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " from '" + c.file + "'");
    std::filesystem::remove(config);
    if (!c.file.empty()) std::ofstream(config) << c.file;
    pid_t pid = Start(c.options);
    Ran r = Mireldon({"--status"});
    EXPECT_NE(r.output.find("\n" + c.status + "\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.file.empty() ? "\nIt read no settings file.\n"
                                           : "\nIt read the settings file " + config + ".\n"),
              std::string::npos)
        << r.output;
    {
      platform::ResidentPlayerMemory m;
      ASSERT_EQ(Find(m), 0x60);
      m.CallLoad("SPEECH.SPK");
      ASSERT_EQ(m.ReadAreaByte(area::LoadStatus), st::Done);
      WriteTables(m, t);
      m.CallPlay(1, 64);
    }
    char name[32];
    std::snprintf(name, sizeof name, "/play-%04d.wav", ++played);
    auto heard = synth::ReadSound(wav + name).samples;
    // The same play in this process, with the same options.
    mireldon::Recording rec = speech;
    mireldon::MeasureEnvelope(rec);
    mireldon::SoundOptions sound;
    sound.snapToPauses = c.snap, sound.loudness = c.loudness, sound.denoise = c.denoise;
    mireldon::PrepareSound(rec, sound);
    if (c.snap) mireldon::SnapWhenMeasured(rec);
    mireldon::Renderer renderer;
    renderer.KeepPitch(c.keep);
    renderer.SlowPauses(c.slow);
    std::vector<int16_t> want;
    renderer.Play(rec, t.bytes, 1, 64, [&](const int16_t* f, size_t n) {
      want.insert(want.end(), f, f + n);
      return true;
    });
    EXPECT_EQ(heard, want);
    // Half as fast, every length as without the options; the voice's own
    // pitch with --keep-pitch.
    EXPECT_EQ(heard.size(), 2 * speech.samples.size() + 64 * 800);
    if (c.keep) {
      auto slow = synth::ToFloat(heard.data(), heard.size());
      EXPECT_NEAR(synth::MedianPitch(slow.data(), slow.size(), speech.rate), pitch, pitch / 100);
    }
    if (c.options.empty() && c.file.empty()) plain = heard;
    else EXPECT_NE(heard, plain);
    if (played == 1) {
      EXPECT_NE(Mireldon({"--status"}).output.find("\nIts recording's file: " + recordings + "/SPEECH.SPK.\n"),
                std::string::npos);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    players.clear();
  }
  // A line that is not understood stops the player before it installs.
  std::ofstream(config) << "keep-pitch = yes\nsnap-to-pauses = sometimes\n";
  Ran wrong = Mireldon({"--foreground", "--output=wav", "--wav-dir", wav});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.output, config + ":2: 'snap-to-pauses' takes yes or no, not 'sometimes'\n");
  EXPECT_EQ(Mireldon({"--status"}).output, "MIRELDON.EXE is not resident.\n");
  setenv("XDG_CONFIG_HOME", noSettings.c_str(), 1);
  // Options go with installing, not with --status or --unload.
  EXPECT_EQ(Mireldon({"--status", "--keep-pitch"}).status, 2);
}

// A load from a file system that stops answering (a hung network mount):
// the player says no more Progress once its reads stop coming back, so the
// caller gives up with "does not answer" instead of hanging; once the reads
// fail, the player serves the next call.
TEST_F(Player, ALoadFromAFileSystemThatStopsAnsweringGivesTheCallerBack) {
  const std::string fs = STALL_FS_BINARY;
  if (fs.empty()) GTEST_SKIP() << "built without libfuse3-dev: no file system that stops answering";
  const std::string backing = dir / "backing", mount = dir / "mnt";
  mkdir(backing.c_str(), 0700);
  mkdir(mount.c_str(), 0700);
  synth::WriteSound(backing + "/LONG.WAV", synth::Tone(8000 * 60, 8000, 300, 8000), 8000);
  pid_t server = fork();
  if (server == 0) {
    // Reads past 64 KiB block for 8 s, then fail.
    execl(fs.c_str(), fs.c_str(), backing.c_str(), mount.c_str(), "65536", "8", nullptr);
    _exit(127);
  }
  struct stat st{};
  for (int k = 0; k < 100 && stat((mount + "/LONG.WAV").c_str(), &st) != 0; ++k) poll(nullptr, 0, 50);
  auto unmount = [&] {
    kill(server, SIGUSR1);
    (void)!std::system(("fusermount3 -u -z " + mount + " 2>/dev/null").c_str());
    kill(server, SIGTERM);
    for (int k = 0; k < 50 && waitpid(server, nullptr, WNOHANG) == 0; ++k) poll(nullptr, 0, 20);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
  };
  if (!S_ISREG(st.st_mode)) {
    unmount();
    GTEST_SKIP() << "FUSE cannot mount here";
  }
  Start();
  platform::ResidentPlayerMemory m;
  ASSERT_EQ(Find(m), 0x60);
  const auto start = std::chrono::steady_clock::now();
  m.WriteAreaByte(area::LoadFlag, 2);
  m.CallLoad(mount + "/LONG.WAV");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(m.ReadAreaByte(area::LoadStatus), st::NoAnswer);
  EXPECT_LT(took, std::chrono::seconds(3));
  // The reads fail now: the load ends, and the next call is served.
  kill(server, SIGUSR1);
  uint8_t next = 0;
  for (int k = 0; k < 50 && next != st::Done; ++k) {
    m.CallLoad("TONE.SPK");
    next = m.ReadAreaByte(area::LoadStatus);
    if (next != st::Done) poll(nullptr, 0, 100);
  }
  EXPECT_EQ(next, st::Done);
  unmount();
}

// The command line wins: a file's output, device or WAV directory that
// would not go with it is passed over; a clash within the file is its own.
TEST_F(Player, TheSettingsFileGivesWayToTheCommandLine) {
  const std::string config = dir / "config/orbeline/config";
  std::filesystem::create_directories(dir / "config/orbeline");
  auto env = [](const char* name) { return std::string(std::getenv(name) ? std::getenv(name) : ""); };
  const std::string saved[] = {env("XDG_CONFIG_HOME"), env("HOME")};
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("HOME", dir.path.c_str(), 1);
  struct Case {
    std::string file;
    std::vector<std::string> options;
    std::string said;  // the status's output line, or the error
  } cases[] = {
      {"device = headset\nwav-dir = ~/plays\n", {"--output=wav", "--wav-dir", wav},
       "Its output: WAV files in " + wav + "; its device: the default.\n"},
      {"wav-dir = ~/plays\n", {"--output=wav"}, "Its output: WAV files in " + dir / "plays" + "; its device: the default.\n"},
      {"output = wav\n", {"--device", "headset"},
       "Its output: the sound server, else ALSA, else WAV files in " + dir / ".cache/mireldon" + "; its device: headset.\n"},
      {"output = wav\ndevice = headset\n", {}, config + ":2: 'device' goes with the sound server or ALSA, not with WAV files\n"},
      {"output = pulse\nwav-dir = plays\n", {}, config + ":2: 'wav-dir' goes with output = wav\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::ofstream(config) << c.file;
    Ran started = Mireldon(c.options);
    if (c.said.rfind(config, 0) == 0) {
      EXPECT_EQ(started.status, 2);
      EXPECT_EQ(started.output, c.said);
      continue;
    }
    EXPECT_EQ(started.status, 0) << started.output;
    Ran status = Mireldon({"--status"});
    EXPECT_NE(status.output.find("\n" + c.said), std::string::npos) << status.output;
    EXPECT_EQ(Mireldon({"--unload"}).status, 0);
  }
  setenv("XDG_CONFIG_HOME", saved[0].c_str(), 1);
  setenv("HOME", saved[1].c_str(), 1);
}

TEST_F(Player, SigtermUnloadsCleanly) {
  pid_t pid = Start();
  kill(pid, SIGTERM);
  EXPECT_EQ(Ended(pid), 0);
  struct stat s;
  EXPECT_NE(stat((runtime + "/mireldon").c_str(), &s), 0);
}

TEST_F(Player, DetachesWithOneLineAndStaysResident) {
  Ran r = Mireldon({"--output=wav", "--wav-dir", wav});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  EXPECT_EQ(r.output.rfind("MIRELDON.EXE is resident in " + runtime + "/mireldon", 0), 0u) << r.output;
  platform::ResidentPlayerMemory m;
  ASSERT_EQ(Find(m), 0x60);
  m.CallLoad("TONE.SPK");  // its own directory is / now: the name goes by ours
  EXPECT_EQ(m.ReadAreaByte(area::LoadStatus), st::Done);
  EXPECT_EQ(Mireldon({"--unload"}).status, 0);
}

TEST_F(Player, RefusesARuntimeDirectoryThatIsNotPrivate) {
  std::string own = runtime + "/mireldon", elsewhere = dir / "elsewhere";
  mkdir(elsewhere.c_str(), 0700);
  struct Case {
    const char* what;
    bool (*make)(const std::string& own, const std::string& elsewhere);
    const char* says;
  } cases[] = {
      {"mode 0755", [](auto& d, auto&) { return mkdir(d.c_str(), 0755) == 0 && chmod(d.c_str(), 0755) == 0; },
       "is not mode 0700"},
      {"a symbolic link", [](auto& d, auto& e) { return symlink(e.c_str(), d.c_str()) == 0; },
       "is not a directory"},
      {"another user's", [](auto& d, auto&) { return mkdir(d.c_str(), 0700) == 0 && chown(d.c_str(), 65534, 65534) == 0; },
       "is owned by another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.make(own, elsewhere)) {
      std::printf("skipped %s: cannot make one here\n", c.what);
    } else {
      Ran r = Mireldon({"--foreground", "--output=wav", "--wav-dir", wav});
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
      platform::ResidentPlayerMemory m;
      EXPECT_FALSE(m.Attached());
      EXPECT_EQ(Find(m), -1);
    }
    unlink(own.c_str());
    rmdir(own.c_str());
  }
}

// ---- Damaged images, abandoned and stalled calls, restarts, editors ----

TEST_F(Player, ATruncatedImageKillsNeitherProgramAndIsReplaced) {
  pid_t pid = Start();
  platform::ResidentPlayerMemory m;
  LoadAndFill(m);
  const std::string memory = runtime + "/mireldon/memory";
  struct stat before, after;
  ASSERT_EQ(stat(memory.c_str(), &before), 0);
  ASSERT_EQ(truncate(memory.c_str(), 0), 0);
  EXPECT_EQ(m.ReadAreaByte(area::RecordingEnd), 0);  // zeros, not SIGBUS
  m.WriteAreaByte(area::PauseDigits, 0);
  // The idle player notices by itself and puts a fresh image in place.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while ((stat(memory.c_str(), &after) != 0 || after.st_size == 0) && Clock::now() < deadline)
    poll(nullptr, 0, 10);
  EXPECT_EQ(after.st_size, off_t(mireldon::kImageSize));

  // The next call finds it.
  EXPECT_EQ(m.CallPlay(1, 1).status, st::Done);
  EXPECT_EQ(PlayedFrames(1), 4000u);
  ASSERT_EQ(stat(memory.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, off_t(mireldon::kImageSize));
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(Position(m, area::RecordingEnd), 100);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);

  // Cut short again and then the player gone: the editor reports it gone.
  ASSERT_EQ(truncate(memory.c_str(), 0), 0);
  EXPECT_EQ(Mireldon({"--unload"}).status, 0);
  EXPECT_EQ(Ended(pid), 0);
  EXPECT_EQ(m.CallPlay(1, 1).status, st::Gone);
  m.CallLoad("TONE.SPK");
  EXPECT_EQ(m.ReadAreaByte(area::LoadStatus), st::NoAnswer);
}

TEST_F(Player, ALoadWhoseCallerGaveUpChangesNothing) {
  pid_t pid = Start();
  platform::ResidentPlayerMemory m;
  LoadAndFill(m);
  synth::WriteSound(recordings + "/LONGER.SPK", synth::Tone(16000, 8000, 400, 16000), 8000);
  kill(pid, SIGSTOP);
  m.CallLoad("LONGER.SPK");
  EXPECT_EQ(m.ReadAreaByte(area::LoadStatus), st::NoAnswer);
  kill(pid, SIGCONT);
  // The next call comes after the abandoned one: the old recording plays.
  m.WriteAreaByte(area::LoadStatus, 0);
  EXPECT_EQ(m.CallPlay(1, 1).status, st::Done);
  EXPECT_EQ(PlayedFrames(1), 4000u);
  EXPECT_EQ(Position(m, area::RecordingEnd), 100);
  EXPECT_EQ(m.ReadAreaByte(area::LoadStatus), 0);
}

TEST_F(Player, IdleConnectionsDelayNobody) {
  Start();
  platform::ResidentPlayerMemory m;
  ASSERT_EQ(Find(m), 0x60);
  std::vector<int> idle;
  for (size_t i = 0; i < 2 * kMaxConnections; ++i) idle.push_back(Connect());
  std::vector<uint8_t> part = mireldon::EncodeRequest(mireldon::Request{});
  send(idle[0], part.data(), 10, MSG_NOSIGNAL);  // half a request
  auto start = Clock::now();
  m.CallLoad("TONE.SPK");
  auto took = Clock::now() - start;
  EXPECT_EQ(m.ReadAreaByte(area::LoadStatus), st::Done);
  // Well inside the 2 s that any one of them may take to send its request.
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  for (int fd : idle) close(fd);
}

TEST_F(Player, RequestsAreServedInTheOrderTheyBecomeWhole) {
  Start();
  platform::ResidentPlayerMemory m;
  ASSERT_EQ(Find(m), 0x60);
  struct stat image;
  ASSERT_EQ(stat((runtime + "/mireldon/memory").c_str(), &image), 0);
  mireldon::Request load;
  load.segment = m.Area();
  load.imageDevice = image.st_dev;
  load.imageInode = image.st_ino;
  load.cwd = recordings;
  load.name = "TONE.SPK";
  std::vector<uint8_t> bytes = mireldon::EncodeRequest(load);
  int first = Connect(), second = Connect();
  ASSERT_EQ(send(first, bytes.data(), 10, MSG_NOSIGNAL), 10);
  ASSERT_EQ(send(second, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  // The second is served while the first has not finished its request.
  std::string reply = ReadUntil(second, [](const std::string& t) { return t.size() >= 16; });
  mireldon::Reply r;
  ASSERT_GE(reply.size(), 16u);
  ASSERT_TRUE(mireldon::DecodeReply(reinterpret_cast<const uint8_t*>(reply.data()) + 8, r));
  EXPECT_EQ(r.kind, mireldon::ReplyKind::Finished);
  EXPECT_EQ(r.status, st::Done);
  ASSERT_EQ(send(first, bytes.data() + 10, bytes.size() - 10, MSG_NOSIGNAL), ssize_t(bytes.size() - 10));
  reply = ReadUntil(first, [](const std::string& t) { return t.size() >= 16; });
  ASSERT_GE(reply.size(), 16u);
  ASSERT_TRUE(mireldon::DecodeReply(reinterpret_cast<const uint8_t*>(reply.data()) + 8, r));
  EXPECT_EQ(r.status, st::Done);
  close(first);
  close(second);
}

// Calls that become whole together while the player is idle: one is served,
// every other is told at once that the player is busy, rather than kept
// waiting without an answer until its caller gives up.
TEST_F(Player, OfCallsThatComeTogetherOneIsServedAndTheOthersAreBusy) {
  pid_t pid = Start();
  platform::ResidentPlayerMemory m;
  LoadAndFill(m);
  mireldon::Request play = RequestTo(m, mireldon::Call::Play);
  play.first = play.last = 1;
  std::vector<uint8_t> bytes = mireldon::EncodeRequest(play);
  // Stopped, the player takes in nothing until all of them have been sent.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  std::vector<int> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(Connect());
    ASSERT_EQ(send(calls.back(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  int served = 0, busy = 0;
  for (int fd : calls) {
    std::string reply = ReadUntil(fd, nullptr);  // until the player closes it
    close(fd);
    mireldon::Reply last;
    ASSERT_GE(reply.size(), 8u);
    ASSERT_TRUE(mireldon::DecodeReply(reinterpret_cast<const uint8_t*>(reply.data()) + reply.size() - 8, last));
    EXPECT_EQ(last.kind, mireldon::ReplyKind::Finished);
    if (last.status == st::Done && reply.size() > 8) ++served;
    if (last.status == st::Busy && reply.size() == 8) ++busy;
  }
  EXPECT_EQ(served, 1);
  EXPECT_EQ(busy, 2);
}

// A minute of ten: the blocks cover it in hundredths from its start, and a
// restarted player is given it again with the recording.
TEST_F(Player, AWindowCoversItsPartInHundredthsAndOutlivesARestart) {
  pid_t pid = Start();
  platform::ResidentPlayerMemory m;
  ASSERT_EQ(Find(m), 0x60);
  // A tone whose period is no whole number of frames: a frame off shows.
  const std::vector<int16_t> lecture = synth::Tone(600 * 8000, 8000, 401.3, 12000);
  synth::WriteSound(recordings + "/LECTURE.WAV", lecture, 8000);
  m.CallLoad("LECTURE.WAV");
  ASSERT_EQ(m.ReadAreaByte(area::LoadStatus), st::Done);
  EXPECT_EQ(m.CallWindow(70000, 71000), st::BadRequest);  // past the end
  ASSERT_EQ(m.CallWindow(6000, 12000), st::Done);
  EXPECT_EQ(Position(m, area::RecordingStart), 0);
  EXPECT_EQ(Position(m, area::RecordingEnd), 6000);
  EXPECT_EQ(Position(m, mireldon::loaded::PositionUnit), 1);
  EXPECT_EQ(LevelsReady(m), 6000u);
  const Ran status = Mireldon({"--status"});
  EXPECT_NE(status.output.find("a position is 1/100 s.\nIts recording's file: " + recordings +
                               "/LECTURE.WAV.\nIts blocks cover 0:01:00.00 - 0:02:00.00 of it.\n"),
            std::string::npos)
      << status.output;

  synth::Tables t;
  t.Block(1, 0, 93);
  WriteTables(m, t);
  const std::vector<int16_t> block1 = synth::Faded(
      std::vector<int16_t>(lecture.begin() + 60 * 8000, lecture.begin() + 60 * 8000 + 93 * 80), true,
      true, 8000);
  for (int play = 1; play <= 2; ++play) {
    SCOPED_TRACE(play);
    if (play == 2) {
      kill(pid, SIGTERM);
      EXPECT_EQ(Ended(pid), 0);
      pid = Start();
    }
    EXPECT_EQ(m.CallPlay(1, 1).status, st::Done);
    char name[32];
    std::snprintf(name, sizeof name, "/play-%04d.wav", play);
    const synth::Sound heard = synth::ReadSound(wav + name);
    ASSERT_EQ(heard.samples.size(), block1.size());
    EXPECT_LE(synth::MaxDifference(heard.samples, block1), 1u);
  }
}

// The alignment's state once it is no longer running (30 s at most).
uint8_t AlignmentOver(platform::ResidentPlayerMemory& m) {
  namespace w = mireldon::words;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (m.ReadAreaByte(w::State) == w::Running && Clock::now() < deadline) poll(nullptr, 0, 20);
  return m.ReadAreaByte(w::State);
}

std::string CachePath(platform::ResidentPlayerMemory& m) {
  namespace w = mireldon::words;
  std::string path;
  const size_t n = m.ReadAreaByte(w::PathLength) | m.ReadAreaByte(w::PathLength + 1) << 8;
  for (size_t i = 0; i < n; ++i) path += char(m.ReadAreaByte(uint16_t(w::Path + i)));
  return path;
}

TEST_F(Player, ATranscriptBesideTheRecordingIsAlignedInTheBackgroundAndCached) {
  namespace w = mireldon::words;
  const std::string cache = dir / "cache";
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  Start();
  synth::WriteBytes(recordings + "/SPEECH.SPK", synth::ReadBytes(SPEECH_SAMPLE));
  // Found in another letter case, as the recording's name is.
  synth::WriteBytes(recordings + "/speech.txt", synth::ReadBytes(SPEECH_TEXT));
  platform::ResidentPlayerMemory m;
  ASSERT_EQ(Find(m), 0x60);
  m.CallLoad("SPEECH.SPK");
  ASSERT_EQ(m.ReadAreaByte(area::LoadStatus), st::Done);
  ASSERT_EQ(AlignmentOver(m), w::Done);
  EXPECT_GE(m.ReadAreaByte(w::Score), 90);
  EXPECT_EQ(m.ReadAreaByte(w::FromCache), 0);
  const std::string path = CachePath(m);
  EXPECT_EQ(path.rfind(cache + "/orbeline/", 0), 0u) << path;
  auto words = mireldon::ParseAlignment(synth::ReadBytes(path));
  ASSERT_TRUE(words);
  EXPECT_EQ(words->words.size(), 17u);
  EXPECT_EQ(words->words.front().written, "This");
  struct stat st;
  ASSERT_EQ(lstat((cache + "/orbeline").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(Mireldon({"--status"}).output.find("Its transcript is aligned: "), std::string::npos);

  // The same pair again: read from the cache, no alignment runs.
  m.CallLoad("SPEECH.SPK");
  ASSERT_EQ(AlignmentOver(m), w::Done);
  EXPECT_EQ(m.ReadAreaByte(w::FromCache), 1);
  EXPECT_EQ(CachePath(m), path);
  EXPECT_NE(Mireldon({"--status"}).output.find("(read from the cache)"), std::string::npos);

  // A text that the load names, which is not the recording's.
  synth::WriteBytes(recordings + "/OTHER.TXT",
                    "Um die Mittagszeit schlossen die kleinen Geschaefte in der Altstadt. Die "
                    "Haendler sassen vor ihren Tueren und tranken Kaffee.\n");
  mireldon::Request load;
  load.segment = 0x1000;
  struct stat image;
  ASSERT_EQ(stat((runtime + "/mireldon/memory").c_str(), &image), 0);
  load.imageDevice = image.st_dev;
  load.imageInode = image.st_ino;
  load.cwd = recordings;
  load.name = "SPEECH.SPK";
  load.text = "other.txt";
  const os::CallResult r = os::CallPlayer(runtime + "/mireldon/socket", load, 0, std::chrono::seconds(5));
  ASSERT_EQ(r.status, st::Done);
  ASSERT_EQ(AlignmentOver(m), w::NoMatch);
  EXPECT_LT(m.ReadAreaByte(w::Score), 60);
  EXPECT_NE(Mireldon({"--status"}).output.find("The text does not match the recording."),
            std::string::npos);

  // Without a text, nothing is aligned.
  m.CallLoad("TONE.SPK");
  EXPECT_EQ(m.ReadAreaByte(w::State), w::None);
  EXPECT_NE(Mireldon({"--status"}).output.find("It has no transcript."), std::string::npos);
}

// The transcript that the editor's load names reaches the player, and a
// restarted player is given it again with the recording.
TEST_F(Player, TheTextALoadNamesGoesWithItAndWithItsReloadAfterARestart) {
  namespace w = mireldon::words;
  const std::string cache = dir / "cache";
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  pid_t pid = Start();
  synth::WriteBytes(recordings + "/SPEECH.SPK", synth::ReadBytes(SPEECH_SAMPLE));
  synth::WriteBytes(recordings + "/lesson.txt", synth::ReadBytes(SPEECH_TEXT));  // and no SPEECH.TXT
  platform::ResidentPlayerMemory m;
  ASSERT_EQ(Find(m), 0x60);
  m.CallLoad("SPEECH.SPK", "lesson.txt");
  ASSERT_EQ(m.ReadAreaByte(area::LoadStatus), st::Done);
  ASSERT_EQ(AlignmentOver(m), w::Done);
  const std::string path = CachePath(m);
  synth::Tables t;
  t.Block(1, 0, 50);
  WriteTables(m, t);

  kill(pid, SIGTERM);
  EXPECT_EQ(Ended(pid), 0);
  Start();
  EXPECT_EQ(m.CallPlay(1, 1).status, st::Done);
  EXPECT_EQ(AlignmentOver(m), w::Done);
  EXPECT_EQ(m.ReadAreaByte(w::FromCache), 1);
  EXPECT_EQ(CachePath(m), path);
  unsetenv("XDG_CACHE_HOME");
}

// --loudness over a window: each of the window's blocks comes to the
// target, though every block of the whole recording's grid holds a loud
// window block and one 12 dB quieter.
TEST_F(Player, AWindowsBlocksAreEachEvened) {
  Start({"--loudness=-20"});
  platform::ResidentPlayerMemory m;
  ASSERT_EQ(Find(m), 0x60);
  constexpr int kRate = 16000;
  constexpr size_t kWindow = 30 * kRate;
  // The window's blocks: 3000 positions of 1/100 s, each block 46 or 47 of them.
  auto start = [](size_t k) { return k * 3000 / 64 * size_t(kRate / 100); };
  std::vector<int16_t> s = synth::Tone(2 * kWindow, kRate, 150, 9000);
  for (size_t k = 1; k < 64; k += 2)
    for (size_t i = kWindow + start(k); i < kWindow + start(k + 1); ++i) s[i] = int16_t(s[i] / 4);
  synth::WriteSound(recordings + "/TWO.WAV", s, kRate);
  m.CallLoad("TWO.WAV");
  ASSERT_EQ(m.ReadAreaByte(area::LoadStatus), st::Done);
  ASSERT_EQ(m.CallWindow(3000, 6000), st::Done);
  synth::Tables t;
  for (int k = 1; k <= 64; ++k) t.Block(k, uint16_t((k - 1) * 3000 / 64), uint16_t(k * 3000 / 64));
  WriteTables(m, t);
  ASSERT_EQ(m.CallPlay(1, 64).status, st::Done);
  const std::vector<int16_t> heard = synth::ReadSound(wav + "/play-0001.wav").samples;
  ASSERT_EQ(heard.size(), kWindow);
  const size_t edge = kRate / 10;  // past the ramps
  auto level = [&](size_t k) {
    return 20 * std::log10(synth::Rms(heard.data() + start(k) + edge, start(k + 1) - start(k) - 2 * edge));
  };
  for (size_t k = 1; k < 64; ++k) EXPECT_NEAR(level(k), level(0), 0.2) << "block " << k + 1;
}

TEST_F(Player, ARestartedPlayerIsFoundAgainWithTheTablesAndTheRecording) {
  pid_t pid = Start();
  platform::ResidentPlayerMemory m;
  LoadAndFill(m);
  struct Case {
    const char* what;
    void (*change)(const std::string& recordings);
    uint8_t status;
    size_t frames;
  } cases[] = {
      {"unchanged", [](const std::string&) {}, st::Done, 4000},
      {"a longer recording", [](const std::string& r) {
         synth::WriteSound(r + "/TONE.SPK", synth::Tone(16000, 8000, 400, 16000), 8000);
       }, st::RecordingChanged, 0},
      {"no recording", [](const std::string& r) { unlink((r + "/TONE.SPK").c_str()); },
       st::NotReloaded, 0},
  };
  int played = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kill(pid, SIGTERM);
    EXPECT_EQ(Ended(pid), 0);
    c.change(recordings);
    pid = Start();
    EXPECT_EQ(m.CallPlay(1, 1).status, c.status);
    if (c.frames) {
      EXPECT_EQ(PlayedFrames(++played), c.frames);
    }
    EXPECT_EQ(Find(m), 0x60);
    EXPECT_EQ(m.ReadAreaByte(area::BlockAddresses + 2), 50);  // the tables are back
  }
}

TEST_F(Player, APlayThatFellBackToAWavFileSaysWhere) {
  // No sound server, no ALSA device: the first that answers is the WAV file.
  const std::string cache = dir / "cache";
  setenv("PULSE_SERVER", ("unix:" + dir / "nobody").c_str(), 1);
  setenv("ALSA_CONFIG_PATH", (dir / "nothing.conf").c_str(), 1);
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  synth::WriteBytes(dir / "nothing.conf", "");
  int out = -1;
  pid_t pid = Spawn({"--foreground"}, false, out);
  std::string line = ReadUntil(out, [](const std::string& t) { return t.find('\n') != t.npos; });
  close(out);
  players.push_back(pid);
  for (const char* name : {"PULSE_SERVER", "ALSA_CONFIG_PATH", "XDG_CACHE_HOME"}) unsetenv(name);
  ASSERT_NE(line.find("play-NNNN.wav"), std::string::npos) << line;
  platform::ResidentPlayerMemory m;
  LoadAndFill(m);
  platform::PlayResult played = m.CallPlay(1, 1);
  EXPECT_EQ(played.status, st::Done);
  EXPECT_EQ(played.wavFile, cache + "/mireldon/play-0001.wav");
  EXPECT_EQ(synth::ReadSound(played.wavFile).samples.size(), 4000u);
  kill(pid, SIGTERM);
  Ended(pid);

  Start();  // --output=wav: the user chose the files and knows where they go
  platform::ResidentPlayerMemory chosen;
  LoadAndFill(chosen);
  played = chosen.CallPlay(1, 1);
  EXPECT_EQ(played.status, st::Done);
  EXPECT_EQ(played.wavFile, "");
  EXPECT_EQ(PlayedFrames(1), 4000u);
}

// Runs `body` in a child process; its exit status.
int InChild(int (*body)()) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Player, OneEditorPerPlayer) {
  Start();
  {
    platform::ResidentPlayerMemory m;
    ASSERT_EQ(m.OtherEditor(), 0);
    // Another process is refused, with this one's number...
    EXPECT_EQ(InChild([] {
      platform::ResidentPlayerMemory other;
      return other.OtherEditor() == getppid() && !other.Attached() ? 0 : 1;
    }), 0);
    int out = -1;
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    pid_t editor = fork();
    if (editor == 0) {
      dup2(p[1], 2);
      execl(ORBELINE_BINARY, ORBELINE_BINARY, nullptr);
      _exit(127);
    }
    close(p[1]);
    out = p[0];
    std::string said = ReadUntil(out, nullptr);
    close(out);
    int status = 0;
    waitpid(editor, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
    EXPECT_EQ(said, "ORBELINE is already running (process " + std::to_string(getpid()) + ").\n");
    EXPECT_EQ(Find(m), 0x60);  // ...and this one is untouched
  }
  // An editor that was killed holds nothing.
  pid_t killed = fork();
  if (killed == 0) {
    platform::ResidentPlayerMemory held;
    pause();
    _exit(0);
  }
  poll(nullptr, 0, 200);
  kill(killed, SIGKILL);
  waitpid(killed, nullptr, 0);
  platform::ResidentPlayerMemory after;
  EXPECT_EQ(after.OtherEditor(), 0);
  EXPECT_EQ(Find(after), 0x60);
}

TEST_F(Player, ACommandLineErrorGivesTheUsageOnStderrAndStatus2) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"extra"}, "unexpected argument 'extra'"},
      {{"--status", "extra"}, "unexpected argument 'extra'"},
      {{"--output"}, "option '--output' needs a value"},
      {{"--status=now"}, "option '--status' takes no value"},
      {{"--s"}, "option '--s' is ambiguous (--status, --snap-to-pauses, --slow-pauses, --snap-to-words, --source)"},
      {{"--output=midi"}, "--output takes pulse, alsa or wav, not 'midi'"},
      {{"--loudness", "loud"}, "--loudness takes a target from -50 to -5 LUFS, not 'loud'"},
      {{"--loudness=-60"}, "--loudness takes a target from -50 to -5 LUFS, not '-60'"},
      {{"--loudness=-20dB"}, "--loudness takes a target from -50 to -5 LUFS, not '-20dB'"},
      {{"--status", "--denoise"}, "--status and --unload go alone"},
      {{"--dev"}, "option '--dev' needs a value"},
      {{"--wav-dir="}, "--wav-dir needs a directory"},
      {{"--status", "--unload"}, "--status and --unload go alone"},
      {{"--unload", "--foreground"}, "--status and --unload go alone"},
      {{"--output=alsa", "--wav-dir", "d"}, "--wav-dir goes with --output=wav"},
      {{"--output=wav", "--device", "hw:0"}, "--device goes with the sound server or ALSA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    int out = -1;
    pid_t pid = Spawn(c.args, false, out);
    EXPECT_EQ(ReadUntil(out, nullptr), "");  // nothing on stdout
    close(out);
    waitpid(pid, nullptr, 0);
    Ran r = Mireldon(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output.rfind(std::string("mireldon: ") + c.says, 0), 0u) << r.output;
    EXPECT_NE(r.output.find("\nUsage: mireldon [--foreground]"), std::string::npos) << r.output;
    EXPECT_TRUE(r.output.ends_with("\nTry 'mireldon --help'.\n")) << r.output;
  }
  EXPECT_EQ(Mireldon({"--version"}).output, "mireldon " PROJECT_VERSION "\n");
  EXPECT_EQ(Mireldon({"-V"}).output, "mireldon " PROJECT_VERSION "\n");
  Ran help = Mireldon({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("--device NAME"), std::string::npos);
  EXPECT_NE(help.output.find("$PULSE_SINK"), std::string::npos);
  struct stat s;
  EXPECT_NE(stat((runtime + "/mireldon").c_str(), &s), 0) << "an error installed a player";
}

TEST_F(Player, DeviceNamesTheAlsaDevice) {
  for (auto [device, answers] : {std::pair{"null", true}, std::pair{"no-such-device", false}}) {
    int out = -1;
    pid_t pid = Spawn({"--foreground", "--output=alsa", "--device", device}, false, out);
    players.push_back(pid);
    std::string line = ReadUntil(out, [](const std::string& t) { return t.find('\n') != t.npos; });
    close(out);
    EXPECT_NE(line.find(std::string("sound through the ALSA device ") + device), std::string::npos) << line;
    EXPECT_EQ(line.find("does not answer") == std::string::npos, answers) << line;
    kill(pid, SIGTERM);
    EXPECT_EQ(Ended(pid), 0);
  }
}

// ---- The caller's limits, against a player played by the test ----------

// A runtime directory that looks like a live player's (its lock is held by a
// child process), with a socket that the test answers as it likes.
class FakePlayer : public ::testing::Test {
 protected:
  // The lock's holder listens on the socket itself, as the player does; the
  // test answers the calls on that socket. Its first call, the editor's
  // identify at the start, is answered as the player would.
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
    const std::string run = dir / "mireldon";
    mkdir(run.c_str(), 0700);
    std::vector<uint8_t> image(mireldon::kImageSize, 0);
    mireldon::InstallPlayer(image.data());
    synth::WriteBytes(run + "/memory", std::string(image.begin(), image.end()));
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (run + "/socket").c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    holder = fork();
    if (holder == 0) {
      int fd = open((run + "/lock").c_str(), O_RDWR | O_CREAT, 0600);
      struct flock l{};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      fcntl(fd, F_SETLK, &l);
      listen(listener, 4);  // callers see this process as the peer
      (void)!write(p[1], "", 1);
      pause();
      _exit(0);
    }
    char c;
    ASSERT_EQ(read(p[0], &c, 1), 1);
    close(p[0]);
    close(p[1]);
    identify = std::thread([this] {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      uint8_t request[mireldon::kRequestHeader];
      (void)!recv(fd, request, sizeof request, MSG_WAITALL);
      auto b = mireldon::EncodeReply({mireldon::ReplyKind::Finished, st::Done});
      send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      close(fd);
    });
  }
  void TearDown() override {
    shutdown(listener, SHUT_RDWR);  // wakes the identify answer if nobody came
    identify.join();
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(listener);
  }

  // Takes one call and answers Accepted, then `progress` Progress messages
  // `every` apart, then Finished unless `finish` is false (it goes silent).
  std::thread Answer(int progress, std::chrono::milliseconds every, bool finish) {
    return std::thread([=, this] {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      auto reply = [&](mireldon::ReplyKind k, uint8_t s) {
        auto b = mireldon::EncodeReply({k, s});
        send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      };
      reply(mireldon::ReplyKind::Accepted, st::Done);
      for (int i = 0; i < progress; ++i) {
        std::this_thread::sleep_for(every);
        reply(mireldon::ReplyKind::Progress, 0);
      }
      if (finish) {
        reply(mireldon::ReplyKind::Finished, st::Done);
      } else {
        char c[512];
        while (recv(fd, c, sizeof c, 0) > 0) {
        }  // the request, then nothing until the caller hangs up
      }
      close(fd);
    });
  }

  synth::TempDir dir;
  pid_t holder = -1;
  int listener = -1;
  std::thread identify;
};

TEST_F(FakePlayer, ALongLoadIsNeverGivenUpWhileProgressComes) {
  platform::ResidentPlayerMemory m;
  ASSERT_EQ(Find(m), 0x60);
  std::thread player = Answer(14, std::chrono::milliseconds(250), true);  // 3.5 s in all
  m.CallLoad("LONG.SPK");
  player.join();
  EXPECT_EQ(m.ReadAreaByte(area::LoadStatus), 0);  // the fake writes nothing; the caller neither
}

TEST_F(FakePlayer, APlayerThatFallsSilentIsGivenUpAfterTwoSeconds) {
  platform::ResidentPlayerMemory m;
  ASSERT_EQ(Find(m), 0x60);
  std::thread player = Answer(3, std::chrono::milliseconds(250), false);
  auto start = Clock::now();
  m.CallLoad("LONG.SPK");
  auto took = Clock::now() - start;
  player.join();
  EXPECT_EQ(m.ReadAreaByte(area::LoadStatus), st::NoAnswer);
  EXPECT_GE(took, std::chrono::milliseconds(750 + 1900));
  EXPECT_LT(took, std::chrono::milliseconds(750 + 4000));
}

// ---- Who holds the lock ---------------------------------------------------

// A process that is not the player but holds the lock of the runtime
// directory, as any process of the user can. With `listen` it also answers
// on the socket, with bytes that are no reply of the player's. Ends with
// the object.
class ForgedHolder {
 public:
  ForgedHolder(const std::string& dir, bool listen) {
    std::string lock = dir + "/lock", socketPath = dir + "/socket";
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold_, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold_[1]);
      int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      struct flock l{};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      char ok = fd >= 0 && fcntl(fd, F_SETLK, &l) == 0 ? '1' : '0';
      int server = -1;
      if (listen) {
        unlink(socketPath.c_str());
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, socketPath.c_str());
        server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(server, 8) != 0)
          ok = '0';
      }
      (void)!write(ready[1], &ok, 1);
      for (;;) {  // until the test lets go
        pollfd p[2] = {{hold_[0], POLLIN, 0}, {server, POLLIN, 0}};
        poll(p, 2, -1);
        if (p[0].revents) _exit(0);
        int c = accept(server, nullptr, nullptr);
        (void)!write(c, "NOTMRLD!", 8);
        close(c);
      }
    }
    close(ready[1]);
    close(hold_[0]);
    char ok = 0;
    locked_ = read(ready[0], &ok, 1) == 1 && ok == '1';
    close(ready[0]);
  }
  ~ForgedHolder() {
    close(hold_[1]);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  pid_t Pid() const { return pid_; }
  bool Locked() const { return locked_; }
  bool Alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  int hold_[2] = {-1, -1};
  bool locked_ = false;
};

TEST_F(Player, AProcessThatHoldsTheLockButIsNotThePlayerIsNoPlayer) {
  const std::string own = runtime + "/mireldon";
  for (bool listens : {false, true}) {
    SCOPED_TRACE(listens ? "it answers on the socket" : "the socket of a killed player");
    // A killed player leaves a whole image with its name in it behind.
    pid_t pid = Start();
    kill(pid, SIGKILL);
    Ended(pid);
    ForgedHolder forger(own, listens);
    ASSERT_TRUE(forger.Locked());
    const std::string says = "process " + std::to_string(forger.Pid()) + " holds " + own +
                             "/lock but is not MIRELDON.EXE";

    for (auto args : {std::vector<std::string>{"--foreground", "--output=wav", "--wav-dir", wav},
                      std::vector<std::string>{}}) {
      Ran r = Mireldon(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.output, "mireldon: " + says + "; end that process and start again.\n");
    }
    Ran status = Mireldon({"--status"});
    EXPECT_EQ(status.status, 1);
    EXPECT_NE(status.output.find("MIRELDON.EXE is not resident.\n"), std::string::npos) << status.output;
    EXPECT_NE(status.output.find("mireldon: " + says + ".\n"), std::string::npos) << status.output;
    Ran unload = Mireldon({"--unload"});
    EXPECT_EQ(unload.status, 1);
    EXPECT_NE(unload.output.find("mireldon: " + says + "; it was not signalled.\n"), std::string::npos)
        << unload.output;
    EXPECT_TRUE(forger.Alive());
    {
      platform::ResidentPlayerMemory m;  // the editor finds no player
      EXPECT_FALSE(m.Attached());
      EXPECT_EQ(Find(m), -1);
    }
  }
  // Once the holder has gone, the player starts as after any killed player.
  Start();
  platform::ResidentPlayerMemory m;
  ASSERT_EQ(Find(m), 0x60);
  m.CallLoad("TONE.SPK");
  EXPECT_EQ(m.ReadAreaByte(area::LoadStatus), st::Done);
}

TEST_F(Player, AStoppedPlayerIsResidentButSilentAndCanBeUnloaded) {
  pid_t pid = Start();
  kill(pid, SIGSTOP);
  Ran status = Mireldon({"--status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.output, "MIRELDON.EXE is resident in " + runtime + "/mireldon (process " +
                               std::to_string(pid) + "), but does not answer now.\n" +
                               "--keep-pitch is off, --snap-to-pauses is off, --snap-to-words is off, --slow-pauses is off, --loudness is off, --denoise is off.\n" +
                               "--turn-pauses is off; nothing is recorded.\n" + "Its output: WAV files in " + wav + "; its device: the default.\n" +
                               "It read no settings file.\n");
  Ran again = Mireldon({});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.output.find("is already resident in " + runtime + "/mireldon (process " +
                              std::to_string(pid) + "), but does not answer now."),
            std::string::npos)
      << again.output;
  {
    platform::ResidentPlayerMemory m;  // still the player: its calls say it does not answer
    EXPECT_TRUE(m.Attached());
  }
  Ran unload = Mireldon({"--unload"});
  EXPECT_EQ(unload.status, 0) << unload.output;
  EXPECT_EQ(Ended(pid), 0);
}

TEST_F(Player, AnswersAnIdentifyCallForItsOwnImageOnly) {
  Start();
  platform::ResidentPlayerMemory m;
  LoadAndFill(m);
  mireldon::Request own = RequestTo(m, mireldon::Call::Identify);
  mireldon::Request who;
  who.call = mireldon::Call::Identify;
  EXPECT_EQ(RawCall(mireldon::EncodeRequest(own)).status, st::Done);
  EXPECT_EQ(RawCall(mireldon::EncodeRequest(who)).status, st::NotThisPlayer);
  mireldon::Request blocks = own;
  blocks.first = 1;
  EXPECT_EQ(RawCall(mireldon::EncodeRequest(blocks)).status, st::BadRequest);
}

}  // namespace
