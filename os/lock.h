#pragma once
// Write locks on files (fcntl record locks): the player's lock on its
// runtime directory, the editor's on the memory image.
#include <sys/types.h>

namespace os {

// Takes the write lock on the first `length` bytes of `fd` (0: the whole
// file) without waiting; false when another process holds it (errno says).
bool TryWriteLock(int fd, off_t length = 0);

// The process that holds a lock there: 0 when none does, -1 when one does
// but its number is unknown (it lives in another PID namespace).
pid_t LockHolder(int fd, off_t length = 0);
// The holder of the whole file `name` in the directory `dirFd` (0: no such file).
pid_t LockHolderAt(int dirFd, const char* name);

}  // namespace os
