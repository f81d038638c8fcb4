#pragma once
// TmuxSession: one command running in a detached tmux pane, for tests of the
// real binaries on a real terminal.
//
// Each session runs its own tmux server (socket in a private temporary
// directory, no configuration file of the user's), so tests may run in
// parallel and never touch the user's tmux. The destructor kills the server
// (the command gets SIGHUP) and removes the directory.
//
// Every tests/terminal/*_test.cpp file joins the test_terminal program, which
// gets the binaries as string macros: ORBELINE_BIN, PROBE_BIN (the front end
// probe), MIRELDON_BIN (only when the mireldon target exists: #ifdef it) and
// TMUX_BIN.
//
//   #include "tests/terminal/tmux_session.h"
//   using tmux_test::TempDir;
//   using tmux_test::TmuxSession;
//
//   if (!tmux_test::TmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
//   TempDir runtime, work;                   // empty directories, removed at the end
//   TmuxSession s({.command = "'" ORBELINE_BIN "'",   // a /bin/sh command line: quote paths
//                  .directory = work.path(),           // working directory
//                  .env = {{"XDG_RUNTIME_DIR", runtime.path()}},
//                  .width = 80, .height = 25});         // the default size
//   ASSERT_TRUE(s.WaitForRow(2, "One moment please...")) << s.Screen();
//   s.SendKeys({"F3", "Right", "Enter"});    // tmux key names: F1..F12, S-F1, C-F1, M-F1,
//                                             //   M-x, Up, Home, End, PPage, NPage, IC, DC,
//                                             //   Escape, BSpace, Enter, Tab, C-l, C-c
//   s.SendText("1s");                        // literal characters (UTF-8 too)
//   ASSERT_TRUE(s.WaitForText("Press a key..."));   // anywhere on the pane
//   EXPECT_EQ(s.Row(20), "...");             // rows count from 1; trailing blanks dropped
//   std::vector<std::string> rows = s.Rows();          // all rows (rows[0] is row 1)
//   std::string sgr = s.RowWithColours(5);   // the row with its SGR sequences (capture -e)
//   s.Resize(100, 30);                       // the window, as when the user drags it
//   std::optional<int> status = s.WaitForExit();      // the exit status once it has ended
//
// Every Wait... polls the pane every 20 ms until its deadline (10 s unless
// given; WaitUntil takes any predicate over the rows) and returns false (or
// nothing) when the deadline passes: never sleep in a test. Screen() is the
// whole pane with row numbers, for failure messages.
//
// The command runs in a subshell of its own, so `exit` in it ends only the
// command and its status is still recorded (128 + the signal when a signal
// ended it). A Ctrl-C sent with SendKeys({"C-c"}) reaches the command; a
// shell snippet that must go on after it should begin with "trap : INT; ".
// After the command has ended the pane stays as it left it, so what it left
// on the terminal can still be read, and ExitStatus() answers at once.
//
// The pane's locale is C.UTF-8 and its TERM tmux-256color unless the options
// say otherwise (.env = {{"LC_ALL", "C"}}, .term = "screen"). PanePid() is
// the process of the pane's shell; Tmux({...}) runs any other tmux command on
// the session's server (the pane is "test"), e.g. to record what the
// program sends: s.Tmux({"pipe-pane", "-o", "-t", "test", "cat >> out"}).
// RunProgram({...}) runs a program to its end and gives its output, e.g.
// RunProgram({MIRELDON_BIN, "--unload"}, {{"XDG_RUNTIME_DIR", dir}}).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tmux_test {

#ifndef TMUX_BIN
#define TMUX_BIN "tmux"
#endif

// An empty temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& base = "/tmp") {
    std::string pattern = base + "/orbeline-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct TmuxOptions {
  std::string command;                                     // given to /bin/sh -c
  std::string directory = ".";                             // working directory
  std::vector<std::pair<std::string, std::string>> env = {};  // set for the command
  int width = 80, height = 25;
  std::string term = "tmux-256color";  // TERM inside the pane
};

// The output and exit status of a program run to its end.
struct RunResult {
  int status = -1;
  std::string output;  // standard output
};

// Runs argv (no shell) with `extra` added to the environment.
inline RunResult RunProgram(const std::vector<std::string>& argv,
                            const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = name == "TMUX";  // never talk to the tmux we may run inside
    for (const auto& [n, v] : extra) replaced = replaced || name == n;
    if (!replaced) env_strings.emplace_back(entry);
  }
  for (const auto& [n, v] : extra) env_strings.push_back(n + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_copies(argv);
  for (auto& a : arg_copies) args.push_back(a.data());
  args.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  RunResult result;
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(rc));
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) result.output.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Whether tmux can be run at all (tests skip themselves without it).
inline bool TmuxAvailable() {
  try {
    return RunProgram({TMUX_BIN, "-V"}).status == 0;
  } catch (const std::exception&) {
    return false;
  }
}

class TmuxSession {
 public:
  explicit TmuxSession(const TmuxOptions& options) : dir_("/tmp") {
    socket_ = dir_ / "socket";
    const std::string config = dir_ / "tmux.conf";
    {
      // Plain panes: no status line, the pane kept after its command ends,
      // with nothing written over it.
      std::string text =
          "set -g status off\n"
          "set -g default-shell /bin/sh\n"
          "set -g remain-on-exit on\n"
          "set -gq remain-on-exit-format ''\n"
          "set -g history-limit 0\n"
          "set -g default-terminal '" + options.term + "'\n";
      FILE* f = std::fopen(config.c_str(), "w");
      if (!f) throw std::runtime_error("cannot write " + config);
      std::fputs(text.c_str(), f);
      std::fclose(f);
    }
    std::vector<std::string> args = {TMUX_BIN, "-S", socket_, "-f", config,
                                     "new-session", "-d", "-s", "test",
                                     "-x", std::to_string(options.width),
                                     "-y", std::to_string(options.height),
                                     "-c", options.directory};
    for (const auto& [n, v] : options.env) {
      args.push_back("-e");
      args.push_back(n + "=" + v);
    }
    // The status goes to a file: tmux does not always learn it. The command
    // runs in a subshell, so that an exit in it ends only the command; the
    // outer shell outlives a Ctrl-C meant for the command.
    status_file_ = dir_ / "status";
    args.push_back("trap : INT; (" + options.command + "\n); s=$?; echo $s > '" + status_file_ +
                   ".new' && mv '" + status_file_ + ".new' '" + status_file_ + "'; exit $s");
    const RunResult r = Tmux(args, /*with_socket=*/false);
    if (r.status != 0) throw std::runtime_error("tmux new-session failed: " + r.output);
  }

  ~TmuxSession() {
    try {
      Tmux({"kill-server"});
    } catch (...) {
    }
  }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // Keys by their tmux names, one press each, in order.
  void SendKeys(std::initializer_list<std::string_view> keys) {
    std::vector<std::string> args = {"send-keys", "-t", kPane};
    for (auto k : keys) args.emplace_back(k);
    Tmux(args);
  }
  // Characters as typed (no key names).
  void SendText(std::string_view text) { Tmux({"send-keys", "-t", kPane, "-l", "--", std::string(text)}); }

  // The pane's rows, trailing blanks dropped (index 0 is row 1).
  std::vector<std::string> Rows() const { return Split(Tmux({"capture-pane", "-p", "-t", kPane}).output); }
  std::string Row(int row) const { return Nth(Rows(), row); }
  // Rows with the escape sequences of their colours and attributes.
  std::vector<std::string> RowsWithColours() const {
    return Split(Tmux({"capture-pane", "-p", "-e", "-t", kPane}).output);
  }
  std::string RowWithColours(int row) const { return Nth(RowsWithColours(), row); }

  // The whole pane with row numbers, for failure messages.
  std::string Screen() const {
    std::string s = "\n";
    const auto rows = Rows();
    for (size_t i = 0; i < rows.size(); ++i) s += std::to_string(i + 1) + "|" + rows[i] + "\n";
    return s;
  }

  // Polls until `ready` holds for the pane's rows, or the deadline passes.
  template <class Predicate>
  bool WaitUntil(Predicate ready, double seconds = 10) const {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      if (ready(Rows())) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool WaitForText(std::string_view text, double seconds = 10) const {
    return WaitUntil(
        [&](const std::vector<std::string>& rows) {
          for (const auto& r : rows)
            if (r.find(text) != std::string::npos) return true;
          return false;
        },
        seconds);
  }
  bool WaitForRow(int row, std::string_view text, double seconds = 10) const {
    return WaitUntil([&](const std::vector<std::string>& rows) { return Nth(rows, row) == text; },
                     seconds);
  }

  // The command's exit status once it has ended (128 + the signal when a
  // signal ended it); nothing while it runs.
  std::optional<int> ExitStatus() const {
    std::ifstream in(status_file_);
    int status;
    if (in >> status) return status;
    return std::nullopt;
  }
  std::optional<int> WaitForExit(double seconds = 10) const {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      if (auto status = ExitStatus()) return status;
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The process id of the pane's command (the shell that runs it).
  int PanePid() const {
    return std::stoi(Tmux({"display-message", "-p", "-t", kPane, "#{pane_pid}"}).output);
  }

  void Resize(int width, int height) {
    Tmux({"resize-window", "-t", kPane, "-x", std::to_string(width), "-y", std::to_string(height)});
  }

  // Any other tmux command on this session's server, e.g.
  // Tmux({"pipe-pane", "-t", "test", "-o", "cat >> out"}).
  RunResult Tmux(std::vector<std::string> args, bool with_socket = true) const {
    if (with_socket) args.insert(args.begin(), {TMUX_BIN, "-S", socket_});
    return RunProgram(args, {{"LC_ALL", "C.UTF-8"}});
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr const char* kPane = "test";

  static std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> rows;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string row = text.substr(start, end - start);
      row.erase(row.find_last_not_of(' ') + 1);
      rows.push_back(row);
      start = end + 1;
    }
    return rows;
  }
  static std::string Nth(const std::vector<std::string>& rows, int row) {
    return row >= 1 && row <= int(rows.size()) ? rows[row - 1] : std::string();
  }

  TempDir dir_;
  std::string socket_;
  std::string status_file_;
};

}  // namespace tmux_test
