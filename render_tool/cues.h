#pragma once
// Where each pass and each pause lies in a rendered play, and the cue files
// that say so: for subtitles, for annotation, for a spreadsheet.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mireldon/recording.h"

namespace render_tool {

// A word of an aligned transcript, in frames of the recording.
struct TimedWord {
  std::string text;
  uint64_t from = 0, to = 0;
};

// One stretch of the rendered sound, in its frames.
struct Cue {
  uint64_t from = 0, to = 0;
  int block = 0;            // the table entry that plays it
  int first = 0, last = 0;  // the blocks heard (a group's whole stretch spans several)
  int pass = 0, passes = 0; // "pass of passes"; 0 for a pause
  std::string words;        // of the transcript, where one is given
  bool Pause() const { return pass == 0; }
  std::string Label() const;  // "Block 7, pass 2 of 3", "Blocks 2-3, ...", "Pause"
};

// The cues of blocks first..last of `area` as the renderer plays them: its
// sound is exactly its passes' and pauses' frames in order, whatever keeping
// the pitch or lengthening pauses does inside a pass. Empty stretches get
// no cue. A pass's words are those that start in its stretch, as a word
// that crosses a boundary belongs to the block where it starts.
std::vector<Cue> PlanCues(const mireldon::Recording& recording, const uint8_t* area, int first, int last,
                          const std::vector<TimedWord>& words = {});

// What a played group is: a block's passes and its pause, or a repeat or
// echo group's. Its cues, its frames, and its file name: "B07", "B07-09".
struct Group {
  int first = 0, last = 0;
  uint64_t from = 0, to = 0;
  std::string Name() const;
};
std::vector<Group> GroupsOf(const std::vector<Cue>& cues);

enum class CueFormat { Srt, Vtt, TextGrid, Tsv };
std::optional<CueFormat> CueFormatOfName(const std::string& name);  // "srt", ...
const char* ExtensionOf(CueFormat format);                          // ".srt", ...

// The file's text for cues over a sound of `frames` frames at `rate`.
// SRT and VTT times are rounded to the nearest millisecond, so that cues
// that meet in a frame meet in the file too.
std::string WriteCues(CueFormat format, const std::vector<Cue>& cues, uint64_t frames, int rate);

// Writes `text` into `path` whole or not at all; the error's text, or nothing.
std::optional<std::string> WriteTextFile(const std::string& path, const std::string& text, bool replace);

}  // namespace render_tool
