// Files on Linux: thin wrappers over the system calls, each giving 0 or errno.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/cp437.h"
#include "contract/dos_names.h"
#include "platform/files.h"

namespace platform {

namespace {

template <typename F>
auto Retry(F call) {
  decltype(call()) r;
  do r = call();
  while (r == -1 && errno == EINTR);
  return r;
}

// The file a symbolic link names, so that a replacement lands there and not
// over the link (also when that file does not exist yet); the path itself
// when it is no link. EACCES for a link that the kernel would not follow
// either: in a sticky world-writable directory (/tmp), one owned neither by
// this user nor by the directory's owner, which anybody could have planted.
int Resolved(const std::string& path, std::string& real) {
  real = path;
  for (int hops = 0; hops < 40; ++hops) {  // as many as the kernel follows
    struct stat st, parent;
    if (lstat(real.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    const std::string directory = DirectoryPart(real);
    const mode_t shared = S_ISVTX | S_IWOTH;
    if (stat(directory.c_str(), &parent) == 0 && (parent.st_mode & shared) == shared &&
        st.st_uid != geteuid() && st.st_uid != parent.st_uid)
      return EACCES;
    char target[4096];
    const ssize_t n = readlink(real.c_str(), target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    // A relative target counts from the link's own directory; a link that
    // leads nowhere yet still names the file to create.
    real = target[0] == '/' ? std::string(target) : directory + "/" + target;
  }
  real = path;
  return 0;
}


// A save's temporary file is named after the machine and the process that
// made it (".orbeline-HOST-PID-XXXXXX"), so that the next save into the
// directory can tell the leftovers of a killed save from one still running,
// also on a directory that several machines share.
std::string TemporaryPrefix() {
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "localhost");
  return std::string(".orbeline-") + host + "-";
}

// The process id in the name of a temporary file from this machine.
std::optional<pid_t> SaverOf(std::string_view name, std::string_view prefix) {
  constexpr size_t kRandom = 6;  // mkostemp's XXXXXX
  if (!name.starts_with(prefix) || name.size() < prefix.size() + 2 + kRandom) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - kRandom - 1);
  if (name[name.size() - kRandom - 1] != '-') return std::nullopt;
  pid_t pid = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Removes the temporary files of this user's saves on this machine whose
// process has gone: a save that was killed before it could clean up.
void RemoveLeftovers(const std::string& directory, const std::string& prefix) {
  struct CloseDir {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(opendir(directory.c_str()));
  if (!dir) return;  // the save itself will say what is wrong
  while (const dirent* e = readdir(dir.get())) {
    const auto pid = SaverOf(e->d_name, prefix);
    if (!pid || *pid == getpid()) continue;
    if (kill(*pid, 0) == 0 || errno != ESRCH) continue;  // still running (or not ours to ask)
    struct stat st;
    if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid())
      continue;
    unlinkat(dirfd(dir.get()), e->d_name, 0);
  }
}

mode_t CreateMode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

int RealFiles::Stat(const std::string& path, FileInfo& info) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  info.kind = S_ISREG(st.st_mode) ? FileKind::Regular
              : S_ISDIR(st.st_mode) ? FileKind::Directory
                                    : FileKind::Other;
  info.writable = info.kind == FileKind::Regular &&
                  faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
  info.writeError = info.kind == FileKind::Regular && !info.writable ? errno : 0;
  return 0;
}

int RealFiles::OpenRead(const std::string& path, int& handle) {
  // Non-blocking, so that a FIFO opens at once and is then refused.
  auto open_read = [](const std::string& name) {
    return Retry([&] { return open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
  };
  // Opening some devices does something by itself: look before opening.
  struct stat before;
  if (stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode))
    return S_ISDIR(before.st_mode) ? EISDIR : EOPNOTSUPP;
  int fd = open_read(path);
  if (fd < 0 && errno == ENOENT) {
    std::vector<DirEntry> entries;
    std::vector<std::string> names;
    if (ListDirectory(DirectoryPart(path), entries) == 0)
      for (const auto& e : entries) names.push_back(e.name);
    if (auto other = CaseFoldedPath(path, names)) fd = open_read(*other);
    if (fd < 0) errno = ENOENT;
  }
  if (fd < 0) return errno;
  struct stat st;
  int error = 0;
  if (fstat(fd, &st) != 0)
    error = errno;
  else if (S_ISDIR(st.st_mode))
    error = EISDIR;
  else if (!S_ISREG(st.st_mode))
    error = EOPNOTSUPP;
  if (error) {
    close(fd);
    return error;
  }
  handle = fd;
  return 0;
}

int RealFiles::OpenReadNoLinks(const std::string& path, int& handle) {
  struct stat before;
  if (lstat(path.c_str(), &before) != 0) return errno;
  if (S_ISLNK(before.st_mode)) return ELOOP;
  if (!S_ISREG(before.st_mode)) return S_ISDIR(before.st_mode) ? EISDIR : EOPNOTSUPP;
  const int fd = Retry([&] {
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
  });
  if (fd < 0) return errno;
  // Replaced between the look and the open.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return EOPNOTSUPP;
  }
  handle = fd;
  return 0;
}

int RealFiles::Read(int handle, char* data, size_t size, size_t& got) {
  ssize_t n = Retry([&] { return read(handle, data, size); });
  if (n < 0) return errno;
  got = static_cast<size_t>(n);
  return 0;
}

int RealFiles::Close(int handle) {
  // Linux releases the descriptor even when close fails: never retry it.
  return close(handle) == 0 ? 0 : errno;
}

int RealFiles::CreateTemporary(const std::string& target, int& handle, std::string& temporary) {
  std::string real;
  if (int refused = Resolved(target, real)) return refused;
  const std::string directory = DirectoryPart(real), prefix = TemporaryPrefix();
  RemoveLeftovers(directory, prefix);
  std::string name = directory + "/" + prefix + std::to_string(getpid()) + "-XXXXXX";
  int fd = Retry([&] { return mkostemp(name.data(), O_CLOEXEC); });
  if (fd < 0) return errno;
  struct stat st;
  mode_t mode = stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : CreateMode();
  if (fchmod(fd, mode) != 0) {
    int error = errno;
    close(fd);
    unlink(name.c_str());
    return error;
  }
  handle = fd;
  temporary = name;
  return 0;
}

int RealFiles::Write(int handle, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = Retry([&] { return write(handle, data, size); });
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int RealFiles::Sync(int handle) { return Retry([&] { return fsync(handle); }) == 0 ? 0 : errno; }

int RealFiles::Rename(const std::string& from, const std::string& to) {
  std::string real;
  if (int refused = Resolved(to, real)) return refused;
  return rename(from.c_str(), real.c_str()) == 0 ? 0 : errno;
}

int RealFiles::Remove(const std::string& path) { return unlink(path.c_str()) == 0 ? 0 : errno; }

int RealFiles::ListDirectory(const std::string& directory, std::vector<DirEntry>& entries) {
  struct CloseDir {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(opendir(directory.c_str()));
  if (!dir) return errno;
  entries.clear();
  const std::string prefix = directory.empty() || directory.back() == '/' ? directory : directory + "/";
  for (;;) {
    errno = 0;
    const dirent* d = readdir(dir.get());
    if (!d) {
      if (errno) return errno;
      break;
    }
    DirEntry e;
    e.name = d->d_name;
    e.hidden = e.name[0] == '.';
    if (d->d_type == DT_DIR) {
      e.directory = true;
    } else if (d->d_type == DT_UNKNOWN || d->d_type == DT_LNK) {
      struct stat st;
      e.directory = stat((prefix + e.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(std::move(e));
  }
  return 0;
}

bool RealFiles::MatchName(const std::string& pattern, const std::string& name) {
  // Only "*" and "?" are wildcards: brackets and backslashes match themselves.
  // Letter case does not count, as in DOS names.
  std::string escaped;
  for (char c : pattern) {
    if (c == '[' || c == ']' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return fnmatch(escaped.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
}

int RealFiles::FreeSpace(const std::string& directory, uint64_t& bytes) {
  struct statvfs vfs;
  if (statvfs(directory.c_str(), &vfs) != 0) return errno;
  bytes = uint64_t(vfs.f_bavail) * vfs.f_frsize;
  return 0;
}

int RealFiles::CurrentDirectory(std::string& path) {
  std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
  if (!cwd) return errno;
  path = cwd.get();
  return 0;
}

std::string RealFiles::ShownName(const std::string& name) { return Cp437FromUtf8(name); }

std::string RealFiles::SystemName(const std::string& typed) { return Cp437ToUtf8(typed); }

}  // namespace platform
