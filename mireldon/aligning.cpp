/*
 * Runs the aligner program as a child process and turns the lines it prints into an AlignerReport.
 * Start forks the child and keeps the read end of a pipe in fd_; the caller polls that descriptor
 * and calls Read, which gathers bytes in pending_ and hands whole lines to TakeAlignerLine. End of
 * file leads to Finish, which reaps the child and turns a report still Running into Failed. Stop
 * kills the child and clears the report, so a result must be copied before Stop or another Start.
 */
#include "mireldon/aligning.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>

namespace mireldon {

namespace {

// The aligner's model, one piece of speech and the recording's read buffer
// fit in a quarter of this many times over.
constexpr rlim_t kMemoryCeiling = rlim_t(1) << 30;

// A sanitizer's shadow memory is terabytes of address space: a build with
// one cannot have the ceiling.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MIRELDON_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MIRELDON_SANITIZED 1
#endif
#ifdef MIRELDON_SANITIZED
constexpr bool kCeiling = false;
#else
constexpr bool kCeiling = true;
#endif

}  // namespace

uint64_t AlignerCeiling() { return kCeiling ? uint64_t(kMemoryCeiling) : 0; }

bool TakeAlignerLine(const std::string& line, AlignerReport& r) {
  std::istringstream in(line);
  std::string kind;
  in >> kind;
  if (kind == "cache") {
    r.cache = line.substr(6);
    return !r.cache.empty();
  }
  if (kind == "partial") {
    r.partial = line.substr(8);
    return !r.partial.empty();
  }
  if (kind == "progress") return bool(in >> r.permille);
  if (kind == "done") {
    std::string how;
    // A line with a field missing is refused and the state stays Running. Otherwise the score
    // decides: `done 59 80 100 4 cached` gives NoMatch with permille 1000, while a score of 60
    // gives Done.
    if (!(in >> r.score >> r.placed >> r.total >> r.unknown >> how)) return false;
    r.cached = how == "cached";
    r.permille = 1000;
    r.partial.clear();
    r.state = r.score < 60 ? words::NoMatch : words::Done;
    return true;
  }
  if (kind == "failed") {
    r.failure = line.size() > 7 ? line.substr(7) : "the aligner failed";
    r.state = words::Failed;
    r.cache.clear();
    return true;
  }
  return false;
}

std::string AlignerProgram() {
  char self[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string path(self, size_t(n));
    path = path.substr(0, path.rfind('/') + 1) + "mireldon-align";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return MIRELDON_INSTALLED_ALIGNER;
}

bool Aligner::Start(const std::string& program, const std::string& recording,
                    const std::string& text) {
  Stop();
  report_ = {};
  report_.state = words::Running;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    report_.state = words::Failed;
    report_.failure = std::string("no pipe for the aligner: ") + std::strerror(errno);
    return false;
  }
  // Only calls that are safe after fork in a process with threads, before exec.
  const char* argv[] = {program.c_str(), recording.c_str(), text.c_str(), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    // The copy made by dup2 lacks the close-on-exec flag, so it outlives execv while the pipe's
    // own descriptors close.
    dup2(p[1], 1);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) dup2(null, 2);
    setpriority(PRIO_PROCESS, 0, 19);
    const rlimit memory{kMemoryCeiling, kMemoryCeiling};
    if (kCeiling) setrlimit(RLIMIT_AS, &memory);
    // The signal mask passes through exec: without this the aligner would keep whatever the
    // calling thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(program.c_str(), const_cast<char* const*>(argv));
    // Reached only when execv fails. Start has already returned true or soon will, so the failure
    // travels up the pipe as an ordinary `failed` line for Read.
    static const char failed[] = "failed the aligner program could not be started\n";
    (void)!write(1, failed, sizeof failed - 1);
    _exit(127);
  }
  // While the parent held a write end, read would never report end of file and Finish would not
  // run.
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    report_.state = words::Failed;
    report_.failure = std::string("the aligner could not be started: ") + std::strerror(errno);
    return false;
  }
  pid_ = pid;
  fd_ = p[0];
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  return true;
}

void Aligner::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) close(fd_);
  pid_ = -1;
  fd_ = -1;
  pending_.clear();
  report_ = {};
}

bool Aligner::Read() {
  if (fd_ < 0) return false;
  bool changed = false, ended = false;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    pending_.append(buffer, size_t(got));
  }
  // A read can end inside a line: `progress 5` waits in pending_ until `00` and the newline
  // arrive, and is then taken as 500.
  for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
    changed |= TakeAlignerLine(pending_.substr(0, end), report_);
    pending_.erase(0, end + 1);
  }
  if (ended) {
    Finish();
    changed = true;
  }
  return changed;
}

// The child closed its output: it has ended, one way or another.
void Aligner::Finish() {
  int status = 0;
  if (pid_ > 0) waitpid(pid_, &status, 0);
  close(fd_);
  pid_ = -1;
  fd_ = -1;
  // A `done` or `failed` line has already settled the state, and that verdict stands whatever the
  // exit status.
  if (report_.state == words::Running) {
    report_.state = words::Failed;
    report_.cache.clear();
    report_.failure = WIFSIGNALED(status)
                          ? "the aligner stopped on signal " + std::to_string(WTERMSIG(status)) +
                                " (its memory ceiling is " +
                                std::to_string(kMemoryCeiling >> 20) + " MiB)"
                          : "the aligner ended without a result";
  }
}

}  // namespace mireldon
