#pragma once
// One call to the player on its socket, as the editor and the player's own
// command line make it: connect, check who answers, send the request, and
// read the replies until the one that finishes the call.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "contract/protocol.h"

namespace os {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, never negative.
int Left(Clock::time_point deadline);

// How the call went.
enum class CallEnd {
  Finished,       // the player finished it: see `status`
  Unreachable,    // the path is too long for a socket, or connect, send or poll failed
  NoSocket,       // this process could make no socket
  NobodyListens,  // no socket there, or nobody accepts on it
  Silent,         // nothing taken or said before the deadline: a stopped or hung player
  OtherUser,      // the one on the other end is another user, or does not say who
  NotTheHolder,   // the one on the other end is not the process that was expected
  HungUp,         // the other end went, or sent what is no reply
  Abandoned,      // this side gave the call up (CallWatch::onWake)
};

struct CallResult {
  CallEnd end = CallEnd::Unreachable;
  uint8_t status = mireldon::status::Done;  // of a Finished call
  pid_t peer = 0;                           // the process on the other end
  bool heard = false;                       // it sent something or hung up
  std::string wavFile;                      // named by a WavFile reply
  std::string notice;                       // a Notice reply: why nothing was recorded
};

// What a call watches besides the player. A stop hangs up the sending
// half, which ends a play; the player still finishes the call.
struct CallWatch {
  int stopFd = -1;                       // readable: stop (a key press)
  std::function<bool()> stopWaiting;     // a stop that is already known
  int wakeFd = -1;                       // readable: ask onWake
  std::function<bool()> onWake;          // true when this side must end
  bool abandonAtWake = false;            // then give the call up at once, else stop it
  std::function<void(uint16_t)> onHeard; // a Progress: the position heard, or kNothingHeard
};

// Calls the player listening at `path`. `expectedPeer` > 0 is the process
// that must be on the other end. Every reply gives it `silence` more time.
CallResult CallPlayer(const std::string& path, const mireldon::Request& request, pid_t expectedPeer,
                      std::chrono::milliseconds silence, const CallWatch& watch = {});

// Asks who listens at `path` whether it is the player of the image
// (`device`, `inode`); the lock's `holder` must be the one that answers.
CallResult Identify(const std::string& path, uint64_t device, uint64_t inode, pid_t holder,
                    std::chrono::milliseconds wait, const CallWatch& watch = {});

}  // namespace os
