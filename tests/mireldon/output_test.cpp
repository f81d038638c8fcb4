// The WAV back end: the file of each play, RF64 for plays too long for a WAV,
// its directory, its cache and its failures; and what the sound server's
// failures are called.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "contract/protocol.h"
#include "mireldon/log.h"
#include "fake_output.h"
#include "mireldon/output.h"
#include "mireldon/play.h"
#include "synth.h"

namespace {

using mireldon::status::Done;

TEST(WavOutput, EachPlayIsAFileOfItsOwnAndALongOneIsRf64) {
  synth::TempDir dir;
  auto wav = mireldon::MakeWavOutput(dir.path + "/plays", false);
  auto tone = synth::Tone(1000, 8000, 400, 16000);
  struct Case {
    uint64_t frames;
    int container;
  } cases[] = {{1000, SF_FORMAT_WAV},
               {0, SF_FORMAT_WAVEX},  // length unknown: RF64 that turns WAV when it fits
               {uint64_t(3) << 30, SF_FORMAT_RF64}};
  int n = 0;
  for (auto c : cases) {
    SCOPED_TRACE(c.frames);
    ASSERT_EQ(wav->Open({8000, c.frames}), Done) << wav->Error();
    ASSERT_EQ(wav->Write(tone.data(), tone.size(), nullptr), Done);
    ASSERT_EQ(wav->Drain(nullptr), Done);
    wav->Close();
    char name[32];
    std::snprintf(name, sizeof name, "/plays/play-%04d.wav", ++n);
    EXPECT_EQ(wav->LastFile(), dir.path + name);
    auto got = synth::ReadSound(wav->LastFile());
    EXPECT_EQ(got.format & SF_FORMAT_TYPEMASK, c.container);
    EXPECT_EQ(got.samples, tone);
  }
}

}  // namespace

namespace {

// The cache directory follows the runtime directory's rules: made 0700, and
// refused when it is a symbolic link or not private; its files are 0600.
TEST(WavOutput, TheCacheDirectoryIsPrivateAndNeverASymlink) {
  synth::TempDir dir;
  auto tone = synth::Tone(100, 8000, 400, 16000);
  auto play = [&](mireldon::Output& wav) {
    uint8_t r = wav.Open({8000, 100});
    if (r == Done) r = wav.Write(tone.data(), tone.size(), nullptr);
    wav.Close();
    return r;
  };
  auto made = mireldon::MakeWavOutput(dir / "cache/mireldon", false);
  ASSERT_EQ(play(*made), Done) << made->Error();
  struct stat st;
  ASSERT_EQ(stat((dir / "cache/mireldon").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir / "cache/mireldon/play-0001.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  mkdir((dir / "elsewhere").c_str(), 0777);
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "planted").c_str()), 0);
  mkdir((dir / "open").c_str(), 0755);
  chmod((dir / "open").c_str(), 0755);
  for (const char* refused : {"planted", "open"}) {
    SCOPED_TRACE(refused);
    auto wav = mireldon::MakeWavOutput(dir / refused, false);
    EXPECT_FALSE(wav->Answers());
    EXPECT_EQ(play(*wav), mireldon::status::SoundFailed);
    EXPECT_NE(wav->Error().find(dir / refused), std::string::npos) << wav->Error();
    // As the fallback, where no sound device answers either: the start line
    // says why, rather than name a directory that every play then fails on.
    auto silent = std::make_unique<fake::RecordingOutput>();
    silent->answers = false;
    std::vector<std::unique_ptr<mireldon::Output>> list;
    list.push_back(std::move(silent));
    list.push_back(mireldon::MakeWavOutput(dir / refused, false));
    auto chain = mireldon::MakeFirstThatAnswers(std::move(list));
    const std::string where = chain->Where();
    EXPECT_EQ(where.find("each play written to"), std::string::npos) << where;
    EXPECT_NE(where.find("no WAV file either: " + dir / refused), std::string::npos) << where;
  }
  EXPECT_NE(access((dir / "elsewhere/play-0001.wav").c_str(), F_OK), 0);
  EXPECT_NE(access((dir / "open/play-0001.wav").c_str(), F_OK), 0);
}

// The cache keeps the newest 20 plays and nothing else of its own is
// touched; numbers go on after the highest. --wav-dir keeps everything.
TEST(WavOutput, TheCacheKeepsTheNewestTwentyPlaysAndTheUsersDirectoryAll) {
  synth::TempDir dir;
  auto tone = synth::Tone(10, 8000, 400, 16000);
  mkdir((dir / "cache").c_str(), 0700);
  for (const char* other : {"play-12.wav", "other.wav", "play-0001.wav.bak"})
    synth::WriteBytes(dir / ("cache/" + std::string(other)), "keep me");
  synth::WriteBytes(dir / "cache/play-0007.wav", "an earlier run's");
  for (bool keepAll : {false, true}) {
    SCOPED_TRACE(keepAll);
    std::string where = dir / (keepAll ? "mine" : "cache");
    auto wav = mireldon::MakeWavOutput(where, keepAll);
    for (int k = 0; k < 25; ++k) {
      ASSERT_EQ(wav->Open({8000, 10}), Done) << wav->Error();
      ASSERT_EQ(wav->Write(tone.data(), tone.size(), nullptr), Done);
      wav->Close();
    }
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(where)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    if (keepAll) {
      ASSERT_EQ(names.size(), 25u);
      EXPECT_EQ(names.front(), "play-0001.wav");
      EXPECT_EQ(names.back(), "play-0025.wav");
    } else {
      ASSERT_EQ(names.size(), 23u);  // 20 plays and the three others
      EXPECT_EQ(names[0], "other.wav");
      EXPECT_EQ(names[1], "play-0001.wav.bak");
      EXPECT_EQ(names[2], "play-0013.wav");  // 0008..0032 written, the newest 20 kept
      EXPECT_EQ(names[21], "play-0032.wav");
      EXPECT_EQ(names[22], "play-12.wav");
    }
  }
}

// A disk that fills up: the play ends with its status, and both are logged.
// One that fills mid-play ends with 13, the file keeping what was written
// with its header saying so; one that is full before the play fails at the
// open (12) and leaves no empty file behind, play after play.
TEST(WavOutput, AFullDiskEndsThePlayWithItsStatusAndLeavesNoEmptyFile) {
  struct Case {
    const char* what;
    rlim_t room;  // bytes a file may grow to: the "disk"
    uint8_t status;
    size_t fewest, most;  // frames the file keeps; no file at all: 0, 0
  } cases[] = {{"full mid-play", 100000, mireldon::status::OutputFailed, 40000, 50000},
               {"full before the play", 0, mireldon::status::SoundFailed, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    synth::TempDir dir;
    int p[2], log[2];  // the log into a pipe: a file could not grow either
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(pipe(log), 0);
    pid_t child = fork();
    if (child == 0) {
      FILE* to = fdopen(log[1], "w");
      setvbuf(to, nullptr, _IOLBF, 0);
      mireldon::LogToStream(to);
      auto wav = mireldon::MakeWavOutput(dir / "plays", true);
      if (!wav->Answers()) _exit(1);  // the directory made before the disk fills
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{c.room, c.room};
      setrlimit(RLIMIT_FSIZE, &limit);
      mireldon::Recording tone{8000, synth::Tone(80000, 8000, 400, 16000)};
      synth::Tables t;
      t.Block(1, 0, 1000);
      mireldon::Renderer r;
      uint8_t status[2] = {mireldon::PlayBlocks(*wav, r, tone, t.bytes, 1, 1).status,
                           mireldon::PlayBlocks(*wav, r, tone, t.bytes, 1, 1).status};
      (void)!write(p[1], status, 2);
      _exit(0);
    }
    close(p[1]);
    close(log[1]);
    uint8_t status[2] = {};
    ASSERT_EQ(read(p[0], status, 2), 2);
    close(p[0]);
    waitpid(child, nullptr, 0);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(log[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    close(log[0]);
    EXPECT_EQ(status[0], c.status);
    EXPECT_EQ(status[1], c.status);
    std::vector<std::string> files;
    for (auto& e : std::filesystem::directory_iterator(dir / "plays")) files.push_back(e.path().filename());
    if (c.most == 0) {
      EXPECT_TRUE(files.empty()) << files.front();
      EXPECT_NE(text.find("no sound output: cannot write " + dir.path + "/plays/play-0001.wav: "),
                std::string::npos)
          << text;
      continue;
    }
    EXPECT_EQ(files.size(), 2u);
    auto got = synth::ReadSound(dir / "plays/play-0001.wav");
    EXPECT_EQ(got.rate, 8000);
    EXPECT_GE(got.samples.size(), c.fewest);  // what fitted, readable
    EXPECT_LE(got.samples.size(), c.most);
    EXPECT_NE(text.find("play of blocks 1..1: writing " + dir.path + "/plays/play-0001.wav: System error"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("wrote " + dir.path + "/plays/play-0001.wav"), std::string::npos) << text;
  }
}

// A directory that cannot take a play file is refused with the reason that
// stops it: not an error of the step after the one that failed.
TEST(WavOutput, ADirectoryThatCannotTakeAFileSaysWhy) {
  synth::TempDir dir;
  mkdir((dir / "read-only").c_str(), 0555);
  chmod((dir / "read-only").c_str(), 0555);
  chmod(dir.path.c_str(), 0755);
  struct Case {
    const char* directory;
    const char* error;
  } cases[] = {{"read-only", "cannot write in "}, {"read-only/plays", "cannot make "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    // Permission bits do not stop root: the output is tried as another user.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t child = fork();
    if (child == 0) {
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(1);
      auto wav = mireldon::MakeWavOutput(dir / c.directory, true);
      std::string error = wav->Answers() || wav->Open({8000, 10}) == Done ? "answered" : wav->Error();
      (void)!write(p[1], error.data(), error.size());
      _exit(0);
    }
    close(p[1]);
    char text[512];
    ssize_t n = read(p[0], text, sizeof text);
    close(p[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(std::string(text, size_t(std::max<ssize_t>(n, 0))),
              c.error + dir / c.directory + ": " + std::strerror(EACCES));
  }
  EXPECT_NE(access((dir / "read-only/plays").c_str(), F_OK), 0);
}

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// `samples` as libsndfile writes them to a file of its own, in `container`.
std::string PlainlyWritten(const std::string& path, int container, bool downgrade,
                           const int16_t* samples, size_t n) {
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = container | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
  if (!f) return {};
  if (downgrade) sf_command(f, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  EXPECT_EQ(sf_write_raw(f, samples, sf_count_t(n * 2)), sf_count_t(n * 2));
  sf_close(f);
  return Bytes(path);
}

// Where the two first differ, for the failure message.
size_t FirstDifference(const std::string& a, const std::string& b) {
  return size_t(std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first -
                a.begin());
}

// The file is byte for byte the one libsndfile writes on its own, written
// in one piece or many, and for a play stopped part way.
TEST(WavOutput, TheFileIsLibsndfilesOwn) {
  synth::TempDir dir;
  struct Case {
    uint64_t planned, written;
    size_t piece;
    bool whole;
    int container;
  } cases[] = {
      {0, 0, 1, true, SF_FORMAT_RF64},  // length unknown: RF64 that turns WAV when it fits
      {1, 1, 1, true, SF_FORMAT_WAV},
      {100000, 100000, 777, true, SF_FORMAT_WAV},
      {0, 1500000, 65536, true, SF_FORMAT_RF64},
      {uint64_t(3) << 30, 100000, 4096, true, SF_FORMAT_RF64},
      {100000, 30001, 777, false, SF_FORMAT_WAV},  // stopped part way
  };
  auto tone = synth::Tone(1500000, 8000, 400, 16000);
  auto wav = mireldon::MakeWavOutput(dir / "plays", true);
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << "planned " << c.planned << ", written " << c.written);
    ASSERT_EQ(wav->Open({8000, c.planned}), Done) << wav->Error();
    for (size_t at = 0; at < c.written; at += c.piece)
      ASSERT_EQ(wav->Write(tone.data() + at, std::min<size_t>(c.piece, c.written - at), nullptr), Done)
          << wav->Error();
    if (c.whole)
      ASSERT_EQ(wav->Drain(nullptr), Done) << wav->Error();
    else
      wav->Drop();
    wav->Close();
    std::string got = Bytes(wav->LastFile());
    std::string want = PlainlyWritten(dir / "plain.wav", c.container, c.planned == 0, tone.data(), c.written);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "first difference at byte " << FirstDifference(got, want);
  }
}

// A sound server that takes the connection and then says nothing: the play
// fails with what happened, not with libpulse's word for no error ("OK").
TEST(PulseOutput, AServerThatNeverAnswersIsSaidNotToAnswer) {
  synth::TempDir dir;
  const std::string path = dir / "silent";
  int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listening, 4), 0);
  setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
  auto pulse = mireldon::MakePulseOutput();
  EXPECT_EQ(pulse->Open({8000, 100}), mireldon::status::SoundFailed);
  EXPECT_EQ(pulse->Error(), "PulseAudio: the sound server did not answer within 2 s");
  pulse->Close();
  unsetenv("PULSE_SERVER");
  close(listening);
}

}  // namespace
