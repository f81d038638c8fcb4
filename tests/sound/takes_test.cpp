// The listener's turns through a real sound server: the play goes to a null
// sink, the "listener" is a pipe source fed with clicks every 100 ms, in
// real time, each click's time noted as it is written.
#include <fcntl.h>
#include <poll.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/real/resident_player.h"
#include "tests/mireldon/player_calls.h"
#include "tests/sound/sound_server.h"

namespace {

using namespace std::chrono_literals;
using sound_test::Clock;
using sound_test::Monitor;
using sound_test::Process;
using sound_test::Server;
namespace st = mireldon::status;
namespace fs = std::filesystem;

constexpr int kRate = 11025;
constexpr size_t kClickEvery = kRate / 10;
constexpr size_t kSoundFrames = kRate / 2;  // each block: half a second of noise
// Block 1 pauses 0.2 s, block 2 0.3 s; each turn adds the half second heard.
constexpr double kTurn1 = 0.7, kTurn2 = 0.8;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Writes clicks (one sample at full scale) into the pipe source's FIFO in
// 5 ms steps, as a microphone would deliver them.
class Clicks {
 public:
  explicit Clicks(const std::string& fifo) {
    fd_ = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    thread_ = std::thread([this] { Run(); });
  }
  ~Clicks() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool Ready() const { return fd_ >= 0; }
  std::vector<Clock::time_point> Times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }

 private:
  void Run() {
    const size_t step = kRate / 200;
    std::vector<int16_t> piece(step);
    const auto start = Clock::now();
    for (size_t written = 0; !done_; written += step) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(written * 1000000 / kRate));
      for (size_t i = 0; i < step; ++i) piece[i] = (written + i) % kClickEvery == 0 ? 30000 : 0;
      for (size_t i = 0; i < step; ++i)
        if (piece[i]) {
          std::lock_guard<std::mutex> lock(mutex_);
          times_.push_back(Clock::now());
        }
      if (write(fd_, piece.data(), step * 2) != ssize_t(step * 2)) return;
    }
  }
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Clock::time_point> times_;
};

std::vector<int16_t> ReadWav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<int16_t> frames(size_t(info.frames));
  sf_readf_short(f, frames.data(), info.frames);
  sf_close(f);
  return frames;
}

std::vector<size_t> ClicksIn(const std::vector<int16_t>& frames) {
  std::vector<size_t> at;
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i] > 15000 && (at.empty() || i > at.back() + 10)) at.push_back(i);
  return at;
}

class Takes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Ready()) << "pulseaudio did not start:\n" << server.Log();
    server.Export();
    fifo = server.Directory() + "/mic";
    ASSERT_TRUE(server.Ctl({"load-module", "module-pipe-source", "source_name=mic", "file=" + fifo,
                            "format=s16le", "rate=" + std::to_string(kRate), "channels=1"}));
    clicks.emplace(fifo);
    ASSERT_TRUE(clicks->Ready());
    monitor.emplace(server);
    ASSERT_TRUE(monitor->Ready()) << "parec records nothing";
    runtime = dir / "run";
    mkdir(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    takes = dir / "takes";
    synth::WriteSound(dir / "SPEECH.SPK", synth::Noise(2 * kSoundFrames), kRate);
  }

  Process& StartPlayer(std::vector<std::string> options) {
    std::vector<std::string> argv{MIRELDON_BINARY, "--foreground"};
    argv.insert(argv.end(), options.begin(), options.end());
    auto& p = *players.emplace_back(std::make_unique<Process>(argv));
    EXPECT_TRUE(p.WaitForLine("is resident in " + runtime)) << p.Output();
    return p;
  }

  // Two blocks of noise, with pauses of 0.2 and 0.3 s after them.
  void Ready(platform::ResidentPlayerMemory& m) {
    ASSERT_EQ(synth::Find(m), 0x60);
    m.CallLoad(dir / "SPEECH.SPK");
    ASSERT_EQ(m.ReadAreaByte(mireldon::area::LoadStatus), st::Done);
    synth::Tables t;
    t.Block(1, 0, 50, 140, 1, 0, 2).Block(2, 50, 100, 140, 1, 0, 3);
    synth::WriteTables(m, t);
  }

  // Where the first pause begins at the sink, in the monitor's samples.
  std::optional<size_t> FirstPause(size_t mark) {
    auto start = monitor->WaitForSound(mark, 10s);
    if (!start) return std::nullopt;
    return monitor->WaitForSilenceAfter(*start, kRate / 5, 10s);
  }

  std::vector<std::string> TakeFiles() {
    std::vector<std::string> names;
    std::error_code e;
    for (auto& f : fs::directory_iterator(takes, e))
      if (f.path().extension() == ".wav") names.push_back(f.path().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  synth::TempDir dir;
  std::string runtime, fifo;
  fs::path takes;
  Server server{kRate};
  std::optional<Clicks> clicks;
  // Made after the source is loaded: the server moves the recording
  // streams that are there to a new source.
  std::optional<Monitor> monitor;
  std::vector<std::unique_ptr<Process>> players;
};

// The same turns through either output, the listener recorded through it:
// the sound server's own streams, or ALSA devices that its pulse plugin
// puts on the same sink and source. The ALSA names are not the server's,
// so a take through the server's source could not be made by mistake.
class TakesThrough : public Takes, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    Takes::SetUp();
    if (GetParam() != "alsa") return;
    const std::string conf = dir / "asound.conf";
    std::ofstream(conf) << "pcm.speakers { type pulse device \"" << Server::kSink << "\" }\n"
                        << "pcm.learner { type pulse device \"mic\" }\n";
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  }
  void TearDown() override { unsetenv("ALSA_CONFIG_PATH"); }

  // The player on that output, recording the pipe source, and `more`.
  Process& StartPlayer(std::vector<std::string> more) {
    std::vector<std::string> options{"--output=" + GetParam(), "--source", Source()};
    if (GetParam() == "alsa") options.insert(options.end(), {"--device", "speakers"});
    options.insert(options.end(), more.begin(), more.end());
    return Takes::StartPlayer(options);
  }
  std::string Source() const { return GetParam() == "alsa" ? "learner" : "mic"; }
};

INSTANTIATE_TEST_SUITE_P(Outputs, TakesThrough, ::testing::Values("pulse", "alsa"));

TEST_P(TakesThrough, EachPauseIsATurnAsLongAsWhatWasHeardAndIsRecordedAsHeard) {
  Process& player = StartPlayer({"--record-pauses=" + takes.string()});
  EXPECT_NE(player.Output().find("the pauses are recorded, takes in " + takes.string() + "."), std::string::npos)
      << player.Output();
  platform::ResidentPlayerMemory m;
  Ready(m);
  const size_t mark = monitor->Size();
  EXPECT_EQ(m.CallPlay(1, 2).status, st::Done);

  // At the sink: sound, a turn of 0.7 s, sound, and the play's last turn.
  const std::optional<size_t> end1 = FirstPause(mark);
  ASSERT_TRUE(end1);
  auto start2 = monitor->WaitForSound(*end1, 10s);
  ASSERT_TRUE(start2);
  EXPECT_NEAR(double(*start2 - *end1) / kRate, kTurn1, 0.010);

  const std::vector<std::string> files = TakeFiles();
  ASSERT_EQ(files.size(), 2u) << player.Output();
  EXPECT_NE(files[0].find("-B1-1.wav"), std::string::npos) << files[0];
  EXPECT_NE(files[1].find("-B2-1.wav"), std::string::npos) << files[1];
  EXPECT_EQ(fs::status(takes).permissions(), fs::perms::owner_all);
  const double turns[] = {kTurn1, kTurn2};
  const std::vector<Clock::time_point> written = clicks->Times();
  for (size_t k = 0; k < files.size(); ++k) {
    SCOPED_TRACE(files[k]);
    EXPECT_EQ(fs::status(files[k]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    const std::vector<int16_t> take = ReadWav(files[k]);
    EXPECT_NEAR(double(take.size()) / kRate, turns[k], 0.010);
    // The clicks are where the listener made them: 100 ms apart from the first on.
    const std::vector<size_t> heard = ClicksIn(take);
    ASSERT_GE(heard.size(), 5u);
    for (size_t i = 1; i < heard.size(); ++i)
      EXPECT_NEAR(double(heard[i] - heard[0]) / kRate, 0.1 * double(i), 0.010) << "click " << i;
  }
  // The first take starts with the first pause at the sink (the monitor's
  // arrival, which is late by its own few ms): the click it begins with was
  // made that long after the take's start.
  const Clock::time_point pause1 = monitor->ArrivalOf(*end1);
  const std::vector<size_t> first = ClicksIn(ReadWav(files[0]));
  ASSERT_FALSE(first.empty());
  const double into = double(first[0]) / kRate;
  EXPECT_LT(into, 0.110) << "the take holds every click made in it";
  auto made = std::min_element(written.begin(), written.end(), [&](auto a, auto b) {
    return std::abs(Ms(a - pause1) / 1000 - into) < std::abs(Ms(b - pause1) / 1000 - into);
  });
  ASSERT_NE(made, written.end());
  EXPECT_NEAR(Ms(*made - pause1) / 1000 - into, 0, 0.030) << "the take's start against the pause's";

  std::ifstream index(takes / "takes.tsv");
  std::string header, line1, line2, more;
  std::getline(index, header);
  std::getline(index, line1);
  std::getline(index, line2);
  EXPECT_EQ(header, "file\tblock\tpass\tstart\tlength");
  EXPECT_EQ(line1.substr(0, line1.find('\t')), fs::path(files[0]).filename().string());
  EXPECT_NE(line1.find("\t1\t1\t0.500\t"), std::string::npos) << line1;
  EXPECT_NE(line2.find("\t2\t1\t1.700\t"), std::string::npos) << line2;
  EXPECT_FALSE(std::getline(index, more));
  EXPECT_EQ(fs::status(takes / "takes.tsv").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  auto [status, said] = sound_test::Run({MIRELDON_BINARY, "--status"});
  const std::string from = GetParam() == "alsa" ? "ALSA capture device " : "source ";
  EXPECT_NE(said.find("\n--turn-pauses is on; the pauses are recorded from " + from + Source() + ", takes in " +
                      takes.string() + ".\n"),
            std::string::npos)
      << said;
}

TEST_P(TakesThrough, EachTakeIsPlayedBackBeforeTheNextBlock) {
  StartPlayer({"--record-pauses=" + takes.string(), "--replay-takes"});
  platform::ResidentPlayerMemory m;
  Ready(m);
  const size_t mark = monitor->Size();
  EXPECT_EQ(m.CallPlay(1, 2).status, st::Done);
  const std::optional<size_t> end1 = FirstPause(mark);
  ASSERT_TRUE(end1);
  // After the turn: the take's clicks, 100 ms apart, then block 2's noise.
  auto take = monitor->WaitForSound(*end1, 10s);
  ASSERT_TRUE(take);
  EXPECT_NEAR(double(*take - *end1) / kRate, kTurn1, 0.12);  // up to a click's distance into the take
  ASSERT_TRUE(monitor->WaitFor(*end1 + size_t(3.0 * kRate), 10s));
  const std::vector<int16_t> after = monitor->Samples(*end1, *end1 + size_t(3.0 * kRate));
  std::vector<size_t> played = ClicksIn(after);
  ASSERT_GE(played.size(), 5u);
  for (size_t i = 1; i < 5; ++i)
    EXPECT_NEAR(double(played[i] - played[0]) / kRate, 0.1 * double(i), 0.010) << "click " << i;
  // Block 2 comes once the take has been played whole.
  size_t noise = size_t(kTurn1 * kRate);
  while (noise + 20 < after.size() &&
         std::count(after.begin() + long(noise), after.begin() + long(noise + 20), int16_t(0)) > 2)
    ++noise;
  EXPECT_GE(double(noise) / kRate, 2 * kTurn1 - 0.010);
  EXPECT_LT(double(noise) / kRate, 2 * kTurn1 + 0.150) << "the wait for the take's last frames";
  EXPECT_EQ(TakeFiles().size(), 2u);
}

TEST_P(TakesThrough, AKeyDuringATakeStopsItAndThePlayAtOnceAndKeepsWhatWasRecorded) {
  StartPlayer({"--record-pauses=" + takes.string()});
  platform::ResidentPlayerMemory m;
  Ready(m);
  int keys[2];
  ASSERT_EQ(pipe2(keys, O_CLOEXEC), 0);
  m.Watch({keys[0], nullptr, -1, nullptr});
  const size_t mark = monitor->Size();
  platform::PlayResult result{0, "", ""};
  Clock::time_point returned;
  std::thread play([&] {
    result = m.CallPlay(1, 2);
    returned = Clock::now();
  });
  const std::optional<size_t> end1 = FirstPause(mark);
  ASSERT_TRUE(end1);
  std::this_thread::sleep_until(monitor->ArrivalOf(*end1) + 200ms);
  const auto pressed = Clock::now();
  ASSERT_EQ(write(keys[1], "x", 1), 1);
  play.join();
  EXPECT_EQ(result.status, st::Done);
  EXPECT_LT(Ms(returned - pressed), 50);
  const std::vector<std::string> files = TakeFiles();
  ASSERT_EQ(files.size(), 1u);
  const double kept = double(ReadWav(files[0]).size()) / kRate;
  EXPECT_GT(kept, 0.15);
  EXPECT_LT(kept, 0.30) << "the take ends where the key stopped it";
  close(keys[0]);
  close(keys[1]);
}

// Where no sound server answers the player, the first output that answers
// is ALSA's default device, and the takes come from ALSA's default capture
// device: here both on the private server, named in the ALSA configuration.
TEST_F(Takes, WithoutASoundServerTheTakesComeFromAlsasDefaultCaptureDevice) {
  const std::string conf = dir / "asound.conf", server_ = "server \"" + server.Address() + "\"";
  std::ofstream(conf) << "pcm.!default { type asym playback.pcm \"speakers\" capture.pcm \"learner\" }\n"
                      << "pcm.speakers { type pulse " << server_ << " device \"" << Server::kSink << "\" }\n"
                      << "pcm.learner { type pulse " << server_ << " device \"mic\" }\n";
  setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  setenv("PULSE_SERVER", ("unix:" + dir / "nobody").c_str(), 1);
  Process& player = StartPlayer({"--record-pauses=" + takes.string()});
  unsetenv("ALSA_CONFIG_PATH");
  EXPECT_NE(player.Output().find("sound through the ALSA default device; the pauses are recorded, takes in " +
                                 takes.string() + "."),
            std::string::npos)
      << player.Output();
  platform::ResidentPlayerMemory m;
  Ready(m);
  EXPECT_EQ(m.CallPlay(1, 2).status, st::Done);
  const std::vector<std::string> files = TakeFiles();
  ASSERT_EQ(files.size(), 2u);
  const double turns[] = {kTurn1, kTurn2};
  for (size_t k = 0; k < files.size(); ++k) {
    SCOPED_TRACE(files[k]);
    const std::vector<int16_t> take = ReadWav(files[k]);
    EXPECT_NEAR(double(take.size()) / kRate, turns[k], 0.010);
    const std::vector<size_t> heard = ClicksIn(take);
    ASSERT_GE(heard.size(), 5u) << "the pipe source's clicks";
    EXPECT_NEAR(double(heard[4] - heard[0]) / kRate, 0.4, 0.010);
  }
}

// The source goes in the first turn: the take keeps what came before, no
// more are made, and the play's sound goes on as it would have. On the
// server the pipe source is unloaded. The pulse plugin would move its ALSA
// stream to another source instead, unseen: there the source is a second
// server's, which ends.
TEST_P(TakesThrough, ASourceThatGoesDuringAPlayEndsTheTakesNotThePlay) {
  signal(SIGPIPE, SIG_IGN);  // the clicks' writer sees the FIFO go
  std::optional<Server> far;
  std::function<void()> loseSource = [&] { EXPECT_TRUE(server.Ctl({"unload-module", "module-pipe-source"})); };
  std::string said = "the takes stopped: the source mic is gone";
  std::vector<std::string> options{"--record-pauses=" + takes.string()};
  if (GetParam() == "alsa") {
    far.emplace(kRate);
    ASSERT_TRUE(far->Ready()) << far->Log();
    std::ofstream(std::getenv("ALSA_CONFIG_PATH"), std::ios::app)
        << "pcm.far { type pulse server \"" << far->Address() << "\" device \"" << Server::kMonitor << "\" }\n";
    options.insert(options.end(), {"--source", "far"});
    loseSource = [&] { far.reset(); };
    said = "the takes stopped: the ALSA capture device far ";
  }
  StartPlayer(options);
  platform::ResidentPlayerMemory m;
  Ready(m);
  const size_t mark = monitor->Size();
  platform::PlayResult result{0, "", ""};
  std::thread play([&] { result = m.CallPlay(1, 2); });
  const std::optional<size_t> end1 = FirstPause(mark);
  if (end1) std::this_thread::sleep_until(monitor->ArrivalOf(*end1) + 200ms);
  loseSource();
  std::optional<size_t> start2;
  if (end1) start2 = monitor->WaitForSound(*end1, 10s);
  play.join();
  ASSERT_TRUE(start2);
  EXPECT_NEAR(double(*start2 - *end1) / kRate, kTurn1, 0.010) << "the turn as without the failure";
  EXPECT_EQ(result.status, st::Done);
  EXPECT_EQ(result.notice.substr(0, said.size()), said) << result.notice;
  const std::vector<std::string> files = TakeFiles();
  ASSERT_EQ(files.size(), 1u);
  const double kept = double(ReadWav(files[0]).size()) / kRate;
  EXPECT_GT(kept, 0.15);
  EXPECT_LT(kept, 0.50) << "the take ends where the source went";
}

// The takes go to a disk that fills in the first take (stall_fs with room
// for the index that is there and two blocks more): what fit is kept and
// indexed, the takes stop with the disk's message, and the play's sound
// goes on as it would have.
TEST_F(Takes, AFullDiskStopsTheTakesNotThePlay) {
  const std::string fs = STALL_FS_BINARY;
  if (fs.empty()) GTEST_SKIP() << "built without libfuse3-dev: no disk that fills";
  const fs::path backing = dir / "disk", mount = dir / "mnt";
  fs::create_directories(backing / "takes");
  fs::create_directory(mount);
  const std::string header = "file\tblock\tpass\tstart\tlength\n";
  std::ofstream(backing / "takes" / "takes.tsv") << header;  // from takes before
  constexpr size_t kBlock = 4096;
  Process disk({fs, backing.string(), mount.string(), "1099511627776", "0", std::to_string(3 * kBlock)});
  struct stat st{};
  for (int k = 0; k < 100 && stat((mount / "takes" / "takes.tsv").c_str(), &st) != 0; ++k) poll(nullptr, 0, 50);
  auto unmount = [&] { (void)!std::system(("fusermount3 -u -z " + mount.string() + " 2>/dev/null").c_str()); };
  if (!S_ISREG(st.st_mode)) {
    unmount();
    GTEST_SKIP() << "FUSE cannot mount here";
  }
  takes = mount / "takes";
  StartPlayer({"--output=pulse", "--record-pauses=" + takes.string(), "--source", "mic"});
  platform::ResidentPlayerMemory m;
  Ready(m);
  const size_t mark = monitor->Size();
  const platform::PlayResult r = m.CallPlay(1, 2);
  EXPECT_EQ(r.status, st::Done);
  const std::vector<std::string> files = TakeFiles();
  ASSERT_EQ(files.size(), 1u) << r.notice;
  EXPECT_EQ(r.notice, "the takes stopped: writing " + fs::path(files[0]).filename().string() +
                          ": No space left on device");
  // The take holds what its two blocks hold after the header, as a WAV file.
  const std::vector<int16_t> take = ReadWav(files[0]);
  EXPECT_EQ(take.size(), (2 * kBlock - 44) / 2);
  const std::vector<size_t> clicks = ClicksIn(take);
  ASSERT_GE(clicks.size(), 3u);
  EXPECT_NEAR(double(clicks[2] - clicks[0]) / kRate, 0.2, 0.010);
  std::ifstream index(takes / "takes.tsv");
  std::string line, more;
  std::getline(index, line);
  EXPECT_EQ(line + "\n", header);
  std::getline(index, line);
  EXPECT_EQ(line, fs::path(files[0]).filename().string() + "\t1\t1\t0.500\t0.370");
  EXPECT_FALSE(std::getline(index, more));
  // At the sink: the first turn, the second block and its turn, as without takes.
  const std::optional<size_t> end1 = FirstPause(mark);
  ASSERT_TRUE(end1);
  const std::optional<size_t> start2 = monitor->WaitForSound(*end1, 10s);
  ASSERT_TRUE(start2);
  EXPECT_NEAR(double(*start2 - *end1) / kRate, kTurn1, 0.010);
  const std::optional<size_t> end2 = monitor->WaitForSilenceAfter(*start2, size_t(kTurn2 * kRate), 10s);
  ASSERT_TRUE(end2);
  EXPECT_NEAR(double(*end2 - *start2) / kRate, double(kSoundFrames) / kRate, 0.010);
  players.back()->Stop();
  unmount();
}

TEST_F(Takes, NothingIsRecordedWithoutTheOptionAndIntoWavFilesTheEditorIsTold) {
  {
    StartPlayer({"--output=pulse"});
    platform::ResidentPlayerMemory m;
    Ready(m);
    const platform::PlayResult r = m.CallPlay(1, 1);
    EXPECT_EQ(r.status, st::Done);
    EXPECT_EQ(r.notice, "");
    players.back()->Stop();
  }
  EXPECT_FALSE(fs::exists(dir / "data"));
  StartPlayer({"--output=wav", "--wav-dir", dir / "wavs", "--record-pauses"});
  platform::ResidentPlayerMemory m;
  Ready(m);
  const platform::PlayResult r = m.CallPlay(1, 2);
  EXPECT_EQ(r.status, st::Done);
  EXPECT_EQ(r.notice, "no takes: the play goes into a WAV file");
  EXPECT_TRUE(fs::exists(fs::path(dir / "wavs") / "play-0001.wav"));
  EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST_P(TakesThrough, ASourceThatIsNotThereIsNamedAtTheStartAndThePlayGoesOn) {
  Process& player = StartPlayer({"--record-pauses=" + takes.string(), "--source", "nosuch"});
  const bool alsa = GetParam() == "alsa";
  EXPECT_NE(player.Output().find(alsa ? ", but ALSA has no capture device nosuch."
                                      : ", but the sound server has no source nosuch (its sources: "),
            std::string::npos)
      << player.Output();
  if (!alsa) {
    EXPECT_NE(player.Output().find("mic"), std::string::npos) << "the server's sources are listed";
  }
  platform::ResidentPlayerMemory m;
  Ready(m);
  const platform::PlayResult r = m.CallPlay(1, 1);
  EXPECT_EQ(r.status, st::Done);
  EXPECT_EQ(r.notice, alsa ? "no takes: ALSA has no capture device nosuch"
                           : "no takes: the sound server has no source nosuch");
  EXPECT_TRUE(TakeFiles().empty());
}

TEST_F(Takes, TheSettingsFileSwitchesRecordingOnAndTheCommandLineOff) {
  fs::create_directories(fs::path(dir / "config") / "orbeline");
  std::ofstream(fs::path(dir / "config") / "orbeline" / "config")
      << "record-pauses = " << takes.string() << "\nsource = mic\nreplay-takes = yes\n";
  Process& on = StartPlayer({"--output=pulse"});
  EXPECT_NE(on.Output().find("the pauses are recorded, takes in " + takes.string() + "."), std::string::npos)
      << on.Output();
  auto [status, said] = sound_test::Run({MIRELDON_BINARY, "--status"});
  EXPECT_NE(said.find("from source mic, takes in " + takes.string() + ", each played back.\n"), std::string::npos)
      << said;
  on.Stop();
  Process& off = StartPlayer({"--output=pulse", "--no-record-pauses"});
  EXPECT_EQ(off.Output().find("recorded"), std::string::npos) << off.Output();
}

TEST_F(Takes, AStopSignalDuringATakeKeepsWhatWasRecorded) {
  Process& player = StartPlayer({"--output=pulse", "--record-pauses=" + takes.string(), "--source", "mic"});
  platform::ResidentPlayerMemory m;
  Ready(m);
  const size_t mark = monitor->Size();
  std::thread play([&] { m.CallPlay(1, 2); });
  const std::optional<size_t> end1 = FirstPause(mark);
  if (end1) std::this_thread::sleep_until(monitor->ArrivalOf(*end1) + 200ms);
  const auto signalled = Clock::now();
  EXPECT_EQ(player.Stop(SIGTERM), 0);
  EXPECT_LT(Ms(Clock::now() - signalled), 500) << "the player has unloaded";
  play.join();
  ASSERT_TRUE(end1);
  const std::vector<std::string> files = TakeFiles();
  ASSERT_EQ(files.size(), 1u);
  const double kept = double(ReadWav(files[0]).size()) / kRate;
  EXPECT_GT(kept, 0.15);
  EXPECT_LT(kept, 0.30);
}

}  // namespace
