// What the level strip costs, from the player's load to the editor's 64
// block levels:
//  - a 10-minute 44.1 kHz recording held in memory: the load, its levels
//    written into the image and the strip's levels made from them;
//  - a 12-hour 22.05 kHz WAV read from its file (out of the page cache): how long until its strip is complete
//    (the player writes what is measured every 100 ms), and what one look of
//    the editor at the levels costs (a key waits at most that long more);
//  - the words of a 12-hour transcript (3 words a second): the editor's read
//    of the words file when the alignment is done, a look at the alignment
//    while nothing changes, and row 18 drawn during a play in a block of
//    11 minutes (some 2000 words).
// Run by hand, on 4 cores:
//   taskset -c 0-3 build/bench/levels/bench_levels
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "contract/protocol.h"
#include "core/level_strip.h"
#include "core/program.h"
#include "mireldon/levels.h"
#include "mireldon/recording.h"
#include "mireldon/tables.h"
#include "platform/scripted_files.h"
#include "player/player.h"
#include "synth.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t kSegment = 0x1000;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One second of syllables: a voice with harmonics under a syllable envelope, a pause in it.
std::vector<int16_t> SpeechSecond(int rate) {
  std::vector<int16_t> s(static_cast<size_t>(rate));
  double phase = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    double t = double(i) / rate;
    phase += 2 * M_PI * 130 / rate;
    double voice = 0;
    for (int h = 1; h <= 6; ++h) voice += std::sin(h * phase) / h;
    s[i] = int16_t(std::lrint(9000 * voice * std::max(0.0, std::sin(2 * M_PI * 3 * t))));
  }
  return s;
}

// Writes `seconds` of it, a second at a time, with libsndfile.
bool WriteLong(const std::string& path, int rate, int channels, size_t seconds) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  std::vector<int16_t> second = SpeechSecond(rate), frames;
  for (int16_t v : second)
    for (int c = 0; c < channels; ++c) frames.push_back(c ? int16_t(-v / 2) : v);
  for (size_t i = 0; i < seconds; ++i) sf_write_short(f, frames.data(), sf_count_t(frames.size()));
  sf_close(f);
  // Read back from the disk, not from the page cache that writing filled.
  int fd = open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
  return true;
}

// The editor's side, on the scripted platform, over the player's image.
struct Editor {
  platform::Screen screen;
  platform::ScriptedClock clock;
  platform::ScriptedKeyboard keys{clock};
  platform::ScriptedFiles files;
  platform::ScriptedPlayerMemory memory;
  orbeline::Program program{screen, keys, clock, files, memory};

  explicit Editor(uint16_t end) {
    memory.SetArea(kSegment);
    program.Levels.on = true;
    program.Levels.shown = true;
    memory.WriteAreaByte(mireldon::area::RecordingEnd, end & 0xFF);
    memory.WriteAreaByte(mireldon::area::RecordingEnd + 1, end >> 8);
    program.Blocks = orbeline::BuildBlockMap(0, end);
  }
  // What the player wrote past the area and its levels, into this image.
  void Take(const std::vector<uint8_t>& image) {
    for (uint32_t a = mireldon::Linear(kSegment, mireldon::loaded::PositionUnit);
         a < mireldon::Linear(kSegment, mireldon::loaded::End); ++a)
      memory.WriteLinear(a, image[a]);
    for (uint32_t p = 0; p < mireldon::loaded::kMaxLevels; ++p)
      memory.WriteLinear(mireldon::LevelAddress(kSegment, p), image[mireldon::LevelAddress(kSegment, p)]);
  }
};

const char* Verdict(bool ok) { return ok ? "met" : "NOT MET"; }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 12 hours of words, 3 a second, as the aligner writes them; the editor
// over an image whose alignment is done.
bool WordsOfTwelveHours() {
  namespace words = mireldon::words;
  constexpr uint16_t kUnit = 66;  // hundredths a position: 12 hours in 16 bits
  constexpr uint16_t kEnd = uint16_t(12 * 360000 / kUnit);
  const size_t count = 12 * 3600 * 3;
  std::string file = "orbeline-words 1\nwords " + std::to_string(count) + " placed " + std::to_string(count) +
                     " unknown 0 score 100\n";
  for (size_t i = 0; i < count; ++i)
    file += std::to_string(i * 1000 / 3) + " " + std::to_string(i * 1000 / 3 + 250) + " word" +
            std::to_string(i % 997) + "\n";
  Editor e(kEnd);
  auto put = [&](uint16_t offset, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) e.memory.WriteAreaByte(uint16_t(offset + i), int(v >> (8 * i)));
  };
  put(mireldon::loaded::PositionUnit, kUnit, 2);
  put(mireldon::loaded::Rate, 16000, 4);
  put(mireldon::loaded::Frames, uint64_t(12) * 3600 * 16000, 8);
  const std::string path = "/cache/orbeline/twelve.words";
  e.files.AddFile(path, file);
  orbeline::StartWords(e.program);
  orbeline::StartLevels(e.program, "TWELVE.WAV");
  std::vector<double> reads, looks, draws;
  for (int round = 0; round < 5; ++round) {
    // Running, then done: the file is read at the change.
    put(words::State, words::Running, 1);
    put(words::PathLength, 0, 2);
    orbeline::RefreshLevels(e.program);
    put(words::State, words::Done, 1);
    put(words::PathLength, path.size(), 2);
    for (size_t i = 0; i < path.size(); ++i) e.memory.WriteAreaByte(uint16_t(words::Path + i), path[i]);
    auto start = Clock::now();
    orbeline::RefreshLevels(e.program);
    reads.push_back(Since(start));
  }
  if (e.program.Levels.words.words.size() != count) {
    std::printf("the 12-hour words were not read (%zu)\n", e.program.Levels.words.words.size());
    return false;
  }
  for (int i = 0; i < 50; ++i) {
    auto start = Clock::now();
    orbeline::RefreshLevels(e.program);
    looks.push_back(Since(start));
  }
  for (int i = 0; i < 200; ++i) {
    auto start = Clock::now();
    orbeline::ShowHeard(e.program, uint16_t(kEnd / 2 + i * 10));  // 6.6 s on, in block 33
    draws.push_back(Since(start));
  }
  orbeline::EndHeard(e.program);
  const double read = Median(reads), look = Median(looks), draw = Median(draws);
  const double worstDraw = *std::max_element(draws.begin(), draws.end());
  std::printf("12 hours of words (%zu, a %.1f MB file): read when the alignment is done %.1f ms (median of 5), "
              "a look while nothing changes %.4f ms, row 18 drawn during a play in a block of %zu words "
              "median %.3f ms, worst %.3f ms of 200\n",
              count, double(file.size()) / 1e6, read * 1000, look * 1000, count / 64, draw * 1000,
              worstDraw * 1000);
  const bool met = read <= 0.5 && look < 0.001 && worstDraw < 0.005;
  std::printf("goal: the read under 0.5 s, a look under 1 ms, a draw under 5 ms (each progress, 10 a second): %s\n",
              Verdict(met));
  return met;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/bench-levels-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string dir = pattern, ten = dir + "/ten44.wav", twelve = dir + "/twelve.wav";
  std::vector<uint8_t> image(mireldon::kImageSize, 0);
  bool allMet = true;

  // 10 minutes, 44.1 kHz stereo, held.
  WriteLong(ten, 44100, 2, 600);
  double best = 1e9, player = 0, editor = 0;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    mireldon::Recording r;
    mireldon::DecodeRecording(ten, r);
    mireldon::LevelWriter writer;
    writer.Restart(image.data(), kSegment);
    writer.Write(image.data(), kSegment, r);
    const double loaded = Since(start);
    const uint16_t end = uint16_t(mireldon::EndPosition(r.Frames(), r.rate, r.unit));
    Editor e(end);
    e.Take(image);
    auto look = Clock::now();
    orbeline::StartLevels(e.program, "TEN44.WAV");
    const double strip = Since(look);
    if (orbeline::LevelsPending(e.program)) std::printf("the strip is not complete!\n");
    if (loaded + strip < best) best = loaded + strip, player = loaded, editor = strip;
  }
  std::printf("10 minutes of 44.1 kHz stereo, held: strip complete %.1f ms after the load began "
              "(load and levels %.1f ms, the editor's 64 levels %.2f ms; best of 5)\n",
              best * 1000, player * 1000, editor * 1000);
  std::printf("goal: at most 200 ms: %s\n\n", Verdict(best <= 0.200));
  allMet = allMet && best <= 0.200;
  std::filesystem::remove(ten);

  // 12 hours, 22.05 kHz mono: 1.9 GB, more than the player holds, so read from its file.
  std::printf("writing a 12-hour WAV...\n");
  WriteLong(twelve, 22050, 1, 12 * 3600);
  auto start = Clock::now();
  mireldon::Recording r;
  if (mireldon::DecodeRecording(twelve, r) != mireldon::status::Done || !r.Streamed()) {
    std::printf("the 12-hour file did not load as a streamed recording\n");
    return 1;
  }
  const double load = Since(start);
  const uint16_t end = uint16_t(mireldon::EndPosition(r.Frames(), r.rate, r.unit));
  mireldon::LevelWriter writer;
  writer.Restart(image.data(), kSegment);
  Editor e(end);
  orbeline::StartLevels(e.program, "TWELVE.WAV");
  std::vector<double> looks;
  while (!writer.Write(image.data(), kSegment, r) || orbeline::LevelsPending(e.program)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    e.Take(image);
    auto look = Clock::now();
    orbeline::RefreshLevels(e.program);
    looks.push_back(Since(look));
    if (Since(start) > 600) break;
  }
  const double complete = Since(start);
  std::sort(looks.begin(), looks.end());
  std::printf("12 hours of 22.05 kHz mono from its file, not cached (unit %u, %u positions): load %.1f ms, strip "
              "complete after %.1f s\n",
              r.unit, end, load * 1000, complete);
  std::printf("one look of the editor at the levels while they come: median %.3f ms, worst %.3f ms "
              "of %zu (a key waits at most that much more)\n",
              looks[looks.size() / 2] * 1000, looks.back() * 1000, looks.size());
  std::printf("goal: complete within 90 s, keys answered as fast as without it (a look under 1 ms): %s\n",
              Verdict(complete <= 90 && looks.back() < 0.001));
  allMet = allMet && complete <= 90 && looks.back() < 0.001;
  std::filesystem::remove_all(dir);
  std::printf("\n");
  allMet = WordsOfTwelveHours() && allMet;
  return allMet ? 0 : 1;
}
