// How long orbeline-render takes for a whole recording of 44.1 kHz: at the
// default speed into WAV (the goal: an hour in under 3 s), with a speed
// digit on every block, and into the compressed formats. Each WAV figure is
// the median wall time of 5 runs of the real program, the file's decode
// included; the compressed formats run once. Run by hand:
//   build/bench/export/bench_export [minutes...]     (default: 10 60)
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "effects/effects.h"
#include "files/settings_file.h"
#include "player/player.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kRate = 44100;

// A voice-like signal, written a minute at a time.
bool WriteRecording(const std::string& path, int minutes) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  std::vector<int16_t> minute(size_t(kRate) * 60);
  uint32_t noise = 1;
  for (int m = 0; m < minutes; ++m) {
    for (size_t i = 0; i < minute.size(); ++i) {
      const double t = double(i) / kRate;
      noise = noise * 1664525 + 1013904223;
      const double v = std::sin(2 * M_PI * 150 * t) * (0.5 + 0.5 * std::sin(2 * M_PI * 4 * t));
      minute[i] = int16_t(9000 * v + (int32_t(noise) >> 20));
    }
    sf_writef_short(f, minute.data(), sf_count_t(minute.size()));
  }
  sf_close(f);
  return true;
}

// Wall seconds of one run, or a negative value when it failed.
double Run(const std::string& dir, const std::vector<std::string>& args) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<std::string> all{RENDER_BINARY, "--quiet", "-f"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? wall : -1;
}

double Median(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<double> t;
  for (int i = 0; i < 5; ++i) {
    const double s = Run(dir, args);
    if (s < 0) return s;
    t.push_back(s);
  }
  std::sort(t.begin(), t.end());
  return t[2];
}

void Row(const char* what, int minutes, double seconds, const char* goal) {
  if (seconds < 0)
    std::printf("| %s, %d min | failed | %s |\n", what, minutes, goal);
  else
    std::printf("| %s, %d min | %.2f s (%.0f× real time) | %s |\n", what, minutes, seconds,
                minutes * 60 / seconds, goal);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> lengths;
  for (int i = 1; i < argc; ++i) lengths.push_back(std::atoi(argv[i]));
  if (lengths.empty()) lengths = {10, 60};

  const fs::path dir = fs::temp_directory_path() / ("bench-export-" + std::to_string(getpid()));
  fs::create_directories(dir);
  platform::RealFiles files;
  orbeline::Settings plain;
  orbeline::ResetAll(plain.effects);
  plain.presets = orbeline::kDefaultPresets;
  orbeline::Settings dense = plain;
  for (int b = 1; b <= 64; ++b) dense.effects.Block(b).speed = int16_t(b % 9 + 1);
  if (orbeline::WriteSettings(files, dir / "PLAIN.BUF", plain) ||
      orbeline::WriteSettings(files, dir / "DENSE.BUF", dense)) {
    std::fprintf(stderr, "cannot write the settings files in %s\n", dir.c_str());
    return 1;
  }

  std::printf("%u cores\n\n| Render (44.1 kHz mono) | Wall time, median of 5 | Goal |\n|---|---|---|\n",
              std::thread::hardware_concurrency());
  for (int minutes : lengths) {
    const std::string name = "REC" + std::to_string(minutes) + ".WAV";
    if (!WriteRecording(dir / name, minutes)) {
      std::fprintf(stderr, "cannot write %s\n", name.c_str());
      return 1;
    }
    Row("default speed → WAV", minutes, Median(dir, {"-r", name, "-o", "out.wav", "PLAIN.BUF"}),
        minutes == 60 ? "< 3 s" : "");
    Row("a speed on every block → WAV", minutes,
        Median(dir, {"-r", name, "-o", "out.wav", "DENSE.BUF"}), "");
    for (const char* out : {"out.flac", "out.ogg", "out.mp3"}) {
      const std::string what = std::string("default speed → ") + (out + 4) + " (one run)";
      Row(what.c_str(), minutes, Run(dir, {"-r", name, "-o", out, "PLAIN.BUF"}), "");
    }
    fs::remove(dir / name);
  }
  fs::remove_all(dir);
  return 0;
}
