/*
 * Tries three operating-system helpers on real kernel objects: guarded file mappings, file locks
 * held by another process, and calls to a player over a Unix socket. Each test works in a TempDir
 * of its own. In the call tests a Listener runs a scripted player on a second thread, built from
 * ReadRequest, Reply and Send, while the test's own thread makes the call. A Listener accepts one
 * connection, so each call needs a new one, built before the call is made.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "contract/protocol.h"
#include "os/image_guard.h"
#include "os/lock.h"
#include "os/player_call.h"

namespace {

namespace st = mireldon::status;
using End = os::CallEnd;
using namespace std::chrono_literals;

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/os_test.XXXXXX";
    path = mkdtemp(name);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

struct Mapped {
  std::string file;
  int fd = -1;
  char* at = nullptr;
  size_t size = 0;
  // Every byte is set to 7, so that the file's own data can be told from zeros put in its place.
  // MAP_SHARED ties the pages to the file: shrinking it through fd takes them away from under the
  // mapping.
  Mapped(const std::string& f, size_t n) : file(f), size(n) {
    fd = open(f.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(ftruncate(fd, off_t(n)), 0);
    at = static_cast<char*>(mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    std::memset(at, 7, n);
  }
  ~Mapped() {
    munmap(at, size);
    close(fd);
  }
};

TEST(ImageGuard, ATruncatedImageReadsAsZerosAndOnlyItIsMarkedLost) {
  TempDir dir;
  // Each image is 65536 bytes, so offset 40000 is inside it and far from the first page. The
  // second image is never cut and shows that the loss of one does not spill over to the other.
  Mapped cut(dir.path + "/cut", 1 << 16), whole(dir.path + "/whole", 1 << 16);
  os::GuardImage(cut.at, cut.size);
  os::GuardImage(whole.at, whole.size);
  EXPECT_FALSE(os::ImageLost(cut.at));

  // The mapping keeps its addresses, but no file data is behind them any more. Touching such a
  // page normally raises SIGBUS and would end the test program.
  ASSERT_EQ(ftruncate(cut.fd, 0), 0);
  EXPECT_EQ(cut.at[40000], 0);  // not SIGBUS
  cut.at[40000] = 1;            // private zeros now: writes go nowhere harmful
  EXPECT_TRUE(os::ImageLost(cut.at));
  EXPECT_FALSE(os::ImageLost(whole.at));
  EXPECT_EQ(whole.at[40000], 7);

  // Guarded again (a fresh image at the same place), it starts whole.
  os::UnguardImage(cut.at);
  os::GuardImage(cut.at, cut.size);
  EXPECT_FALSE(os::ImageLost(cut.at));
  // The guards go before the Mapped destructors unmap the memory, so none is left on addresses
  // that a later mapping may get.
  os::UnguardImage(cut.at);
  os::UnguardImage(whole.at);
  EXPECT_FALSE(os::ImageLost(whole.at));  // no longer watched
}

// A second process is needed, since a process does not conflict with its own record locks. The
// child uses the descriptor it inherited: its lock still shuts the parent out because it belongs
// to the process, not to the open file.
TEST(Lock, TheHolderIsTheProcessThatTookIt) {
  TempDir dir;
  const std::string file = dir.path + "/lock";
  int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
  int dirFd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(os::LockHolder(fd), 0);
  EXPECT_EQ(os::LockHolderAt(dirFd, "none"), 0);

  // Two pipes keep the steps in order. The child writes to `ready` once it has tried the lock,
  // then blocks on `done`, so it is alive and holding the lock while the parent looks.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    char c = os::TryWriteLock(fd, 1) ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    // The child must not return from the test: its copy of TempDir would delete the directory the
    // parent still uses, and it would go on to run the remaining tests.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_EQ(os::LockHolder(fd, 1), child);
  EXPECT_EQ(os::LockHolder(fd), child);  // the whole file overlaps its byte
  EXPECT_EQ(os::LockHolderAt(dirFd, "lock"), child);
  EXPECT_FALSE(os::TryWriteLock(fd));

  (void)!write(done[1], "x", 1);
  // The kernel drops a process's record locks when it ends. Waiting for that end first keeps the
  // next two checks from racing with it.
  waitpid(child, nullptr, 0);
  EXPECT_EQ(os::LockHolder(fd), 0);
  EXPECT_TRUE(os::TryWriteLock(fd));
  for (int f : {fd, dirFd, ready[0], ready[1], done[0], done[1]}) close(f);
}

// A listener on a socket of its own that treats one call as `serve` says.
struct Listener {
  std::string path;
  int fd = -1;
  // Stays empty when the socket does not listen, hence the joinable() check in the destructor.
  std::thread thread;
  // Binding and listening happen on the caller's thread, so a client can connect as soon as the
  // constructor returns; the connection queues until accept takes it. With `listens` false the
  // socket file exists but connecting to it is refused.
  Listener(const std::string& p, std::function<void(int)> serve, bool listens = true) : path(p) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (!listens) return;
    EXPECT_EQ(listen(fd, 1), 0);
    thread = std::thread([this, serve] {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      serve(c);
      close(c);
    });
  }
  ~Listener() {
    // Wakes an accept that no client ever reached; without it the join could wait forever. The
    // descriptor is closed only after the join, so the thread never uses a number that is closed
    // or taken again.
    shutdown(fd, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    close(fd);
  }
};

// The caller may have given up and closed its end by now. MSG_NOSIGNAL turns that into a failed
// send, where SIGPIPE would kill the whole test program.
void Send(int fd, const std::vector<uint8_t>& bytes) {
  (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}
void Reply(int fd, mireldon::ReplyKind kind, uint8_t status = st::Done) {
  mireldon::Reply r;
  r.kind = kind;
  r.status = status;
  Send(fd, mireldon::EncodeReply(r));
}
// Reads a whole identify request first, as the player does.
void ReadRequest(int fd) {
  uint8_t b[mireldon::kRequestHeader];
  for (size_t got = 0; got < sizeof b;) {
    // A stream may hand over the header in pieces, so each recv asks only for what is still
    // lacking. End of stream or an error gives up quietly.
    ssize_t n = recv(fd, b + got, sizeof b - got, 0);
    if (n <= 0) return;
    got += size_t(n);
  }
}

TEST(PlayerCall, EachWayACallEndsIsTold) {
  using K = mireldon::ReplyKind;
  struct Case {
    const char* what;
    std::function<void(int)> serve;  // null: nobody listens on the socket
    // The process that must be at the other end; 0 accepts whoever answers. The listener is a
    // thread of this process, so the peer is `self`, and self + 1 is bound to be wrong.
    pid_t expectedPeer;
    End end;
    // Comes from the Finished reply; the cases that end without one expect Done here.
    uint8_t status;
    bool heard;
  };
  const pid_t self = getpid();
  const Case cases[] = {
      {"nobody listens", nullptr, 0, End::NobodyListens, st::Done, false},
      {"finished",
       [](int c) {
         ReadRequest(c);
         Reply(c, K::Finished, st::NotThisPlayer);
       },
       self, End::Finished, st::NotThisPlayer, true},
      {"progress, then finished",
       [](int c) {
         ReadRequest(c);
         Reply(c, K::Accepted);
         Reply(c, K::Progress);
         Reply(c, K::Finished, st::Busy);
       },
       0, End::Finished, st::Busy, true},
      {"another process than the holder", [](int c) { ReadRequest(c); }, self + 1, End::NotTheHolder,
       st::Done, false},
      {"hangs up", [](int c) { ReadRequest(c); }, 0, End::HungUp, st::Done, true},
      {"says what is no reply",
       [](int c) {
         ReadRequest(c);
         Send(c, std::vector<uint8_t>(8, 'x'));
         // Keeps the connection open for 300 ms, past the caller's 200 ms limit. HungUp can then
         // only come from the bad bytes, not from the close that follows.
         poll(nullptr, 0, 300);
       },
       0, End::HungUp, st::Done, true},
      {"stays silent", [](int) { poll(nullptr, 0, 400); }, 0, End::Silent, st::Done, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.path + "/socket";
    Listener listener(path, c.serve ? c.serve : [](int) {}, c.serve != nullptr);
    // The silent case says nothing for 400 ms, twice the limit given here, so the call ends before
    // the listener closes.
    os::CallResult r = os::Identify(path, 1, 2, c.expectedPeer, 200ms);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.heard, c.heard);
    // The peer is known as soon as there is a connection, even when it turns out to be the wrong
    // process.
    EXPECT_EQ(r.peer, c.end == End::NobodyListens ? 0 : self);
  }
}

TEST(PlayerCall, AWavFileReplyNamesTheFileAndAStopHangsUpOnlyTheSendingHalf) {
  TempDir dir;
  const std::string path = dir.path + "/socket";
  bool sawEnd = false;
  os::CallResult r;
  {
    // The inner block ends the Listener before the checks below. Its destructor joins the thread,
    // so `sawEnd` can be a plain bool.
    Listener listener(path, [&](int c) {
      ReadRequest(c);
      Reply(c, mireldon::ReplyKind::Accepted);
      char b;
      // recv gives 0 once the caller has shut its sending half. The other direction is still open,
      // which lets the two replies below arrive.
      sawEnd = recv(c, &b, 1, 0) == 0;  // the caller's stop
      Send(c, mireldon::EncodeWavFile("/tmp/play-0001.wav"));
      Reply(c, mireldon::ReplyKind::Finished, st::Done);
    });
    os::CallWatch watch;
    watch.stopWaiting = [] { return true; };
    mireldon::Request play;
    play.call = mireldon::Call::Play;
    r = os::CallPlayer(path, play, 0, 2000ms, watch);
  }
  EXPECT_TRUE(sawEnd);
  EXPECT_EQ(r.end, End::Finished);
  EXPECT_EQ(r.wavFile, "/tmp/play-0001.wav");
}

}  // namespace

namespace {

// A player stuck in a read may still say Progress (it comes from another of
// its threads): once asked to stop, the caller ends within its silence
// limit whatever comes.
TEST(PlayerCall, AStoppedCallEndsWithinTheLimitThoughProgressGoesOn) {
  TempDir dir;
  const std::string path = dir.path + "/socket";
  // Set by the test's thread and read by the listener's. It cuts the loop short, so that the join
  // in the destructor need not sit through the full 3 s.
  std::atomic<bool> done{false};
  Listener listener(path, [&](int c) {
    ReadRequest(c);
    Reply(c, mireldon::ReplyKind::Accepted);
    for (int k = 0; k < 60 && !done; ++k) {  // 3 s of it at most
      // One comes about every 50 ms, well inside the 300 ms limit, so silence alone would not end
      // the call while they last.
      Reply(c, mireldon::ReplyKind::Progress, 3);
      poll(nullptr, 0, 50);
    }
  });
  os::CallWatch watch;
  const auto start = std::chrono::steady_clock::now();
  watch.stopWaiting = [&] { return std::chrono::steady_clock::now() - start > 100ms; };
  mireldon::Request play;
  play.call = mireldon::Call::Play;
  os::CallResult r = os::CallPlayer(path, play, 0, 300ms, watch);
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  EXPECT_EQ(r.end, End::Silent);
  // About 400 ms is expected. The bound leaves room for a slow machine and is still far below the
  // 3 s that Progress may go on.
  EXPECT_LT(took, 1000ms);  // the stop at 100 ms, then the 300 ms limit
}

}  // namespace
