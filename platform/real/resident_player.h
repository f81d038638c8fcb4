#pragma once
// The player memory of a real system: the 1 MiB image that the resident
// player MIRELDON shares through its runtime directory, and its two far
// calls made through the player's socket.
#include <cstdint>
#include <string>
#include <vector>

#include "contract/protocol.h"
#include "platform/player_memory.h"

namespace platform {

class ResidentPlayerMemory : public PlayerMemory {
 public:
  // Finds the player's runtime directory as the player does. With no live
  // player there (no usable directory, no image, a wrong size, nobody
  // holding the lock) the memory is all zeros and nobody is found in it.
  ResidentPlayerMemory();
  ~ResidentPlayerMemory() override;
  ResidentPlayerMemory(const ResidentPlayerMemory&) = delete;
  ResidentPlayerMemory& operator=(const ResidentPlayerMemory&) = delete;

  uint8_t ReadLinear(uint32_t address) override { return image_[address & (kMemorySize - 1)]; }
  void WriteLinear(uint32_t address, uint8_t value) override {
    image_[address & (kMemorySize - 1)] = value;
  }
  // A call that the player does not take (none listens, it does not answer
  // in time, it has gone) returns at once; a failed load leaves its error
  // number, never 255, at LoadStatus.
  void CallLoad(uint16_t segment, const std::string& name) override;
  void CallPlay(uint16_t segment, int16_t first, int16_t last) override;
  using PlayerMemory::CallLoad;
  using PlayerMemory::CallPlay;

  // Whether the image of a live player is mapped.
  bool Attached() const { return mapped_; }
  const std::string& Directory() const { return directory_; }

 private:
  // Makes one call; returns the player's final status, or the error.
  uint8_t Call(const std::vector<uint8_t>& request);
  mireldon::Request NewRequest(mireldon::Call call, uint16_t segment) const;

  std::string directory_;
  uint8_t* image_ = nullptr;
  bool mapped_ = false;
  std::vector<uint8_t> zeros_;  // the image when no player is there
  uint64_t imageDevice_ = 0, imageInode_ = 0;
};

}  // namespace platform
