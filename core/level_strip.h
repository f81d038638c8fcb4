#pragma once
// `orbeline --levels`: rows 15 to 18 under the effect screen. Rows 15 to 17
// show each block's speech level in six steps, row 18 a line of facts: the
// recording, its length and its blocks in the main menu, the block under
// the cursor in the row editor, and during a play the time being heard,
// whose block is drawn in light blue. The levels come from the player's
// image (one per position, mireldon::loaded::Levels); a recording measured
// in the background fills the strip in as they arrive. Where the player has
// aligned a transcript, row 18 shows the words of the block after its times,
// and during a play those heard, the word being heard in light blue.
#include <array>
#include <cstdint>
#include <string>

#include "core/strip_words.h"

namespace orbeline {

struct Program;

constexpr int kStripTop = 15, kStripBottom = 17, kInfoRow = 18;
constexpr int kLevelSteps = 6;
constexpr int kStepDepth = 12;  // half decibels: 6 dB a step, none from 36 dB below the loudest

struct LevelStrip {
  bool on = false;     // --levels
  bool shown = false;  // the effect screen stands: rows 15 to 18 are the strip's
  enum class Facts { Recording, Block } facts = Facts::Recording;
  int factsBlock = 1;      // Facts::Block: the block under the cursor
  std::string recording;   // the name of the last recording loaded
  uint32_t ready = 0;      // the player's count of levels when last read
  bool pending = false;    // more levels are to come
  std::array<int, 64> level{};  // per block: -1 not measured yet, 0 no speech, else its level
  bool playing = false;
  uint16_t heard = 0xFFFF;  // the position being heard, during a play
  uint16_t turn = 0;        // mireldon::kYourTurn or kYourTake during a recorded pause; else 0
  StripWords words;         // the transcript's words, as far as they are aligned
};

// A block's level from the levels of its positions: the 90th percentile
// (nearest rank) of those that are not digital silence; 0 when all are.
int BlockLevel(const uint8_t* levels, size_t count);
// The steps 0..6 of a block's level against the loudest block's.
int LevelStep(int level, int loudest);
// m:ss.cc, or h:mm:ss from an hour on.
std::string TimeText(uint64_t hundredths);

// After a load or a window's move: the levels of the new recording are
// read from the start.
void StartLevels(Program& p, const std::string& name);
// After a load: its words are looked for afresh.
void StartWords(Program& p);
// Reads the levels that have come since the last look, and the words when
// the alignment's file or state has changed, and redraws what changed.
void RefreshLevels(Program& p);
// Whether levels or words are still to come (the key reader looks again meanwhile).
bool LevelsPending(const Program& p);
// Rows 15 to 18 as the strip and the facts stand; nothing unless shown.
void DrawLevels(Program& p);
// The screen that owns rows 15 to 18 changes: the effect screen stands or
// something else covers them.
void ShowLevels(Program& p, bool shown);
// The facts line: the recording's, or those of the block under the cursor.
void ShowRecordingFacts(Program& p);
void ShowBlockFacts(Program& p, int block);
// During a play: the position heard (mireldon::kNothingHeard: none yet);
// and the still picture again after it.
void ShowHeard(Program& p, uint16_t position);
void EndHeard(Program& p);

}  // namespace orbeline
