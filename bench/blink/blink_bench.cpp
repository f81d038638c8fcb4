// What the idle editor costs: runs the real orbeline on a pseudo-terminal
// (80x25, xterm), opens the row editor and leaves it blinking untouched, then
// goes back to the menu and leaves that untouched. Reports wake-ups, CPU and
// the bytes written to the terminal per half cycle.
//
//   blink_bench [seconds]        (default 10)
//
// It starts its own MIRELDON (WAV output, private runtime directory) unless
// one is already resident for this user.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct ProcStats {
  double cpu_seconds = 0;
  long wakeups = 0;  // voluntary context switches: one per blocking wait that ends
};

ProcStats ReadStats(pid_t pid) {
  ProcStats s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command name, which is in parentheses.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  if (f.size() > 12) {
    double tick = double(sysconf(_SC_CLK_TCK));
    s.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / tick;  // utime, stime
  }
  // Nanoseconds on the CPU, far finer than the clock ticks of /proc/<pid>/stat.
  std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  if (sched >> ns) s.cpu_seconds = ns / 1e9;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.wakeups = std::stol(line.substr(24));
  return s;
}

struct Output {
  long writes = 0;
  long bytes = 0;
  long largest = 0;
};

// Reads what the program writes for `seconds`. Each read that returns is one
// burst of output; a burst is what one draw wrote.
Output Drain(int master, double seconds, std::string* keep = nullptr) {
  Output out;
  auto t0 = Clock::now();
  char buf[65536];
  while (Since(t0) < seconds) {
    int left_ms = int((seconds - Since(t0)) * 1000) + 1;
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, left_ms) <= 0) continue;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    ++out.writes;
    out.bytes += n;
    if (n > out.largest) out.largest = n;
    if (keep) keep->append(buf, size_t(n));
  }
  return out;
}

void Send(int master, const char* keys) {
  if (write(master, keys, strlen(keys)) < 0) perror("write");
}

bool WaitFor(int master, const char* text, double seconds) {
  std::string seen;
  auto t0 = Clock::now();
  while (Since(t0) < seconds) {
    Drain(master, 0.05, &seen);
    if (seen.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;

  char runtime[] = "/tmp/blink-bench-XXXXXX";
  bool own_player = false;
#ifdef MIRELDON_BIN
  if (system(MIRELDON_BIN " --status >/dev/null 2>&1") != 0) {
    if (!mkdtemp(runtime)) return perror("mkdtemp"), 1;
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    std::string start = std::string(MIRELDON_BIN) + " --output=wav --wav-dir " + runtime +
                        " >/dev/null 2>&1";
    if (system(start.c_str()) != 0) return fprintf(stderr, "cannot start mireldon\n"), 1;
    own_player = true;
  }
#endif

  winsize ws{};
  ws.ws_row = 25;
  ws.ws_col = 80;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return perror("forkpty"), 1;
  if (pid == 0) {
    if (chdir(SAMPLES_DIR) != 0) _exit(127);
    setenv("TERM", "xterm-256color", 1);
    setenv("LANG", "C.UTF-8", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    execl(ORBELINE_BIN, ORBELINE_BIN, (char*)nullptr);
    _exit(127);
  }

  int rc = 0;
  if (!WaitFor(master, "F10- End program", 10)) {
    fprintf(stderr, "orbeline did not show its menu\n");
    rc = 1;
  } else {
    Send(master, "\033OR");  // F3: the Buffer row
    Drain(master, 1.0);      // let the prompt settle

    ProcStats before = ReadStats(pid);
    Output blink = Drain(master, seconds);
    ProcStats after = ReadStats(pid);
    double wakeups = double(after.wakeups - before.wakeups) / seconds;
    double cpu = (after.cpu_seconds - before.cpu_seconds) / seconds * 100.0;

    Send(master, "\r");  // ENTER: back to the menu
    Drain(master, 1.0);
    ProcStats menu0 = ReadStats(pid);
    Output idle = Drain(master, seconds / 2);
    ProcStats menu1 = ReadStats(pid);

    printf("row editor, %.0f s untouched:\n", seconds);
    printf("  wake-ups per second   %6.2f   (goal: exactly 5)\n", wakeups);
    printf("  CPU of one core       %6.4f %% (goal: below 0.1 %%)\n", cpu);
    printf("  CPU per half cycle    %6.1f us\n",
           blink.writes ? (after.cpu_seconds - before.cpu_seconds) / double(blink.writes) * 1e6 : 0.0);
    printf("  terminal writes       %6ld   (%.2f per second)\n", blink.writes,
           double(blink.writes) / seconds);
    printf("  bytes per half cycle  %6.2f   (largest write %ld; goal: at most 16)\n",
           blink.writes ? double(blink.bytes) / double(blink.writes) : 0.0, blink.largest);
    printf("main menu, %.0f s untouched:\n", seconds / 2);
    printf("  wake-ups              %6ld   (goal: 0)\n", menu1.wakeups - menu0.wakeups);
    printf("  bytes written         %6ld   (goal: 0)\n", idle.bytes);
  }

  Send(master, "\033[21~y");  // F10, yes
  Drain(master, 1.0);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(master);
#ifdef MIRELDON_BIN
  if (own_player) {
    if (system(MIRELDON_BIN " --unload >/dev/null 2>&1") != 0) fprintf(stderr, "unload failed\n");
    std::string rm = std::string("rm -rf ") + runtime;
    if (system(rm.c_str()) != 0) fprintf(stderr, "cleanup failed\n");
  }
#endif
  return rc;
}
