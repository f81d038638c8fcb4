// The WAV back end: the file of each play, RF64 for plays too long for a WAV,
// no disk held beyond what it holds, its directory, its cache and its failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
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

// The file system as the WAV output meets it: these stand in for the C
// library's in this program. Opens and writes with O_DIRECT are refused
// with the errno given (0: done), and the direct writes made are counted.
namespace {
struct DirectIo {
  std::atomic<int> refuseOpen{0}, refuseWrite{0};
  std::atomic<int> writes{0}, refused{0};
  void Refuse(int open, int write) {
    refuseOpen = open;
    refuseWrite = write;
    writes = 0;
    refused = 0;
  }
} directIo;
}  // namespace

extern "C" int openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list rest;
    va_start(rest, flags);
    mode = va_arg(rest, mode_t);
    va_end(rest);
  }
  if ((flags & O_DIRECT) && directIo.refuseOpen) {
    errno = directIo.refuseOpen;
    return -1;
  }
  return int(syscall(SYS_openat, dir, path, flags, mode));
}

extern "C" ssize_t pwrite(int fd, const void* bytes, size_t n, off_t at) {
  if (fcntl(fd, F_GETFL) & O_DIRECT) {
    if (directIo.refuseWrite) {
      ++directIo.refused;
      errno = directIo.refuseWrite;
      return -1;
    }
    ++directIo.writes;
  }
  return syscall(SYS_pwrite64, fd, bytes, n, at);
}

namespace {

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

// The sound goes past the page cache in whole blocks and the rest through
// it: the file is byte for byte the one libsndfile writes on its own, at
// lengths around the block boundaries, a play stopped part way, and where
// the file system takes no direct opens or writes (then all through the cache).
TEST(WavOutput, TheFileIsLibsndfilesOwnWhereverItsBytesGo) {
  synth::TempDir dir;
  struct Case {
    uint64_t planned, written;
    size_t piece;
    bool whole;
    int container;
  } cases[] = {
      {0, 0, 1, true, SF_FORMAT_RF64},  // length unknown: RF64 that turns WAV when it fits
      {1, 1, 1, true, SF_FORMAT_WAV},
      {2026, 2026, 1000, true, SF_FORMAT_WAV},  // the header and these fill the first block
      {2048, 2048, 2048, true, SF_FORMAT_WAV},
      {100000, 100000, 777, true, SF_FORMAT_WAV},
      {614378, 614378, 65536, true, SF_FORMAT_WAV},  // ends on a block, past a staging's worth
      {0, 1500000, 65536, true, SF_FORMAT_RF64},
      {uint64_t(3) << 30, 100000, 4096, true, SF_FORMAT_RF64},
      {100000, 30001, 777, false, SF_FORMAT_WAV},  // stopped part way
  };
  auto tone = synth::Tone(1500000, 8000, 400, 16000);
  struct Refusal {
    const char* what;
    int open, write;
  } refusals[] = {{"none", 0, 0}, {"open", EINVAL, 0}, {"write", 0, EINVAL}};
  for (auto refusal : refusals) {
    auto wav = mireldon::MakeWavOutput(dir / refusal.what, true, 0);
    for (auto c : cases) {
      SCOPED_TRACE(testing::Message() << "refused: " << refusal.what << ", planned " << c.planned
                                      << ", written " << c.written);
      directIo.Refuse(refusal.open, refusal.write);
      ASSERT_EQ(wav->Open({8000, c.planned}), Done) << wav->Error();
      for (size_t at = 0; at < c.written; at += c.piece)
        ASSERT_EQ(wav->Write(tone.data() + at, std::min<size_t>(c.piece, c.written - at), nullptr),
                  Done)
            << wav->Error();
      if (c.whole)
        ASSERT_EQ(wav->Drain(nullptr), Done) << wav->Error();
      else
        wav->Drop();
      wav->Close();
      int writes = directIo.writes;
      directIo.Refuse(0, 0);
      std::string got = Bytes(wav->LastFile());
      std::string want = PlainlyWritten(dir / "plain.wav", c.container, c.planned == 0,
                                        tone.data(), c.written);
      ASSERT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want) << "first difference at byte " << FirstDifference(got, want);
      // Past the first block, whole blocks go direct where they can.
      EXPECT_EQ(writes > 0, !refusal.open && !refusal.write && got.size() >= 8192) << writes;
      struct stat st;
      ASSERT_EQ(stat(wav->LastFile().c_str(), &st), 0);
      EXPECT_LE(uint64_t(st.st_blocks) * 512, (uint64_t(st.st_size) / 4096 + 2) * 4096);
    }
  }
}

// A short play goes through the page cache: its pages cost less than the
// direct path's thread and stagings. One planned long, or of a length not
// known, goes past it.
TEST(WavOutput, OnlyALongOrUnknownPlayGoesPastThePageCache) {
  synth::TempDir dir;
  auto tone = synth::Tone(1500000, 8000, 400, 16000);
  auto wav = mireldon::MakeWavOutput(dir / "plays", true);
  const uint64_t long_ = mireldon::kWavDirectFrom / 2;
  struct Case {
    uint64_t planned;
    bool direct;
  } cases[] = {{1500000, false}, {long_ - 1, false}, {long_, true}, {0, true}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << "planned " << c.planned);
    directIo.Refuse(0, 0);
    int before = directIo.writes;
    ASSERT_EQ(wav->Open({8000, c.planned}), Done) << wav->Error();
    ASSERT_EQ(wav->Write(tone.data(), tone.size(), nullptr), Done) << wav->Error();
    wav->Drop();
    wav->Close();
    EXPECT_EQ(directIo.writes > before, c.direct);
    EXPECT_TRUE(synth::ReadSound(wav->LastFile()).samples == tone);
  }
}

// A direct write that fails for want of space ends the play with the error
// (in Write once the stagings that wait for the device are full, in Drain
// at the latest); the file keeps what got there, the first block, with a
// header that says so.
TEST(WavOutput, AFailedDirectWriteEndsThePlayAndTheFileKeepsWhatGotThere) {
  synth::TempDir dir;
  auto tone = synth::Tone(5000000, 8000, 400, 16000);
  auto wav = mireldon::MakeWavOutput(dir / "plays", true, 0);
  struct Case {
    uint64_t planned, written;
    int container;
  } cases[] = {{5000000, 5000000, SF_FORMAT_WAV},
               {10000, 10000, SF_FORMAT_WAV},
               {0, 100000, SF_FORMAT_RF64}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << "planned " << c.planned << ", written " << c.written);
    bool downgrade = c.planned == 0;
    size_t header = PlainlyWritten(dir / "plain.wav", c.container, downgrade, tone.data(), 0).size();
    std::string kept = PlainlyWritten(dir / "plain.wav", c.container, downgrade, tone.data(),
                                      (4096 - header) / 2);
    ASSERT_EQ(wav->Open({8000, c.planned}), Done) << wav->Error();
    directIo.Refuse(0, ENOSPC);
    uint8_t status = Done;
    for (size_t at = 0; at < c.written && status == Done; at += 4096)
      status = wav->Write(tone.data() + at, std::min<size_t>(4096, c.written - at), nullptr);
    if (status == Done) {
      EXPECT_LT(c.written * 2, size_t(9) << 20);  // not past eight stagings of 1 MiB waiting
      status = wav->Drain(nullptr);
    }
    EXPECT_EQ(status, mireldon::status::OutputFailed);
    EXPECT_EQ(wav->Error(), "writing " + wav->LastFile() + ": System error : " +
                                std::strerror(ENOSPC) + ".");
    wav->Drop();
    wav->Close();
    EXPECT_EQ(directIo.refused, 1);  // nothing tried after the failed write
    directIo.Refuse(0, 0);
    std::string got = Bytes(wav->LastFile());
    ASSERT_EQ(got.size(), kept.size());
    EXPECT_TRUE(got == kept) << "first difference at byte " << FirstDifference(got, kept);
  }
}

}  // namespace
