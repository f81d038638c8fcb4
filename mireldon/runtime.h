#pragma once
// The player's runtime directory and its files: the lock that a live player
// holds, the memory image, and the call socket.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "contract/protocol.h"
#include "mireldon/log.h"

namespace mireldon {

// Opens the runtime directory, making it first when `create` is set. Returns
// its descriptor, or -1 with `error` set; an empty error means it is absent.
int OpenRuntimeDirectory(const std::string& directory, bool create, std::string& error);

// The process that holds the directory's lock, or 0 if none does (-1: one
// does, but its number is unknown). Never call these in the player itself:
// closing the lock file would drop its lock.
int OpenLock(int dirFd);
pid_t LockHolder(int lockFd);

// Who lives in the directory. The lock alone proves nothing: any process
// can hold it. The player is the lock's holder that answers an identify
// call on the socket, as that same process, within `waitMs`.
struct Resident {
  enum class Kind {
    None,      // nobody holds the lock
    Player,    // the holder answers as the player
    Silent,    // the holder takes the call but does not answer (stopped, hung)
    Stranger,  // the holder does not listen on the socket, or is not who answers
  } kind = Kind::None;
  pid_t pid = 0;  // the lock's holder (-1: its number is unknown)
};
Resident WhoIsResident(const std::string& directory, int dirFd, int waitMs = kSilenceMs);

// Whether `pid` runs the same program file as this process.
bool RunsThisProgram(pid_t pid);

struct Installation {
  std::string directory;
  int dirFd = -1, lockFd = -1, memoryFd = -1, listenFd = -1;
  uint8_t* image = nullptr;  // the shared 1 MiB memory image
  uint64_t imageDevice = 0, imageInode = 0;
  int vector = -1;
  bool locked = false;  // the files are ours to remove
};

enum class InstallResult { Installed, AlreadyResident, Failed };

// Takes the lock, puts a fresh memory image with the player in it in place
// of any earlier one, and opens the socket. A killed player's files are
// taken over. `dirFd` passes to the installation.
InstallResult Install(Installation& in, int dirFd, std::string& error);

// Whether the image named memory is still the player's own, whole.
bool ImageInPlace(const Installation& in);
// Puts a fresh image, with the player in it, in place of a damaged or
// replaced one; false (and the old one kept) when that fails.
bool RenewImage(Installation& in, std::string& error);

// Takes the player's name out of memory and removes its files (only those of
// a player that holds the lock). Also undoes a failed Install.
void Uninstall(Installation& in);

// Besides its process number, the lock file holds what --status tells of
// the player, a line "name=value" each (the options, the output, the file
// of the recording loaded last).
void PutStatusLine(const Installation& in, const std::string& name, std::string value);
// The lock file's text, read by another process; empty when there is none.
std::string LockText(int dirFd);
// The value of the line `name` of a lock file's text; empty when it has none.
std::string StatusLine(const std::string& lockText, const std::string& name);

// Removes the files of a player that died; false if a live one holds them.
bool RemoveLeftovers(const std::string& directory, int dirFd);

}  // namespace mireldon
