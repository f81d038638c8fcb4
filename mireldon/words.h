#pragma once
// The words of a transcript and where the aligner placed them in the
// recording: splitting the text, the cache file that holds the result, and
// the block boundaries that move into the gaps between words.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/words_file.h"

namespace mireldon {

// A word of the text as written ("Don't", "1984"), and its dictionary form
// (lower case, ASCII letters, digits and apostrophes only).
struct TextWord {
  std::string written, spelled;
  bool opensSentence = false;  // the first word, or one after . ! or ?
};

// The words of UTF-8 text: runs of letters, digits and inner apostrophes;
// anything else (punctuation, spaces, symbols) separates them. Letters
// outside ASCII stay in the written word and make it one the dictionary
// cannot know.
std::vector<TextWord> SplitWords(std::string_view text);

// The transcript that lies beside a recording: NAME.TXT for NAME.SPK (or a
// name without an extension), in the same directory.
std::string TranscriptBeside(const std::string& recording);

// A cache file, read without following a link; empty when it is missing or
// not such a file.
std::optional<Alignment> ReadCache(const std::string& file);

// Where each boundary of `grid` (sample numbers, ascending, the recording's
// start and end first and last) goes when it snaps to the gaps between the
// placed words of a recording at `rate`: into the nearest gap within a
// quarter of the shorter neighbouring block (at most 300 ms), to the gap's
// middle or as near it as that reach allows; a boundary already in a gap
// stays. A boundary with no gap in reach takes its place from `fallback`
// (the pause snap, or the grid itself). The silence before the first and
// after the last word count as gaps.
std::vector<size_t> SnapToWords(const std::vector<size_t>& grid, const std::vector<PlacedWord>& words,
                                int rate, const std::vector<size_t>& fallback);

struct Recording;
class PauseSnap;
// The boundaries of a loaded recording's grid snapped to the gaps of
// `words`; those out of reach of a gap snap to pauses once the envelope is
// measured (without waiting for it), else stay.
PauseSnap WordSnap(const Recording& recording, const std::vector<PlacedWord>& words);

}  // namespace mireldon
