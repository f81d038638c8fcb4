// A file system that stops answering, for the tests of what the player and
// its caller do then: the files of BACKING appear under MOUNT, and a read
// that reaches past byte STALL of a file blocks, as on a hung network
// mount, until the process gets SIGUSR1 or SECONDS have passed since it was
// mounted; from then on such reads fail (EIO).
//   stall_fs BACKING MOUNT STALL SECONDS
// It runs in the foreground; SIGTERM unmounts it.
#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

std::string backing;
off_t stallAt = 0;
std::atomic<bool> failing{false};
time_t failFrom = 0;

std::string Real(const char* path) { return backing + path; }

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  return lstat(Real(path).c_str(), st) == 0 ? 0 : -errno;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags(0));
  fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags(0));
  if (strcmp(path, "/") != 0) return 0;
  if (DIR* d = opendir(backing.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') fill(buffer, e->d_name, nullptr, 0, fuse_fill_dir_flags(0));
    closedir(d);
  }
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  int fd = open(Real(path).c_str(), O_RDONLY);
  if (fd < 0) return -errno;
  fi->fh = uint64_t(fd);
  fi->direct_io = 1;  // every read comes here, none from the page cache
  return 0;
}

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
  if (argc != 5) return 2;
  backing = argv[1];
  stallAt = off_t(std::atoll(argv[3]));
  failFrom = time(nullptr) + std::atoll(argv[4]);
  signal(SIGUSR1, OnRelease);
  fuse_operations ops{};
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  ops.release = Release;
  char name[] = "stall_fs", fg[] = "-f";
  char* fargv[] = {name, fg, argv[2], nullptr};
  return fuse_main(3, fargv, &ops, nullptr);
}
