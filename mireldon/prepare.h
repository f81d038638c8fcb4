#pragma once
// What --denoise and --loudness do to a recording, once, when it is loaded:
// plays then read the cleaned and evened frames as they read any others.
#include <optional>
#include <string>
#include <vector>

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

// What a load does with the options (nothing when neither is on). A held
// recording: its frames are cleaned (denoise), its envelope measured again
// over them, its pauses found when the options snap to them, its loudness
// measured, and the gains made for its blocks. A streamed one: all of it on
// a thread of its own, reading the file from its start (the cleaned frames
// go to a file of the player's own); the plays hear the recording as it is
// until FollowBlocks takes what the thread made. The envelope and the
// pauses are the cleaned sound's, before the gains: the gains follow the
// blocks, and the blocks never follow the gains.
void PrepareSound(Recording& recording, const SoundOptions& options);

// Brings the recording up to date with its blocks as they stand, before a
// play and after a window or a load: takes a streamed recording's
// preparation once it is done (`wait`: waits for it), snaps the boundaries
// (`snap`) once the envelope is whole, and makes the gains again when the
// blocks moved.
void FollowBlocks(Recording& recording, bool snap, bool wait = false);

// The block boundaries as they stand: the window's grid, or where the
// pauses moved them.
std::vector<size_t> BlocksOf(const Recording& recording);

// The streamed side (prepare_stream.cpp): starts the thread, and takes what
// it made once it is done.
void StartPreparing(Recording& recording, const SoundOptions& options);
void TakePrepared(Recording& recording, bool wait);
// Whether a streamed recording's preparation is still going on.
bool Preparing(const Recording& recording);

}  // namespace mireldon
