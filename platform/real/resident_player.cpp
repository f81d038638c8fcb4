#include "platform/real/resident_player.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "contract/protocol.h"
#include "os/image_guard.h"
#include "os/lock.h"
#include "os/player_call.h"

namespace platform {

namespace {

namespace st = mireldon::status;
constexpr auto kSilence = std::chrono::milliseconds(mireldon::kSilenceMs);

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return fd >= 0 && poll(&p, 1, 0) > 0;
}

// One editor per image: the first byte of the image file, write-locked.
// Returns 0 when this process has it, else the holder (-1: unknown).
pid_t TakeEditorLock(int fd) {
  if (os::TryWriteLock(fd, 1)) return 0;
  pid_t holder = os::LockHolder(fd, 1);
  return holder > 0 ? holder : -1;
}

// What a call's end is to the editor: a player that is not there, or not
// ours to call, does not answer.
uint8_t StatusOf(const os::CallResult& r) {
  switch (r.end) {
    case os::CallEnd::Finished: return r.status;
    case os::CallEnd::OtherUser: return st::OtherUser;
    default: return st::NoAnswer;
  }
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
      (holder = os::LockHolderAt(dirFd, mireldon::kLockFile)) != 0) {
    int fd = openat(dirFd, mireldon::kMemoryFile, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() &&
        st.st_size == off_t(mireldon::kImageSize)) {
      otherEditor_ = TakeEditorLock(fd);
      void* map = otherEditor_ ? MAP_FAILED
                               : mmap(nullptr, kMemorySize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) {
        image_ = static_cast<uint8_t*>(map);
        os::GuardImage(image_, kMemorySize);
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
  using End = os::CallEnd;
  const os::CallResult r =
      os::Identify(SocketPath(), imageDevice_, imageInode_, holder, kSilence, WatchFor(false));
  // A call that stalls before the peer is known never showed the holder.
  const bool same = holder < 0 || r.peer == holder;
  const bool silent = (r.end == End::Silent || r.end == End::Unreachable || r.end == End::NoSocket ||
                       r.end == End::Abandoned) && !r.heard;
  return same && ((r.end == End::Finished && r.status == st::Done) || silent);
}

void ResidentPlayerMemory::Detach() {
  if (mapped_) {
    os::UnguardImage(image_);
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
    Outcome o = Call(LoadRequest(segment, lastLoad_->cwd, lastLoad_->name, lastLoad_->text), false);
    if (o.status == st::Done && lastLoad_->window)
      o = Call(WindowRequest(segment, lastLoad_->window->first, lastLoad_->window->second), false);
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

std::string ResidentPlayerMemory::SocketPath() const {
  return directory_ + "/" + mireldon::kSocketFile;
}

// A key stops a play; a signal stops a play and drops any other call.
os::CallWatch ResidentPlayerMemory::WatchFor(bool play) const {
  os::CallWatch w;
  if (play) {
    w.stopFd = watch_.inputFd;
    w.stopWaiting = watch_.keyWaiting;
    w.onHeard = heard;
  }
  w.wakeFd = watch_.wakeFd;
  w.onWake = watch_.onWake;
  w.abandonAtWake = !play;  // hanging up drops a load
  return w;
}

ResidentPlayerMemory::Outcome ResidentPlayerMemory::Call(mireldon::Request request, bool play) {
  // Lost with a player that went: maybe another is there now.
  if (!mapped_) return {st::NoAnswer, true, "", ""};
  // The player answers only for the image that this editor has mapped.
  request.imageDevice = imageDevice_;
  request.imageInode = imageInode_;
  const os::CallResult r = os::CallPlayer(SocketPath(), request, 0, kSilence, WatchFor(play));
  return {StatusOf(r), r.end == os::CallEnd::NobodyListens, r.wavFile, r.notice};
}

mireldon::Request ResidentPlayerMemory::WindowRequest(uint16_t segment, uint32_t from,
                                                       uint32_t to) const {
  mireldon::Request r;
  r.call = mireldon::Call::Window;
  r.segment = segment;
  r.name = mireldon::WindowName(from, to);
  return r;
}

mireldon::Request ResidentPlayerMemory::LoadRequest(uint16_t segment, const std::string& cwd,
                                                     const std::string& name,
                                                     const std::string& text) const {
  mireldon::Request r;
  r.call = mireldon::Call::Load;
  r.segment = segment;
  r.cwd = cwd;
  r.name = name;
  r.text = text;
  return r;
}

void ResidentPlayerMemory::CallLoad(uint16_t segment, const std::string& name, const std::string& text) {
  char cwd[mireldon::kMaxText + 1];
  std::string dir = getcwd(cwd, sizeof cwd) ? cwd : "";  // else only an absolute name can be found
  uint8_t result = st::NoAnswer;
  if (name.size() > mireldon::kMaxText || text.size() > mireldon::kMaxText) {
    result = st::BadName;
  } else if (everMapped_) {
    // A damaged or replaced image needs no check here: the player answers
    // 10 for it, having put a fresh one in place.
    uint8_t again = 0;
    const mireldon::Request load = LoadRequest(segment, dir, name, text);
    Outcome o = Call(load, false);
    if (o.status == st::NotThisPlayer || o.nobodyListens) {
      again = FindAgain(segment);
      if (!again) o = Call(load, false);
    }
    // A load reports a player that has gone as one that does not answer.
    result = again ? (again == st::Gone ? st::NoAnswer : again) : o.status;
    if (result == st::Done)
      lastLoad_ = LastLoad{dir, name, text, Position(segment, mireldon::area::RecordingStart),
                           Position(segment, mireldon::area::RecordingEnd), std::nullopt};
  }
  // The player wrote the status itself; what it could not write is written here.
  if (result != st::Done) image_[Linear(segment, mireldon::area::LoadStatus)] = result;
}

uint8_t ResidentPlayerMemory::CallWindow(uint16_t segment, uint32_t from, uint32_t to) {
  if (!everMapped_ || !lastLoad_) return st::NoAnswer;
  Outcome o = Call(WindowRequest(segment, from, to), false);
  if (o.status == st::NotThisPlayer || o.nobodyListens) {
    // FindAgain loads the recording again, with the window that stood.
    if (uint8_t again = FindAgain(segment)) return again == st::Gone ? st::NoAnswer : again;
    o = Call(WindowRequest(segment, from, to), false);
  }
  if (o.status == st::Done) {
    lastLoad_->window = std::make_pair(from, to);
    lastLoad_->start = Position(segment, mireldon::area::RecordingStart);
    lastLoad_->end = Position(segment, mireldon::area::RecordingEnd);
  }
  return o.status;
}

PlayResult ResidentPlayerMemory::CallPlay(uint16_t segment, int16_t first, int16_t last) {
  if (!everMapped_) return {st::NoAnswer, "", ""};
  if (KeyWaiting()) return {};  // the key ends the play before it begins
  mireldon::Request r;
  r.call = mireldon::Call::Play;
  r.segment = segment;
  r.first = first;
  r.last = last;
  Outcome o = Call(r, true);
  if (o.status == st::NotThisPlayer || o.nobodyListens) {
    if (uint8_t again = FindAgain(segment)) return {again, "", ""};
    o = Call(r, true);
  }
  return {o.status, o.wavFile, o.notice};
}

}  // namespace platform
