// How fast the player renders and loads, against its goals, at 10 s, 1 min,
// 10 min and 60 min of 8 kHz and 44.1 kHz. For each length, a dense edit
// list is played by the real player (socket, WAV output), in-process through
// the same play path, by libsoxr alone resampling the same stretches on one
// thread, and by sox block by block; loads go through the real player; and
// long recordings (30 min, 3 h) are loaded and played whole. Every figure is
// the median of 5 runs; wall and CPU time. Run by hand:
//   build/bench/render/bench_render [--quick | --loads | --row RATE:SECONDS]
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sndfile.h>
#include <soxr.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "contract/protocol.h"
#include "mireldon/output.h"
#include "mireldon/play.h"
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

double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double ProcessCpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU seconds of all threads of another process, from the scheduler.
double CpuOf(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns / 1e9;
  }
  return total;
}

// Binds every thread of a process (0: this thread) to `cpu`, or, with -1,
// frees them to run anywhere again. Threads made later inherit it.
void Bind(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (cpu < 0 ? c < int(std::thread::hardware_concurrency()) : c == cpu) CPU_SET(c, &set);
  if (pid == 0) {
    sched_setaffinity(0, sizeof set, &set);
    return;
  }
  std::error_code error;
  for (auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
    sched_setaffinity(std::stoi(task.path().filename()), sizeof set, &set);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

struct Timed {
  double wall = -1, cpu = -1;
};

template <typename F>
Timed MedianOf(int runs, F&& f) {
  std::vector<double> walls, cpus;
  for (int i = 0; i < runs; ++i) {
    Timed t = f();
    walls.push_back(t.wall);
    cpus.push_back(t.cpu);
  }
  return {Median(walls), Median(cpus)};
}

// Speech-like: a gliding voice with harmonics under a syllable envelope, and
// noise; ten seconds made, then repeated to the length wanted.
std::vector<int16_t> SpeechLike(size_t frames, int rate) {
  const size_t tile = size_t(std::min<size_t>(frames, size_t(10) * rate));
  std::vector<int16_t> s(frames);
  uint32_t noise = 12345;
  double phase = 0;
  for (size_t i = 0; i < tile; ++i) {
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
  for (size_t i = tile; i < frames; ++i) s[i] = s[i % tile];
  return s;
}

void WriteSound(const std::string& path, const std::vector<int16_t>& samples, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  sf_writef_short(f, samples.data(), sf_count_t(samples.size()));
  sf_close(f);
}

// A silent 16-bit mono WAV of `frames` frames that takes no disk: a header
// and a hole.
void WriteSilentWav(const std::string& path, int rate, uint64_t frames) {
  std::string h = "RIFF";
  auto put = [&h](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) h += char(v >> (8 * i));
  };
  put(36 + 2 * frames, 4);
  h += "WAVEfmt ";
  put(16, 4), put(1, 2), put(1, 2), put(uint64_t(rate), 4), put(uint64_t(rate) * 2, 4);
  put(2, 2), put(16, 2);
  h += "data";
  put(2 * frames, 4);
  std::ofstream(path, std::ios::binary) << h;
  if (truncate(path.c_str(), off_t(44 + 2 * frames)) != 0) std::exit(1);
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
    a[area::RepeatCounts + base + 4] = 2;  // blocks base+4..5: three rounds in all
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

// sox doing the same passes: for each run of passes over one stretch, trim,
// speed (resampled at very high quality), repeat or the echo's quieter
// repetitions, and pad; then all of it concatenated.
double SoxChain(const std::string& in, const std::vector<mireldon::Pass>& passes, int rate,
                const std::string& dir, size_t& outFrames) {
  auto start = Clock::now();
  std::vector<std::string> parts;
  for (size_t i = 0; i < passes.size();) {
    const mireldon::Pass& p = passes[i];
    size_t j = i + 1;
    while (j < passes.size() && passes[j].block == p.block && passes[j].from == p.from &&
           passes[j].n == p.n && passes[j].gain == 1 && p.gain == 1 && passes[j - 1].pause == 0)
      ++j;
    char name[32];
    std::snprintf(name, sizeof name, "/part%04zu.wav", parts.size());
    parts.push_back(dir + name);
    std::vector<std::string> args = {"sox", "-V1", in, parts.back()};
    if (p.n > 0) {
      args.insert(args.end(), {"trim", std::to_string(p.from) + "s", "=" + std::to_string(p.from + p.n) + "s"});
      if (p.speed != 1) {
        char speed[32];
        std::snprintf(speed, sizeof speed, "%.17g", p.speed);
        args.insert(args.end(), {"speed", speed, "rate", "-v", std::to_string(rate)});
      }
      if (p.gain != 1) args.insert(args.end(), {"vol", std::to_string(p.gain)});
      if (j - i > 1) args.insert(args.end(), {"repeat", std::to_string(j - i - 1)});
    } else {
      args.insert(args.end(), {"trim", "0s", "0s"});
    }
    if (passes[j - 1].pause) args.insert(args.end(), {"pad", "0", std::to_string(passes[j - 1].pause) + "s"});
    if (!RunQuietly(args)) std::fprintf(stderr, "sox failed on block %d\n", p.block);
    i = j;
  }
  std::vector<std::string> join = {"sox", "-V1"};
  join.insert(join.end(), parts.begin(), parts.end());
  join.push_back(dir + "/sox.wav");
  if (!RunQuietly(join)) std::fprintf(stderr, "sox failed to join the parts\n");
  double t = Since(start);
  outFrames = FramesOf(dir + "/sox.wav");
  for (auto& part : parts) unlink(part.c_str());
  return t;
}

// libsoxr alone, as the renderer uses it, on one thread: each distinct
// stretch that is played at another speed resampled once.
Timed SoxrAlone(const mireldon::Recording& r, const std::vector<mireldon::Pass>& passes) {
  auto start = Clock::now();
  double cpu = ThreadCpu();
  std::vector<std::pair<double, soxr_t>> resamplers;
  std::vector<float> out(16384);
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  volatile float sink = 0;
  for (const auto& p : passes) {
    if (p.speed == 1 || p.n == 0 || p.keptFrom >= 0) continue;
    soxr_t s = nullptr;
    for (auto& [speed, state] : resamplers)
      if (speed == p.speed) s = state;
    if (!s) {
      s = soxr_create(p.speed, 1.0, 1, nullptr, &io, &quality, nullptr);
      resamplers.push_back({p.speed, s});
    }
    const int16_t* in = r.samples.data() + p.from;
    for (size_t used = 0; used < p.n;) {
      size_t idone = 0, odone = 0;
      soxr_process(s, in + used, std::min<size_t>(p.n - used, 4096), &idone, out.data(), out.size(), &odone);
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
  return {Since(start), ThreadCpu() - cpu};
}

// An output that only notes when the first frames reach it.
class FirstSound : public mireldon::Output {
 public:
  Clock::time_point first{};
  bool seen = false;
  const char* Name() const override { return "timing"; }
  std::string Where() const override { return ""; }
  bool Answers() override { return true; }
  size_t PieceFrames(int) const override { return 0; }
  uint8_t Open(const mireldon::OutputFormat&) override { return mireldon::status::Done; }
  uint8_t Write(const int16_t*, size_t, const Interrupt&) override {
    if (!seen) first = Clock::now(), seen = true;
    return mireldon::status::Done;
  }
  uint8_t Drain(const Interrupt&) override { return mireldon::status::Done; }
  void Drop() override {}
  void Close() override {}
};

// How far below the first file's level their difference lies, in dB.
double DifferenceDb(const std::string& a, const std::string& b) {
  SF_INFO ia{}, ib{};
  SNDFILE* fa = sf_open(a.c_str(), SFM_READ, &ia);
  SNDFILE* fb = sf_open(b.c_str(), SFM_READ, &ib);
  double signal = 0, noise = 0;
  if (fa && fb) {
    std::vector<float> x(65536), y(65536);
    for (sf_count_t n; (n = std::min(sf_readf_float(fa, x.data(), 65536), sf_readf_float(fb, y.data(), 65536))) > 0;)
      for (sf_count_t i = 0; i < n; ++i) {
        signal += double(x[i]) * x[i];
        noise += double(x[i] - y[i]) * (x[i] - y[i]);
      }
  }
  if (fa) sf_close(fa);
  if (fb) sf_close(fb);
  return noise > 0 ? 10 * std::log10(signal / noise) : 999;
}

long StatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// Starts the peak anew (VmHWM).
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

const char* Verdict(bool ok) { return ok ? "met" : "MISSED"; }

// The real player in the foreground, on its own runtime directory.
struct Player {
  pid_t pid = -1;
  std::string wav;
  platform::ResidentPlayerMemory* memory = nullptr;

  Player(const std::string& dir) : wav(dir + "/player-wav") {
    std::string runtime = dir + "/run";
    mkdir(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    int p[2];
    if (pipe(p) != 0) std::exit(1);
    pid = fork();
    if (pid == 0) {
      dup2(p[1], 1);
      close(p[0]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);  // its log: a line per WAV file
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
    memory = new platform::ResidentPlayerMemory;
    for (int n = 0x40; n <= 0x7F; ++n) {
      auto v = memory->ReadVector(n);
      if (v.segment && memory->ReadFarByte(v.segment, v.offset) == 'M') {
        memory->SetArea(v.segment);
        return;
      }
    }
    std::fprintf(stderr, "the player is not found\n");
    std::exit(1);
  }
  ~Player() {
    delete memory;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }

  // Wall time of a load call, or -1 when it failed.
  double Load(const std::string& path) {
    auto start = Clock::now();
    memory->CallLoad(path);
    return memory->ReadAreaByte(area::LoadStatus) == mireldon::status::Done ? Since(start) : -1;
  }
  uint32_t End() { return memory->ReadAreaByte(area::RecordingEnd) | memory->ReadAreaByte(area::RecordingEnd + 1) << 8; }
  void Tables(const uint8_t* t) {
    for (uint16_t off = area::BlockAddresses; off < area::Size; ++off) memory->WriteAreaByte(off, t[off]);
    memory->WriteAreaByte(area::ModeByte, t[area::ModeByte]);
  }
  // One play call into a WAV file, which is then removed; its frames.
  Timed Play(size_t& frames) {
    double cpu = CpuOf(pid);
    auto start = Clock::now();
    auto result = memory->CallPlay(1, 64);
    Timed t{Since(start), CpuOf(pid) - cpu};
    frames = 0;
    std::error_code error;
    for (auto& f : std::filesystem::directory_iterator(wav, error)) {
      frames = FramesOf(f.path());
      std::filesystem::remove(f.path());
    }
    if (result.status != mireldon::status::Done) t.wall = -1;
    return t;
  }
};

struct Row {
  int rate;
  int seconds;
};

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const bool loadsOnly = argc > 1 && std::strcmp(argv[1], "--loads") == 0;
  // One row alone, with its renderer figures only: for working on it.
  Row only{};
  if (argc > 2 && std::strcmp(argv[1], "--row") == 0 &&
      std::sscanf(argv[2], "%d:%d", &only.rate, &only.seconds) != 2) {
    std::fprintf(stderr, "--row RATE:SECONDS\n");
    return 2;
  }
  const int runs = quick ? 1 : 5;
  char pattern[] = "/tmp/mrl-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  std::string dir = pattern;
  unsigned cores = std::thread::hardware_concurrency();
  char date[32];
  time_t now = time(nullptr);
  strftime(date, sizeof date, "%Y-%m-%d", gmtime(&now));
  std::printf("Render benchmark, %s, %u cores; medians of %d runs\n", date, cores, runs);
  std::printf("Dense edit list: 64 blocks, nine speeds, 8 repeats, 8 repeat groups, 8 echo groups, pauses\n\n");

  std::vector<Row> rows = {{8000, 10},  {8000, 60},  {8000, 600},  {8000, 3600},
                           {44100, 10}, {44100, 60}, {44100, 600}, {44100, 3600}};
  if (quick) rows = {{8000, 10}, {44100, 60}};
  if (loadsOnly) rows = {};
  if (only.rate) rows = {only};
  Player player(dir);
  // The short recording loaded between two loads of another.
  WriteSound(dir + "/r8000_10.wav", SpeechLike(80000, 8000), 8000);

  std::printf("%-11s | %-17s | %-17s | %-17s | %-17s | %-8s | %-6s %-6s %-6s | %-8s | %-6s | %-8s | %-9s\n",
              "recording", "player call", "in-process", "libsoxr alone", "1 core: call soxr", "sox", "wall",
              "cpu", "cpu 1c", "sox/pl.", "first", "load", "peak");
  std::printf("%-11s | %-8s %-8s | %-8s %-8s | %-8s %-8s | %-8s %-8s | %-8s | %-6s %-6s %-6s | %-8s | %-6s | %-8s | %-9s\n", "",
              "wall s", "cpu s", "wall s", "cpu s", "wall s", "cpu s", "cpu s", "cpu s", "wall s", "/soxr", "/soxr",
              "/soxr", "", "ms", "ms", "MB");
  bool allMet = true;
  for (const Row& row : rows) {
    char name[64];
    std::snprintf(name, sizeof name, "/r%d_%d.wav", row.rate, row.seconds);
    std::string path = dir + name;
    WriteSound(path, SpeechLike(size_t(row.seconds) * size_t(row.rate), row.rate), row.rate);

    // Loads through the player: the last one's peak memory.
    std::vector<double> loads;
    long peakKb = -1;
    for (int i = 0; i < runs; ++i) {
      player.Load(dir + "/r8000_10.wav");  // another recording in between
      ResetPeak(player.pid);
      loads.push_back(player.Load(path));
      peakKb = StatusKb(player.pid, "VmHWM:");
    }
    uint8_t tables[area::Size];
    DenseTables(tables, player.End());
    player.Tables(tables);

    mireldon::Recording r;
    if (mireldon::DecodeRecording(path, r) != mireldon::status::Done) return 1;
    const auto passes = mireldon::PlanPlay(r, tables, 1, 64, mireldon::Renderer::kKeepFrames);
    const uint64_t length = mireldon::Renderer::Length(r, tables, 1, 64);

    // The three ways side by side in each round, so that the machine's load
    // weighs on each alike.
    size_t played = 0;
    mireldon::Renderer renderer;
    auto wav = mireldon::MakeWavOutput(dir + "/ours", true);
    std::vector<Timed> calls, locals, alones;
    std::vector<double> firsts, sameCall, sameSoxr;
    for (int i = 0; i < runs; ++i) {
      // The CPU time of the call against libsoxr's with both bound to one
      // core: on a machine whose cores run at different speeds (a VM on a
      // busy host), a process of four threads and one of one thread
      // otherwise land on different ones.
      const int core = sched_getcpu();
      Bind(0, core);
      Bind(player.pid, core);
      size_t ignored = 0;
      sameCall.push_back(player.Play(ignored).cpu);
      sameSoxr.push_back(SoxrAlone(r, passes).cpu);
      Bind(player.pid, -1);
      Bind(0, -1);
      calls.push_back(player.Play(played));
      auto start = Clock::now();
      double cpu = ProcessCpu();
      mireldon::PlayBlocks(*wav, renderer, r, tables, 1, 64);
      locals.push_back({Since(start), ProcessCpu() - cpu});
      std::filesystem::rename(wav->LastFile(), dir + "/ours.wav");
      alones.push_back(SoxrAlone(r, passes));
      FirstSound timing;
      start = Clock::now();
      mireldon::PlayControl stopAtOnce;
      stopAtOnce.keepGoing = [&] { return !timing.seen; };
      mireldon::PlayBlocks(timing, renderer, r, tables, 1, 64, stopAtOnce);
      firsts.push_back(std::chrono::duration<double>(timing.first - start).count());
    }
    auto median = [](const std::vector<Timed>& v) {
      std::vector<double> w, c;
      for (auto& t : v) w.push_back(t.wall), c.push_back(t.cpu);
      return Timed{Median(w), Median(c)};
    };
    Timed call = median(calls), inProcess = median(locals), soxr = median(alones);
    double first = Median(firsts);

    size_t soxFrames = 0;
    Timed sox = MedianOf(runs, [&] { return Timed{SoxChain(path, passes, row.rate, dir, soxFrames), -1}; });
    double diff = DifferenceDb(dir + "/ours.wav", dir + "/sox.wav");

    double wallRatio = call.wall / soxr.wall, soxRatio = sox.wall / call.wall;
    double spreadRatio = call.cpu / soxr.cpu, cpuRatio = Median(sameCall) / Median(sameSoxr);
    char label[32];
    if (row.seconds < 60) std::snprintf(label, sizeof label, "%d s %g k", row.seconds, row.rate / 1000.0);
    else std::snprintf(label, sizeof label, "%d min %g k", row.seconds / 60, row.rate / 1000.0);
    std::printf("%-11s | %8.3f %8.3f | %8.3f %8.3f | %8.3f %8.3f | %8.3f %8.3f | %8.2f | %6.2f %6.2f %6.2f | %8.0f | %6.3f | %8.0f | %9.1f\n",
                label, call.wall, call.cpu, inProcess.wall, inProcess.cpu, soxr.wall, soxr.cpu,
                Median(sameCall), Median(sameSoxr), sox.wall, wallRatio, spreadRatio, cpuRatio, soxRatio,
                first * 1000, Median(loads) * 1000, peakKb / 1024.0);
    bool rowMet = (cores < 4 || wallRatio <= 1.0) && cpuRatio <= 1.3 && soxRatio >= 10 && first < 0.001;
    allMet = allMet && rowMet;
    std::printf("%-11s   %s; frames: player %zu, plan %llu, sox %zu; sox differs by a sound %.0f dB below\n", "",
                rowMet ? "goals met" : "goals MISSED", played, (unsigned long long)length, soxFrames, diff);
    unlink((dir + "/ours.wav").c_str());
    unlink((dir + "/sox.wav").c_str());
  }
  std::printf("\nGoals per row: wall <= 1.0 x libsoxr alone (on >= 4 cores), CPU <= 1.3 x libsoxr alone\n"
              "(both on one core: \"cpu 1c\"; \"cpu\" is the call's spread over the cores against libsoxr's on one),\n"
              "sox chain >= 10 x the player's call, first sound < 1 ms: %s\n\n", allMet ? "all met" : "MISSED");

  if (only.rate) {
    std::filesystem::remove_all(dir);
    return 0;
  }
  // Headerless 8-bit: the load against reading the file.
  for (int seconds : {600, 3600}) {
    if (quick && seconds > 600) break;
    std::string raw = dir + "/raw" + std::to_string(seconds) + ".spk";
    {
      auto voice = SpeechLike(size_t(seconds) * 8000, 8000);
      std::string bytes(voice.size(), '\0');
      for (size_t i = 0; i < voice.size(); ++i) bytes[i] = char(128 + voice[i] / 256);
      std::ofstream(raw, std::ios::binary) << bytes;
    }
    // Reading the file: into fresh memory of its size, as a load must, and
    // through one small buffer.
    std::vector<double> reads, streams, loads;
    std::vector<char> buffer(1 << 20);
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      {
        const size_t size = size_t(seconds) * 8000;
        void* all = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        int fd = open(raw.c_str(), O_RDONLY);
        for (size_t at = 0; at < size;) {
          ssize_t n = read(fd, static_cast<char*>(all) + at, size - at);
          if (n <= 0) break;
          at += size_t(n);
        }
        close(fd);
        munmap(all, size);
      }
      reads.push_back(Since(start));
      start = Clock::now();
      int fd = open(raw.c_str(), O_RDONLY);
      while (read(fd, buffer.data(), buffer.size()) > 0) {
      }
      close(fd);
      streams.push_back(Since(start));
      loads.push_back(player.Load(raw));
    }
    double ratio = Median(loads) / Median(reads);
    std::printf("headerless 8 kHz, %2d min: load call %6.1f ms, reading the file into memory %6.1f ms "
                "(through a 1 MB buffer %5.1f ms): %.2f x  goal: < 2 x  %s\n",
                seconds / 60, Median(loads) * 1000, Median(reads) * 1000, Median(streams) * 1000, ratio,
                Verdict(ratio < 2));
  }
  {
    std::vector<double> loads;
    for (int i = 0; i < runs && !quick && !loadsOnly; ++i) loads.push_back(player.Load(dir + "/r44100_3600.wav"));
    if (!quick && !loadsOnly)
      std::printf("WAV 44.1 kHz, 60 min: load %.0f ms  goal: < 1 s  %s\n", Median(loads) * 1000,
                  Verdict(Median(loads) >= 0 && Median(loads) < 1));
  }

  // Long recordings loaded and played whole (F9 over all 64 blocks).
  std::printf("\nLong recordings, 44.1 kHz, silent (sparse files), loaded and played whole:\n");
  for (int minutes : {30, 180}) {
    if (quick || loadsOnly) break;
    std::string path = dir + "/long" + std::to_string(minutes) + ".wav";
    WriteSilentWav(path, 44100, uint64_t(minutes) * 60 * 44100);
    player.Load(dir + "/r8000_10.wav");  // as in an editor that loaded a short one before
    ResetPeak(player.pid);
    double load = player.Load(path);
    uint8_t tables[area::Size];
    DenseTables(tables, player.End());
    player.Tables(tables);
    size_t played = 0;
    Timed call = player.Play(played);
    long peakKb = StatusKb(player.pid, "VmHWM:");
    mireldon::Recording r;
    mireldon::DecodeRecording(path, r);
    uint64_t length = mireldon::Renderer::Length(r, tables, 1, 64);
    std::printf("  %3d min: load %6.0f ms, play %6.1f s (cpu %6.1f s), %zu frames of %llu  %s, "
                "peak %6.1f MB  goal: < 400 MB  %s\n",
                minutes, load * 1000, call.wall, call.cpu, played, (unsigned long long)length,
                played == length ? "whole" : "CUT", peakKb / 1024.0, Verdict(peakKb < 400 * 1024));
    unlink(path.c_str());
  }

  std::filesystem::remove_all(dir);
  return 0;
}
