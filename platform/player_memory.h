#pragma once
// The resident player's side of real-mode memory: the 1 MiB address space in
// which the interrupt vectors and the player's segment lie, and the two far
// calls into that segment.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "contract/protocol.h"

namespace platform {

constexpr uint32_t kMemorySize = mireldon::kImageSize;
using mireldon::Linear;

// How a play call ended: the status (255 when it played, to its end or
// until a key stopped it), and the WAV file the sound went to when no sound
// output answered, and why the listener's takes could not be recorded.
struct PlayResult {
  uint8_t status = 255;
  std::string wavFile;
  std::string notice;
};

class PlayerMemory {
 public:
  virtual ~PlayerMemory() = default;

  virtual uint8_t ReadLinear(uint32_t address) = 0;
  virtual void WriteLinear(uint32_t address, uint8_t value) = 0;
  // Far call to the load entry of `segment` with the file name as the
  // program holds it, and the name of its transcript (empty: the player
  // looks for NAME.TXT beside it). Returns when the player has finished.
  virtual void CallLoad(uint16_t segment, const std::string& name, const std::string& text) = 0;
  // Far call to the play entry with the first and last block. Returns when
  // the play is over, or at once when a key is pressed.
  virtual PlayResult CallPlay(uint16_t segment, int16_t first, int16_t last) = 0;
  // Has the loaded recording's 64 blocks cover [from, to) hundredths of a
  // second; the player then reports the window's positions as a load does.
  // Returns the status (255 done). A player that cannot does not understand.
  virtual uint8_t CallWindow(uint16_t, uint32_t, uint32_t) { return mireldon::status::BadRequest; }

  struct Vector {
    uint16_t offset, segment;
  };
  Vector ReadVector(int n);
  uint8_t ReadFarByte(uint16_t segment, uint16_t offset) {
    return ReadLinear(Linear(segment, offset));
  }

  // The player's segment once found; offsets of the area count from its offset 0.
  void SetArea(uint16_t segment) { area_ = segment; }
  uint16_t Area() const { return area_; }
  uint8_t ReadAreaByte(uint16_t offset) { return ReadFarByte(area_, offset); }
  void WriteAreaByte(uint16_t offset, int value) {
    WriteLinear(Linear(area_, offset), static_cast<uint8_t>(value & 0xFF));
  }
  // While a play runs: the position heard at the sink, at each Progress
  // (kNothingHeard while nothing is), for the screen to follow it.
  std::function<void(uint16_t position)> heard;

  void CallLoad(const std::string& name, const std::string& text = "") { CallLoad(area_, name, text); }
  PlayResult CallPlay(int16_t first, int16_t last) { return CallPlay(area_, first, last); }
  uint8_t CallWindow(uint32_t from, uint32_t to) { return CallWindow(area_, from, to); }

 private:
  uint16_t area_ = 0;
};

// A 1 MiB image for tests that records every call. By default a load reports
// success with the positions in `recording`.
class ScriptedPlayerMemory : public PlayerMemory {
 public:
  ScriptedPlayerMemory() : image_(kMemorySize, 0) {}

  uint8_t ReadLinear(uint32_t a) override { return image_[a & (kMemorySize - 1)]; }
  void WriteLinear(uint32_t a, uint8_t v) override { image_[a & (kMemorySize - 1)] = v; }
  void CallLoad(uint16_t segment, const std::string& name, const std::string& text) override;
  PlayResult CallPlay(uint16_t segment, int16_t first, int16_t last) override;
  uint8_t CallWindow(uint16_t segment, uint32_t from, uint32_t to) override;
  using PlayerMemory::CallLoad;
  using PlayerMemory::CallPlay;
  using PlayerMemory::CallWindow;

  // Puts the player's name at vector n pointing to segment:offset.
  void InstallPlayer(int vector, uint16_t segment, uint16_t offset,
                     const std::string& name = mireldon::kPlayerName);
  void SetVector(int n, uint16_t segment, uint16_t offset);
  void WriteBytes(uint16_t segment, uint16_t offset, const std::string& bytes);

  struct Call {
    enum Kind { Load, Play, Window } kind;
    uint16_t segment;
    std::string name;            // Load
    int16_t first = 0, last = 0;  // Play
    uint32_t from = 0, to = 0;    // Window
    std::vector<uint8_t> area;   // the area bytes at the moment of the call
    std::string text;            // Load: the transcript named
  };
  const std::vector<Call>& Calls() const { return calls_; }
  std::vector<Call> PlayCalls() const;

  // What the next loads report: status 255 with these positions, or an error.
  uint8_t loadStatus = 255;
  uint16_t recordingStart = 4660, recordingEnd = 22136;
  // What the next window calls report: 255 with positions 0 to the window's
  // hundredths (to - from, or to recordingEnd when that is less), or an error.
  uint8_t windowStatus = 255;
  // What the next plays report.
  PlayResult playResult;
  // Runs at a load or play call, after the call is recorded (a test can type a
  // key "during" the play, for instance).
  std::function<void(const Call&)> onCall;

  const std::vector<uint8_t>& Image() const { return image_; }

 private:
  std::vector<uint8_t> SnapshotArea(uint16_t segment);
  std::vector<uint8_t> image_;
  std::vector<Call> calls_;
};

}  // namespace platform
