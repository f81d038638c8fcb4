#pragma once
// What --denoise and --loudness do to a recording, once, when it is loaded:
// plays then read the cleaned and evened frames as they read any others.
#include <optional>
#include <string>

#include "mireldon/recording.h"
#include "mireldon/render.h"

namespace mireldon {

// The loudest and quietest targets that --loudness takes.
constexpr double kLowestLoudness = -50, kHighestLoudness = -5;
// The target of --loudness VALUE (LUFS, a decimal number), or none when the
// value is not one or lies outside them.
std::optional<double> ParseLoudness(const std::string& value);
// The words of a command line that gave a wrong value.
std::string LoudnessError(const std::string& value);

// Cleans the recording's frames (denoise), then finds its pauses when the
// options snap to them, then brings each block of the grid (where the
// pauses moved its boundaries) to the target loudness; its envelope is
// measured again over what the plays will hear. Nothing changes when
// neither option is on. A recording read from its file as it plays is left
// as it is.
void PrepareSound(Recording& recording, const SoundOptions& options);

}  // namespace mireldon
