#include "mireldon/runtime.h"

#include <fcntl.h>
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
#include "mireldon/image.h"
#include "os/lock.h"
#include "os/player_call.h"

namespace mireldon {

namespace {

constexpr const char* kNewMemoryFile = "memory.new";

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

void Unlink(int dirFd, const char* name) { unlinkat(dirFd, name, 0); }

// A fresh image with the player in it, as memory.new: it is put in place by
// renaming it to memory.
bool MakeImage(Installation& in, std::string& error) {
  in.memoryFd = openat(in.dirFd, kNewMemoryFile, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (in.memoryFd < 0 || ftruncate(in.memoryFd, kImageSize) != 0) {
    error = Errno("cannot make the memory image in " + in.directory);
    return false;
  }
  void* map = mmap(nullptr, kImageSize, PROT_READ | PROT_WRITE, MAP_SHARED, in.memoryFd, 0);
  struct stat st;
  if (map == MAP_FAILED || fstat(in.memoryFd, &st) != 0) {
    error = Errno("cannot map the memory image");
    if (map != MAP_FAILED) munmap(map, kImageSize);
    return false;
  }
  in.image = static_cast<uint8_t*>(map);
  in.imageDevice = st.st_dev;
  in.imageInode = st.st_ino;
  in.vector = InstallPlayer(in.image);
  return true;
}

}  // namespace

int OpenRuntimeDirectory(const std::string& directory, bool create, std::string& error) {
  error.clear();
  bool made = create && mkdir(directory.c_str(), 0700) == 0;
  if (create && !made && errno != EEXIST) {
    error = Errno("cannot make " + directory);
    return -1;
  }
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && !create) return -1;
    error = errno == ENOTDIR || errno == ELOOP
                ? directory + " " + DirectoryCheckText(DirectoryCheck::NotADirectory)
                : Errno("cannot open " + directory);
    return -1;
  }
  if (made) fchmod(fd, 0700);  // whatever the umask took away
  struct stat st;
  if (fstat(fd, &st) != 0) {
    error = Errno("cannot examine " + directory);
    close(fd);
    return -1;
  }
  DirectoryCheck check = CheckRuntimeDirectory(S_ISDIR(st.st_mode), st.st_uid, st.st_mode, getuid());
  if (check != DirectoryCheck::Usable) {
    error = directory + " " + DirectoryCheckText(check) + "; refusing to use it";
    close(fd);
    return -1;
  }
  return fd;
}

int OpenLock(int dirFd) { return openat(dirFd, kLockFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }

pid_t LockHolder(int lockFd) {
  pid_t pid = os::LockHolder(lockFd);
  if (pid >= 0) return pid;
  // Held from another PID namespace: use what the player wrote.
  char text[32] = {};
  pid = pread(lockFd, text, sizeof text - 1, 0) > 0 ? pid_t(std::atol(text)) : 0;
  return pid > 0 ? pid : -1;
}

namespace {

// One identify call to the socket of `directory`; the lock's holder is `holder`.
Resident::Kind AskWhoListens(const std::string& directory, int dirFd, pid_t holder, int waitMs) {
  struct stat image{};
  if (fstatat(dirFd, kMemoryFile, &image, AT_SYMLINK_NOFOLLOW) != 0) image = {};
  os::CallResult r = os::Identify(directory + "/" + kSocketFile, image.st_dev, image.st_ino, holder,
                                  std::chrono::milliseconds(waitMs));
  switch (r.end) {
    case os::CallEnd::NoSocket:
    case os::CallEnd::Silent: return Resident::Kind::Silent;
    case os::CallEnd::Finished: break;
    default: return Resident::Kind::Stranger;  // nobody listens, or not the holder
  }
  // Its own image, or one replaced under it (which it puts right at its next
  // call); a player that turns callers away says so in its own words too.
  bool knows =
      r.status == status::Done || r.status == status::NotThisPlayer || r.status == status::Busy;
  return knows ? Resident::Kind::Player : Resident::Kind::Stranger;
}

}  // namespace

Resident WhoIsResident(const std::string& directory, int dirFd, int waitMs) {
  int lock = OpenLock(dirFd);
  Resident r;
  r.pid = LockHolder(lock);
  if (lock >= 0) close(lock);
  if (r.pid) r.kind = AskWhoListens(directory, dirFd, r.pid, waitMs);
  return r;
}

bool RunsThisProgram(pid_t pid) {
  struct stat own, other;
  std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  return pid > 0 && stat("/proc/self/exe", &own) == 0 && stat(exe.c_str(), &other) == 0 &&
         own.st_dev == other.st_dev && own.st_ino == other.st_ino;
}

namespace {

std::string ReadWhole(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = pread(fd, buffer, sizeof buffer, off_t(text.size()))) > 0;)
    text.append(buffer, size_t(n));
  return text;
}

}  // namespace

void PutStatusLine(const Installation& in, const std::string& name, std::string value) {
  for (char& c : value)
    if (c == '\n') c = '?';
  std::string text = ReadWhole(in.lockFd), line = name + "=" + value + "\n";
  const size_t at = text.find("\n" + name + "=");
  if (at == std::string::npos) {
    text += line;
  } else {
    const size_t end = text.find('\n', at + 1);
    text.replace(at + 1, end == std::string::npos ? std::string::npos : end - at, line);
  }
  // Written over the old text before it is cut to length: a reader meanwhile
  // finds each line whole, the new one first.
  if (pwrite(in.lockFd, text.data(), text.size(), 0) == ssize_t(text.size()))
    (void)!ftruncate(in.lockFd, off_t(text.size()));
}

std::string LockText(int dirFd) {
  int lock = OpenLock(dirFd);
  if (lock < 0) return "";
  std::string text = ReadWhole(lock);
  close(lock);
  return text;
}

std::string StatusLine(const std::string& lockText, const std::string& name) {
  const size_t at = lockText.find("\n" + name + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 2, end = lockText.find('\n', from);
  return end == std::string::npos ? "" : lockText.substr(from, end - from);
}

InstallResult Install(Installation& in, int dirFd, std::string& error) {
  in.dirFd = dirFd;
  in.lockFd = openat(dirFd, kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (in.lockFd < 0) {
    error = Errno("cannot open the lock file in " + in.directory);
    return InstallResult::Failed;
  }
  if (!os::TryWriteLock(in.lockFd)) {
    if (errno == EAGAIN || errno == EACCES) return InstallResult::AlreadyResident;
    error = Errno("cannot lock " + in.directory + "/" + kLockFile);
    return InstallResult::Failed;
  }
  in.locked = true;
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(in.lockFd, 0) != 0 || pwrite(in.lockFd, pid.data(), pid.size(), 0) < 0) {
    // The pid is only a help for other PID namespaces; the lock is what counts.
  }

  // A killed player leaves its socket and image behind: take them over.
  Unlink(dirFd, kSocketFile);
  Unlink(dirFd, kNewMemoryFile);
  if (!MakeImage(in, error)) return InstallResult::Failed;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = in.directory + "/" + kSocketFile;
  if (path.size() >= sizeof address.sun_path) {
    error = "the socket path " + path + " is too long";
    return InstallResult::Failed;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  in.listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (in.listenFd < 0 || bind(in.listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(in.listenFd, 8) != 0) {
    error = Errno("cannot open the socket " + path);
    return InstallResult::Failed;
  }
  // The image appears only now, so that whoever finds the player can call it.
  if (renameat(dirFd, kNewMemoryFile, dirFd, kMemoryFile) != 0) {
    error = Errno("cannot put the memory image in place");
    return InstallResult::Failed;
  }
  return InstallResult::Installed;
}

bool ImageInPlace(const Installation& in) {
  struct stat own, named;
  return fstat(in.memoryFd, &own) == 0 && own.st_size == off_t(kImageSize) &&
         fstatat(in.dirFd, kMemoryFile, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == own.st_dev && named.st_ino == own.st_ino;
}

bool RenewImage(Installation& in, std::string& error) {
  Installation old = in;
  Unlink(in.dirFd, kNewMemoryFile);
  if (!MakeImage(in, error) || renameat(in.dirFd, kNewMemoryFile, in.dirFd, kMemoryFile) != 0) {
    if (error.empty()) error = Errno("cannot put the memory image in place");
    if (in.image != old.image) munmap(in.image, kImageSize);
    if (in.memoryFd != old.memoryFd && in.memoryFd >= 0) close(in.memoryFd);
    Unlink(in.dirFd, kNewMemoryFile);
    in = old;
    return false;
  }
  if (old.image) munmap(old.image, kImageSize);
  if (old.memoryFd >= 0) close(old.memoryFd);
  return true;
}

void Uninstall(Installation& in) {
  if (in.image) RemovePlayer(in.image, in.vector);
  if (in.listenFd >= 0) close(in.listenFd);
  if (in.locked) {
    Unlink(in.dirFd, kSocketFile);
    Unlink(in.dirFd, kNewMemoryFile);
    if (in.image) Unlink(in.dirFd, kMemoryFile);
  }
  if (in.image) munmap(in.image, kImageSize);
  if (in.memoryFd >= 0) close(in.memoryFd);
  // The lock goes last, and is released only when everything else is gone:
  // whoever waits for it (--unload) then finds nothing of ours, and a player
  // that starts meanwhile finds nothing either.
  if (in.locked) Unlink(in.dirFd, kLockFile);
  if (in.dirFd >= 0) close(in.dirFd);
  if (in.locked) rmdir(in.directory.c_str());
  if (in.lockFd >= 0) close(in.lockFd);
  in = Installation{};
}

bool RemoveLeftovers(const std::string& directory, int dirFd) {
  Installation in;
  in.directory = directory;
  int fd = openat(dirFd, kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || !os::TryWriteLock(fd)) {
    if (fd >= 0) close(fd);
    close(dirFd);
    return false;
  }
  in.dirFd = dirFd;
  in.lockFd = fd;
  in.locked = true;
  Unlink(dirFd, kMemoryFile);
  Uninstall(in);
  return true;
}

}  // namespace mireldon
