#pragma once
// The levels of the loaded recording, one per position, that the player
// writes into its image for the editor's level strip (contract/protocol.h,
// loaded::Levels): from the recording's envelope, as far as it is measured.
#include <cstddef>
#include <cstdint>

#include "mireldon/recording.h"

namespace mireldon {

// The level of position p: the loudest of envelope frames [p × unit,
// (p + 1) × unit), as far as there are `frames` of them.
uint8_t PositionLevel(const uint8_t* envelope, size_t frames, uint32_t unit, uint32_t p);

class LevelWriter {
 public:
  // A new recording (or a fresh image): nothing written yet, the count at 0.
  void Restart(uint8_t* image, uint16_t segment);
  // Writes the levels of the positions whose frames are all measured, then
  // their count. True once every position's level is written; those of a
  // measure that stopped short (its file could not be read) are 0 past it.
  bool Write(uint8_t* image, uint16_t segment, const Recording& recording);
  bool Done() const { return done_; }

 private:
  uint32_t written_ = 0;
  bool done_ = true;
};

}  // namespace mireldon
