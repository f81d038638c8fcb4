// How fast the player renders and loads, against its goals. Renders a dense
// edit list over a 60-second recording with the player's renderer, with sox
// doing the same edit list, and with libsoxr alone resampling the same
// stretches; measures the real player's peak memory over a load and a play;
// and times the load of 10-minute recordings. Run by hand:
//   build/bench/render/bench_render
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <soxr.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "contract/protocol.h"
#include "mireldon/recording.h"
#include "mireldon/render.h"
#include "mireldon/tables.h"
#include "platform/real/resident_player.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace area = mireldon::area;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr int kRate = 22050;

// Speech-like: a gliding voice with harmonics under a syllable envelope, and noise.
std::vector<int16_t> SpeechLike(size_t frames, int rate) {
  std::vector<int16_t> s(frames);
  uint32_t noise = 12345;
  double phase = 0;
  for (size_t i = 0; i < frames; ++i) {
    double t = double(i) / rate;
    double f0 = 120 + 30 * std::sin(2 * M_PI * 0.7 * t);
    phase += 2 * M_PI * f0 / rate;
    double voice = 0;
    for (int h = 1; h <= 8; ++h) voice += std::sin(h * phase) / h;
    double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
    noise = noise * 1664525 + 1013904223;
    double hiss = (int32_t(noise) / 2147483648.0) * 0.05;
    s[i] = int16_t(std::lrint(9000 * (voice * envelope + hiss)));
  }
  return s;
}

void WriteSound(const std::string& path, const std::vector<int16_t>& samples, int rate,
                int channels = 1) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  sf_writef_short(f, samples.data(), sf_count_t(samples.size() / size_t(channels)));
  sf_close(f);
}

size_t FramesOf(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return 0;
  sf_close(f);
  return size_t(info.frames);
}

void PutEntry(uint8_t* a, int b, uint32_t start, uint32_t end) {
  uint8_t* e = a + area::BlockAddresses + 4 * (b - 1);
  e[0] = start & 0xFF, e[1] = start >> 8, e[2] = end & 0xFF, e[3] = end >> 8;
}

// All 64 blocks of a recording that ends at `end`: every speed digit of the
// Clock presets in turn, pauses of 0 to 3 tenths, and in every eight blocks
// a single repeat, a repeat group of two and an echo group of two.
void DenseTables(uint8_t* a, uint32_t end) {
  const uint8_t speeds[9] = {100, 110, 120, 130, 140, 168, 197, 226, 255};
  std::memset(a, 0, area::Size);
  a[area::ModeByte] = 1;
  auto bound = [end](int k) { return uint32_t(uint64_t(k) * end / 64); };
  for (int b = 1; b <= 64; ++b) {
    PutEntry(a, b, bound(b - 1), bound(b));
    a[area::SpeedBytes + b - 1] = speeds[(b - 1) % 9];
    a[area::RepeatCounts + b - 1] = 1;
    a[area::PauseDigits + b - 1] = uint8_t(b % 4);
  }
  for (int g = 0; g < 8; ++g) {
    int base = 8 * g;
    a[area::RepeatCounts + base + 1] = 3;  // block base+2 played three times
    PutEntry(a, base + 5, bound(base + 3), bound(base + 5));
    a[area::RepeatCounts + base + 4] = 2;  // blocks base+4..5 once each, then together twice more
    a[area::BlockAddresses + 4 * (base + 5)] = 4;
    std::memcpy(a + area::BlockAddresses + 4 * (base + 5), "\x04\x03\x02\x01", 4);
    PutEntry(a, base + 7, bound(base + 5), bound(base + 7));
    a[area::RepeatCounts + base + 6] = 3;  // blocks base+6..7 as one echo
    a[area::EchoFlags + base + 6] = 1;
  }
}

bool RunQuietly(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int e = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (e != 0 || waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// sox doing the same edit list: for each block trim, speed (resampled at
// very high quality), repeat or the echo's quieter repetitions, and pad;
// then all of it concatenated.
double SoxEditList(const std::string& in, const uint8_t* a, int rate, size_t frames,
                   const std::string& dir, size_t& outFrames) {
  auto start = Clock::now();
  std::vector<std::string> parts;
  auto part = [&]() {
    char name[32];
    std::snprintf(name, sizeof name, "/part%03zu.wav", parts.size());
    parts.push_back(dir + name);
    return parts.back();
  };
  for (int b = 1; b <= 64; ++b) {
    mireldon::BlockPlay p = mireldon::ReadBlock(a, b);
    if (p.nothing || p.count == 0) continue;
    size_t from = mireldon::FrameAt(p.start, rate, frames), to = mireldon::FrameAt(p.end, rate, frames);
    std::vector<std::string> cut = {"trim", std::to_string(from) + "s", "=" + std::to_string(to) + "s"};
    if (p.speed != 1) {
      char speed[32];
      std::snprintf(speed, sizeof speed, "%.17g", p.speed);
      cut.insert(cut.end(), {"speed", speed, "rate", "-v", std::to_string(rate)});
    }
    std::vector<std::string> pad = {"pad", "0", std::to_string(mireldon::PauseFrames(p.pause, rate)) + "s"};
    int files = p.echo ? p.count : 1;
    for (int k = 0; k < files; ++k) {
      std::vector<std::string> args = {"sox", "-V1", in, part()};
      args.insert(args.end(), cut.begin(), cut.end());
      if (p.echo && k > 0) {
        args.push_back("vol");
        args.push_back(std::to_string(std::pow(mireldon::kEchoDecay, k)));
      }
      if (!p.echo && p.count > 1) {
        args.push_back("repeat");
        args.push_back(std::to_string(p.count - 1));
      }
      if (k == files - 1) args.insert(args.end(), pad.begin(), pad.end());
      if (!RunQuietly(args)) std::fprintf(stderr, "sox failed on block %d\n", b);
    }
  }
  std::vector<std::string> join = {"sox", "-V1"};
  join.insert(join.end(), parts.begin(), parts.end());
  join.push_back(dir + "/sox.wav");
  if (!RunQuietly(join)) std::fprintf(stderr, "sox failed to join the parts\n");
  double t = Since(start);
  outFrames = FramesOf(dir + "/sox.wav");
  return t;
}

double RenderToWav(const mireldon::Recording& r, const uint8_t* a, const std::string& path,
                   size_t& outFrames) {
  auto start = Clock::now();
  SF_INFO info{};
  info.samplerate = r.rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  mireldon::Renderer renderer;
  outFrames = 0;
  renderer.Play(r, a, 1, 64, [&](const int16_t* frames, size_t n) {
    outFrames += n;
    return sf_writef_short(f, frames, sf_count_t(n)) == sf_count_t(n);
  });
  sf_close(f);
  return Since(start);
}

double RenderToNothing(const mireldon::Recording& r, const uint8_t* a) {
  auto start = Clock::now();
  mireldon::Renderer renderer;
  volatile int16_t sink = 0;
  renderer.Play(r, a, 1, 64, [&](const int16_t* frames, size_t n) {
    sink = sink + frames[n - 1];
    return true;
  });
  return Since(start);
}

// libsoxr alone, as the renderer uses it: each stretch that is played at
// another speed resampled once, one resampler per speed.
double SoxrAlone(const mireldon::Recording& r, const uint8_t* a) {
  auto start = Clock::now();
  std::vector<std::pair<double, soxr_t>> resamplers;
  std::vector<float> out(16384);
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  volatile float sink = 0;
  for (int b = 1; b <= 64; ++b) {
    mireldon::BlockPlay p = mireldon::ReadBlock(a, b);
    if (p.nothing || p.count == 0 || p.speed == 1) continue;
    size_t from = mireldon::FrameAt(p.start, r.rate, r.samples.size());
    size_t to = mireldon::FrameAt(p.end, r.rate, r.samples.size());
    soxr_t s = nullptr;
    for (auto& [speed, state] : resamplers)
      if (speed == p.speed) s = state;
    if (!s) {
      s = soxr_create(p.speed, 1.0, 1, nullptr, &io, &quality, nullptr);
      resamplers.push_back({p.speed, s});
    }
    for (size_t used = from; used < to;) {
      size_t idone = 0, odone = 0;
      soxr_process(s, r.samples.data() + used, to - used, &idone, out.data(), out.size(), &odone);
      used += idone;
      if (odone) sink = sink + out[odone - 1];
    }
    for (size_t odone = 1; odone;) {
      soxr_process(s, nullptr, 0, nullptr, out.data(), out.size(), &odone);
      if (odone) sink = sink + out[odone - 1];
    }
    soxr_clear(s);
  }
  for (auto& [speed, state] : resamplers) soxr_delete(state);
  return Since(start);
}

// How far below the first file's level their difference lies, in dB.
double DifferenceDb(const std::string& a, const std::string& b) {
  SF_INFO ia{}, ib{};
  SNDFILE* fa = sf_open(a.c_str(), SFM_READ, &ia);
  SNDFILE* fb = sf_open(b.c_str(), SFM_READ, &ib);
  double signal = 0, noise = 0;
  if (fa && fb) {
    std::vector<float> x(4096), y(4096);
    for (sf_count_t n; (n = std::min(sf_readf_float(fa, x.data(), 4096), sf_readf_float(fb, y.data(), 4096))) > 0;)
      for (sf_count_t i = 0; i < n; ++i) {
        signal += double(x[i]) * x[i];
        noise += double(x[i] - y[i]) * (x[i] - y[i]);
      }
  }
  if (fa) sf_close(fa);
  if (fb) sf_close(fb);
  return noise > 0 ? 10 * std::log10(signal / noise) : 999;
}

template <typename F>
double Best(int runs, F&& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) best = std::min(best, f());
  return best;
}

long StatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

const char* Verdict(bool ok) { return ok ? "met" : "MISSED"; }

struct PlayerRun {
  long peakKb = -1, rssBeforeKb = -1, fileBeforeKb = -1, anonAfterKb = -1;
  double loadCall = -1;
};

// The real player in the foreground: the memory it takes for a load and a
// play of the 60-second recording, and one load call of 10 minutes.
PlayerRun MeasurePlayer(const std::string& dir, const std::string& sixty, const std::string& ten,
                        const uint8_t* tables) {
  PlayerRun out;
  std::string runtime = dir + "/run";
  mkdir(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  int p[2];
  if (pipe(p) != 0) return out;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    close(p[0]);
    std::string wav = dir + "/player-wav";
    execl(MIRELDON_BINARY, MIRELDON_BINARY, "--foreground", "--output=wav", "--wav-dir", wav.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(p[1]);
  char c;
  pollfd wait{p[0], POLLIN, 0};
  while (poll(&wait, 1, 10000) > 0 && read(p[0], &c, 1) == 1 && c != '\n') {
  }
  close(p[0]);
  {
    platform::ResidentPlayerMemory m;
    int found = -1;
    for (int n = 0x40; n <= 0x7F && found < 0; ++n) {
      auto v = m.ReadVector(n);
      if (v.segment && m.ReadFarByte(v.segment, v.offset) == 'M') {
        m.SetArea(v.segment);
        found = n;
      }
    }
    if (found >= 0) {
      out.rssBeforeKb = StatusKb(pid, "VmRSS:");
      out.fileBeforeKb = StatusKb(pid, "RssFile:");
      m.CallLoad(sixty);
      uint32_t end = m.ReadAreaByte(area::RecordingEnd) | m.ReadAreaByte(area::RecordingEnd + 1) << 8;
      (void)end;
      for (uint16_t off = area::BlockAddresses; off < area::Size; ++off) m.WriteAreaByte(off, tables[off]);
      m.WriteAreaByte(area::ModeByte, tables[area::ModeByte]);
      m.CallPlay(1, 64);
      out.peakKb = StatusKb(pid, "VmHWM:");
      out.anonAfterKb = StatusKb(pid, "RssAnon:");
      auto start = Clock::now();
      m.CallLoad(ten);
      out.loadCall = m.ReadAreaByte(area::LoadStatus) == 255 ? Since(start) : -1;
    }
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return out;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/mrl-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  std::string dir = pattern;

  // The 60-second recording and its dense edit list.
  const size_t frames = size_t(60) * kRate;
  std::string sixty = dir + "/sixty.wav";
  WriteSound(sixty, SpeechLike(frames, kRate), kRate);
  mireldon::Recording r;
  if (mireldon::DecodeRecording(sixty, r) != mireldon::status::Done) return 1;
  uint8_t tables[area::Size];
  DenseTables(tables, uint32_t(mireldon::EndPosition(r.samples.size(), r.rate)));

  std::printf("Dense edit list over a 60-second recording (%d Hz): 64 blocks, nine speeds,\n"
              "8 repeats, 8 repeat groups, 8 echo groups, pauses; best of 3 runs each\n", kRate);
  size_t ours = 0, theirs = 0;
  double render = Best(3, [&] { return RenderToWav(r, tables, dir + "/ours.wav", ours); });
  double sox = Best(3, [&] { return SoxEditList(sixty, tables, r.rate, r.samples.size(), dir, theirs); });
  double bare = Best(3, [&] { return RenderToNothing(r, tables); });
  double soxr = Best(3, [&] { return SoxrAlone(r, tables); });
  std::printf("  renderer into a WAV file       %8.3f s  (%zu frames)\n", render, ours);
  std::printf("  sox, the same edit list        %8.3f s  (%zu frames)\n", sox, theirs);
  std::printf("  the two differ by a sound      %8.1f dB below the signal\n",
              DifferenceDb(dir + "/ours.wav", dir + "/sox.wav"));
  std::printf("  sox / renderer                 %8.1f    goal: at least 10      %s\n", sox / render,
              Verdict(sox / render >= 10));
  std::printf("  renderer, no output            %8.3f s\n", bare);
  std::printf("  libsoxr alone, same stretches  %8.3f s\n", soxr);
  std::printf("  renderer / libsoxr alone       %8.2f    goal: at most 1.5      %s\n", bare / soxr,
              Verdict(bare / soxr <= 1.5));

  // Ten-minute recordings, each loaded three times (warm page cache).
  std::string tenWav = dir + "/ten.wav", tenRaw = dir + "/ten.spk", tenStereo = dir + "/ten44.wav";
  {
    std::vector<int16_t> ten = SpeechLike(size_t(600) * kRate, kRate);
    WriteSound(tenWav, ten, kRate);
    std::vector<int16_t> stereo;
    std::vector<int16_t> voice = SpeechLike(size_t(600) * 44100, 44100);
    stereo.reserve(voice.size() * 2);
    for (int16_t s : voice) stereo.push_back(s), stereo.push_back(int16_t(-s));
    WriteSound(tenStereo, stereo, 44100, 2);
    std::ofstream raw(tenRaw, std::ios::binary);
    for (size_t i = 0; i < size_t(600) * 8000; ++i) raw.put(char(128 + ten[i * kRate / 8000] / 256));
  }
  std::printf("Loading a 10-minute recording (best of 3, warm cache); goal: under 100 ms\n");
  for (const auto& load : {std::pair{"WAV 22050 Hz 16-bit mono   ", tenWav},
                           std::pair{"WAV 44100 Hz 16-bit stereo ", tenStereo},
                           std::pair{"headerless 8000 Hz 8-bit   ", tenRaw}}) {
    const std::string& path = load.second;
    uint64_t end = 0;
    double t = Best(3, [&] {
      mireldon::Recording ten;
      auto start = Clock::now();
      mireldon::DecodeRecording(path, ten);
      double s = Since(start);
      end = mireldon::EndPosition(ten.samples.size(), ten.rate);
      return s;
    });
    std::printf("  %s %6.1f ms  (end position %llu)  %s\n", load.first, t * 1000, (unsigned long long)end,
                Verdict(t < 0.1));
  }

  PlayerRun player = MeasurePlayer(dir, sixty, tenWav, tables);
  double samplesMb = double(r.samples.size() * sizeof(int16_t)) / (1 << 20);
  std::printf("The real player (mireldon --foreground --output=wav)\n");
  std::printf("  resident, before any load      %8.1f MB  (%.1f MB of it pages of its program and libraries)\n",
              player.rssBeforeKb / 1024.0, player.fileBeforeKb / 1024.0);
  std::printf("  peak over load and dense play  %8.1f MB  goal: at most %.1f MB (samples %.1f MB + 10)  %s\n",
              player.peakKb / 1024.0, samplesMb + 10, samplesMb,
              Verdict(player.peakKb > 0 && player.peakKb / 1024.0 <= samplesMb + 10));
  std::printf("  its own memory after the play  %8.1f MB  (resident, not from files)\n",
              player.anonAfterKb / 1024.0);
  std::printf("  load call of 10 minutes        %8.1f ms  goal: under 100 ms     %s\n",
              player.loadCall * 1000, Verdict(player.loadCall >= 0 && player.loadCall < 0.1));

  std::filesystem::remove_all(dir);
  return 0;
}
