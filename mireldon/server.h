#pragma once
// Serves the load and play calls that come through the socket, one at a
// time, until a stop signal arrives.
#include <csignal>

#include "contract/protocol.h"
#include "mireldon/output.h"
#include "mireldon/recording.h"
#include "mireldon/render.h"
#include "mireldon/runtime.h"

namespace mireldon {

class Server {
 public:
  // `stop` is set by the signal handlers; `waitMask` is the signal mask
  // under which the server waits, with the stop signals let through.
  Server(Installation& in, Output& out, const volatile sig_atomic_t& stop,
         const sigset_t& waitMask, SoundOptions options = {})
      : in_(in), out_(out), stop_(stop), waitMask_(waitMask), snapToPauses_(options.snapToPauses) {
    renderer_.KeepPitch(options.keepPitch);
  }

  void Run();

 private:
  void Serve(int client);
  uint8_t ReadRequest(int client, Request& request);
  uint8_t Check(const Request& request) const;
  static std::string WithFoldedCase(const std::string& path);
  uint8_t Load(const Request& request);
  uint8_t Play(int client, const Request& request);
  bool KeepPlaying(int client);
  void TurnAwayCallers();

  Installation& in_;
  Output& out_;
  const volatile sig_atomic_t& stop_;
  const sigset_t& waitMask_;
  const bool snapToPauses_;
  Recording recording_;
  Renderer renderer_;
};

}  // namespace mireldon
