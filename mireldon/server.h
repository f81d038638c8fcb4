#pragma once
// Serves the load and play calls that come through the socket, one at a
// time, until a stop signal arrives. Requests are read from every
// connection at once; the first to become whole is served, and any other
// that becomes whole meanwhile is turned away as busy. While a call runs, a
// watcher thread keeps its caller informed and notices when the caller
// stops the play or hangs up.
#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "contract/protocol.h"
#include "mireldon/levels.h"
#include "mireldon/aligning.h"
#include "mireldon/output.h"
#include "mireldon/recording.h"
#include "mireldon/render.h"
#include "mireldon/runtime.h"
#include "mireldon/takes.h"

struct pollfd;

namespace mireldon {

class Server {
 public:
  // `stop` is set by the signal handlers; `waitMask` is the signal mask
  // under which the server waits, with the stop signals let through.
  // `wavIsFallback`: the output writes WAV files only when nothing else
  // answers (no output was chosen).
  Server(Installation& in, Output& out, const volatile sig_atomic_t& stop,
         const sigset_t& waitMask, bool wavIsFallback, SoundOptions sound = {},
         TakeSettings takes = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Run();

  // Connections held open at most; the oldest goes when another comes.
  static constexpr size_t kMaxConnections = 64;

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    int fd;
    std::vector<uint8_t> bytes;
    Clock::time_point deadline;  // for the request to be whole
  };
  struct Whole {
    int fd;
    Request request;
  };
  // What the watcher saw of the caller during a call.
  struct Watch {
    int client = -1;
    int wake = -1;  // eventfd: the call is over
    std::atomic<bool> stopAsked{false}, hungUp{false};
    bool play = false;
    std::atomic<uint32_t> heard{0};
    std::atomic<int> turn{0};  // TakeSession::Turn: the listener's turn or take, told instead of the position  // block << 16 | position heard at the sink; 0: nothing yet
    // Counted up as the call's work moves (a piece read, decoded or
    // written): Progress goes out only while it moves.
    std::atomic<uint64_t> moved{0};
  };

  // Waits up to `timeoutMs` (-1: until something happens) for connections
  // and requests; `extra` are polled too and get their revents. During a
  // call (`serving`), or with one waiting already, whole requests are
  // answered Busy.
  void Pump(int timeoutMs, bool serving, pollfd* extra = nullptr, size_t extraCount = 0);
  // How far the call's work has got: its own count and the recordings' reads.
  static uint64_t Moved(const Watch& watch);
  // Within a second: with the caller's 2 s limit, a call that stopped moving
  // is given up in under 3 s.
  static constexpr std::chrono::milliseconds kStillMoving{750};
  void AcceptAll();
  // False when the connection has gone from connections_ (answered, or whole).
  bool Receive(size_t index, bool serving);
  void Close(size_t index);
  void ExpireRequests();
  int NextDeadlineMs() const;

  void Serve(const Whole& call);
  uint8_t Check(const Request& request) const;
  static std::string WithFoldedCase(const std::string& path);
  uint8_t Load(const Request& request, Watch& watch);
  uint8_t Play(const Request& request, Watch& watch);
  uint8_t SetWindow(const Request& request);
  void Watcher(Watch& watch);
  bool KeepImage();
  void StartAligning(const Request& request, const std::string& recording);
  void PutWords();
  void SnapToWords();

  Installation& in_;
  Output& out_;
  const bool wavIsFallback_;
  const bool snapToPauses_;
  const bool snapToWords_;
  bool wordsSnapped_ = false;  // the loaded recording's boundaries went to its words
  const SoundOptions sound_;  // what a load does to the recording
  const volatile sig_atomic_t& stop_;
  const sigset_t& waitMask_;
  int changes_ = -1;  // inotify on the runtime directory
  std::vector<Connection> connections_;
  std::optional<Whole> whole_;  // the request to serve next
  Recording recording_;
  bool preparing_ = false;  // its status line says it is being prepared
  LevelWriter levels_;
  Renderer renderer_;
  const TakeSettings takes_;
  Aligner aligner_;
};

}  // namespace mireldon
