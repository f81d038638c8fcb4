#pragma once
// Aligns a transcript to a recording with the English acoustic model of
// pocketsphinx, and keeps the result in a cache keyed by the contents of
// both files.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "mireldon/words.h"

namespace mireldon {

struct Recording;

// The model is made for 16 kHz: every piece is resampled to it.
constexpr int kModelRate = 16000;
// The longest piece handed to the decoder at once, which bounds its memory.
constexpr int kPieceSeconds = 30;

struct AlignProgress {
  std::function<void(int permille)> progress;
  // The words so far, after the 1st, 2nd, 4th, 8th... piece: early words
  // at a cost that stays in proportion to the text.
  std::function<void(const Alignment& sofar)> partial;
};

// Places the words of `text` in `recording`. Words the dictionary lacks are
// skipped (counted in `unknown`). Empty when the model cannot be loaded.
std::optional<Alignment> AlignText(const Recording& recording, const std::vector<TextWord>& text,
                                   const AlignProgress& callbacks = {}, std::string* error = nullptr);

// $XDG_CACHE_HOME/orbeline, else $HOME/.cache/orbeline; empty without either.
std::string CacheDirectory(const char* xdgCacheHome, const char* home);
// Makes the directory (and its parent) if need be: true when it is a real
// directory of ours, mode 0700, not reached through a link at its last step.
bool MakeCacheDirectory(const std::string& directory, std::string& error);
// The cache file of a recording and a text: named by a hash of both
// contents. Empty when either cannot be read.
std::string CacheFile(const std::string& directory, const std::string& recording,
                      const std::string& text, std::string& error);
// Written whole under another name, then renamed into place.
bool WriteCache(const std::string& file, const Alignment& a, std::string& error);

// The words of a recording and a text (paths), from the cache, else aligned
// (the recording loaded here unless `loaded` is given) and put in it.
struct CachedRun {
  AlignProgress callbacks;
  std::function<void(const std::string& file)> found;  // the cache file, once named
  // The words so far go into the cache file's name with ".part" after it
  // (removed at the end), and this is told of it.
  std::function<void(const std::string& file)> partial;
  std::string file, error;
  bool cached = false;
};
std::optional<Alignment> CachedAlignment(const std::string& recording, const std::string& text,
                                         const Recording* loaded, CachedRun& run);

// What the aligner program prints on its standard output, a line each:
//   cache PATH            where the result goes
//   partial PATH          the words so far are in this file
//   progress PERMILLE
//   done SCORE PLACED WORDS UNKNOWN aligned|cached
//   failed TEXT
// Aligns (or reads the cache of) one recording and text, printing those.
// Returns the process's exit status.
int RunAligner(const std::string& recording, const std::string& text);

}  // namespace mireldon
