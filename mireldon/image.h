#pragma once
// The player's place in the 1 MiB memory image: the interrupt vector table at
// linear 0, and the player's own segment, whose offsets 0..831 are the area
// and which holds the player's name above it.
#include <cstdint>
#include <cstring>

#include "contract/protocol.h"

namespace mireldon {

// Callers find the segment through the vector; nothing may assume this value.
constexpr uint16_t kSegment = 0x1000;
constexpr uint16_t kNameOffset = 0x0400;
constexpr int kFirstVector = 0x60, kLastVector = 0x67;

inline uint8_t* AreaOf(uint8_t* image) { return image + Linear(kSegment, 0); }

// Writes the name and points the first free vector of 60h..67h at it.
// Returns the vector, or -1 when all eight are taken.
inline int InstallPlayer(uint8_t* image) {
  for (int n = kFirstVector; n <= kLastVector; ++n) {
    uint8_t* v = image + 4 * n;
    if (v[0] | v[1] | v[2] | v[3]) continue;
    std::memcpy(image + Linear(kSegment, kNameOffset), kPlayerName, std::strlen(kPlayerName));
    v[0] = kNameOffset & 0xFF;
    v[1] = kNameOffset >> 8;
    v[2] = kSegment & 0xFF;
    v[3] = kSegment >> 8;
    return n;
  }
  return -1;
}

// Takes the name out of memory, so that nobody finds the player any more.
inline void RemovePlayer(uint8_t* image, int vector) {
  std::memset(image + Linear(kSegment, kNameOffset), 0, std::strlen(kPlayerName));
  if (vector >= 0) std::memset(image + 4 * vector, 0, 4);
}

}  // namespace mireldon
