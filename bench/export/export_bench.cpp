// orbeline-render against the sox chain that a user would write for the same
// F9, on a voice-like 44.1 kHz recording of each length, with a dense
// settings file (every block: the nine speeds in turn, pauses, and in every
// eight blocks a repeat, a repeat group and an echo group). Per length, 5
// rounds of:
//   - orbeline-render as the user runs it (its own process: wall time and
//     peak memory), the decode of the recording and the fsync included;
//   - the same export in this process with the decode, the render and the
//     write overlapped, with each part of the overlap left out, and one
//     step after the other (the gain of the overlap);
//   - the sox chain: one sox process per run of equal passes, one to join.
// Then, for the longest length, the resident player's peak memory while it
// plays the same tables over the recording held in its memory.
// Medians of the 5 rounds. Run by hand:
//   build/bench/export/bench_export [seconds...]     (default: 10 60 600 3600)
#include <fcntl.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "effects/effects.h"
#include "files/settings_file.h"
#include "mireldon/recording.h"
#include "mireldon/render.h"
#include "platform/real/resident_player.h"
#include "player/player.h"
#include "render_tool/render.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kRate = 44100;
constexpr int kRounds = 5;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// A voice-like signal, written a minute at a time.
bool WriteRecording(const std::string& path, int seconds) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  std::vector<int16_t> minute(size_t(kRate) * 60);
  uint32_t noise = 1;
  for (int done = 0; done < seconds; done += 60) {
    const size_t n = size_t(kRate) * size_t(std::min(60, seconds - done));
    for (size_t i = 0; i < n; ++i) {
      const double t = double(i) / kRate;
      noise = noise * 1664525 + 1013904223;
      const double v = std::sin(2 * M_PI * 150 * t) * (0.5 + 0.5 * std::sin(2 * M_PI * 4 * t));
      minute[i] = int16_t(9000 * v + (int32_t(noise) >> 20));
    }
    sf_writef_short(f, minute.data(), sf_count_t(n));
  }
  sf_close(f);
  return true;
}

orbeline::Settings DenseSettings() {
  using namespace orbeline::RepeatKind;
  orbeline::Settings s;
  orbeline::ResetAll(s.effects);
  s.presets = orbeline::kDefaultPresets;
  for (int b = 1; b <= 64; ++b) {
    auto& e = s.effects.Block(b);
    e.speed = int16_t((b - 1) % 9 + 1);
    e.speedSet = 1;
    e.pause = int16_t(b % 4);
  }
  auto mark = [&](int b, int16_t kind, int16_t value) {
    s.effects.Block(b).repeatKind = kind;
    s.effects.Block(b).repeatValue = value;
  };
  for (int base = 0; base < 64; base += 8) {
    mark(base + 2, Repeat, 3);
    mark(base + 4, RepeatRunStart, 3);
    mark(base + 5, SameRepeat, 255);
    mark(base + 6, Echo, 128);
    mark(base + 7, SameEcho, 255);
  }
  return s;
}

long long FramesIn(const std::string& path) {
  SF_INFO info{};
  if (SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info)) {
    sf_close(f);
    return info.frames;
  }
  return 0;
}

// Runs a program with its output to /dev/null; its wall time (negative when
// it failed) and peak resident memory.
struct Ran {
  double wall = -1;
  long peakKb = -1;
};
Ran Spawn(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  const auto start = Clock::now();
  pid_t pid;
  int status = 0;
  rusage usage{};
  Ran r;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
      wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    r.wall = Since(start);
    r.peakKb = usage.ru_maxrss;
  }
  posix_spawn_file_actions_destroy(&actions);
  return r;
}

// The kernel counts into a child's peak memory the image that its exec
// replaces: spawned from this benchmark, which holds renders of its own,
// orbeline-render would show this process's peak as its own. A small
// process forked before anything big is allocated starts it instead.
class Launcher {
 public:
  Launcher() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::exit(1);
    pid_ = fork();
    if (pid_ == 0) {
      close(in[1]);
      close(out[0]);
      for (std::vector<std::string> args; Receive(in[0], args);) {
        const Ran r = Spawn(args[0], {args.begin() + 1, args.end()});
        if (write(out[1], &r, sizeof r) != sizeof r) break;
      }
      _exit(0);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Launcher() {
    close(to_);
    close(from_);
    waitpid(pid_, nullptr, 0);
  }
  Ran Run(const std::string& dir, const std::vector<std::string>& args) {
    std::string message;
    message += dir + '\0';
    for (const std::string& a : args) message += a + '\0';
    const uint32_t size = uint32_t(message.size());
    Ran r;
    if (write(to_, &size, sizeof size) != sizeof size ||
        write(to_, message.data(), size) != ssize_t(size) || read(from_, &r, sizeof r) != sizeof r)
      return {};
    return r;
  }

 private:
  static bool ReadAll(int fd, void* data, size_t n) {
    for (auto* p = static_cast<char*>(data); n > 0;) {
      const ssize_t got = read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= size_t(got);
    }
    return true;
  }
  static bool Receive(int fd, std::vector<std::string>& args) {
    uint32_t size = 0;
    if (!ReadAll(fd, &size, sizeof size)) return false;
    std::string message(size, '\0');
    if (!ReadAll(fd, message.data(), size)) return false;
    args.clear();
    for (size_t at = 0; at < message.size(); at = message.find('\0', at) + 1) args.emplace_back(message.c_str() + at);
    return args.size() >= 2;
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// What a user writes without orbeline-render: sox cuts each run of equal
// passes out of the recording, changes its speed at very high quality,
// repeats it, makes an echo's repetition quieter and adds the pause; one
// more sox joins the parts.
double SoxChain(const std::string& dir, const std::string& recording, const std::vector<mireldon::Pass>& plan,
                const std::string& out) {
  const auto start = Clock::now();
  std::vector<std::string> parts;
  bool ok = true;
  for (size_t i = 0, j; i < plan.size() && ok; i = j) {
    const mireldon::Pass& p = plan[i];
    for (j = i + 1; j < plan.size() && plan[j].block == p.block && plan[j].from == p.from && plan[j].n == p.n &&
                    plan[j].gain == p.gain && plan[j - 1].pause == 0;)
      ++j;
    parts.push_back(dir + "/part" + std::to_string(parts.size()) + ".wav");
    std::vector<std::string> sox{"sox", "-V1", recording, parts.back()};
    auto add = [&sox](std::initializer_list<std::string> more) { sox.insert(sox.end(), more); };
    if (p.n == 0) {
      add({"trim", "0s", "0s"});
    } else {
      add({"trim", std::to_string(p.from) + "s", "=" + std::to_string(p.from + p.n) + "s"});
      if (p.speed != 1) {
        char factor[32];
        std::snprintf(factor, sizeof factor, "%.17g", p.speed);
        add({"speed", factor, "rate", "-v", std::to_string(kRate)});
      }
      if (p.gain != 1) add({"vol", std::to_string(p.gain)});
      if (j - i > 1) add({"repeat", std::to_string(j - i - 1)});
    }
    if (plan[j - 1].pause) add({"pad", "0", std::to_string(plan[j - 1].pause) + "s"});
    ok = Spawn(dir, sox).wall >= 0;
  }
  std::vector<std::string> join{"sox", "-V1"};
  join.insert(join.end(), parts.begin(), parts.end());
  join.push_back(out);
  ok = ok && Spawn(dir, join).wall >= 0;
  const double wall = Since(start);
  for (const auto& part : parts) fs::remove(part);
  return ok ? wall : -1;
}

// The resident player in the foreground on a runtime directory of its own:
// its peak memory (VmHWM) over one play of `tables` on `recording`, loaded
// and held before the play.
long PlayerPeakKb(const std::string& dir, const std::string& recording, const orbeline::PlayerTables& tables) {
  const std::string runtime = dir + "/run", wavs = dir + "/player-wav";
  mkdir(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(ready[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl(MIRELDON_BINARY, MIRELDON_BINARY, "--foreground", "--output=wav", "--wav-dir", wavs.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  for (char c; read(ready[0], &c, 1) == 1 && c != '\n';) {  // "... is resident in ..."
  }
  close(ready[0]);
  long peak = -1;
  {
    platform::ResidentPlayerMemory memory;
    for (int n = 0x40; n <= 0x7F && memory.Area() == 0; ++n) {
      const auto v = memory.ReadVector(n);
      if (v.segment && memory.ReadFarByte(v.segment, v.offset) == 'M') memory.SetArea(v.segment);
    }
    memory.CallLoad(recording);
    if (memory.Area() != 0 && memory.ReadAreaByte(mireldon::area::LoadStatus) == mireldon::status::Done) {
      const std::string proc = "/proc/" + std::to_string(pid);
      std::ofstream(proc + "/clear_refs") << "5";  // the peak starts anew
      for (uint16_t o = mireldon::area::BlockAddresses; o < mireldon::area::Size; ++o)
        memory.WriteAreaByte(o, tables.area[o]);
      memory.WriteAreaByte(mireldon::area::ModeByte, tables.area[mireldon::area::ModeByte]);
      if (memory.CallPlay(tables.first, tables.last).status == mireldon::status::Done) {
        std::ifstream in(proc + "/status");
        for (std::string line; std::getline(in, line);)
          if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
      }
    }
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  fs::remove_all(wavs);
  return peak;
}

// The in-process runs: the overlap whole, less each part, and none of it.
struct Variant {
  bool readAsRendered, thread, writeback;
};
constexpr Variant kVariants[] = {{true, true, true},  {true, true, false},  {true, false, true},
                                  {false, true, true}, {false, false, false}};

// The steps of orbeline-render's main in this process: wall seconds, or -1.
double InProcess(const std::string& recording, const orbeline::Settings& settings, const std::string& output,
                 const Variant& how) {
  render_tool::RenderRequest request;
  request.output = output;
  request.format = render_tool::FormatOfName(output).value_or(render_tool::Format::Wav);
  request.replace = true;
  request.overlap = how.thread;
  request.writeback = how.writeback;
  const auto t = Clock::now();
  mireldon::Recording source;
  std::optional<std::string> failed = "cannot load the recording";
  if (render_tool::OpenRecording(recording, how.readAsRendered, source) == mireldon::status::Done)
    failed = render_tool::Render(source, settings, request);
  if (failed) std::fprintf(stderr, "in-process export: %s\n", failed->c_str());
  return failed ? -1 : Since(t);
}

std::string Length(int seconds) {
  return seconds < 60 ? std::to_string(seconds) + " s" : std::to_string(seconds / 60) + " min";
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Launcher launcher;  // first, while this process is small
  std::vector<int> lengths;
  for (int i = 1; i < argc; ++i) lengths.push_back(std::atoi(argv[i]));
  if (lengths.empty()) lengths = {10, 60, 600, 3600};

  const fs::path dir = fs::temp_directory_path() / ("bench-export-" + std::to_string(getpid()));
  fs::create_directories(dir);
  platform::RealFiles files;
  const orbeline::Settings dense = DenseSettings();
  if (orbeline::WriteSettings(files, dir / "DENSE.BUF", dense)) {
    std::fprintf(stderr, "cannot write the settings file in %s\n", dir.c_str());
    return 1;
  }
  std::printf("%u cores; 44.1 kHz mono WAV in and out, dense settings; medians of %d rounds\n"
              "Processes: \"orbeline-render\" the real program (wall, its peak memory); \"in-process\" the\n"
              "same export in this benchmark: overlapped, less each part of the overlap, and one step after\n"
              "the other; \"sox\" the chain of sox processes; \"player peak\" the resident player's process\n"
              "(VmHWM) over a play of the held recording.\n\n"
              "| Recording | orbeline-render (s) | its peak (MB) | in-process: overlapped (s) | without the early writeback (s) | without the writing thread (s) | decoded first (s) | one after the other (s) | overlap gain | sox chain (s) | sox ÷ orbeline-render | output frames: ours / sox |\n"
              "|---|---|---|---|---|---|---|---|---|---|---|---|\n",
              std::thread::hardware_concurrency(), kRounds);
  bool met = true;
  std::string longest;
  for (int seconds : lengths) {
    const std::string name = "REC" + std::to_string(seconds) + ".WAV";
    const std::string recording = dir / name;
    if (!WriteRecording(recording, seconds)) {
      std::fprintf(stderr, "cannot write %s\n", name.c_str());
      return 1;
    }
    mireldon::Recording held;
    mireldon::DecodeRecording(recording, held);
    const auto [start, end] = render_tool::LoadPositions(held);
    const orbeline::PlayerTables tables = render_tool::TablesOfF9(dense, start, end);
    const auto plan = mireldon::PlanPlay(held, tables.area.data(), tables.first, tables.last, 0);
    held = {};

    std::vector<double> user, sox, inProcess[std::size(kVariants)];
    std::vector<double> peaks;
    for (int round = 0; round < kRounds; ++round) {
      const Ran r = launcher.Run(dir, {RENDER_BINARY, "--quiet", "-f", "-r", name, "-o", "out.wav", "DENSE.BUF"});
      user.push_back(r.wall);
      peaks.push_back(double(r.peakKb) / 1024);
      for (size_t v = 0; v < std::size(kVariants); ++v)
        inProcess[v].push_back(InProcess(recording, dense, dir / "in.wav", kVariants[v]));
      sox.push_back(SoxChain(dir, name, plan, "sox.wav"));
    }
    const double u = Median(user), x = Median(sox);
    double in[std::size(kVariants)];
    for (size_t v = 0; v < std::size(kVariants); ++v) in[v] = Median(inProcess[v]);
    const bool ok = u > 0 && x > 0 && x / u >= 10;
    met = met && ok;
    std::printf("| %s | %.3f | %.0f | %.3f | %.3f | %.3f | %.3f | %.3f | %.2f× | %.2f | **%.1f** %s | %lld / %lld |\n",
                Length(seconds).c_str(), u, Median(peaks), in[0], in[1], in[2], in[3], in[4], in[4] / in[0], x, x / u,
                ok ? "" : "(MISSED)", FramesIn(dir / "out.wav"), FramesIn(dir / "sox.wav"));
    if (seconds == *std::max_element(lengths.begin(), lengths.end())) {
      // An encoder behind the render: FLAC, overlapped and one step after the other.
      std::vector<double> flac[2];
      for (int round = 0; round < kRounds; ++round)
        for (int v : {0, 4}) flac[v ? 1 : 0].push_back(InProcess(recording, dense, dir / "in.flac", kVariants[v]));
      std::printf("\nFLAC, %s, in-process: overlapped %.3f s, one step after the other %.3f s (%.2f×)\n",
                  Length(seconds).c_str(), Median(flac[0]), Median(flac[1]), Median(flac[1]) / Median(flac[0]));
      const long peak = PlayerPeakKb(dir, recording, tables);
      longest = "Player peak (the resident player's process, VmHWM) over a dense play of the " +
                Length(seconds) + " recording held in its memory: " +
                (peak < 0 ? std::string("failed") : std::to_string(peak / 1024) + " MB");
    }
    fs::remove(recording);
  }
  std::printf("Goal: the sox chain at least 10 times orbeline-render's wall time at every length: %s\n%s\n",
              met ? "met" : "MISSED", longest.c_str());
  fs::remove_all(dir);
  return met ? 0 : 1;
}
