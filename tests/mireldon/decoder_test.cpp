// The decoder: every sound-file layout libsndfile reads, headerless 8-bit
// PCM, files without a frame count, and the error number of each way a load
// can fail, a read that fails among them.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <functional>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "mireldon/recording.h"
#include "mireldon/tables.h"
#include "synth.h"

namespace {

namespace st = mireldon::status;
using mireldon::DecodeRecording;
using mireldon::Recording;

struct Layout {
  const char* name;
  int format, rate, channels;
  int tolerance;  // in sample steps
};

TEST(Decoder, ReadsSoundFilesAsMonoAtTheirRate) {
  const Layout layouts[] = {
      {"wav16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, 0},
      {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 22050, 1, 0},
      {"aiff stereo", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 16000, 2, 0},
      {"au 8-bit", SF_FORMAT_AU | SF_FORMAT_PCM_S8, 11025, 1, 256},
      {"wav float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 1, 1},
      {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 32000, 1, 2000},
  };
  synth::TempDir dir;
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    const size_t frames = 3000;
    auto tone = synth::Tone(frames, l.rate, 440, 12000);
    std::vector<int16_t> interleaved;
    for (int16_t s : tone)
      for (int c = 0; c < l.channels; ++c) interleaved.push_back(c == 0 ? s : int16_t(-s / 2));
    std::string path = dir / "r.spk";
    synth::WriteSound(path, interleaved, l.rate, l.channels, l.format);

    Recording r;
    ASSERT_EQ(DecodeRecording(path, r), st::Done);
    EXPECT_EQ(r.rate, l.rate);
    ASSERT_EQ(r.samples.size(), frames);
    int worst = 0;
    for (size_t i = 0; i < frames; ++i) {
      int want = l.channels == 1 ? tone[i] : (tone[i] + int16_t(-tone[i] / 2)) / 2;
      worst = std::max(worst, std::abs(r.samples[i] - want));
    }
    EXPECT_LE(worst, l.tolerance);
  }
}

TEST(Decoder, ReadsAFileWithoutHeaderAsUnsigned8BitAt8000) {
  synth::TempDir dir;
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += char(128 + std::lrint(100 * std::sin(i / 5.0)));
  bytes[0] = char(0), bytes[1] = char(255), bytes[2] = char(128);
  synth::WriteBytes(dir / "SPEECH.SPK", bytes);

  Recording r;
  ASSERT_EQ(DecodeRecording(dir / "SPEECH.SPK", r), st::Done);
  EXPECT_EQ(r.rate, 8000);
  ASSERT_EQ(r.Frames(), bytes.size());
  std::vector<int16_t> scratch;
  const int16_t* samples = r.Get(0, bytes.size(), scratch);
  for (size_t i = 0; i < bytes.size(); ++i)
    ASSERT_EQ(samples[i], (uint8_t(bytes[i]) - 128) * 256) << "at " << i;
}

// Headerless files are sized without writing them: holes read as zeros.
void MakeSparse(const std::string& path, off_t size) {
  synth::WriteBytes(path, "");
  ASSERT_EQ(truncate(path.c_str(), size), 0);
}

// The position unit is a hundredth of a second while the recording fits in
// 65535 of them, else the smallest number of hundredths that fits; the end
// position always reaches the last frame. Past the bytes it may hold (512
// MiB; 64 MiB here) the recording is read from its file instead.
TEST(Decoder, LongRecordingsLoadWithAPositionUnitThatFits) {
  synth::TempDir dir;
  struct Case {
    off_t bytes;
    uint32_t unit;
    uint64_t end;
    bool streamed;
  } cases[] = {{600 * 8000, 1, 60000, false},
               {65535 * 80, 1, 65535, false},
               {65535 * 80 - 79, 1, 65535, false},
               {65535 * 80 + 1, 2, 32768, false},
               {65535 * 80 * 3, 3, 65535, false},
               {12 * 3600 * 8000, 66, 65455, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    MakeSparse(dir / "long", c.bytes);
    Recording r;
    ASSERT_EQ(DecodeRecording(dir / "long", r, uint64_t(64) << 20), st::Done);
    EXPECT_EQ(r.Frames(), uint64_t(c.bytes));
    EXPECT_EQ(r.unit, c.unit);
    EXPECT_EQ(mireldon::EndPosition(r.Frames(), r.rate, r.unit), c.end);
    EXPECT_LE(mireldon::EndPosition(r.Frames(), r.rate, r.unit), mireldon::kMaxPosition);
    if (c.unit > 1) {  // and no smaller unit would do
      EXPECT_GT(mireldon::EndPosition(r.Frames(), r.rate, c.unit - 1), mireldon::kMaxPosition);
    }
    EXPECT_EQ(r.Streamed(), c.streamed);
  }
}

// A streamed recording gives the same frames as the held one, from any
// place, for each way of reading a file.
TEST(Decoder, AStreamedRecordingReadsTheSameFramesAsAHeldOne) {
  synth::TempDir dir;
  auto tone = synth::Tone(50000, 8000, 300, 12000);
  std::vector<int16_t> stereo;
  for (int16_t s : tone) stereo.insert(stereo.end(), {s, int16_t(-s / 3)});
  synth::WriteSound(dir / "mono.wav", tone, 8000);
  synth::WriteSound(dir / "stereo.flac", stereo, 8000, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  synth::WriteSound(dir / "float.wav", tone, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  synth::WriteHeaderless(dir / "raw.spk", tone);
  for (const char* name : {"mono.wav", "stereo.flac", "float.wav", "raw.spk"}) {
    SCOPED_TRACE(name);
    Recording held, streamed;
    ASSERT_EQ(DecodeRecording(dir / name, held), st::Done);
    ASSERT_EQ(DecodeRecording(dir / name, streamed, 1000), st::Done);
    ASSERT_FALSE(held.Streamed());
    ASSERT_TRUE(streamed.Streamed());
    ASSERT_EQ(streamed.Frames(), held.Frames());
    EXPECT_EQ(streamed.unit, held.unit);
    std::vector<int16_t> scratch, none;
    for (uint64_t from : {0ul, 1ul, 12345ul, 49000ul}) {
      const int16_t* got = streamed.Get(from, 1000, scratch);
      EXPECT_TRUE(std::equal(got, got + 1000, held.Get(from, 1000, none))) << from;
    }
  }
}

// A header's claim of frames costs no memory: the buffer grows with the
// frames really decoded. Measured in a child: a memory peak, so a Timing
// suite (the sanitizer run leaves it out).
TEST(DecoderTiming, AHeaderThatClaimsMoreFramesThanTheFileHoldsCostsNoMemory) {
  synth::TempDir dir;
  auto tone = synth::Tone(4000, 48000, 440, 9000);
  synth::WriteSound(dir / "claims.flac", tone, 48000, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  synth::ForgeFlacClaim(dir / "claims.flac", 31000000, 48000);  // 646 s, 62 MB
  synth::ForgeWav(dir / "claims.wav", 48000, 62000000, 44 + 8000);
  for (const char* name : {"claims.flac", "claims.wav"}) {
    SCOPED_TRACE(name);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t child = fork();
    if (child == 0) {
      rusage before{}, after{};
      getrusage(RUSAGE_SELF, &before);
      Recording r;
      long result[2] = {DecodeRecording(dir / name, r), long(r.Frames())};
      getrusage(RUSAGE_SELF, &after);
      long grown[3] = {result[0], result[1], after.ru_maxrss - before.ru_maxrss};
      (void)!write(p[1], grown, sizeof grown);
      _exit(0);
    }
    close(p[1]);
    long got[3] = {};
    ASSERT_EQ(read(p[0], got, sizeof got), ssize_t(sizeof got));
    close(p[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(got[0], st::Done);
    EXPECT_EQ(got[1], 4000);
    EXPECT_LT(got[2], 10 * 1024) << "KB of peak memory grown";
  }
}

TEST(Decoder, EachFailureHasItsNumberAndKeepsTheLoadedRecording) {
  synth::TempDir dir;
  mkdir((dir / "folder").c_str(), 0700);
  mkfifo((dir / "pipe").c_str(), 0600);
  synth::WriteBytes(dir / "empty", "");
  synth::WriteBytes(dir / "broken.wav", std::string("RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00", 20) +
                                            std::string(40, '\x7f'));
  // One frame longer than 12 hours, headerless and as a sound file.
  MakeSparse(dir / "toolong", 12 * 3600 * 8000 + 1);
  synth::ForgeWav(dir / "toolong.wav", 1000, 2 * (12 * 3600 * 1000 + 1), 44 + 2 * (12 * 3600 * 1000 + 1));
  // Rates that no recording has: a header that says so is wrong.
  synth::ForgeWav(dir / "fast.wav", 2000000000, 2000, 44 + 2000);
  synth::ForgeWav(dir / "slow.wav", 999, 2000, 44 + 2000);
  synth::ForgeWav(dir / "4mhz.wav", 4000000, 2000000000, 44 + 2000000000);
  synth::WriteSound(dir / "silent.wav", {}, 8000);

  struct Case {
    std::string path;
    uint8_t status;
  } cases[] = {
      {dir / "missing.spk", st::NotFound},
      {dir / "empty/under.spk", st::NotFound},
      {"", st::NotFound},
      {dir / "folder", st::NotReadable},
      {dir / "pipe", st::NotReadable},
      {dir / "empty", st::NotARecording},
      {dir / "silent.wav", st::NotARecording},
      {dir / "broken.wav", st::NotARecording},
      {dir / "toolong", st::TooLong},
      {dir / "toolong.wav", st::TooLong},
      {dir / "fast.wav", st::NotARecording},
      {dir / "slow.wav", st::NotARecording},
      {dir / "4mhz.wav", st::NotARecording},
      {dir / std::string(5000, 'x'), st::BadName},
      {dir / std::string("a\0b", 3), st::BadName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 80));
    Recording r;
    r.rate = 1234;
    r.samples = {1, 2, 3};
    EXPECT_EQ(DecodeRecording(c.path, r), c.status);
    EXPECT_EQ(r.rate, 1234);
    EXPECT_EQ(r.samples.size(), 3u);
  }
}

TEST(Decoder, AFileWithoutReadPermissionIsNotReadable) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  synth::TempDir dir;
  synth::WriteBytes(dir / "locked", "abc");
  chmod((dir / "locked").c_str(), 0);
  Recording r;
  EXPECT_EQ(DecodeRecording(dir / "locked", r), st::NotReadable);
}

}  // namespace

namespace {

TEST(Decoder, FloatSamplesBeyondFullScaleClipInsteadOfWrapping) {
  synth::TempDir dir;
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open((dir / "loud.wav").c_str(), SFM_WRITE, &info);
  ASSERT_TRUE(f);
  const float loud[] = {1.5f, -1.5f, 0.5f};
  sf_writef_float(f, loud, 3);
  sf_close(f);
  Recording r;
  ASSERT_EQ(DecodeRecording(dir / "loud.wav", r), st::Done);
  ASSERT_EQ(r.samples.size(), 3u);
  EXPECT_GE(r.samples[0], 32766);
  EXPECT_LE(r.samples[1], -32767);
  EXPECT_NEAR(r.samples[2], 16384, 1);
}

}  // namespace

namespace {

// Reads that fail from this offset of the file on, as a failing disk's do;
// past the file's end they find its end.
off_t g_failFrom = 0;
ssize_t FailingRead(int fd, void* buffer, size_t n, off_t at) {
  struct stat st{};
  if (fstat(fd, &st) != 0 || at >= st.st_size) return 0;
  if (at + off_t(n) > g_failFrom) {
    if (at >= g_failFrom) {
      errno = EIO;
      return -1;
    }
    n = size_t(g_failFrom - at);
  }
  return pread(fd, buffer, n, at);
}

off_t SizeOf(const std::string& path) {
  struct stat st{};
  stat(path.c_str(), &st);
  return st.st_size;
}

void CutTo(const std::string& from, const std::string& to, off_t bytes) {
  synth::WriteBytes(to, "");
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(truncate(to.c_str(), bytes), 0);
}

// 20 s of a tone at 8000 Hz in each kind of file.
struct Files {
  synth::TempDir dir;
  std::vector<int16_t> tone = synth::Tone(20 * 8000, 8000, 440, 12000);
  Files() {
    synth::WriteSound(dir / "t.wav", tone, 8000);
    synth::WriteSound(dir / "t.flac", tone, 8000, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    synth::WriteSound(dir / "t.ogg", tone, 8000, 1, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    synth::WriteHeaderless(dir / "t.spk", tone);
  }
};

// libsndfile stops short at a read that fails as at the file's end: the
// first is "not readable", the second a recording as long as what is there.
TEST(Decoder, AReadThatFailsIsNotReadableAndAFileThatEndsEarlyLoadsWhatItHolds) {
  Files f;
  for (const char* name : {"t.wav", "t.flac", "t.ogg", "t.spk"}) {
    SCOPED_TRACE(name);
    const std::string path = f.dir / name;
    const off_t size = SizeOf(path);
    for (off_t failFrom : {off_t(0), off_t(40), size / 2, size - 1}) {
      g_failFrom = failFrom;
      Recording r;
      r.rate = 1234;
      EXPECT_EQ(DecodeRecording(path, r, mireldon::kMaxHeldBytes, FailingRead), st::NotReadable)
          << "failing from byte " << failFrom;
      EXPECT_EQ(r.rate, 1234);
    }
    g_failFrom = size;  // every byte there, the next read past the end
    Recording whole;
    ASSERT_EQ(DecodeRecording(path, whole, mireldon::kMaxHeldBytes, FailingRead), st::Done);
    EXPECT_EQ(whole.Frames(), f.tone.size());
    CutTo(path, f.dir / "cut", size / 2);
    Recording cut;
    ASSERT_EQ(DecodeRecording(f.dir / "cut", cut), st::Done);
    EXPECT_GT(cut.Frames(), f.tone.size() / 5);
    EXPECT_LT(cut.Frames(), f.tone.size() * 4 / 5);
  }
}

// A FLAC written to a pipe has no frame count in its header, and libsndfile
// has none for an Ogg cut short: both are decoded to their end, held or,
// beyond what may be held, streamed with the count found.
TEST(Decoder, AFileWithoutAFrameCountIsDecodedToItsEnd) {
  Files f;
  synth::WriteSound(f.dir / "piped.flac", f.tone, 8000, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  synth::ForgeFlacClaim(f.dir / "piped.flac", 0, 8000);
  CutTo(f.dir / "t.ogg", f.dir / "cut.ogg", SizeOf(f.dir / "t.ogg") / 2);
  struct Case {
    const char* name;
    size_t frames;  // 0: fewer than the tone's, more than a fifth
  } cases[] = {{"piped.flac", f.tone.size()}, {"cut.ogg", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SF_INFO info{};
    SNDFILE* sf = sf_open((f.dir / c.name).c_str(), SFM_READ, &info);
    ASSERT_TRUE(sf);
    sf_close(sf);
    ASSERT_EQ(info.frames, SF_COUNT_MAX);  // the fixture is what it says
    Recording held, streamed;
    ASSERT_EQ(DecodeRecording(f.dir / c.name, held), st::Done);
    ASSERT_EQ(DecodeRecording(f.dir / c.name, streamed, 1000), st::Done);
    EXPECT_FALSE(held.Streamed());
    EXPECT_TRUE(streamed.Streamed());
    if (c.frames) {
      EXPECT_EQ(held.Frames(), c.frames);
      EXPECT_EQ(held.samples, f.tone);
    } else {
      EXPECT_GT(held.Frames(), f.tone.size() / 5);
      EXPECT_LT(held.Frames(), f.tone.size());
    }
    EXPECT_EQ(streamed.Frames(), held.Frames());
    EXPECT_EQ(synth::FramesOf(streamed), held.samples);
  }
}

TEST(Decoder, AFileWithoutAFrameCountPastTwelveHoursIsTooLong) {
  synth::TempDir dir;
  // 12 hours and a second of silence at 1000 Hz.
  std::vector<int16_t> silence(size_t(12 * 3600 + 1) * 1000);
  synth::WriteSound(dir / "long.flac", silence, 1000, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  synth::ForgeFlacClaim(dir / "long.flac", 0, 1000);
  Recording r;
  EXPECT_EQ(DecodeRecording(dir / "long.flac", r), st::TooLong);
  EXPECT_EQ(DecodeRecording(dir / "long.flac", r, 1 << 20), st::TooLong);  // counted past the hold
}

// The peak of a load, measured in a child: the growth of its largest
// resident set, in KB.
long PeakGrowthKb(const std::function<void()>& load) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    load();
    getrusage(RUSAGE_SELF, &after);
    long grown = std::max(1L, after.ru_maxrss - before.ru_maxrss);  // 0: the load failed
    (void)!write(p[1], &grown, sizeof grown);
    _exit(0);
  }
  close(p[1]);
  long grown = 0;
  if (read(p[0], &grown, sizeof grown) != ssize_t(sizeof grown)) grown = 0;
  close(p[0]);
  waitpid(child, nullptr, 0);
  return grown;
}

// A compressed file's frames are reserved once, as the header counts them
// or, without a count, as many as may be held: the buffer never grows by a
// copy. A file whose count is more than may be held is streamed at once;
// without a count, once what may be held is full. 10 minutes of 44.1 kHz
// (a tone, which FLAC packs tight), held or with 32 MiB to hold.
TEST(DecoderTiming, ACompressedRecordingPeaksAtItsSamplesAndLittleMore) {
  synth::TempDir dir;
  const size_t frames = size_t(600) * 44100;
  auto tone = synth::Tone(frames, 44100, 440, 9000);
  synth::WriteSound(dir / "ten.flac", tone, 44100, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  std::filesystem::copy_file(dir / "ten.flac", dir / "piped.flac");
  synth::ForgeFlacClaim(dir / "piped.flac", 0, 44100);
  tone = {};
  const uint64_t kSmallHold = uint64_t(32) << 20;
  const long kSamplesKb = long(frames * 2 / 1024), kMarginKb = 16 * 1024;
  struct Case {
    const char* name;
    uint64_t hold;
    bool streamed;
    long peakKb;
  } cases[] = {{"ten.flac", mireldon::kMaxHeldBytes, false, kSamplesKb + kMarginKb},
               {"piped.flac", mireldon::kMaxHeldBytes, false, kSamplesKb + kMarginKb},
               {"ten.flac", kSmallHold, true, kMarginKb},
               {"piped.flac", kSmallHold, true, long(kSmallHold / 1024) + kMarginKb}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.streamed ? " streamed" : " held"));
    long grown = PeakGrowthKb([&] {
      Recording r;
      if (DecodeRecording(dir / c.name, r, c.hold) != st::Done || r.Frames() != frames ||
          r.Streamed() != c.streamed)
        _exit(1);
    });
    ASSERT_GT(grown, 0);
    EXPECT_LE(grown, c.peakKb) << "KB of peak memory grown";
  }
}

// libsndfile, given Vorbis headers that do not parse, left 5.7 KB behind at
// each load: a player that is asked again and again would grow.
TEST(DecoderTiming, FailedLoadsOfABrokenOggLeaveNoMemoryBehind) {
  synth::TempDir dir;
  synth::WriteSound(dir / "t.ogg", synth::Tone(8000, 8000, 440, 9000), 8000, 1,
                    SF_FORMAT_OGG | SF_FORMAT_VORBIS);
  CutTo(dir / "t.ogg", dir / "headers.ogg", 200);  // within its headers
  std::string broken;
  {
    std::ifstream in(dir / "t.ogg", std::ios::binary);
    broken.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (size_t i = 120; i < 180; ++i) broken[i] = char(0xff);  // a setup header that does not parse
  synth::WriteBytes(dir / "garbled.ogg", broken);
  for (const char* name : {"headers.ogg", "garbled.ogg"}) {
    SCOPED_TRACE(name);
    Recording r;
    ASSERT_EQ(DecodeRecording(dir / name, r), st::NotARecording);
    auto inUse = [] {
      struct mallinfo2 m = mallinfo2();
      return m.uordblks + m.hblkhd;
    };
    const size_t before = inUse();
    for (int i = 0; i < 20000; ++i) DecodeRecording(dir / name, r);
    EXPECT_LT(inUse(), before + (size_t(10) << 20));
  }
}

}  // namespace
