/*
 * Takes and queries fcntl write locks through one helper that fills in the request.
 */
#include "os/lock.h"

#include <fcntl.h>
#include <unistd.h>

namespace os {

namespace {

bool Lock(int fd, int command, off_t length, struct flock& l) {
  l = {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_len = length;
  return fcntl(fd, command, &l) == 0;
}

}  // namespace

bool TryWriteLock(int fd, off_t length) {
  struct flock l;
  return Lock(fd, F_SETLK, length, l);
}

pid_t LockHolder(int fd, off_t length) {
  struct flock l;
  // F_GETLK overwrites the request with its answer: F_UNLCK when nothing stands in the way, else
  // the lock that does, with its holder.
  if (fd < 0 || !Lock(fd, F_GETLK, length, l) || l.l_type == F_UNLCK) return 0;
  return l.l_pid > 0 ? l.l_pid : -1;
}

pid_t LockHolderAt(int dirFd, const char* name) {
  int fd = openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  pid_t holder = LockHolder(fd);
  if (fd >= 0) close(fd);
  return holder;
}

}  // namespace os
