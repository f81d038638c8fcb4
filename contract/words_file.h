#pragma once
// The words file that the player's aligner writes and the editor reads:
// every word of a transcript with where it was placed in the recording.
// Pure: no OS header, no I/O.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mireldon {

// Where a word went, in milliseconds from the recording's start; both -1
// when it could not be placed.
struct PlacedWord {
  std::string written;
  int64_t startMs = -1, endMs = -1;
  bool Placed() const { return startMs >= 0; }
  bool operator==(const PlacedWord&) const = default;
};

// The outcome of one alignment of a text to a recording.
struct Alignment {
  std::vector<PlacedWord> words;  // every word of the text, in its order
  size_t unknown = 0;  // words the dictionary lacks, which were skipped
  size_t Placed() const;
  // Of every word of the text, the share placed, in percent (rounded down);
  // 0 for a text without words.
  int Score() const;
};

// Below this score the text is taken not to be the recording's.
constexpr int kMatchingScore = 60;

// The cache file: a header line, a line of counts, then one line per word:
// "START END WORD" in milliseconds, or "- - WORD" for a word not placed.
//   orbeline-words 1
//   words 120 placed 117 unknown 2 score 97
//   0 420 Good
//   - - Xqzt

inline size_t Alignment::Placed() const {
  return size_t(std::count_if(words.begin(), words.end(), [](const auto& w) { return w.Placed(); }));
}

inline int Alignment::Score() const { return words.empty() ? 0 : int(Placed() * 100 / words.size()); }

inline std::string FormatAlignment(const Alignment& a) {
  std::string out = "orbeline-words 1\n";
  out += "words " + std::to_string(a.words.size()) + " placed " + std::to_string(a.Placed()) +
         " unknown " + std::to_string(a.unknown) + " score " + std::to_string(a.Score()) + "\n";
  for (const auto& w : a.words) {
    out += w.Placed() ? std::to_string(w.startMs) + " " + std::to_string(w.endMs) : std::string("- -");
    out += " " + w.written + "\n";
  }
  return out;
}

// Empty when the text is not such a file.
inline std::optional<Alignment> ParseAlignment(std::string_view text) {
  auto line = [&]() -> std::optional<std::string_view> {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view l = text.substr(0, end);
    text.remove_prefix(end + 1);
    return l;
  };
  auto number = [](std::string_view& l, int64_t& v) {
    auto [p, e] = std::from_chars(l.data(), l.data() + l.size(), v);
    if (e != std::errc() || v < 0) return false;
    l.remove_prefix(size_t(p - l.data()));
    return true;
  };
  auto word = [](std::string_view& l, std::string_view w) {
    if (l.substr(0, w.size()) != w) return false;
    l.remove_prefix(w.size());
    return true;
  };
  auto head = line();
  if (!head || *head != "orbeline-words 1") return std::nullopt;
  auto counts = line();
  int64_t total, placed, unknown, score;
  if (!counts || !word(*counts, "words ") || !number(*counts, total) || !word(*counts, " placed ") ||
      !number(*counts, placed) || !word(*counts, " unknown ") || !number(*counts, unknown) ||
      !word(*counts, " score ") || !number(*counts, score) || !counts->empty())
    return std::nullopt;
  Alignment a;
  a.unknown = size_t(unknown);
  for (int64_t i = 0; i < total; ++i) {
    auto l = line();
    if (!l) return std::nullopt;
    PlacedWord w;
    if (!word(*l, "- - ")) {
      if (!number(*l, w.startMs) || !word(*l, " ") || !number(*l, w.endMs) || !word(*l, " ") ||
          w.endMs < w.startMs)
        return std::nullopt;
    }
    if (l->empty()) return std::nullopt;
    w.written = std::string(*l);
    a.words.push_back(std::move(w));
  }
  if (!text.empty() || int64_t(a.Placed()) != placed) return std::nullopt;
  return a;
}

}  // namespace mireldon
