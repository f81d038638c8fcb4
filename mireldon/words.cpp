/*
 * Splits a transcript into words, reads a stored alignment of them, and moves block boundaries
 * into the silence between placed words. SplitWords walks the bytes once, leaning on Separator and
 * Apostrophe to decide where a word ends. WordSnap prepares a recording's grid and a fallback for
 * it, then SnapToWords turns the words' times into gaps and picks one for each inner boundary. The
 * functions share no state, but grid, fallback and word times must all count from the same start.
 */
#include "mireldon/words.h"

#include <algorithm>
#include <charconv>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>

#include "mireldon/recording.h"
#include "mireldon/snap.h"

namespace mireldon {

namespace {

// The bytes of a separator at text[i], or 0 inside a word: ASCII other than
// letters and digits, general punctuation (U+2000..U+206F: dashes, quotation
// marks, spaces) and Latin-1 punctuation (U+0080..U+00BF: no-break space,
// guillemets). Other bytes of multi-byte UTF-8 count as letters, so that no
// word of another script is split.
size_t Separator(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return std::isalnum(c) ? 0 : 1;
  // A lead byte that ends the text sees 0 here and so counts as a letter.
  const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
  if (c == 0xE2 && (next == 0x80 || next == 0x81)) return std::min<size_t>(3, text.size() - i);
  if (c == 0xC2 && next >= 0x80 && next <= 0xBF) return 2;
  return 0;
}

// An apostrophe (' or U+2019) joins letters into one word.
size_t Apostrophe(std::string_view text, size_t i) {
  if (text[i] == '\'') return 1;
  return text.substr(i, 3) == "\xE2\x80\x99" ? 3 : 0;
}

}  // namespace

std::string TranscriptBeside(const std::string& recording) {
  // A dot counts only after the last slash: "a.b/take" becomes "a.b/take.TXT", not "a.TXT".
  const size_t slash = recording.rfind('/'), dot = recording.rfind('.');
  const bool extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (extension ? recording.substr(0, dot) : recording) + ".TXT";
}

std::vector<TextWord> SplitWords(std::string_view text) {
  std::vector<TextWord> words;
  bool opens = true;
  for (size_t i = 0; i < text.size();) {
    if (size_t s = Separator(text, i)) {
      // Once set, this lasts through further separators until a word takes it: in "Hi! (Yes" the
      // bracket does not undo the exclamation mark.
      opens = opens || text[i] == '.' || text[i] == '!' || text[i] == '?';
      i += s;
      continue;
    }
    TextWord w;
    w.opensSentence = opens;
    opens = false;
    while (i < text.size()) {
      if (!Separator(text, i)) {
        w.written += text[i++];
        continue;
      }
      // An apostrophe stays only between two word bytes, and U+2019 is written as '. In "dogs'
      // tails" a space follows it, so the word ends and the outer loop skips the mark.
      const size_t a = Apostrophe(text, i);
      if (!a || i + a >= text.size() || Separator(text, i + a)) break;
      w.written += '\'';
      i += a;
    }
    for (char c : w.written)
      w.spelled += char(std::tolower(static_cast<unsigned char>(c)));
    words.push_back(std::move(w));
  }
  return words;
}

std::optional<Alignment> ReadCache(const std::string& file) {
  // With O_NOFOLLOW the open fails if the name itself is a link, and the result is empty.
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(got));
  close(fd);
  return ParseAlignment(text);
}

std::vector<size_t> SnapToWords(const std::vector<size_t>& grid, const std::vector<PlacedWord>& words,
                                int rate, const std::vector<size_t>& fallback) {
  std::vector<size_t> out = fallback;
  // With fewer than three points there is no inner boundary to move. The first and last points
  // come from `fallback` in every case.
  if (grid.size() < 3 || rate <= 0 || fallback.size() != grid.size()) return out;
  const size_t end = grid.back();
  auto at = [&](int64_t ms) { return std::min(end, size_t(uint64_t(ms) * uint64_t(rate) / 1000)); };
  // The gaps [from, to) between placed words, in order.
  std::vector<std::pair<size_t, size_t>> gaps;
  size_t from = grid.front();
  bool any = false;
  for (const auto& w : words) {
    if (!w.Placed()) continue;
    any = true;
    const size_t start = at(w.startMs), stop = at(w.endMs);
    if (start > from) gaps.push_back({from, start});
    // Words may overlap or lie inside one another; the maximum keeps the next gap from starting
    // within a longer earlier word.
    from = std::max(from, stop);
  }
  // Without this, a recording with no placed word would be one long gap, and every boundary would
  // stay instead of taking its fallback.
  if (!any) return out;
  if (end > from) gaps.push_back({from, end});
  const size_t most = size_t(rate) * 3 / 10;
  for (size_t k = 1; k + 1 < grid.size(); ++k) {
    const size_t b = grid[k];
    // With blocks of 48000 and 96000 frames at a rate of 48000, the reach is 12000, below the cap
    // of 14400. As each end moves by a quarter at most, two snapped neighbours cannot cross.
    const size_t reach = std::min(most, std::min(b - grid[k - 1], grid[k + 1] - b) / 4);
    size_t best = 0, bestDistance = SIZE_MAX;
    for (const auto& [gFrom, gTo] : gaps) {
      if (gTo <= b - std::min(b, reach) || gFrom > b + reach) continue;
      // A gap's end is already the word's first frame, hence the 1: from 1000 to the gap [400,
      // 900) is 101, to frame 899. At equal distances the earlier gap wins.
      const size_t distance = b < gFrom ? gFrom - b : b >= gTo ? b - gTo + 1 : 0;
      if (distance >= bestDistance) continue;
      bestDistance = distance;
      if (distance == 0) {
        best = b;
      } else {
        const size_t middle = gFrom + (gTo - gFrom) / 2;
        // For b = 1000, a reach of 200 and the gap [1100, 1700), the middle 1400 is pulled back to
        // 1200.
        best = std::clamp(middle, b - std::min(b, reach), b + reach);
        best = std::clamp(best, gFrom, gTo - 1);
      }
    }
    if (bestDistance != SIZE_MAX) out[k] = best;
  }
  // A fallback boundary may not pass a snapped neighbour.
  for (size_t k = 1; k + 1 < out.size(); ++k) out[k] = std::max(out[k], out[k - 1]);
  return out;
}

PauseSnap WordSnap(const Recording& recording, const std::vector<PlacedWord>& words) {
  std::vector<size_t> grid = BlockGrid(size_t(recording.WindowFrames()), recording.rate, recording.unit);
  // BlockGrid knows only the window's length; the shift puts its boundaries on the scale that the
  // words' times are compared with.
  for (size_t& g : grid) g += size_t(recording.Origin());
  std::vector<size_t> fallback = grid;
  if (recording.envelope && recording.envelope->Complete())
    fallback = FindPauses(recording).Snapped();
  std::vector<size_t> snapped = SnapToWords(grid, words, recording.rate, fallback);
  return PauseSnap(std::move(grid), std::move(snapped));
}

}  // namespace mireldon
