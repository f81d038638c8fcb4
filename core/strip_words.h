#pragma once
// The words of the recording's transcript as row 18 shows them under the
// blocks: the words file that the player's aligner writes, a block's words,
// and a line of them that fits the row. Pure: the image and the file are
// read in core/level_strip.cpp.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbeline {

struct ShownWord {
  std::string text;  // CP437 codes
  int64_t startMs = 0, endMs = 0;  // from the recording's start
};

// The alignment as the editor last read it from the player's image.
struct StripWords {
  bool fresh = true;       // nothing read since the last load
  uint8_t state = 0;       // mireldon::words::State
  uint8_t score = 0;
  uint16_t permille = 0;
  std::string path;        // the words file last read
  std::vector<ShownWord> words;  // its placed words, by start
};

// What a terminal can show of a text: code page 437 has no glyph for
// control codes, which stand for themselves there.
std::string ShownText(std::string text);

// The placed words of a words file, by start; none when it is not one.
std::vector<ShownWord> ShownWords(std::string_view file);

// The words that start in [fromMs, toMs): a word that crosses a block's end
// is the block's where it starts. Indices into `words`.
std::pair<size_t, size_t> WordsIn(const std::vector<ShownWord>& words, int64_t fromMs, int64_t toMs);

// What the alignment's state says by itself: how far it is, a text that
// does not match (`compact`: in fewer columns), a failure; else nothing.
std::string AlignmentText(const StripWords& w, bool compact);

// Words in at most `room` columns, one blank apart. Where they do not all
// fit, a mark stands for those left out on either side; `current` (an
// index, or -1) is always shown: the words go by pages of a row each.
struct WordLine {
  std::string text;
  size_t markFrom = 0, markLength = 0;  // the current word's columns in text (to mark)
};
WordLine FitWords(const std::vector<std::string>& words, size_t room, int current);

constexpr uint8_t kCutBefore = 174, kCutAfter = 175;  // « and » of code page 437

}  // namespace orbeline
