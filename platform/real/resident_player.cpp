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
#include "platform/real/image_guard.h"

namespace platform {

namespace {

namespace st = mireldon::status;
using Clock = std::chrono::steady_clock;
constexpr auto kSilence = std::chrono::milliseconds(mireldon::kSilenceMs);
// After a signal the program must end soon: a play gets this long to stop.
constexpr auto kEndingTime = std::chrono::milliseconds(100);

// Milliseconds left until `deadline`, never negative.
int Left(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms > 0 ? int(ms) : 0;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return fd >= 0 && poll(&p, 1, 0) > 0;
}

// The process that holds the lock of the directory: 0 when none does, -1
// when its number is unknown (another PID namespace).
pid_t LockHolder(int dirFd) {
  int fd = openat(dirFd, mireldon::kLockFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  struct flock l{};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  bool held = fcntl(fd, F_GETLK, &l) == 0 && l.l_type != F_UNLCK;
  close(fd);
  return !held ? 0 : l.l_pid > 0 ? l.l_pid : -1;
}

// One editor per image: the first byte of the image file, write-locked.
// Returns 0 when this process has it, else the holder (-1: unknown).
pid_t TakeEditorLock(int fd) {
  struct flock l{};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_len = 1;
  if (fcntl(fd, F_SETLK, &l) == 0) return 0;
  l.l_type = F_WRLCK;
  if (fcntl(fd, F_GETLK, &l) == 0 && l.l_type != F_UNLCK && l.l_pid > 0) return l.l_pid;
  return -1;
}

}  // namespace

ResidentPlayerMemory::ResidentPlayerMemory()
    : directory_(mireldon::RuntimeDirectory(std::getenv("XDG_RUNTIME_DIR"), getuid())),
      zeros_(kMemorySize, 0) {
  image_ = zeros_.data();
  everMapped_ = Attach();
}

ResidentPlayerMemory::~ResidentPlayerMemory() { Detach(); }

bool ResidentPlayerMemory::Attach() {
  otherEditor_ = 0;
  int dirFd = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  pid_t holder = 0;
  if (dirFd >= 0 && fstat(dirFd, &st) == 0 &&
      mireldon::CheckRuntimeDirectory(S_ISDIR(st.st_mode), st.st_uid, st.st_mode, getuid()) ==
          mireldon::DirectoryCheck::Usable &&
      (holder = LockHolder(dirFd)) != 0) {
    int fd = openat(dirFd, mireldon::kMemoryFile, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() &&
        st.st_size == off_t(mireldon::kImageSize)) {
      otherEditor_ = TakeEditorLock(fd);
      void* map = otherEditor_ ? MAP_FAILED
                               : mmap(nullptr, kMemorySize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) {
        image_ = static_cast<uint8_t*>(map);
        GuardImage(image_, kMemorySize);
        mapped_ = true;
        memoryFd_ = fd;
        fd = -1;
        imageDevice_ = st.st_dev;
        imageInode_ = st.st_ino;
      }
    }
    if (fd >= 0) close(fd);  // and with it any lock taken
  }
  if (dirFd >= 0) close(dirFd);
  if (mapped_ && !HolderIsThePlayer(holder)) Detach();
  return mapped_;
}

// Any process can hold the lock: the player is the holder that answers as
// the player of this image. One that takes the call but stays silent
// (stopped) is kept: its calls then report that it does not answer.
bool ResidentPlayerMemory::HolderIsThePlayer(pid_t holder) {
  mireldon::Request r;
  r.call = mireldon::Call::Identify;
  Outcome o = Call(r, false);
  bool same = holder < 0 || o.peer == holder;
  return same && (o.status == st::Done || (o.status == st::NoAnswer && !o.nobodyListens && !o.heard));
}

void ResidentPlayerMemory::Detach() {
  if (mapped_) {
    UnguardImage(image_);
    munmap(image_, kMemorySize);
    close(memoryFd_);
  }
  mapped_ = false;
  memoryFd_ = -1;
  image_ = zeros_.data();
}

uint16_t ResidentPlayerMemory::Position(uint16_t segment, uint16_t offset) {
  return uint16_t(ReadLinear(Linear(segment, offset)) | ReadLinear(Linear(segment, offset + 1)) << 8);
}

// The player was restarted or its image damaged: map the image it offers
// now, put back what this editor wrote, and load the recording again.
// 0 when that worked, else the status to report.
uint8_t ResidentPlayerMemory::FindAgain(uint16_t segment) {
  Detach();
  if (!Attach()) return otherEditor_ ? st::Busy : st::Gone;
  bool found = false;
  for (int n = 0x40; n <= 0x7F && !found; ++n) {
    Vector v = ReadVector(n);
    if (v.segment != segment) continue;
    found = true;
    for (size_t i = 0; mireldon::kPlayerName[i]; ++i)
      if (ReadFarByte(v.segment, uint16_t(v.offset + i)) != uint8_t(mireldon::kPlayerName[i]))
        found = false;
  }
  if (!found) return st::Gone;  // a player of another kind, or elsewhere in memory
  for (const auto& [address, value] : written_) image_[address] = value;
  if (lastLoad_) {
    Outcome o = Call(LoadRequest(segment, lastLoad_->cwd, lastLoad_->name), false);
    if (o.status != st::Done) return st::NotReloaded;
    if (Position(segment, mireldon::area::RecordingStart) != lastLoad_->start ||
        Position(segment, mireldon::area::RecordingEnd) != lastLoad_->end)
      return st::RecordingChanged;
  }
  return 0;
}

bool ResidentPlayerMemory::KeyWaiting() const {
  return (watch_.keyWaiting && watch_.keyWaiting()) || Readable(watch_.inputFd);
}

ResidentPlayerMemory::Outcome ResidentPlayerMemory::Call(mireldon::Request request, bool play) {
  Outcome o;
  auto fail = [&](uint8_t status) {
    o.status = status;
    return o;
  };
  if (!mapped_) {  // lost with a player that went: maybe another is there now
    o.nobodyListens = true;
    return fail(st::NoAnswer);
  }
  request.imageDevice = imageDevice_;
  request.imageInode = imageInode_;
  const std::vector<uint8_t> bytes = mireldon::EncodeRequest(request);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = directory_ + "/" + mireldon::kSocketFile;
  if (path.size() >= sizeof address.sun_path) return fail(st::NoAnswer);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(st::NoAnswer);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // A full queue means a player that takes no calls; none listening means a dead one.
  auto silentUntil = Clock::now() + kSilence;
  while (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    if (errno == ENOENT || errno == ECONNREFUSED) {
      o.nobodyListens = true;
      return fail(st::NoAnswer);
    }
    if (errno != EAGAIN || Clock::now() >= silentUntil) return fail(st::NoAnswer);
    poll(nullptr, 0, 10);
  }
  struct ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.uid != getuid())
    return fail(st::OtherUser);
  o.peer = cred.pid;
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, Left(silentUntil)) == 0) return fail(st::NoAnswer);
    } else {
      // A peer that hung up has answered, if only by going: it is not a
      // stopped player, whose connections stay open.
      if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) o.heard = true;
      return fail(st::NoAnswer);
    }
  }

  // The player answers Accepted, then Progress a few times a second until
  // Finished. A play ends early at a key; any call at a signal.
  bool stopping = false, ending = false;
  auto stop = [&](bool end) {
    if (!stopping) shutdown(fd, SHUT_WR);
    stopping = true;
    if (end && !ending) silentUntil = std::min(silentUntil, Clock::now() + kEndingTime);
    ending = ending || end;
  };
  std::vector<uint8_t> got;
  for (;;) {
    if (play && !stopping && watch_.keyWaiting && watch_.keyWaiting()) stop(false);
    const int timeout = Left(silentUntil);
    if (timeout == 0) return fail(st::NoAnswer);
    pollfd fds[3] = {{fd, POLLIN, 0},
                     {play && !stopping ? watch_.inputFd : -1, POLLIN, 0},
                     {watch_.onWake ? watch_.wakeFd : -1, POLLIN, 0}};
    if (poll(fds, 3, timeout) < 0) {
      if (errno == EINTR) continue;
      return fail(st::NoAnswer);
    }
    if (fds[2].revents && watch_.onWake()) {
      if (!play) return fail(st::NoAnswer);  // hanging up drops the load
      stop(true);
    }
    if (fds[1].revents) stop(false);
    if (!fds[0].revents) continue;
    uint8_t buffer[512];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    o.heard = true;
    if (n <= 0) return fail(st::NoAnswer);  // the player has gone
    got.insert(got.end(), buffer, buffer + n);
    while (got.size() >= mireldon::kReplySize) {
      mireldon::Reply r;
      if (!mireldon::DecodeReply(got.data(), r)) return fail(st::NoAnswer);
      const size_t size = mireldon::kReplySize + r.textLength;
      if (got.size() < size) break;
      if (r.kind == mireldon::ReplyKind::Finished) return fail(r.status);
      if (r.kind == mireldon::ReplyKind::WavFile)
        o.wavFile.assign(got.begin() + mireldon::kReplySize, got.begin() + long(size));
      got.erase(got.begin(), got.begin() + long(size));
      if (!ending) silentUntil = Clock::now() + kSilence;
    }
  }
}

mireldon::Request ResidentPlayerMemory::LoadRequest(uint16_t segment, const std::string& cwd,
                                                     const std::string& name) const {
  mireldon::Request r;
  r.call = mireldon::Call::Load;
  r.segment = segment;
  r.cwd = cwd;
  r.name = name;
  return r;
}

void ResidentPlayerMemory::CallLoad(uint16_t segment, const std::string& name) {
  char cwd[mireldon::kMaxText + 1];
  std::string dir = getcwd(cwd, sizeof cwd) ? cwd : "";  // else only an absolute name can be found
  uint8_t result = st::NoAnswer;
  if (name.size() > mireldon::kMaxText) {
    result = st::BadName;
  } else if (everMapped_) {
    // A damaged or replaced image needs no check here: the player answers
    // 10 for it, having put a fresh one in place.
    uint8_t again = 0;
    Outcome o = Call(LoadRequest(segment, dir, name), false);
    if (o.status == st::NotThisPlayer || o.nobodyListens) {
      again = FindAgain(segment);
      if (!again) o = Call(LoadRequest(segment, dir, name), false);
    }
    // A load reports a player that has gone as one that does not answer.
    result = again ? (again == st::Gone ? st::NoAnswer : again) : o.status;
    if (result == st::Done)
      lastLoad_ = LastLoad{dir, name, Position(segment, mireldon::area::RecordingStart),
                           Position(segment, mireldon::area::RecordingEnd)};
  }
  // The player wrote the status itself; what it could not write is written here.
  if (result != st::Done) image_[Linear(segment, mireldon::area::LoadStatus)] = result;
}

PlayResult ResidentPlayerMemory::CallPlay(uint16_t segment, int16_t first, int16_t last) {
  if (!everMapped_) return {st::NoAnswer, ""};
  if (KeyWaiting()) return {};  // the key ends the play before it begins
  mireldon::Request r;
  r.call = mireldon::Call::Play;
  r.segment = segment;
  r.first = first;
  r.last = last;
  Outcome o = Call(r, true);
  if (o.status == st::NotThisPlayer || o.nobodyListens) {
    if (uint8_t again = FindAgain(segment)) return {again, ""};
    o = Call(r, true);
  }
  return {o.status, o.wavFile};
}

}  // namespace platform
