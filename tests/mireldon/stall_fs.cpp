// A file system that stops answering, or fills, for the tests of what the
// player and its caller do then: the files of BACKING appear under MOUNT,
// and a read that reaches past byte STALL of a file blocks, as on a hung
// network mount, until the process gets SIGUSR1 or SECONDS have passed
// since it was mounted; from then on such reads fail (EIO).
//   stall_fs BACKING MOUNT STALL SECONDS [ROOM]
// With ROOM, files and directories can be made and written, on a disk of
// ROOM bytes that its files take in blocks of 4 KiB, as a real disk's: a
// write that needs a block more than is free writes what fits in the
// blocks there are and fails past them with ENOSPC (a file's own blocks
// are always rewritten).
// It runs in the foreground; SIGTERM unmounts it.
#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

namespace {

std::string backing;
off_t stallAt = 0;
std::atomic<bool> failing{false};
time_t failFrom = 0;
off_t room = -1;  // bytes; -1: read-only
constexpr off_t kBlock = 4096;

off_t Blocks(off_t bytes) { return (bytes + kBlock - 1) / kBlock; }

// The blocks BACKING's files take.
off_t BlocksUsed() {
  off_t used = 0;
  std::error_code e;
  for (auto& f : std::filesystem::recursive_directory_iterator(backing, e))
    if (f.is_regular_file(e)) used += Blocks(off_t(f.file_size(e)));
  return used;
}

std::string Real(const char* path) { return backing + path; }

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  return lstat(Real(path).c_str(), st) == 0 ? 0 : -errno;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags(0));
  fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags(0));
  if (DIR* d = opendir(Real(path).c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') fill(buffer, e->d_name, nullptr, 0, fuse_fill_dir_flags(0));
    closedir(d);
  }
  return 0;
}

int OpenAs(const char* path, int flags, mode_t mode, fuse_file_info* fi) {
  if (room < 0) flags = O_RDONLY;
  int fd = open(Real(path).c_str(), flags, mode);
  if (fd < 0) return -errno;
  fi->fh = uint64_t(fd);
  fi->direct_io = 1;  // every read and write comes here, none through the page cache
  return 0;
}

int Open(const char* path, fuse_file_info* fi) { return OpenAs(path, fi->flags, 0, fi); }
int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  return OpenAs(path, fi->flags | O_CREAT, mode, fi);
}

int Write(const char*, const char* buffer, size_t n, off_t at, fuse_file_info* fi) {
  struct stat st;
  if (fstat(int(fi->fh), &st) != 0) return -errno;
  if (fcntl(int(fi->fh), F_GETFL) & O_APPEND) at = st.st_size;
  // The blocks the file has, and those still free.
  const off_t end = (Blocks(st.st_size) + std::max<off_t>(0, room / kBlock - BlocksUsed())) * kBlock;
  if (at >= end) return -ENOSPC;
  n = std::min<size_t>(n, size_t(end - at));
  ssize_t put = pwrite(int(fi->fh), buffer, n, at);
  return put < 0 ? -errno : int(put);
}

int Truncate(const char* path, off_t size, fuse_file_info*) {
  return truncate(Real(path).c_str(), size) == 0 ? 0 : -errno;
}
int MakeDirectory(const char* path, mode_t mode) { return mkdir(Real(path).c_str(), mode) == 0 ? 0 : -errno; }
int ChangeMode(const char* path, mode_t mode, fuse_file_info*) {
  return chmod(Real(path).c_str(), mode) == 0 ? 0 : -errno;
}
int Remove(const char* path) { return unlink(Real(path).c_str()) == 0 ? 0 : -errno; }

int Read(const char*, char* buffer, size_t n, off_t at, fuse_file_info* fi) {
  if (at + off_t(n) > stallAt) {
    while (!failing && time(nullptr) < failFrom) usleep(10000);
    return -EIO;
  }
  ssize_t got = pread(int(fi->fh), buffer, n, at);
  return got < 0 ? -errno : int(got);
}

int Release(const char*, fuse_file_info* fi) {
  close(int(fi->fh));
  return 0;
}

void OnRelease(int) { failing = true; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return 2;
  backing = argv[1];
  stallAt = off_t(std::atoll(argv[3]));
  failFrom = time(nullptr) + std::atoll(argv[4]);
  if (argc == 6) room = off_t(std::atoll(argv[5]));
  signal(SIGUSR1, OnRelease);
  fuse_operations ops{};
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  ops.release = Release;
  if (room >= 0) {
    ops.create = Create;
    ops.write = Write;
    ops.truncate = Truncate;
    ops.mkdir = MakeDirectory;
    ops.chmod = ChangeMode;
    ops.unlink = Remove;
  }
  char name[] = "stall_fs", fg[] = "-f";
  char* fargv[] = {name, fg, argv[2], nullptr};
  return fuse_main(3, fargv, &ops, nullptr);
}
