// How quickly a play starts and stops, heard at a real sound server: runs a
// private PulseAudio server with a null sink (tests/sound/sound_server.h),
// the real mireldon against it, and the real orbeline on a pseudo-terminal
// (80x25, xterm-256color). Each round presses F9 in the main menu, waits for
// the sound at the sink's monitor, lets it play for a moment, presses a key
// and waits for silence.
//
//   latency_bench [rounds]        (default 20)
//
// Times run from writing the key to the terminal to the moment the sample
// reached this program through parec (10 ms latency): upper bounds of what
// the sink itself saw.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/mireldon/synth.h"
#include "tests/sound/sound_server.h"

namespace {

using namespace std::chrono_literals;
using sound_test::Clock;
constexpr int kRate = 11025;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The editor on a pseudo-terminal whose output a thread drains.
struct Editor {
  pid_t pid = -1;
  int master = -1;
  std::atomic<bool> done{false};
  std::atomic<size_t> bytes{0};
  std::thread reader;

  Editor(const std::string& directory, const std::string& runtime) {
    winsize ws{25, 80, 0, 0};
    pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
      if (chdir(directory.c_str()) != 0) _exit(127);
      setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      setenv("TERM", "xterm-256color", 1);
      execl(ORBELINE_BIN, ORBELINE_BIN, nullptr);
      _exit(127);
    }
    reader = std::thread([this] {
      char buffer[4096];
      while (!done) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        bytes += size_t(n);
      }
    });
  }
  ~Editor() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    done = true;
    reader.join();
    close(master);
  }
  void Type(const char* keys) const { (void)!write(master, keys, std::strlen(keys)); }
  // Waits until the screen has been quiet for a while.
  void Settle() const {
    size_t last = bytes;
    for (int quiet = 0; quiet < 10; last = bytes) {
      std::this_thread::sleep_for(30ms);
      quiet = bytes == last ? quiet + 1 : 0;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  sound_test::Server server(kRate);
  if (!server.Ready()) {
    std::fprintf(stderr, "pulseaudio did not start:\n%s\n", server.Log().c_str());
    return 1;
  }
  server.Export();
  sound_test::Monitor monitor(server);
  if (!monitor.Ready()) {
    std::fprintf(stderr, "parec records nothing\n");
    return 1;
  }
  synth::TempDir dir;
  std::string runtime = dir / "run";
  mkdir(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  synth::WriteSound(dir / "SPEECH.SPK", synth::Noise(20 * kRate), kRate);
  sound_test::Process player({MIRELDON_BIN, "--foreground", "--output=pulse"});
  if (!player.WaitForLine("is resident in")) {
    std::fprintf(stderr, "mireldon did not start: %s\n", player.Output().c_str());
    return 1;
  }
  Editor editor(dir.path, runtime);
  editor.Settle();

  std::vector<double> start, stop;
  for (int i = 0; i < rounds; ++i) {
    size_t mark = monitor.Size();
    auto pressed = Clock::now();
    editor.Type("\x1b[20~");  // F9
    auto first = monitor.WaitForSound(mark, 10s);
    if (!first) {
      std::fprintf(stderr, "round %d: no sound\n", i + 1);
      return 1;
    }
    start.push_back(Ms(monitor.ArrivalOf(*first) - pressed));
    monitor.WaitFor(*first + kRate * 3 / 10, 10s);
    pressed = Clock::now();
    editor.Type("x");
    auto end = monitor.WaitForSilenceAfter(*first, kRate / 10, 10s);
    if (!end) {
      std::fprintf(stderr, "round %d: the sound did not stop\n", i + 1);
      return 1;
    }
    stop.push_back(Ms(monitor.ArrivalOf(*end) - pressed));
    editor.Settle();
  }
  std::printf("%d rounds through a private PulseAudio server (null sink, %d Hz)\n", rounds, kRate);
  std::printf("| Measure | Median | Min | Max | Goal |\n|---|---|---|---|---|\n");
  std::printf("| F9 to the first sound at the sink | %.1f ms | %.1f | %.1f | < 30 ms |\n", Median(start),
              *std::min_element(start.begin(), start.end()), *std::max_element(start.begin(), start.end()));
  std::printf("| key to silence at the sink | %.1f ms | %.1f | %.1f | < 30 ms |\n", Median(stop),
              *std::min_element(stop.begin(), stop.end()), *std::max_element(stop.begin(), stop.end()));
  return 0;
}
