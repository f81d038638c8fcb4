// --levels: the strip under the blocks, the facts line and the block heard,
// run on the scripted platform with levels written into the player's image
// as the player writes them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "contract/protocol.h"
#include "core/level_strip.h"
#include "mireldon/levels.h"
#include "tests/mireldon/synth.h"
#include "tests/support/harness.h"

using testing_support::Harness;
using testing_support::kPlayerSegment;
using testing_support::Trim;
namespace loaded = mireldon::loaded;

namespace {

constexpr int kPositionsPerBlock = 10;  // the recording runs from position 0 to 640
// Code page 437's full block and lower half block. Three cells of these give a column six
// half-cell steps: a full bottom cell with a half one above it is three steps.
constexpr char kFull = char(219), kHalf = char(220);

// A block's positions and the column the strip shows for it, top (row 15) down.
struct BlockCase {
  const char* what;
  // Two units are 1 dB here, and one half-cell stands for 6 dB, or 12 units. The steps are 6 less
  // the distance from the loudest divided by 12, rounded down: 179 is 71 below 250 and keeps one
  // step, 178 is 72 below and keeps none.
  std::vector<uint8_t> levels;  // of its positions; repeated to fill the block
  // Three characters in the order Strip::Column() reads the rows, so that the two compare as plain
  // strings.
  std::string column;
};

// The index in this list is the block number less one, and other tests lean on the order: blocks 1
// and 2 are the first to arrive, and block 5 must have a full bottom cell for the play test. The
// first entry, 250, sets the scale the other columns are measured against.
const std::vector<BlockCase>& Blocks() {
  static const std::vector<BlockCase> cases = {
      {"the loudest: six steps", {250}, {kFull, kFull, kFull}},
      {"3 dB below it", {244}, {kFull, kFull, kFull}},
      {"6 dB below", {238}, {kHalf, kFull, kFull}},
      {"12 dB below", {226}, {' ', kFull, kFull}},
      {"18 dB below", {214}, {' ', kHalf, kFull}},
      {"24 dB below", {202}, {' ', ' ', kFull}},
      {"30 dB below", {190}, {' ', ' ', kHalf}},
      {"just under 36 dB below", {179}, {' ', ' ', kHalf}},
      {"36 dB below: nothing", {178}, {' ', ' ', ' '}},
      {"digital silence", {0}, {' ', ' ', ' '}},
      {"a click in a quieter block sets neither its level nor the scale",
       {238, 238, 238, 238, 255, 238, 238, 238, 238, 238}, {kHalf, kFull, kFull}},
      {"speech in a tenth of the block, silence around it",
       {0, 0, 0, 0, 250, 0, 0, 0, 0, 0}, {kFull, kFull, kFull}},
  };
  return cases;
}

// Writes the low `bytes` bytes of v, lowest first: 8000 in four bytes becomes 40 1F 00 00. The
// offset is cut to 16 bits before the address is formed, so a field stays inside the player's
// segment.
void PutNumber(Harness& h, uint16_t offset, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    h.memory.WriteLinear(platform::Linear(kPlayerSegment, uint16_t(offset + i)), uint8_t(v >> (8 * i)));
}

// Levels of the cases' blocks, the others silent, `ready` of them published.
void WriteLevels(Harness& h, uint32_t ready = 64 * kPositionsPerBlock) {
  // Fills 64 blocks of ten positions, 640 levels in all. Position i of block b lies at b * 10 + i,
  // the same numbering the heard positions use later.
  for (size_t b = 0; b < 64; ++b)
    for (int i = 0; i < kPositionsPerBlock; ++i) {
      // Blocks past the end of the case list keep this 0, which is digital silence, so they must
      // come out blank and must not move the scale.
      uint8_t v = 0;
      // The modulo repeats a short list over the block: {250} gives ten equal positions, while a
      // list of ten is taken as it stands.
      if (b < Blocks().size()) v = Blocks()[b].levels[i % Blocks()[b].levels.size()];
      h.memory.WriteLinear(mireldon::LevelAddress(kPlayerSegment, uint32_t(b * kPositionsPerBlock + i)), v);
    }
  // The levels are written in full even when `ready` is smaller. A strip that ignored this count
  // would therefore show blocks too early, and the test of arriving levels would catch it.
  PutNumber(h, loaded::LevelsReady, ready, 4);
}

// A 6.4 s recording at 8 kHz, position unit 1: 64 blocks of 0.10 s.
struct Strip : Harness {
  // Builds a recording whose numbers agree with each other: 51200 frames at 8000 a second are 6.4
  // s, so each of the 640 positions is 80 frames, or 10 ms. Change one of these and the times
  // expected on row 18 change too.
  explicit Strip(bool levels = true) {
    program.Levels.on = levels;
    memory.recordingStart = 0;
    memory.recordingEnd = 64 * kPositionsPerBlock;
    PutNumber(*this, loaded::PositionUnit, 1, 2);
    PutNumber(*this, loaded::Rate, 8000, 4);
    PutNumber(*this, loaded::Frames, 51200, 8);
    WriteLevels(*this);
  }
  // Blocks count from 1 and stand in screen columns 15 to 78, hence the 14. The string runs from
  // row 15 down to row 17.
  std::string Column(int block) const {
    return {char(Code(15, block + 14)), char(Code(16, block + 14)), char(Code(17, block + 14))};
  }
  // Finds the lit blocks by colour alone, over the full width of the screen. Light blue outside
  // the strip is reported as well, as a number below 1 or above 64, so comparing with an exact
  // list also proves that nothing else is lit.
  std::vector<int> BlueColumns() const {
    std::vector<int> blue;
    for (int c = 1; c <= 80; ++c)
      for (int r = 15; r <= 17; ++r)
        if (screen.cell(r, c).fg == 9) {
          // One entry per column, however many of its three cells are blue.
          blue.push_back(c - 14);
          break;
        }
    return blue;
  }
};

}  // namespace

TEST(LevelStrip, EachBlockShowsItsLevelInSixStepsUnderTheLoudest) {
  Strip h;
  h.Run();
  for (size_t b = 0; b < Blocks().size(); ++b)
    EXPECT_EQ(h.Column(int(b + 1)), Blocks()[b].column) << "block " << b + 1 << ": " << Blocks()[b].what;
  for (int b = int(Blocks().size()) + 1; b <= 64; ++b) EXPECT_EQ(h.Column(b), "   ") << "block " << b;
  // The 14 columns left of block 1 hold the label on the middle row and blanks on the row above.
  // Trim() must leave leading blanks alone for the second check to hold.
  EXPECT_EQ(Trim(h.Row(16)).substr(0, 14), "Level         ");
  EXPECT_EQ(Trim(h.Row(15)).substr(0, 14), std::string(14, ' '));
  for (int r = 15; r <= 18; ++r)
    for (int c = 1; c <= 80; ++c) EXPECT_EQ(h.screen.cell(r, c).fg, 15) << r << "," << c;
}

// From the sound: 64 blocks of 0.1 s, tone bursts halving in amplitude
// (6 dB a step) and silent blocks, measured and written by the player's own
// code into the image that the editor reads.
TEST(LevelStrip, ToneBurstsAtSteppedAmplitudesShowTheirSteps) {
  // Halving the amplitude takes off 6.02 dB, just over the 6 dB of one half-cell. 250 is a 64th of
  // 16000, 36.1 dB down, and so falls just past the last step.
  const std::pair<double, std::string> bursts[] = {
      {16000, {kFull, kFull, kFull}}, {8000, {kHalf, kFull, kFull}}, {4000, {' ', kFull, kFull}},
      {2000, {' ', kHalf, kFull}},    {1000, {' ', ' ', kFull}},     {500, {' ', ' ', kHalf}},
      {250, {' ', ' ', ' '}},         {0, {' ', ' ', ' '}},
  };
  // 800 samples are 0.1 s, so one burst fills exactly one block and no block mixes two amplitudes.
  constexpr int kRate = 8000, kBlock = kRate / 10;
  std::vector<int16_t> samples;
  for (int b = 0; b < 64; ++b) {
    auto burst = synth::Tone(kBlock, kRate, 400, bursts[b % 8].first);
    samples.insert(samples.end(), burst.begin(), burst.end());
  }
  mireldon::Recording recording(kRate, samples);
  // The envelope is measured first, because the writer takes its levels from the recording.
  // Restart() then prepares the image before Write() fills it.
  mireldon::MeasureEnvelope(recording);
  std::vector<uint8_t> image(mireldon::kImageSize, 0);
  mireldon::LevelWriter writer;
  writer.Restart(image.data(), kPlayerSegment);
  ASSERT_TRUE(writer.Write(image.data(), kPlayerSegment, recording));

  Strip h;
  // Strip's constructor has already written the levels of Blocks(). The measured ones must replace
  // all 640 before Run(), or the columns would be those of the other test. The image is indexed by
  // the same linear address as the scripted memory.
  for (uint32_t a = mireldon::LevelAddress(kPlayerSegment, 0), n = 0; n < 640; ++n) h.memory.WriteLinear(a + n, image[a + n]);
  // The fields from LevelsReady up to End are taken from the writer's image too, so the count of
  // ready levels is the player's own and not the one the constructor put there.
  for (uint16_t o = loaded::LevelsReady; o < loaded::End; ++o) {
    const uint32_t a = platform::Linear(kPlayerSegment, o);
    h.memory.WriteLinear(a, image[a]);
  }
  h.Run();
  for (int b = 1; b <= 64; ++b) EXPECT_EQ(h.Column(b), bursts[(b - 1) % 8].second) << "block " << b;
}

TEST(LevelStrip, FillsInAsTheLevelsArrive) {
  Strip h;
  // 25 positions cover 0 to 9, 10 to 19 and half of 20 to 29. A block stays blank until its last
  // position has arrived, so that its column does not change while it fills.
  WriteLevels(h, 25);  // blocks 1 and 2 whole, block 3 half
  h.Run();
  EXPECT_EQ(h.Column(1), Blocks()[0].column);
  EXPECT_EQ(h.Column(2), Blocks()[1].column);
  EXPECT_EQ(h.Column(3), "   ");
  EXPECT_TRUE(orbeline::LevelsPending(h.program));
  WriteLevels(h);
  // Refreshing alone must bring the rest of the strip up to date, without another Run().
  orbeline::RefreshLevels(h.program);
  EXPECT_FALSE(orbeline::LevelsPending(h.program));
  for (size_t b = 0; b < Blocks().size(); ++b) EXPECT_EQ(h.Column(int(b + 1)), Blocks()[b].column) << b + 1;
}

TEST(LevelStrip, TheMainMenuShowsTheRecordingAndTheRowEditorTheBlockUnderTheCursor) {
  Strip h;
  // Two steps right from block 1 put the cursor on block 3, whose positions 20 to 29 are the times
  // 0.20 to 0.30 s.
  h.F(3).Ext(platform::scan::Right).Ext(platform::scan::Right);
  h.Run();
  EXPECT_EQ(Trim(h.Row(18)), "Block 3  0:00.20 - 0:00.30");
  Strip menu;
  menu.F(3).Key(13);
  menu.Run();
  EXPECT_EQ(Trim(menu.Row(18)), "SPEECH.SPK  0:06.40  64 blocks of 0.10 s");
}

TEST(LevelStrip, TheFactsOfALongAndOfAStrangeName) {
  Strip h;
  h.Run();
  // This path has 94 characters and the facts after it take 30, which leaves 50 of the row's 80.
  // The name loses its front: "..." and its last 47 characters remain, so the file's own name and
  // the facts stay readable.
  const std::string longName = "/home/someone/recordings/" + std::string(60, 'x') + "/TALK.SPK";
  orbeline::StartLevels(h.program, longName);
  const std::string row = Trim(h.Row(18));
  EXPECT_EQ(row.size(), 80u);
  EXPECT_EQ(row.substr(0, 3), "...");
  EXPECT_EQ(row.substr(row.size() - 40), "x/TALK.SPK  0:06.40  64 blocks of 0.10 s");
  // The tab and the delete character have no printable form, and each becomes one "?", which keeps
  // the width of the name. The second call replaces the first name on the row.
  orbeline::StartLevels(h.program, "A\tB\x7f.SPK");
  EXPECT_EQ(Trim(h.Row(18)), "A?B?.SPK  0:06.40  64 blocks of 0.10 s");
}

// 359999 hundredths is the last time written with a fraction. One more makes a full hour, and from
// there the text has hours, minutes and seconds.
TEST(LevelStrip, TimesInHundredthsAndFromAnHourInSeconds) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0:00.00"},         {627, "0:06.27"},     {6000, "1:00.00"},
      {359999, "59:59.99"},   {360000, "1:00:00"},  {4320000, "12:00:00"},
  };
  for (auto [hundredths, text] : cases) EXPECT_EQ(orbeline::TimeText(hundredths), text) << hundredths;
}

// Rows 15 to 18 belong to the strip wherever the effect screen stands, and
// nowhere else; every other cell is as without the option.
struct ScreenCase {
  const char* what;
  // The sign tells the two kinds apart, so -13 is the Enter character and 10 is a function key.
  // Zero would be sent as a character.
  std::vector<int> keys;  // function keys, or characters as negatives
  bool strip;
};

// Runs the same keys with and without the option and compares the two screens cell by cell, so a
// change to a screen needs no new picture here as long as both runs draw it alike.
TEST(LevelStrip, ScreensWithAndWithoutTheOption) {
  const ScreenCase cases[] = {
      {"the main menu", {}, true},
      {"the row editor", {5}, true},
      {"the preset screen", {8}, true},
      {"the load dialog", {1}, false},
      {"the end question", {10}, true},
      {"the end question from the row editor", {4, 10}, true},
      {"the menu after a dialog", {1, -13}, true},
      {"after a play from the preset screen, whose field is light blue", {8, 9}, true},
  };
  for (const auto& c : cases) {
    Strip with(true), without(false);
    for (Harness* h : {static_cast<Harness*>(&with), static_cast<Harness*>(&without)}) {
      for (int k : c.keys) k > 0 ? h->F(k) : h->Key(uint8_t(-k));
      h->Run();
    }
    for (int r = 1; r <= 25; ++r) {
      const bool ours = r >= 15 && r <= 18 && c.strip;
      for (int col = 1; col <= 80; ++col) {
        // Without the option these four rows hold no text on any of the screens, the load dialog
        // included. That is what leaves them free for the strip.
        if (r >= 15 && r <= 18) {
          EXPECT_EQ(without.Code(r, col), ' ') << c.what << ": without, " << r << "," << col;
        }
        // On a screen without the strip `ours` is false for rows 15 to 18 as well, so there the
        // whole screen must match in text and colours.
        if (!ours) {
          EXPECT_EQ(with.screen.cell(r, col), without.screen.cell(r, col)) << c.what << " " << r << "," << col;
        }
      }
    }
    if (c.strip) {
      EXPECT_EQ(with.Column(1), Blocks()[0].column) << c.what;
      EXPECT_NE(Trim(with.Row(18)), "") << c.what;
      // Nothing is playing at the end of any case, so light blue here would be colour left over
      // from a play or from another screen's field.
      EXPECT_EQ(with.BlueColumns(), std::vector<int>{}) << c.what;
      EXPECT_EQ(with.screen.cell(16, 1).fg, 15) << c.what;
    }
  }
}

TEST(LevelStrip, TheBlockHeardIsLitAndItsTimeRunsDuringAPlay) {
  Strip h;
  struct Seen {
    std::vector<int> blue;
    std::string facts;
    uint8_t bottom;  // row 17 of the first column lit
  };
  std::vector<Seen> seen;
  // The callback runs inside the scripted play call, while the program is still playing. Calling
  // memory.heard() there stands for the player reporting a position, and the screen is read right
  // after each report.
  h.memory.onCall = [&](const platform::ScriptedPlayerMemory::Call& call) {
    if (call.kind != platform::ScriptedPlayerMemory::Call::Play) return;
    // 49 and 50 lie on both sides of a block's edge: 49 / 10 + 1 is block 5, 50 / 10 + 1 is block
    // 6. 639 is the last position and must light block 64, not one beyond it.
    for (uint16_t position : {mireldon::kNothingHeard, uint16_t(0), uint16_t(45), uint16_t(49),
                              uint16_t(50), uint16_t(205), uint16_t(639)}) {
      h.memory.heard(position);
      const auto blue = h.BlueColumns();
      // With no block lit there is no column to look at, and blue[0] would read an empty vector,
      // so 0 stands in for the cell.
      seen.push_back({blue, Trim(h.Row(18)), blue.empty() ? uint8_t(0) : h.Code(17, blue[0] + 14)});
    }
  };
  h.F(9).Key('x', 5.0);
  h.Run();
  ASSERT_EQ(seen.size(), 7u);
  const std::string facts = "SPEECH.SPK  0:06.40  64 blocks of 0.10 s";
  EXPECT_EQ(seen[0].blue, std::vector<int>{});
  EXPECT_EQ(seen[0].facts, facts);
  EXPECT_EQ(seen[1].blue, std::vector<int>{1});
  EXPECT_EQ(seen[1].facts, facts + "  playing 0:00.00");
  EXPECT_EQ(seen[2].blue, std::vector<int>{5});
  EXPECT_EQ(seen[2].facts, facts + "  playing 0:00.45");
  EXPECT_EQ(seen[3].blue, std::vector<int>{5});
  EXPECT_EQ(seen[4].blue, std::vector<int>{6});
  EXPECT_EQ(seen[5].blue, std::vector<int>{21});
  EXPECT_EQ(seen[6].blue, std::vector<int>{64});
  EXPECT_EQ(seen[6].facts, facts + "  playing 0:06.39");
  // A block without speech still shows where the sound is.
  EXPECT_EQ(seen[5].bottom, 196);
  // 196 is code page 437's horizontal line. Block 21 is silent and its cells are blanks, which
  // show no foreground colour, so a line is drawn to carry the light. Block 5 has a full bottom
  // cell and needs none.
  EXPECT_EQ(seen[2].bottom, 219);
  // After the play the still picture comes back.
  EXPECT_EQ(h.BlueColumns(), std::vector<int>{});
  EXPECT_EQ(Trim(h.Row(18)), facts);
  EXPECT_EQ(h.Column(21), "   ");
}

TEST(LevelStrip, ARecordedPauseIsTheListenersTurnAndItsReplayTheirTake) {
  Strip h;
  std::vector<std::pair<std::vector<int>, std::string>> seen;
  h.memory.onCall = [&](const platform::ScriptedPlayerMemory::Call& call) {
    if (call.kind != platform::ScriptedPlayerMemory::Call::Play) return;
    // The two special values come between ordinary positions: they must change the text without
    // being taken for a place in the recording, and 50 afterwards must move the light on again.
    for (uint16_t position : {uint16_t(45), mireldon::kYourTurn, mireldon::kYourTake, uint16_t(50)}) {
      h.memory.heard(position);
      seen.emplace_back(h.BlueColumns(), Trim(h.Row(18)));
    }
  };
  h.F(9).Key('x', 5.0);
  h.Run();
  ASSERT_EQ(seen.size(), 4u);
  const std::string facts = "SPEECH.SPK  0:06.40  64 blocks of 0.10 s";
  // The block before the pause stays lit.
  EXPECT_EQ(seen[1], std::make_pair(std::vector<int>{5}, facts + "  Your turn"));
  EXPECT_EQ(seen[2], std::make_pair(std::vector<int>{5}, facts + "  Your take"));
  EXPECT_EQ(seen[3], std::make_pair(std::vector<int>{6}, facts + "  playing 0:00.50"));
}

TEST(LevelStrip, WithoutTheOptionAPlayDrawsNothingOfWhatIsHeard) {
  Strip h(false);
  bool told = false;
  // `heard` is empty unless the program has set a listener for the play, so converting it to bool
  // tells whether positions would be reported at all.
  h.memory.onCall = [&](const platform::ScriptedPlayerMemory::Call&) { told = bool(h.memory.heard); };
  h.F(9).Key('x', 5.0);
  h.Run();
  EXPECT_FALSE(told);
}

TEST(LevelStrip, ABlockLevelIsTheNinetiethPercentileOfItsSoundingPositions) {
  // Zeros are dropped first, then the value at rank 0.9 * n, rounded up, is taken from the sorted
  // rest. Ten values give the 9th; 5 and 200 give the 2nd, 200; ten times 100 and one 255 give the
  // 10th, 100, so a single click is passed over.
  const std::pair<std::vector<uint8_t>, int> cases[] = {
      {{}, 0},
      {{0, 0, 0}, 0},
      {{10}, 10},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 9},
      {{0, 0, 5, 0, 200, 0, 0, 0, 0, 0}, 200},
      {{100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 255}, 100},
  };
  for (const auto& [levels, level] : cases)
    EXPECT_EQ(orbeline::BlockLevel(levels.data(), levels.size()), level) << levels.size();
}

// ---- The words of each block ----------------------------------------------

namespace {

namespace words = mireldon::words;
constexpr const char* kWordsPath = "/cache/orbeline/0123abcd.words";

// A words file as the aligner writes it: START END WORD lines, "- -" unplaced.
std::string WordsFile(const std::vector<std::string>& lines) {
  size_t placed = 0;
  // rfind() with position 0 looks at the start of the line alone, so this counts the lines that do
  // not begin with "- -".
  for (const auto& l : lines) placed += l.rfind("- -", 0) != 0;
  std::string text = "orbeline-words 1\nwords " + std::to_string(lines.size()) + " placed " +
                     std::to_string(placed) + " unknown 0 score " +
                     std::to_string(lines.empty() ? 0 : placed * 100 / lines.size()) + "\n";
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// Block 1 (0-100 ms): Good day; block 2: to you, "you" running on into
// block 3, whose own word is "all"; block 4 none; block 5 more than the row
// holds; later a word beyond code page 437's letters.
const std::vector<std::string>& SampleWords() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> l = {"10 60 Good", "60 95 day", "- - Xqzt", "120 150 to", "160 260 you",
                                  "270 290 all"};
    // Word i sounds from 400 + 8i to 406 + 8i ms, with a gap of 2 ms before the next. word-12 runs
    // from 496 to 502 and so ends in block 6, but it began in block 5 and is shown there.
    for (int i = 1; i <= 12; ++i)
      l.push_back(std::to_string(400 + 8 * i) + " " + std::to_string(406 + 8 * i) + " word-" +
                  (i < 10 ? "0" : "") + std::to_string(i));
    // The last letter is two bytes of UTF-8 in the file and must reach the screen as the single
    // code 0x82.
    l.push_back("610 680 caf\xc3\xa9");
    return l;
  }();
  return lines;
}

// The strip with the alignment's fields in the image and its file in place.
struct Worded : Strip {
  explicit Worded(bool levels = true, uint8_t state = words::Done, const std::string& path = kWordsPath)
      : Strip(levels) {
    // The file is put in place whatever `path` says. A case with an empty path thus shows that the
    // program goes by the path in the image and not by a file that happens to exist.
    files.AddFile(kWordsPath, WordsFile(SampleWords()));
    // 94 is the score WordsFile() works out for the sample: 18 of 19 words placed, 1800 / 19
    // rounded down.
    Align(state, 94, 1000, path);
  }
  void Align(uint8_t state, uint8_t score, uint16_t permille, const std::string& path) {
    PutNumber(*this, words::State, state, 1);
    PutNumber(*this, words::Score, score, 1);
    PutNumber(*this, words::Progress, permille, 2);
    // The path is stored as a length and its bytes. A shorter path leaves the end of an earlier
    // one behind it in memory, so the length decides where it stops.
    PutNumber(*this, words::PathLength, path.size(), 2);
    memory.WriteBytes(kPlayerSegment, words::Path, path);
  }
  // The columns of row 18 in light blue, as text.
  std::string Marked() const {
    std::string marked;
    for (int c = 1; c <= 80; ++c)
      if (screen.cell(18, c).fg == 9) marked += char(Code(18, c));
    return marked;
  }
  // Counts openings of files for reading, which lets a test tell a fresh read from words kept in
  // memory.
  int Reads() const { return files.Calls(platform::ScriptedFiles::Op::OpenRead); }
};

// Code page 437's double angle marks: 175 points right for words cut off after the row, 174 points
// left for words before it.
const std::string kCutAfter(1, char(175)), kCutBefore(1, char(174));

}  // namespace

TEST(BlockWords, TheRowEditorShowsTheWordsOfTheBlockUnderTheCursor) {
  const std::vector<std::string> expected = {
      "SPEECH.SPK  0:06.40  64 blocks of 0.10 s",
      "Block 1  0:00.00 - 0:00.10  Good day",
      "Block 2  0:00.10 - 0:00.20  to you",
      "Block 3  0:00.20 - 0:00.30  all",  // "you" began in block 2
      "Block 4  0:00.30 - 0:00.40",
      "Block 5  0:00.40 - 0:00.50  word-01 word-02 word-03 word-04 word-05 word-06 " + kCutAfter,
      "Block 6  0:00.50 - 0:00.60",
      "Block 7  0:00.60 - 0:00.70  caf\x82",
      "SPEECH.SPK  0:06.40  64 blocks of 0.10 s",
  };
  Worded h;
  std::vector<std::string> seen;
  // The callback sees the screen before its key takes effect. Entry i is therefore the result of
  // the keys before it, and the last result has to be added after Run(): eight keys give nine
  // rows.
  h.keys.onDeliver = [&](platform::RawKey) {
    seen.push_back(Trim(h.Row(18)));
    EXPECT_EQ(h.Marked(), "") << seen.back();
  };
  h.F(3);
  for (int i = 0; i < 6; ++i) h.Ext(platform::scan::Right);
  h.Key(13);
  h.Run();
  seen.push_back(Trim(h.Row(18)));
  EXPECT_EQ(seen, expected);
  // The file was read once, at the load, not at each key.
  EXPECT_EQ(h.Reads(), 1);
}

TEST(BlockWords, AWindowsBlocksCountFromItsStart) {
  Worded h;
  // The words file keeps counting from the start of the recording. "late" ends at 99 ms, before
  // the window opens at 100 ms, and belongs to no block; "first" at 100 ms falls into block 1.
  h.program.Window = {true, 10, 74, 64};  // 0.10 s to 0.74 s: 64 blocks of 10 ms
  h.files.AddFile(kWordsPath, WordsFile({"95 99 late", "100 105 first", "111 118 second"}));
  std::vector<std::string> seen;
  h.keys.onDeliver = [&](platform::RawKey) { seen.push_back(Trim(h.Row(18))); };
  h.F(3).Ext(platform::scan::Right);
  h.Run();
  seen.push_back(Trim(h.Row(18)));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], "Block 1  0:00.10 - 0:00.11  first");
  EXPECT_EQ(seen[2], "Block 2  0:00.11 - 0:00.12  second");
}

TEST(BlockWords, APlayShowsTheWordsHeardWithTheCurrentWordMarked) {
  Worded h;
  struct Seen {
    std::string row, marked;
  };
  std::vector<Seen> seen;
  h.memory.onCall = [&](const platform::ScriptedPlayerMemory::Call& call) {
    if (call.kind != platform::ScriptedPlayerMemory::Call::Play) return;
    // Positions are 10 ms each and a word's end is not part of it: 15 is 150 ms, where "to" (120
    // to 150) is already over. 47 is 470 ms, between word-08 and word-09. The last value jumps
    // back, so the page and the mark must not outlive their block.
    for (uint16_t position : {mireldon::kNothingHeard, uint16_t(1), uint16_t(8), uint16_t(15), uint16_t(17),
                              uint16_t(25), uint16_t(40), uint16_t(41), uint16_t(45), uint16_t(46), uint16_t(47),
                              uint16_t(49), uint16_t(30)}) {
      h.memory.heard(position);
      seen.push_back({Trim(h.Row(18)), h.Marked()});
    }
  };
  // The play starts from the row editor with the cursor on block 2, and that block's still row is
  // what must come back afterwards.
  h.F(3).Ext(platform::scan::Right).F(9).Key('x', 5.0);
  h.Run();
  // Seven of these words take 55 columns, and the text before them leaves 54, so a page holds six.
  const std::string page1 = "word-01 word-02 word-03 word-04 word-05 word-06 " + kCutAfter;
  const std::string page2 = kCutBefore + " word-07 word-08 word-09 word-10 word-11 word-12";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Block 2  0:00.10 - 0:00.20  to you", ""},  // nothing heard yet: the still facts
      {"Block 1  playing 0:00.01  Good day", "Good"},
      {"Block 1  playing 0:00.08  Good day", "day"},
      {"Block 2  playing 0:00.15  to you", ""},  // between two words
      {"Block 2  playing 0:00.17  to you", "you"},
      {"Block 3  playing 0:00.25  all", ""},  // "you" still sounds, but is block 2's
      {"Block 5  playing 0:00.40  " + page1, ""},  // before its first word
      {"Block 5  playing 0:00.41  " + page1, "word-01"},
      {"Block 5  playing 0:00.45  " + page1, "word-06"},
      // The current word stays in view: the next row of words.
      {"Block 5  playing 0:00.46  " + page2, "word-07"},
      {"Block 5  playing 0:00.47  " + page2, ""},  // between two words: the page stays
      {"Block 5  playing 0:00.49  " + page2, "word-11"},
      {"Block 4  playing 0:00.30", ""},
  };
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].row, expected[i].first) << i;
    EXPECT_EQ(seen[i].marked, expected[i].second) << i;
  }
  EXPECT_EQ(Trim(h.Row(18)), "Block 2  0:00.10 - 0:00.20  to you");
  EXPECT_EQ(h.Marked(), "");
}

// What the alignment's state says, in the main menu and in the row editor.
TEST(BlockWords, TheAlignmentsProgressAndOutcomeAreSaid) {
  struct Case {
    const char* what;
    uint8_t state, score;
    uint16_t permille;
    // The two texts differ on purpose: while the alignment runs, the menu tells its progress, but
    // the editor prefers words that are already there. 423 permille is shown as 42 %.
    std::string path, menu, editor;  // after the facts
  } cases[] = {
      {"running, no words yet", words::Running, 0, 423, "", "  aligning the text: 42 %",
       "  aligning the text: 42 %"},
      {"running, the words so far", words::Running, 0, 423, kWordsPath, "  aligning the text: 42 %",
       "  Good day"},
      {"a text that does not match", words::NoMatch, 12, 1000, kWordsPath,
       "  the text does not match (score 12 %)", "  the text does not match the recording (score 12 %)"},
      {"failed", words::Failed, 0, 0, "", "  the text could not be aligned", "  the text could not be aligned"},
      {"no text", words::None, 0, 0, "", "", ""},
      {"done", words::Done, 94, 1000, kWordsPath, "", "  Good day"},
  };
  for (const auto& c : cases) {
    Worded h(true, c.state, c.path);
    // Worded's constructor has set the score to 94 and the progress to 1000, so both are
    // overwritten before the program first looks at them.
    PutNumber(h, words::Score, c.score, 1);
    PutNumber(h, words::Progress, c.permille, 2);
    h.Run();
    EXPECT_EQ(Trim(h.Row(18)), "SPEECH.SPK  0:06.40  64 blocks of 0.10 s" + c.menu) << c.what;
    h.F(3);
    h.Run();
    EXPECT_EQ(Trim(h.Row(18)), "Block 1  0:00.00 - 0:00.10" + c.editor) << c.what;
  }
}

// The key reader looks at a running alignment while it waits; the file is
// read again when its path or the state changes, not when the progress does.
TEST(BlockWords, ARunningAlignmentIsFollowedAndItsFileReadOnlyWhenItChanges) {
  Worded h(true, words::Running, "");
  PutNumber(h, words::Progress, 100, 2);
  struct Seen {
    std::string row;
    int reads;
  };
  std::vector<Seen> seen;
  // As each key comes, what row 18 showed, and then what the player writes.
  const std::vector<std::function<void()>> then = {
      [] {},
      [&] { PutNumber(h, words::Progress, 560, 2); },
      [&] {
        h.files.AddFile("/cache/orbeline/partial", WordsFile({"10 60 Good"}));
        h.Align(words::Running, 0, 600, "/cache/orbeline/partial");
      },
      [&] { h.Align(words::Done, 94, 1000, kWordsPath); },
      [] {},
  };
  h.keys.onDeliver = [&](platform::RawKey) {
    // The row is recorded before the player's change is applied, so a change made at key i shows
    // in entry i + 1.
    seen.push_back({Trim(h.Row(18)), h.Reads()});
    then[seen.size() - 1]();
  };
  h.F(3).Ext(platform::scan::Right, 1.0).Ext(platform::scan::Left, 2.0).Ext(platform::scan::Right, 3.0);
  h.Ext(platform::scan::Left, 4.0);
  h.Run();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].row, "Block 1  0:00.00 - 0:00.10  aligning the text: 10 %");
  EXPECT_EQ(seen[2].row, "Block 2  0:00.10 - 0:00.20  aligning the text: 56 %");
  // Only the progress has changed since the last key, from 100 to 560, so the count of reads must
  // stand still. The new path and then the new state with its path each cost one read.
  EXPECT_EQ(seen[2].reads, seen[1].reads);
  EXPECT_EQ(seen[3].row, "Block 1  0:00.00 - 0:00.10  Good");
  EXPECT_EQ(seen[3].reads, seen[1].reads + 1);
  EXPECT_EQ(seen[4].row, "Block 2  0:00.10 - 0:00.20  to you");
  EXPECT_EQ(seen[4].reads, seen[1].reads + 2);
  EXPECT_FALSE(orbeline::LevelsPending(h.program));
}

TEST(BlockWords, AMissingLinkedOrGarbledFileIsNoWords) {
  const std::pair<const char*, void (*)(platform::ScriptedFiles&)> cases[] = {
      {"missing", [](platform::ScriptedFiles& f) { f.Remove(kWordsPath); }},
      {"a link", [](platform::ScriptedFiles& f) {
         // The link leads to a well-formed words file, so an empty row shows that the link itself
         // was refused and not that its contents were bad.
         f.AddFile("/elsewhere", WordsFile({"10 60 Planted"}));
         f.AddLink(kWordsPath, "/elsewhere");
       }},
      {"not a words file", [](platform::ScriptedFiles& f) { f.AddFile(kWordsPath, "10 60 Good\n"); }},
      {"cut short", [](platform::ScriptedFiles& f) {
         // The two header lines take 55 bytes, so 60 bytes leave the header's promise of 19 words
         // and just "10 60" of the first one.
         f.AddFile(kWordsPath, WordsFile(SampleWords()).substr(0, 60));
       }},
      {"a directory", [](platform::ScriptedFiles& f) {
         f.Remove(kWordsPath);
         f.AddDirectory(kWordsPath);
       }},
      {"unreadable", [](platform::ScriptedFiles& f) { f.FailAt(platform::ScriptedFiles::Op::Read, 1, EIO); }},
  };
  for (const auto& [what, change] : cases) {
    Worded h;
    // The file is changed after the constructor has announced it as done and before Run() reads
    // it. The row must then simply have no words, with no message in their place.
    change(h.files);
    h.F(3);
    h.Run();
    EXPECT_EQ(Trim(h.Row(18)), "Block 1  0:00.00 - 0:00.10") << what;
  }
}

// Without --levels the words are neither read nor shown: every cell is as
// with no transcript at all, in the row editor and during a play.
TEST(BlockWords, WithoutTheOptionNothingOfTheWordsIsReadOrShown) {
  Worded with(false);
  Strip without(false);
  for (Harness* h : {static_cast<Harness*>(&with), static_cast<Harness*>(&without)}) {
    h->memory.onCall = [h](const platform::ScriptedPlayerMemory::Call& call) {
      // Without the option `heard` is expected to be empty, and calling an empty function would
      // throw. If it were set, position 1 would bring up "Good" and the comparison below would
      // fail.
      if (call.kind == platform::ScriptedPlayerMemory::Call::Play && h->memory.heard) h->memory.heard(1);
    };
    h->F(3).Ext(platform::scan::Right).F(9).Key('x', 5.0);
    h->Run();
  }
  EXPECT_EQ(with.Reads(), 0);
  for (int r = 1; r <= 25; ++r)
    for (int c = 1; c <= 80; ++c) EXPECT_EQ(with.screen.cell(r, c), without.screen.cell(r, c)) << r << "," << c;
}

TEST(BlockWords, WordsFitTheRoomWithTheirCutMarks) {
  const std::vector<std::string> w = {"one", "two", "three", "four"};
  struct Case {
    size_t room;
    int current;
    std::string text;
    // markFrom counts from the start of `text`, cut mark included: in the page that begins with
    // the left mark and a blank, "three" starts at 2 and "four" at 8. Both are 0 when no word is
    // current.
    size_t markFrom, markLength;
  } cases[] = {
      {18, -1, "one two three four", 0, 0},
      {17, -1, "one two three " + kCutAfter, 0, 0},
      {17, 1, "one two three " + kCutAfter, 4, 3},
      {17, 3, kCutBefore + " four", 2, 4},
      {9, 2, kCutBefore + " three " + kCutAfter, 2, 5},
      {13, 3, kCutBefore + " three four", 8, 4},  // the second page, not a line from "four"
      {6, 2, kCutBefore + " thr" + kCutAfter, 2, 3},  // one word longer than the room
      {3, -1, "on" + kCutAfter, 0, 0},
  };
  for (const auto& c : cases) {
    // The cut mark needs room of its own: "one" would fit in 3, but with words still to come it
    // becomes "on" and the mark. The words are split into pages from the first one on, and the
    // page holding `current` is returned, so the row does not shift at each word.
    const orbeline::WordLine line = orbeline::FitWords(w, c.room, c.current);
    EXPECT_EQ(line.text, c.text) << c.room << " " << c.current;
    EXPECT_LE(line.text.size(), c.room) << c.room << " " << c.current;
    EXPECT_EQ(line.markFrom, c.markFrom) << c.room << " " << c.current;
    EXPECT_EQ(line.markLength, c.markLength) << c.room << " " << c.current;
  }
}
