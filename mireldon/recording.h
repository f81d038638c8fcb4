#pragma once
// A loaded recording and the decoder that reads one from a file.
#include <cstdint>
#include <string>
#include <vector>

#include "mireldon/snap.h"

namespace mireldon {

// Mono 16-bit samples at the file's rate; several channels are averaged.
struct Recording {
  int rate = 0;
  std::vector<int16_t> samples;
  // Where the block boundaries go when the player snaps them to pauses
  // (FindPauses at the load); empty otherwise, and nothing moves.
  PauseSnap pauses = {};

  bool Empty() const { return samples.empty(); }
};

// The rate of a file without a sound header: unsigned 8-bit mono PCM.
constexpr int kHeaderlessRate = 8000;

// Decodes the file at `path` (an absolute path) with libsndfile, or as
// headerless 8-bit PCM when libsndfile recognises no header. Returns
// status::Done and fills `out`, or an error status and leaves `out` alone.
uint8_t DecodeRecording(const std::string& path, Recording& out);

}  // namespace mireldon
