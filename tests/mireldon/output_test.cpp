// The WAV back end: the file of each play, RF64 for plays too long for a WAV,
// no disk held beyond what it holds, its directory, its cache and its failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "contract/protocol.h"
#include "mireldon/log.h"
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
    // Blocks set aside for the planned length and not written are given back.
    struct stat st;
    ASSERT_EQ(stat(wav->LastFile().c_str(), &st), 0);
    EXPECT_LE(uint64_t(st.st_blocks) * 512, (uint64_t(st.st_size) / 4096 + 2) * 4096);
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

// A disk that fills up mid-play: the play ends with status 13, the file
// keeps what was written with its header finished, and both are logged.
TEST(WavOutput, AFullDiskEndsThePlayWithItsStatusAndKeepsTheFile) {
  synth::TempDir dir;
  std::string log = dir / "log";
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t child = fork();
  if (child == 0) {
    FILE* to = std::fopen(log.c_str(), "w");
    setvbuf(to, nullptr, _IOLBF, 0);
    mireldon::LogToStream(to);
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100000, 100000};  // bytes a file may grow to: the "disk"
    setrlimit(RLIMIT_FSIZE, &limit);
    mireldon::Recording tone{8000, synth::Tone(80000, 8000, 400, 16000)};
    synth::Tables t;
    t.Block(1, 0, 1000);
    auto wav = mireldon::MakeWavOutput(dir / "plays", true);
    mireldon::Renderer r;
    auto outcome = mireldon::PlayBlocks(*wav, r, tone, t.bytes, 1, 1);
    uint8_t status = outcome.status;
    (void)!write(p[1], &status, 1);
    _exit(0);
  }
  close(p[1]);
  uint8_t status = 0;
  ASSERT_EQ(read(p[0], &status, 1), 1);
  close(p[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(status, mireldon::status::OutputFailed);
  auto got = synth::ReadSound(dir / "plays/play-0001.wav");
  EXPECT_EQ(got.rate, 8000);
  EXPECT_GT(got.samples.size(), 40000u);  // what fitted, readable
  EXPECT_LT(got.samples.size(), 50000u);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("play of blocks 1..1: writing " + dir.path + "/plays/play-0001.wav"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("wrote " + dir.path + "/plays/play-0001.wav"), std::string::npos) << text;
}

}  // namespace
