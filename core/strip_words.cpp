/*
 * Turns the contents of a words file into timed CP437 words and cuts lines of them to a width.
 * ShownWords parses, filters and sorts; WordsIn relies on that order to find a time span by binary
 * search; FitWords takes bare strings and lays out the page that holds the current one. No
 * function here keeps state between calls.
 */
#include "core/strip_words.h"

#include <algorithm>

#include "contract/protocol.h"
#include "contract/words_file.h"
#include "platform/cp437.h"

namespace orbeline {

std::string ShownText(std::string text) {
  for (char& c : text)
    if (uint8_t(c) < 32 || uint8_t(c) == 127) c = '?';
  return text;
}

std::vector<ShownWord> ShownWords(std::string_view file) {
  const auto alignment = mireldon::ParseAlignment(file);
  std::vector<ShownWord> shown;
  if (!alignment) return shown;
  for (const auto& w : alignment->words) {
    if (!w.Placed()) continue;
    shown.push_back({ShownText(platform::Cp437FromUtf8(w.written)), w.startMs, w.endMs});
  }
  // Words with the same start keep the order they have in the file.
  std::stable_sort(shown.begin(), shown.end(),
                   [](const ShownWord& a, const ShownWord& b) { return a.startMs < b.startMs; });
  return shown;
}

std::pair<size_t, size_t> WordsIn(const std::vector<ShownWord>& words, int64_t fromMs, int64_t toMs) {
  auto starting = [&](int64_t ms) {
    return size_t(std::partition_point(words.begin(), words.end(),
                                       [&](const ShownWord& w) { return w.startMs < ms; }) -
                  words.begin());
  };
  const size_t a = starting(fromMs);
  // A span whose end lies before its start gives an empty range at `a`, not a reversed one.
  return {a, std::max(a, starting(toMs))};
}

std::string AlignmentText(const StripWords& w, bool compact) {
  namespace words = mireldon::words;
  const std::string score = "(score " + std::to_string(w.score) + " %)";
  switch (w.state) {
    // 437 permille shows as 43 %; 1000 still shows as 99 %, so 100 is not claimed while the state
    // is Running.
    case words::Running: return "aligning the text: " + std::to_string(std::min(w.permille / 10, 99)) + " %";
    case words::NoMatch:
      return (compact ? "the text does not match " : "the text does not match the recording ") + score;
    case words::Failed: return "the text could not be aligned";
    default: return "";
  }
}

WordLine FitWords(const std::vector<std::string>& words, size_t room, int current) {
  const size_t n = words.size();
  // The end of the words shown from `a`: as many as fit with their marks.
  auto end = [&](size_t a) {
    const size_t before = a > 0 ? 2 : 0;
    size_t width = before, best = a;
    for (size_t b = a; b < n; ++b) {
      width += words[b].size() + (b > a ? 1 : 0);
      const size_t after = b + 1 < n ? 2 : 0;
      // With room 10, "alpha beta gamma" shows only alpha first: beta brings the width to 10 and
      // the mark after it needs 2 more. The next page is "« beta »", 8 columns.
      if (width + after > room) break;
      best = b + 1;
    }
    return best;
  };
  // Page by page, so that the line stays put while the current word moves on it.
  size_t a = 0, b = end(0);
  while (current >= 0 && size_t(current) >= b && b > a) {
    a = b;
    b = end(a);
  }
  if (current >= 0 && size_t(current) >= b) {  // a word too long for the row on the way
    a = size_t(current);
    b = end(a);
  }
  WordLine line;
  if (a > 0) line.text = {char(kCutBefore), ' '};
  if (b == a && a < n) {
    // One word longer than the row: as much of it as fits.
    const size_t left = room - std::min(room, line.text.size() + 1);
    if (int(a) == current) line.markFrom = line.text.size(), line.markLength = left;
    line.text += words[a].substr(0, left) + char(kCutAfter);
    return line;
  }
  for (size_t i = a; i < b; ++i) {
    if (i > a) line.text += ' ';
    if (int(i) == current) line.markFrom = line.text.size(), line.markLength = words[i].size();
    line.text += words[i];
  }
  if (b < n) line.text += std::string{' ', char(kCutAfter)};
  return line;
}

}  // namespace orbeline
