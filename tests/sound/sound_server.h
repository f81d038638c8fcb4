#pragma once
// A private PulseAudio server for tests that listen to what really reaches a
// sound server: one null sink in the recording's format, its monitor recorded
// with parec, and the player started against it.
//
//   sound_test::Server server(11025);          // starts pulseaudio; ASSERT on Ready()
//   ASSERT_TRUE(server.Ready()) << server.Log();
//   server.Export();                           // PULSE_SERVER etc. for every child
//   sound_test::Monitor monitor(server);       // parec on the sink's monitor
//   ASSERT_TRUE(monitor.Ready());
//   sound_test::Process player({MIRELDON_BINARY, "--foreground", "--output=pulse"});
//   ASSERT_TRUE(player.WaitForLine("is resident in")) << player.Output();
//   size_t mark = monitor.Size();
//   ... play ...
//   std::optional<size_t> start = monitor.WaitForSound(mark, 10s);
//   monitor.WaitFor(*start + frames + tail, 10s);
//   std::vector<int16_t> heard = monitor.Samples(*start, *start + frames);
//   monitor.ArrivalOf(*start);                 // when the test read that sample
//
// The server runs as the test's user, root too (CI runs as root): its own
// HOME and XDG_RUNTIME_DIR in a temporary directory, no D-Bus, no autospawn,
// no configuration of the user's (-n and only the modules loaded here). The
// sink and the stream stay at 100 %, so samples arrive unchanged. Every wait
// has a deadline; every process started here is ended (SIGTERM, then
// SIGKILL after 5 s) when its object goes, and the directory is removed.
// Timing-sensitive tests that use it run with the ctest property RUN_SERIAL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sound_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A child process with its standard output (and error) in a pipe that a
// thread of ours reads, so the child never blocks on a full pipe.
class Process {
 public:
  // Takes the child's output as it comes (`n` 0: the end of it).
  using Consumer = std::function<void(const char* bytes, size_t n)>;

  // `env` is added to this process's environment for the child only;
  // `stdoutOnly` keeps the child's stderr on ours (else both go to the pipe).
  // The output is kept for Output(), or given to `consume`.
  explicit Process(std::vector<std::string> argv,
                   std::vector<std::pair<std::string, std::string>> env = {},
                   bool stdoutOnly = false, Consumer consume = {})
      : consume_(std::move(consume)) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    fcntl(p[0], F_SETPIPE_SZ, 1 << 20);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(p[1], 1);
      if (!stdoutOnly) dup2(p[1], 2);
      for (auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(p[1]);
    if (pid_ < 0) {
      close(p[0]);
      return;
    }
    reader_ = std::thread([this, fd = p[0]] { Read(fd); });
  }

  ~Process() {
    Stop();
    if (reader_.joinable()) reader_.join();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // What the child has written so far.
  std::string Output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }

  // Waits until the output holds `text` and the end of its line.
  bool WaitForLine(const std::string& text, milliseconds limit = milliseconds(20000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, Clock::now() + limit, [&] {
      size_t at = output_.find(text);
      return at != std::string::npos && output_.find('\n', at) != std::string::npos;
    });
  }

  // Waits for the child's end; its exit status (128 + the signal), or
  // nothing at the deadline.
  std::optional<int> Wait(milliseconds limit = milliseconds(20000)) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    auto deadline = Clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (got < 0 || Clock::now() >= deadline) return std::nullopt;
      poll(nullptr, 0, 5);
    }
  }

  // Sends `signal` and waits; SIGKILL when the child does not end in time.
  std::optional<int> Stop(int signal = SIGTERM) {
    if (pid_ <= 0 || status_) return status_;
    kill(pid_, signal);
    if (auto s = Wait(milliseconds(5000))) return s;
    ADD_FAILURE() << "process " << pid_ << " did not end on signal " << signal;
    kill(pid_, SIGKILL);
    return Wait(milliseconds(5000));
  }

 private:
  void Read(int fd) {
    char buffer[4096];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (consume_) {
        consume_(buffer, size_t(n));
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      output_.append(buffer, size_t(n));
      changed_.notify_all();
    }
    close(fd);
    if (consume_) consume_(buffer, 0);
  }

  Consumer consume_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  std::thread reader_;
};

// Runs a command to its end (at most 20 s); its exit status and output.
inline std::pair<int, std::string> Run(std::vector<std::string> argv) {
  Process p(std::move(argv));
  std::optional<int> status = p.Wait();
  if (!status) status = p.Stop(SIGKILL);
  return {status.value_or(-1), p.Output()};
}

// The server. Its sink is called "testsink"; its monitor "testsink.monitor".
class Server {
 public:
  explicit Server(int rate, milliseconds limit = milliseconds(20000)) : rate_(rate) {
    char pattern[] = "/tmp/snd-XXXXXX";  // short: a socket path has 108 bytes
    if (!mkdtemp(pattern)) return;
    dir_ = pattern;
    std::filesystem::create_directories(dir_ + "/home/.config/pulse");
    std::filesystem::create_directories(dir_ + "/run");
    std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);
    std::ofstream(dir_ + "/client.conf") << "autospawn = no\n";
    socket_ = dir_ + "/run/native";
    // The sink comes before the socket: once the socket answers, the sink is there.
    server_.emplace(
        std::vector<std::string>{
            "pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
            "--use-pid-file=no", "--disable-shm=yes", "--realtime=no", "--high-priority=no",
            "--log-target=stderr", "--log-level=notice",
            "-L", "module-null-sink " + SinkArguments(kSink),
            "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_},
        std::vector<std::pair<std::string, std::string>>{
            {"HOME", dir_ + "/home"},
            {"XDG_RUNTIME_DIR", dir_ + "/run"},
            {"XDG_CONFIG_HOME", dir_ + "/home/.config"},
            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
            {"DISPLAY", ""}});
    auto deadline = Clock::now() + limit;
    while (!Answers()) {
      if (server_->Wait(milliseconds(0)) || Clock::now() >= deadline) return;
      poll(nullptr, 0, 20);
    }
    ready_ = Ctl({"set-sink-volume", "testsink", "100%"}) && Ctl({"set-sink-mute", "testsink", "0"});
  }

  ~Server() {
    server_.reset();
    if (!dir_.empty()) {
      std::error_code e;
      std::filesystem::remove_all(dir_, e);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool Ready() const { return ready_; }
  int Rate() const { return rate_; }
  std::string Address() const { return "unix:" + socket_; }
  static constexpr const char* kSink = "testsink";
  static constexpr const char* kMonitor = "testsink.monitor";
  const std::string& Directory() const { return dir_; }

  // What the server has said (it logs notices and worse), for failure messages.
  std::string Log() const { return server_ ? server_->Output() : "pulseaudio did not start"; }

  // Points every client started from now on at this server and nowhere else.
  void Export() const {
    setenv("PULSE_SERVER", Address().c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (dir_ + "/client.conf").c_str(), 1);
    unsetenv("PULSE_SINK");
    unsetenv("PULSE_SOURCE");
  }

  // Another sink like the first; its monitor is NAME.monitor.
  bool AddSink(const std::string& name) const {
    return Ctl({"load-module", "module-null-sink", SinkArguments(name)});
  }

  // pactl against this server; true when it succeeded.
  bool Ctl(std::vector<std::string> args) const {
    std::vector<std::string> argv{"env", "PULSE_SERVER=" + Address(),
                                  "PULSE_CLIENTCONFIG=" + dir_ + "/client.conf", "pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto [status, output] = Run(argv);
    if (status != 0) ADD_FAILURE() << "pactl " << args[0] << ": " << output;
    return status == 0;
  }

 private:
  // In the recording's format. No rewinds: the monitor would hear what was
  // rendered before one as well as what replaced it.
  std::string SinkArguments(const std::string& name) const {
    return "sink_name=" + name + " rate=" + std::to_string(rate_) +
           " channels=1 format=s16le channel_map=mono norewinds=1";
  }

  bool Answers() const {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket_.c_str(), sizeof a.sun_path - 1);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return ok;
  }

  int rate_;
  std::string dir_, socket_;
  std::optional<Process> server_;
  bool ready_ = false;
};

// Records a sink's monitor from construction on: raw s16 mono samples at the
// sink's rate, each with the time at which it reached the test. The sink
// plays silence while nothing plays, so the recording grows all the time.
class Monitor {
 public:
  explicit Monitor(const Server& server, const std::string& source = Server::kMonitor,
                   milliseconds limit = milliseconds(10000)) {
    parec_.emplace(
        std::vector<std::string>{"parec", "--raw", "--format=s16le", "--channels=1",
                                 "--rate=" + std::to_string(server.Rate()),
                                 "--device=" + source, "--latency-msec=10"},
        std::vector<std::pair<std::string, std::string>>{
            {"PULSE_SERVER", server.Address()},
            {"PULSE_CLIENTCONFIG", server.Directory() + "/client.conf"}},
        true, [this](const char* bytes, size_t n) { Take(bytes, n); });
    ready_ = WaitFor(1, limit);
  }

  ~Monitor() { parec_.reset(); }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Whether parec records (its first samples have come).
  bool Ready() const { return ready_; }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_.size();
  }

  // Waits until `n` samples have come.
  bool WaitFor(size_t n, milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, Clock::now() + limit, [&] { return samples_.size() >= n || ended_; }) &&
           samples_.size() >= n;
  }

  // Waits for the first sample at or after `from` that is not 0; its index.
  std::optional<size_t> WaitForSound(size_t from, milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    size_t at = from;
    auto found = [&] {
      for (; at < samples_.size(); ++at)
        if (samples_[at] != 0) return true;
      return ended_;
    };
    if (changed_.wait_until(lock, Clock::now() + limit, found) && at < samples_.size()) return at;
    return std::nullopt;
  }

  // Waits until `frames` samples of silence have come after the sound that
  // starts at or after `from`; the index just past that sound's last sample.
  std::optional<size_t> WaitForSilenceAfter(size_t from, size_t frames, milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    size_t at = from, quiet = 0, end = 0;
    bool heard = false;
    auto done = [&] {
      for (; at < samples_.size(); ++at) {
        if (samples_[at] != 0) {
          heard = true;
          quiet = 0;
          end = at + 1;
        } else if (heard && ++quiet >= frames) {
          return true;
        }
      }
      return ended_;
    };
    if (changed_.wait_until(lock, Clock::now() + limit, done) && heard && quiet >= frames) return end;
    return std::nullopt;
  }

  // The samples [from, to) that have come.
  std::vector<int16_t> Samples(size_t from, size_t to) const {
    std::lock_guard<std::mutex> lock(mutex_);
    to = std::min(to, samples_.size());
    from = std::min(from, to);
    return {samples_.begin() + long(from), samples_.begin() + long(to)};
  }

  // When sample `i` reached the test (it has come).
  Clock::time_point ArrivalOf(size_t i) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::upper_bound(arrivals_.begin(), arrivals_.end(), i,
                               [](size_t v, const auto& a) { return v < a.first; });
    return it == arrivals_.end() ? Clock::time_point::max() : it->second;
  }

 private:
  void Take(const char* bytes, size_t n) {
    auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (n == 0) ended_ = true;
    odd_.append(bytes, n);
    size_t whole = odd_.size() / 2, before = samples_.size();
    samples_.resize(before + whole);
    for (size_t i = 0; i < whole; ++i)
      samples_[before + i] = int16_t(uint16_t(uint8_t(odd_[2 * i])) | uint16_t(uint8_t(odd_[2 * i + 1])) << 8);
    odd_.erase(0, 2 * whole);
    arrivals_.emplace_back(samples_.size(), now);  // samples below .first came by .second
    changed_.notify_all();
  }

  bool ready_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int16_t> samples_;
  std::string odd_;  // half a sample left from the read before
  std::vector<std::pair<size_t, Clock::time_point>> arrivals_;
  bool ended_ = false;
  std::optional<Process> parec_;  // last: it goes first
};

}  // namespace sound_test
