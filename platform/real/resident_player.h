#pragma once
// The player memory of a real system: the 1 MiB image that the resident
// player MIRELDON shares through its runtime directory, and its two far
// calls made through the player's socket.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contract/protocol.h"
#include "os/player_call.h"
#include "platform/player_memory.h"

namespace platform {

// What a call watches besides the player: a key ends a play, a signal ends
// any call.
struct CallWatch {
  int inputFd = -1;                  // the terminal: a byte there is a key press
  std::function<bool()> keyWaiting;  // keys already read from it and not yet taken
  int wakeFd = -1;                   // readable when a signal came
  std::function<bool()> onWake;      // deals with it; true when the program must end
};

class ResidentPlayerMemory : public PlayerMemory {
 public:
  // Finds the player's runtime directory as the player does. With no live
  // player there (no usable directory, no image, a wrong size, nobody
  // holding the lock, or a holder that does not answer on the socket as the
  // player) the memory is all zeros and nobody is found in it.
  // While it is mapped, this editor holds the image's editor lock.
  ResidentPlayerMemory();
  ~ResidentPlayerMemory() override;
  ResidentPlayerMemory(const ResidentPlayerMemory&) = delete;
  ResidentPlayerMemory& operator=(const ResidentPlayerMemory&) = delete;

  uint8_t ReadLinear(uint32_t address) override { return image_[address & (kMemorySize - 1)]; }
  void WriteLinear(uint32_t address, uint8_t value) override {
    address &= kMemorySize - 1;
    image_[address] = value;
    written_[address] = value;
  }
  // A call that the player does not take (none listens, it is silent for
  // 2 s, it has gone) returns then; a failed load leaves its error number,
  // never 255, at LoadStatus. A player that was restarted is found again
  // first: the bytes written here are put back and the last recording is
  // loaded again, with its transcript.
  void CallLoad(uint16_t segment, const std::string& name, const std::string& text) override;
  PlayResult CallPlay(uint16_t segment, int16_t first, int16_t last) override;
  uint8_t CallWindow(uint16_t segment, uint32_t from, uint32_t to) override;
  using PlayerMemory::CallLoad;
  using PlayerMemory::CallPlay;
  using PlayerMemory::CallWindow;

  void Watch(CallWatch watch) { watch_ = std::move(watch); }

  // Whether the image of a live player is mapped.
  bool Attached() const { return mapped_; }
  // The process of another editor that uses this player, or 0.
  pid_t OtherEditor() const { return otherEditor_; }
  const std::string& Directory() const { return directory_; }

 private:
  struct Outcome {
    uint8_t status = mireldon::status::Done;
    bool nobodyListens = false;  // no socket, or nobody accepts on it
    std::string wavFile;
    std::string notice;
  };
  struct LastLoad {
    std::string cwd, name, text;
    uint16_t start = 0, end = 0;
    std::optional<std::pair<uint32_t, uint32_t>> window;  // given after it, in hundredths
  };
  bool Attach();
  void Detach();
  bool HolderIsThePlayer(pid_t holder);
  uint8_t FindAgain(uint16_t segment);
  Outcome Call(mireldon::Request request, bool play);
  std::string SocketPath() const;
  os::CallWatch WatchFor(bool play) const;
  mireldon::Request WindowRequest(uint16_t segment, uint32_t from, uint32_t to) const;
  mireldon::Request LoadRequest(uint16_t segment, const std::string& cwd, const std::string& name,
                                const std::string& text) const;
  uint16_t Position(uint16_t segment, uint16_t offset);
  bool KeyWaiting() const;

  std::string directory_;
  uint8_t* image_ = nullptr;
  bool mapped_ = false;
  bool everMapped_ = false;
  int memoryFd_ = -1;
  pid_t otherEditor_ = 0;
  std::vector<uint8_t> zeros_;  // the image when no player is there
  uint64_t imageDevice_ = 0, imageInode_ = 0;
  std::map<uint32_t, uint8_t> written_;  // every byte this editor wrote, to put back
  std::optional<LastLoad> lastLoad_;
  CallWatch watch_;
};

}  // namespace platform
