// The transcript's words: how the text splits, the cache file, the snap of
// boundaries between words, and the alignment of speech whose sentence
// starts are known.
#include <gtest/gtest.h>
#include <poll.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "mireldon/align.h"
#include "mireldon/aligning.h"
#include "mireldon/words.h"
#include "synth.h"

namespace {

using namespace mireldon;

TEST(Words, TheTranscriptBesideARecordingTakesTheRecordingsBaseName) {
  for (auto [recording, text] : std::vector<std::pair<std::string, std::string>>{
           {"/home/a/SPEECH.SPK", "/home/a/SPEECH.TXT"},
           {"lesson.one.mp3", "lesson.one.TXT"},
           {"SPEECH.SPK", "SPEECH.TXT"},
           {"/home/a.b/TALK", "/home/a.b/TALK.TXT"}})
    EXPECT_EQ(mireldon::TranscriptBeside(recording), text) << recording;
}

// The written form keeps its capitals and the spelled form is in lower case, while a typographic
// apostrophe inside a word becomes a plain one in both. Apostrophes at a word's edge fall away,
// and the no-break space (C2 A0) parts words. A sentence opens after a full stop, an exclamation
// or a question mark even with no space: 3.5 gives 3 and 5, and the 5 opens one. A dash does not:
// 1984 after the two hyphens opens nothing.
TEST(Words, TextSplitsIntoWordsAsWritten) {
  struct Case {
    const char* text;
    std::vector<std::string> written, spelled;
    std::vector<bool> opens;  // the words that begin a sentence
  } cases[] = {
      {"Hello, World!", {"Hello", "World"}, {"hello", "world"}, {true, false}},
      {"Don't stop\xE2\x80\x99s \xE2\x80\x9Cquoted\xE2\x80\x9D", {"Don't", "stop's", "quoted"},
       {"don't", "stop's", "quoted"}, {true, false, false}},
      {"'tis the end' -- 1984...", {"tis", "the", "end", "1984"}, {"tis", "the", "end", "1984"},
       {true, false, false, false}},
      {"na\xC3\xAFve\xC2\xA0" "caf\xC3\xA9", {"na\xC3\xAFve", "caf\xC3\xA9"}, {"na\xC3\xAFve", "caf\xC3\xA9"},
       {true, false}},
      {"It is. \"Is it?\" Yes!No 3.5", {"It", "is", "Is", "it", "Yes", "No", "3", "5"},
       {"it", "is", "is", "it", "yes", "no", "3", "5"}, {true, false, true, false, true, true, false, true}},
      {"", {}, {}, {}},
      {" \n\t.,;", {}, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> written, spelled;
    std::vector<bool> opens;
    for (const auto& w : SplitWords(c.text)) {
      written.push_back(w.written);
      spelled.push_back(w.spelled);
      opens.push_back(w.opensSentence);
    }
    EXPECT_EQ(written, c.written) << c.text;
    EXPECT_EQ(spelled, c.spelled) << c.text;
    EXPECT_EQ(opens, c.opens) << c.text;
  }
}

// Two of the three words are placed, so the score is 200 / 3 cut down to 66. A word without a
// place has -1 for both times in memory and a hyphen for each in the file, and it must come back
// as -1 for the words to compare equal.
TEST(Words, TheCacheFileReadsBackAndRefusesWhatIsNotOne) {
  Alignment a;
  a.words = {{"Good", 0, 420}, {"Xqzt", -1, -1}, {"day", 500, 810}};
  a.unknown = 1;
  const std::string text = FormatAlignment(a);
  EXPECT_EQ(text, "orbeline-words 1\nwords 3 placed 2 unknown 1 score 66\n0 420 Good\n- - Xqzt\n500 810 day\n");
  auto back = ParseAlignment(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->words, a.words);
  EXPECT_EQ(back->unknown, 1u);
  // Each text breaks one rule. The first has another number in its head line, whose 17 characters,
  // newline included, substr skips. The last three have a word that ends before it starts, a count
  // of placed words that its own lines contradict, and times with nothing after them.
  for (const std::string& bad : std::vector<std::string>{
           std::string("orbeline-words 2\n") + text.substr(17),
           text.substr(0, text.size() - 1),                        // cut inside the last line
           text + "9 9 more\n",                                     // more words than counted
           "orbeline-words 1\nwords 1 placed 1 unknown 0 score 100\n500 400 backwards\n",
           "orbeline-words 1\nwords 1 placed 0 unknown 0 score 0\n0 10 placed\n",
           "orbeline-words 1\nwords 1 placed 1 unknown 0 score 100\n0 10 \n",  // no word
       })
    EXPECT_FALSE(ParseAlignment(bad)) << bad;
}

// 1000 Hz: a millisecond is a sample. Blocks of 1000 samples, so the reach
// is 250 each side.
TEST(Words, BoundariesMoveIntoTheNearestGapBetweenWordsWithinReach) {
  // The inner fallback values are 1, 2 and 3 off the grid, so a result shows whether a boundary
  // stayed on the grid (1000) or took the fallback (1001).
  const std::vector<size_t> grid{0, 1000, 2000, 3000, 4000};
  const std::vector<size_t> fallback{0, 1001, 2002, 3003, 4000};
  struct Case {
    const char* what;
    std::vector<PlacedWord> words;
    // Worked through: 2000 lies inside b, and the gap 2100 to 2150 puts it at 2125. The gap 1100
    // to 1900 has its middle at 1500, beyond the reach from both sides, so 1000 stops at 1250 and
    // 2000 at 1750. In the last case 2000 has gaps around 1795 and 2250, and the first is nearer.
    std::vector<size_t> want;
  } cases[] = {
      {"no words: the fallback", {}, fallback},
      {"none placed: the fallback", {{"a", -1, -1}}, fallback},
      {"a boundary in a gap stays; one inside a word goes to the gap's middle",
       {{"a", 0, 900}, {"b", 1100, 2100}, {"c", 2150, 2900}, {"d", 3300, 4000}},
       {0, 1000, 2125, 3000, 4000}},
      {"a long gap: as near its middle as the reach allows; words that touch leave no gap",
       {{"a", 0, 1100}, {"b", 1900, 2000}, {"c", 2000, 4000}},
       {0, 1250, 1750, 3003, 4000}},
      {"the gap out of reach: the fallback; the nearer of two gaps",
       {{"a", 0, 1300}, {"b", 1310, 1700}, {"c", 1710, 1790}, {"d", 1800, 2240}, {"e", 2260, 4000}},
       {0, 1001, 1795, 3003, 4000}},
  };
  for (const auto& c : cases) EXPECT_EQ(SnapToWords(grid, c.words, 1000, fallback), c.want) << c.what;
}

// The lines go into one report in turn, so each check also rests on what earlier lines left there.
// A line that is refused returns false and leaves the state as it was.
TEST(Words, TheAlignersLinesMakeItsReport) {
  AlignerReport r;
  r.state = words::Running;
  EXPECT_TRUE(TakeAlignerLine("cache /c/orbeline/0123.words", r));
  EXPECT_TRUE(TakeAlignerLine("partial /c/orbeline/0123.words.part", r));
  EXPECT_EQ(r.partial, "/c/orbeline/0123.words.part");
  EXPECT_TRUE(TakeAlignerLine("progress 250", r));
  EXPECT_EQ(r.permille, 250);
  EXPECT_FALSE(TakeAlignerLine("progress", r));
  EXPECT_FALSE(TakeAlignerLine("whatever", r));
  EXPECT_EQ(r.state, words::Running);
  // The first number is the score and the second the words placed: 117 of 120 is 97 in a hundred,
  // cut down. A done line keeps the path that the cache line gave and clears the partial one, and
  // its last word sets cached.
  EXPECT_TRUE(TakeAlignerLine("done 97 117 120 2 cached", r));
  EXPECT_EQ(r.state, words::Done);
  EXPECT_EQ(r.cache, "/c/orbeline/0123.words");
  EXPECT_TRUE(r.cached);
  EXPECT_EQ(r.partial, "");
  EXPECT_EQ(r.placed, 117u);
  // The same kind of line ends in NoMatch here because 59 is too low a score, although the aligner
  // itself finished.
  EXPECT_TRUE(TakeAlignerLine("done 59 59 100 0 aligned", r));
  EXPECT_EQ(r.state, words::NoMatch);
  EXPECT_FALSE(r.cached);
  EXPECT_TRUE(TakeAlignerLine("failed the model is missing", r));
  EXPECT_EQ(r.state, words::Failed);
  EXPECT_EQ(r.failure, "the model is missing");
  EXPECT_EQ(r.cache, "");
}

// The child runs at the lowest priority under the ceiling, and one that
// dies without a result is a failure. A shell stands in for the aligner.
TEST(Words, TheAlignerRunsNicedUnderItsCeilingAndItsEndIsNoticed) {
  synth::TempDir dir;
  // Runs a script body to its end and returns the last report. Start must leave the state at
  // Running before anything has been read.
  auto run = [&](const std::string& body) {
    synth::WriteBytes(dir / "aligner.sh", body);
    Aligner aligner;
    EXPECT_TRUE(aligner.Start("/bin/sh", dir / "aligner.sh", "unused"));
    EXPECT_EQ(aligner.Report().state, words::Running);
    // The descriptor is asked for again after each Read, since it turns negative once the child
    // has ended. That is tested before poll, which ignores a negative descriptor and would sit out
    // the whole 10 seconds. A child that stays silent that long ends the loop too.
    for (pollfd p{aligner.Fd(), POLLIN, 0}; aligner.Fd() >= 0 && poll(&p, 1, 10000) > 0;
         p.fd = aligner.Fd())
      aligner.Read();
    return aligner.Report();
  };
  // The ceiling is in bytes and ulimit -v prints units of 1024 bytes, hence the division. A
  // ceiling of 0 means that none is set, for which the shell prints the word.
  const std::string ceiling = AlignerCeiling() ? std::to_string(AlignerCeiling() / 1024) : "unlimited";
  // Without arguments nice prints the niceness in force, and 19 is the lowest priority. The child
  // thus reports its own limits through the text of its failed line.
  AlignerReport r = run("echo progress 500\necho \"failed $(nice) $(ulimit -v)\"\n");
  EXPECT_EQ(r.state, words::Failed);
  EXPECT_EQ(r.permille, 500);
  EXPECT_EQ(r.failure, "19 " + ceiling);
  // The shell kills itself after it has named a cache, and the report must not keep that path.
  // Looking for the text from position 0 tests only how the message begins.
  r = run("echo cache /somewhere.words\nkill -9 $$\n");
  EXPECT_EQ(r.state, words::Failed);
  EXPECT_EQ(r.failure.rfind("the aligner stopped on signal 9", 0), 0u) << r.failure;
  EXPECT_EQ(r.cache, "");
  // An exit status of 0 does not count as success: without a done or failed line the run has
  // failed.
  r = run("exit 0\n");
  EXPECT_EQ(r.failure, "the aligner ended without a result");
}

// Sentences whose starts the fixture knows.
const std::vector<std::string> kSentences = {
    "The weather was cold and grey when the ship left the harbour.",
    "Nobody on board knew how long the journey would take.",
    "Three days later the wind turned and the sea grew calm.",
    "The captain wrote every change of course into a small black book.",
    "On the seventh morning a thin line of land appeared in the east.",
    "The sailors cheered and hurried to prepare the boats.",
};

// The sentences are spoken once for the whole suite, and the tests share the samples and the
// recording, which they only read. Without speech the recording stays null and SetUp skips each
// test before its body could use it.
class Aligned : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One gap for each sentence, in milliseconds, placed after it. The last is 0, so the samples
    // end with the last sentence.
    spoken = new synth::Spoken(synth::Speak(dir.path, kSentences, {400, 900, 250, 1200, 600, 0}));
    if (spoken->rate) recording = new Recording(spoken->rate, spoken->samples);
  }
  static void TearDownTestSuite() {
    // Deleting a null recording does nothing, so this also holds when there was no speech.
    delete spoken;
    delete recording;
  }
  void SetUp() override {
    if (!recording) GTEST_SKIP() << "espeak-ng made no speech";
  }
  static inline synth::TempDir dir;
  static inline synth::Spoken* spoken = nullptr;
  static inline Recording* recording = nullptr;
};

TEST_F(Aligned, SentencesStartWhereTheyWereSpokenAndWordsFallInTheirBlocks) {
  auto a = AlignText(*recording, SplitWords(spoken->text));
  ASSERT_TRUE(a);
  EXPECT_GE(a->Score(), 95);
  // Index into the words of the whole text. The text has a line for each sentence, so the words of
  // the sentences before it add up to the index of a sentence's first word.
  size_t word = 0;
  for (size_t s = 0; s < spoken->sentenceStarts.size(); ++s) {
    const PlacedWord& first = a->words[word];
    ASSERT_TRUE(first.Placed()) << first.written;
    const double truth = double(spoken->sentenceStarts[s]) * 1000 / spoken->rate;
    EXPECT_NEAR(double(first.startMs), truth, 50) << "sentence " << s + 1;
    word += mireldon::SplitWords(kSentences[s]).size();
  }
  // The loop below walks a->words by the same counts, so this also keeps its index in range.
  ASSERT_EQ(word, a->words.size());
  // The block of each word's start, against the words' true places: each
  // word lies between its sentence's start and the next, in order, so a
  // misplaced word shows as one out of order or outside its sentence.
  const std::vector<size_t> grid = BlockGrid(spoken->samples.size(), spoken->rate);
  // Finds the first boundary after the sample and goes one back, so a boundary belongs to the
  // block it starts. With boundaries 0, 1000 and 2000, sample 999 gives 0 and sample 1000 gives 1.
  auto block = [&](int64_t ms) {
    const size_t at = size_t(ms) * size_t(spoken->rate) / 1000;
    return size_t(std::upper_bound(grid.begin(), grid.end(), at) - grid.begin()) - 1;
  };
  size_t inOrder = 0, w = 0;
  int64_t last = -1;
  for (size_t s = 0; s < spoken->sentenceStarts.size(); ++s) {
    const size_t from = spoken->sentenceStarts[s] * 1000 / size_t(spoken->rate);
    const size_t to = s + 1 < spoken->sentenceStarts.size()
                          ? spoken->sentenceStarts[s + 1] * 1000 / size_t(spoken->rate)
                          : spoken->samples.size() * 1000 / size_t(spoken->rate);
    for (size_t k = 0; k < mireldon::SplitWords(kSentences[s]).size(); ++k, ++w) {
      const PlacedWord& p = a->words[w];
      // Placed comes first so that a start of -1 is never turned into a huge unsigned number. The
      // 50 ms of slack is added to the word's side, because from - 50 would wrap for a sentence
      // that starts near 0.
      if (p.Placed() && p.startMs >= last && size_t(p.startMs) + 50 >= from && size_t(p.endMs) <= to + 50 &&
          block(p.startMs) >= block(int64_t(from)) && block(p.startMs) <= block(int64_t(to)))
        ++inOrder;
      // This moves on even after a word that failed. One word placed too late therefore costs
      // itself and perhaps its follower, not all the words after it.
      if (p.Placed()) last = p.startMs;
    }
  }
  // Compared as products to stay in whole numbers. With the 67 words of these sentences at least
  // 64 must be in order.
  EXPECT_GE(inOrder * 100, a->words.size() * 95);
}

TEST_F(Aligned, SnappedBoundariesCutNoWordWhereAGapIsInReach) {
  auto a = AlignText(*recording, SplitWords(spoken->text));
  ASSERT_TRUE(a);
  const std::vector<size_t> grid = BlockGrid(spoken->samples.size(), spoken->rate);
  // The grid is its own fallback here, so a boundary with no gap in reach stays where it was.
  const std::vector<size_t> snapped = SnapToWords(grid, a->words, spoken->rate, grid);
  const double perMs = double(spoken->rate) / 1000;
  size_t moved = 0;
  // The first and the last boundary are left out, since the reach needs a neighbour on both sides.
  for (size_t k = 1; k + 1 < grid.size(); ++k) {
    if (snapped[k] != grid[k]) ++moved;
    // This must follow the same rule as SnapToWords: a quarter of the shorter neighbouring block,
    // but no more than 0.3 s. Blocks of 0.6 s give 0.15 s, and the cap takes hold above 1.2 s.
    const size_t reach = std::min(size_t(spoken->rate) * 3 / 10,
                                  std::min(grid[k] - grid[k - 1], grid[k + 1] - grid[k]) / 4);
    bool gapInReach = false, cuts = false;
    int64_t previousEnd = 0;
    for (const auto& w : a->words) {
      if (!w.Placed()) continue;
      const double start = double(w.startMs) * perMs, end = double(w.endMs) * perMs;
      // The gap runs from the end of the last placed word to this start and counts if it overlaps
      // the reach. Words that touch leave none, and previousEnd starts at 0, so silence before the
      // first word is a gap as well.
      if (start > double(previousEnd) * perMs && start >= double(grid[k]) - double(reach) &&
          double(previousEnd) * perMs <= double(grid[k] + reach))
        gapInReach = true;
      // Both comparisons are strict: a boundary exactly on a word's start or end does not cut it.
      if (start < double(snapped[k]) && double(snapped[k]) < end) cuts = true;
      previousEnd = w.endMs;
    }
    if (gapInReach) {
      EXPECT_FALSE(cuts) << "boundary " << k;
    }
  }
  // Without this, a snap that never moved a boundary could pass wherever the grid happened to miss
  // the words.
  EXPECT_GT(moved, 0u);
}

// Sentences that the fixture does not speak.
const std::vector<std::string> kUnspoken = {
    "Her grandmother kept the letters in a tin under the stairs.",
    "Every winter the village held a market on the frozen lake.",
    "The children counted the geese flying south over the fields.",
    "A farmer lent them his cart to carry the wood home.",
};

// The words of `sentences`, joined as the text of a transcript.
std::string TextOf(const std::vector<std::string>& sentences) {
  std::string text;
  for (const auto& s : sentences) text += s + "\n";
  return text;
}

// How many of words [from, from + n) are placed.
size_t PlacedAmong(const Alignment& a, size_t from, size_t n) {
  size_t placed = 0;
  // Placed adds 0 or 1. The range must lie within a.words, as nothing checks it here.
  for (size_t w = from; w < from + n; ++w) placed += a.words[w].Placed();
  return placed;
}

// A stretch of noise in the middle where the text goes on with sentences
// that are not spoken: their words are not placed, and the alignment finds
// its place again in the sentence after the noise (whose words may go
// with it), so that the sentences after that start where spoken.
TEST_F(Aligned, AfterAStretchOfNoiseTheAlignmentFindsItsPlaceAgain) {
  // The sound is cut where the fourth sentence starts, 35 s of noise go in, and the rest follows
  // unchanged.
  const size_t cut = spoken->sentenceStarts[3];
  std::vector<int16_t> samples(spoken->samples.begin(), spoken->samples.begin() + long(cut));
  std::vector<int16_t> noise = synth::Noise(size_t(spoken->rate) * 35);
  for (auto& v : noise) v = int16_t(v / 3);
  samples.insert(samples.end(), noise.begin(), noise.end());
  const size_t resumes = samples.size();
  samples.insert(samples.end(), spoken->samples.begin() + long(cut), spoken->samples.end());
  const Recording noisy(spoken->rate, samples);
  // The text is three spoken sentences, four unspoken ones in place of the noise, then the three
  // spoken ones left.
  std::vector<std::string> sentences(kSentences.begin(), kSentences.begin() + 3);
  sentences.insert(sentences.end(), kUnspoken.begin(), kUnspoken.end());
  sentences.insert(sentences.end(), kSentences.begin() + 3, kSentences.end());
  auto a = AlignText(noisy, SplitWords(TextOf(sentences)));
  ASSERT_TRUE(a);
  size_t word = 0;
  for (size_t s = 0; s < sentences.size(); ++s) {
    const size_t n = SplitWords(sentences[s]).size();
    // Index among the spoken sentences: s of 7 to 9 gives k of 3 to 5. For the unspoken ones, s of
    // 3 to 6, k has no meaning and the first branch does not use it.
    const size_t k = s < 3 ? s : s - kUnspoken.size();
    if (s >= 3 && s < 3 + kUnspoken.size()) {
      // At most a fifth may be placed by chance: 2 of a sentence of 11 words.
      EXPECT_LE(PlacedAmong(*a, word, n) * 5, n) << sentences[s];
    } else if (k != 3) {
      // Starts after the cut move by the length of the noise, since resumes is where the sample at
      // cut now lies.
      const size_t at = k < 3 ? spoken->sentenceStarts[k] : spoken->sentenceStarts[k] - cut + resumes;
      const PlacedWord& first = a->words[word];
      ASSERT_TRUE(first.Placed()) << first.written;
      EXPECT_NEAR(double(first.startMs), double(at) * 1000 / spoken->rate, 50) << sentences[s];
    }
    word += n;
  }
}

TEST_F(Aligned, ATextThatIsNotTheRecordingsScoresBelowTheMark) {
  // The literals are split after \xA4 and \x9F because the d and e that follow are hex digits and
  // would be read as part of the escape.
  const std::string other =
      "Um die Mittagszeit schlossen die kleinen L\xC3\xA4" "den in der Altstadt. "
      "Die H\xC3\xA4ndler sa\xC3\x9F" "en vor ihren T\xC3\xBCren und tranken Kaffee. "
      "Ein Hund lag im Schatten der Kirche und schlief.";
  auto a = AlignText(*recording, SplitWords(other));
  // A text that does not fit still gives an alignment. Only its score tells it from a matching
  // one.
  ASSERT_TRUE(a);
  EXPECT_LT(a->Score(), kMatchingScore);
}

}  // namespace
