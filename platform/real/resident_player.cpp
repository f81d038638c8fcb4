#include "platform/real/resident_player.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "contract/protocol.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kConnectTime = std::chrono::seconds(2);  // to get into the player's queue
constexpr auto kAcceptTime = std::chrono::seconds(3);   // for the player to take the call

// Milliseconds left until `deadline` (never negative); -1 waits for ever.
int Left(Clock::time_point deadline, bool forever) {
  if (forever) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms > 0 ? int(ms) : 0;
}

// Waits for `events` on fd; false on timeout or error.
bool Wait(int fd, short events, Clock::time_point deadline, bool forever = false) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, Left(deadline, forever));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// True when a live player holds the lock of the directory.
bool PlayerLives(int dirFd) {
  int fd = openat(dirFd, mireldon::kLockFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock l{};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  bool held = fcntl(fd, F_GETLK, &l) == 0 && l.l_type != F_UNLCK;
  close(fd);
  return held;
}

}  // namespace

ResidentPlayerMemory::ResidentPlayerMemory()
    : directory_(mireldon::RuntimeDirectory(std::getenv("XDG_RUNTIME_DIR"), getuid())) {
  int dirFd = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (dirFd >= 0 && fstat(dirFd, &st) == 0 &&
      mireldon::CheckRuntimeDirectory(S_ISDIR(st.st_mode), st.st_uid, st.st_mode, getuid()) ==
          mireldon::DirectoryCheck::Usable &&
      PlayerLives(dirFd)) {
    int fd = openat(dirFd, mireldon::kMemoryFile, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() &&
        st.st_size == off_t(mireldon::kImageSize)) {
      void* map = mmap(nullptr, kMemorySize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) {
        image_ = static_cast<uint8_t*>(map);
        mapped_ = true;
        imageDevice_ = st.st_dev;
        imageInode_ = st.st_ino;
      }
    }
    if (fd >= 0) close(fd);
  }
  if (dirFd >= 0) close(dirFd);
  if (!mapped_) {
    zeros_.assign(kMemorySize, 0);
    image_ = zeros_.data();
  }
}

ResidentPlayerMemory::~ResidentPlayerMemory() {
  if (mapped_) munmap(image_, kMemorySize);
}

uint8_t ResidentPlayerMemory::Call(const std::vector<uint8_t>& request) {
  namespace st = mireldon::status;
  if (!mapped_) return st::NoAnswer;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = directory_ + "/" + mireldon::kSocketFile;
  if (path.size() >= sizeof address.sun_path) return st::NoAnswer;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return st::NoAnswer;
  auto end = [fd](uint8_t result) {
    close(fd);
    return result;
  };
  // A full queue means a player that takes no calls; none listening means a dead one.
  auto deadline = Clock::now() + kConnectTime;
  while (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN || Clock::now() >= deadline) return end(st::NoAnswer);
    poll(nullptr, 0, 20);
  }
  struct ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.uid != getuid())
    return end(st::OtherUser);

  deadline = Clock::now() + kAcceptTime;
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      if (!Wait(fd, POLLOUT, deadline)) return end(st::NoAnswer);
    } else {
      return end(st::NoAnswer);
    }
  }
  // First the player takes the call (at once), then it answers when the
  // load or the play is over, however long that takes.
  bool accepted = false;
  uint8_t reply[mireldon::kReplySize];
  size_t got = 0;
  for (;;) {
    if (!Wait(fd, POLLIN, deadline, accepted)) return end(st::NoAnswer);
    ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return end(st::NoAnswer);  // the player has gone
    got += size_t(n);
    if (got < sizeof reply) continue;
    got = 0;
    mireldon::Reply r;
    if (!mireldon::DecodeReply(reply, r)) return end(st::NoAnswer);
    if (r.kind == mireldon::ReplyKind::Finished) return end(r.status);
    accepted = true;
  }
}

// A request that names this caller's image, so that a player which is not
// the one behind it refuses the call.
mireldon::Request ResidentPlayerMemory::NewRequest(mireldon::Call call, uint16_t segment) const {
  mireldon::Request r;
  r.call = call;
  r.segment = segment;
  r.imageDevice = imageDevice_;
  r.imageInode = imageInode_;
  return r;
}

void ResidentPlayerMemory::CallLoad(uint16_t segment, const std::string& name) {
  mireldon::Request r = NewRequest(mireldon::Call::Load, segment);
  r.name = name;
  char cwd[mireldon::kMaxText + 1];
  if (getcwd(cwd, sizeof cwd)) r.cwd = cwd;  // else only an absolute name can be found
  uint8_t result = name.size() > mireldon::kMaxText ? mireldon::status::BadName
                                                   : Call(mireldon::EncodeRequest(r));
  // The player wrote the status itself; what it could not write is written here.
  if (result != mireldon::status::Done)
    WriteLinear(Linear(segment, mireldon::area::LoadStatus), result);
}

void ResidentPlayerMemory::CallPlay(uint16_t segment, int16_t first, int16_t last) {
  mireldon::Request r = NewRequest(mireldon::Call::Play, segment);
  r.first = first;
  r.last = last;
  Call(mireldon::EncodeRequest(r));  // a play reports nothing to its caller
}

}  // namespace platform
