// Cue files and the split play: read back, against the rendered frames.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/effect_table.h"
#include "effects/effects.h"
#include "files/files.h"
#include "mireldon/recording.h"
#include "render_tool/cues.h"
#include "render_tool/render.h"
#include "tests/mireldon/synth.h"

namespace {

namespace fs = std::filesystem;
using orbeline::RepeatKind::Echo;
using orbeline::RepeatKind::Repeat;
using orbeline::RepeatKind::RepeatRunStart;
using orbeline::RepeatKind::SameEcho;
using orbeline::RepeatKind::SameRepeat;
using render_tool::Cue;
using render_tool::CueFormat;

// `exec` puts the program in the shell's place, so the status is the program's own and a death by
// signal comes back as -1. The directory stands in single quotes and so must not contain one.
int RenderIn(const std::string& dir, const std::string& args) {
  const int s = std::system(("cd '" + dir + "' && exec '" RENDER_BINARY "' --quiet " + args + " </dev/null").c_str());
  return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
}

// A cue as read back: its times in milliseconds (seconds for the TextGrid,
// kept exact) and its text lines.
struct Read {
  double from = 0, to = 0;
  std::string text;
};

// SRT and VTT: numbered cues, "HH:MM:SS,mmm --> HH:MM:SS,mmm", text lines.
std::vector<Read> ReadSubtitles(const std::string& file, bool vtt) {
  std::vector<Read> cues;
  std::istringstream in(file);
  std::string line;
  if (vtt) {
    std::getline(in, line);
    EXPECT_EQ(line, "WEBVTT");
  }
  // The two formats differ here in the mark before the milliseconds: a dot in VTT, a comma in SRT.
  const std::regex times(vtt ? R"((\d\d):(\d\d):(\d\d)\.(\d{3}) --> (\d\d):(\d\d):(\d\d)\.(\d{3}))"
                             : R"((\d\d):(\d\d):(\d\d),(\d{3}) --> (\d\d):(\d\d):(\d\d),(\d{3}))");
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Cues are numbered from 1 without gaps, so the number is one more than the cues read so far.
    EXPECT_EQ(line, std::to_string(cues.size() + 1));
    std::getline(in, line);
    std::smatch m;
    // Without a time line the rest can't be matched up. The cues read so far go back, and the
    // failure is already recorded.
    if (!std::regex_match(line, m, times)) {
      ADD_FAILURE() << "not a time line: " << line;
      return cues;
    }
    // Takes four groups from `i`: 1 to 4 are the start, 5 to 8 the end. "00:01:02,500" gives ((0 *
    // 60 + 1) * 60 + 2) * 1000 + 500 = 62500.
    auto ms = [&](int i) {
      return ((std::stod(m[i]) * 60 + std::stod(m[i + 1])) * 60 + std::stod(m[i + 2])) * 1000 + std::stod(m[i + 3]);
    };
    // The text runs to the next blank line or the end of the file, its lines joined again with
    // line feeds. A cue without text stays an empty string.
    Read r{ms(1), ms(5), ""};
    while (std::getline(in, line) && !line.empty()) r.text += (r.text.empty() ? "" : "\n") + line;
    cues.push_back(r);
  }
  return cues;
}

// Praat's long text form: the intervals of its one tier, in seconds.
std::vector<Read> ReadTextGrid(const std::string& file, double& end) {
  std::vector<Read> cues;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(file, m, std::regex(R"(intervals: size = (\d+))")));
  // The line feed directly before `xmax` picks the unindented one, which is the end of the whole
  // file and not that of a tier or an interval.
  EXPECT_TRUE(std::regex_search(file, m, std::regex(R"(\nxmax = ([0-9.e+-]+)\n)")));
  end = std::stod(m[1]);
  // A doubled quote belongs to the text and a single one ends it; the doubling is undone when the
  // cue is stored. The times must be followed directly by a text line, so the bounds of the file
  // and of the tier don't match. The raw string needs its `#` delimiter because the pattern itself
  // contains `)"`.
  const std::regex interval(R"#(xmin = ([0-9.e+-]+)\n\s*xmax = ([0-9.e+-]+)\n\s*text = "((?:[^"]|"")*)")#");
  for (auto it = std::sregex_iterator(file.begin(), file.end(), interval); it != std::sregex_iterator(); ++it)
    cues.push_back({std::stod((*it)[1]), std::stod((*it)[2]),
                    std::regex_replace((*it)[3].str(), std::regex("\"\""), "\"")});
  return cues;
}

// Tab-separated: a header, then start, end (seconds), blocks, pass, words.
std::vector<std::vector<std::string>> ReadTsv(const std::string& file) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream l(line);
    for (std::string f; std::getline(l, f, '\t');) fields.push_back(f);
    // getline yields no field after a final tab, so an empty words column would be lost and the
    // row would have four fields, not five.
    if (line.back() == '\t') fields.push_back("");
    rows.push_back(fields);
  }
  return rows;
}

orbeline::Settings Defaults() {
  orbeline::Settings s;
  orbeline::ResetAll(s.effects);
  s.presets = orbeline::kDefaultPresets;
  return s;
}

void Mark(orbeline::Settings& s, int block, int16_t kind, int16_t value) {
  s.effects.Block(block).repeatKind = kind;
  s.effects.Block(block).repeatValue = value;
}

// One play to check. `edit` changes the default settings before they are saved, and `options` go
// to both the whole and the split run. An empty `files` or `cues` leaves out that comparison,
// while the checks of the formats against each other still run.
struct Setting {
  const char* what;
  std::function<void(orbeline::Settings&)> edit;
  std::string options;
  std::vector<std::string> files;  // the split play's, in order
  std::string cues;                 // blocks and pass of each, where checked
};
// gtest finds this by the argument's type and prints the name in a failure, where it would
// otherwise dump the object's bytes.
void PrintTo(const Setting& c, std::ostream* os) { *os << c.what; }

class CueTimes : public ::testing::TestWithParam<Setting> {};

// Every format read back holds the same cues, one after the other from the
// first rendered frame to the last; the split files joined are the render.
TEST_P(CueTimes, FollowTheRenderedFramesInEveryFormat) {
  const Setting& c = GetParam();
  synth::TempDir dir;
  fs::copy_file(SAMPLE_SPK, dir / "SPEECH.SPK");
  orbeline::Settings s = Defaults();
  c.edit(s);
  platform::RealFiles files;
  ASSERT_EQ(orbeline::WriteSettings(files, dir / "LESSON.BUF", s), std::nullopt);
  // The same settings are rendered twice, once into one file with all four cue formats and once
  // split by blocks. `--cues` is given three times here, and its formats must add up, since all
  // four files are read below.
  ASSERT_EQ(RenderIn(dir.path, c.options + " --cues srt,vtt --cues textgrid --cues tsv -o lesson.wav LESSON.BUF"), 0);
  ASSERT_EQ(RenderIn(dir.path, c.options + " --cues tsv --split parts LESSON.BUF"), 0);
  const synth::Sound whole = synth::ReadSound(dir / "lesson.wav");
  ASSERT_GT(whole.rate, 0);

  double end = 0;
  const auto grid = ReadTextGrid(synth::ReadBytes(dir / "lesson.TextGrid"), end);
  // The TextGrid's end in seconds times the rate must give back the exact number of samples.
  EXPECT_EQ(std::llround(end * whole.rate), int64_t(whole.samples.size()));
  ASSERT_FALSE(grid.empty());
  EXPECT_EQ(grid.front().from, 0);
  // Compared exactly: a cue's start and the end of the one before must read back as the same
  // number, so there is neither gap nor overlap.
  for (size_t i = 1; i < grid.size(); ++i) EXPECT_EQ(grid[i].from, grid[i - 1].to) << i;
  EXPECT_EQ(grid.back().to, end);
  for (const auto& g : grid) {
    // The seconds are written with enough digits to find the frame again; a time rounded to
    // milliseconds would in general miss it.
    const double frames = g.from * whole.rate;  // on a frame, not between two
    EXPECT_NEAR(frames, std::round(frames), 1e-6);
  }

  // A pause's cue holds the silence of the render and nothing else.
  for (const auto& g : grid) {
    if (g.text != "Pause") continue;
    const size_t from = size_t(std::llround(g.from * whole.rate)), to = size_t(std::llround(g.to * whole.rate));
    ASSERT_LE(to, whole.samples.size());
    // Counts the zero samples in the cue's stretch: all of them must be zero.
    EXPECT_EQ(std::count(whole.samples.begin() + long(from), whole.samples.begin() + long(to), 0), long(to - from));
  }

  const auto srt = ReadSubtitles(synth::ReadBytes(dir / "lesson.srt"), false);
  const auto vtt = ReadSubtitles(synth::ReadBytes(dir / "lesson.vtt"), true);
  const auto tsv = ReadTsv(synth::ReadBytes(dir / "lesson.tsv"));
  ASSERT_EQ(srt.size(), grid.size());
  ASSERT_EQ(vtt.size(), grid.size());
  // The TSV has one row more than there are cues, its heading, so cue `i` is row `i + 1` below.
  ASSERT_EQ(tsv.size(), grid.size() + 1);
  EXPECT_EQ(tsv[0], (std::vector<std::string>{"start", "end", "blocks", "pass", "words"}));
  for (size_t i = 0; i < grid.size(); ++i) {
    // The TextGrid holds the finest times, so it is the reference: rounded to milliseconds, it
    // must agree with the other three.
    const double from = std::round(grid[i].from * 1000), to = std::round(grid[i].to * 1000);
    EXPECT_EQ(srt[i].from, from) << i;
    EXPECT_EQ(srt[i].to, to) << i;
    EXPECT_EQ(srt[i].text, grid[i].text);
    EXPECT_EQ(vtt[i].text, grid[i].text);
    EXPECT_EQ(vtt[i].from, from);
    EXPECT_EQ(vtt[i].to, to);
    EXPECT_EQ(std::round(std::stod(tsv[i + 1][0]) * 1000), from);
    EXPECT_EQ(std::round(std::stod(tsv[i + 1][1]) * 1000), to);
  }
  // The split set's cues are the whole play's.
  EXPECT_EQ(synth::ReadBytes(dir / "parts/LESSON.tsv"), synth::ReadBytes(dir / "lesson.tsv"));
  if (!c.cues.empty()) {
    std::string heard;
    // Builds a line such as "2 1 of 1, 3 1 of 3" from the blocks and pass columns; starting at 1
    // leaves out the heading.
    for (size_t i = 1; i < tsv.size(); ++i) heard += (i > 1 ? ", " : "") + tsv[i][2] + " " + tsv[i][3];
    EXPECT_EQ(heard, c.cues);
  }

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "parts"))
    if (e.path().extension() == ".wav") names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so both lists are sorted before they are compared.
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = c.files;
  std::sort(want.begin(), want.end());
  if (!want.empty()) {
    EXPECT_EQ(names, want);
  }
  // Each file ends where a cue ends.
  std::set<int64_t> ends;
  for (const auto& g : grid) ends.insert(std::llround(g.to * whole.rate));
  std::vector<int16_t> joined;
  // Joining needs the order of play. The case's own list has it; without one the sorted names
  // serve, which works because block numbers have two digits: B09 sorts before B10-12.
  for (const auto& n : c.files.empty() ? names : c.files) {
    const auto part = synth::ReadSound(dir / ("parts/" + n)).samples;
    EXPECT_FALSE(part.empty()) << n;
    joined.insert(joined.end(), part.begin(), part.end());
    // The running length after each part is the frame where that file ends in the whole render,
    // and a cue must end there too.
    EXPECT_TRUE(ends.count(int64_t(joined.size()))) << n;
  }
  EXPECT_TRUE(joined == whole.samples) << joined.size() << " of " << whole.samples.size();
}

INSTANTIATE_TEST_SUITE_P(
    Settings, CueTimes,
    ::testing::Values(
        Setting{"a repeat with its pause", [](auto& s) {
                  // The pause gets a cue of its own but no file: B03.wav holds the three passes
                  // and the silence after them.
                  Mark(s, 3, Repeat, 3);
                  s.effects.Block(3).pause = 4;
                }, "-b 2-4", {"B02.wav", "B03.wav", "B04.wav"},
                "2 1 of 1, 3 1 of 3, 3 2 of 3, 3 3 of 3, 3 pause, 4 1 of 1"},
        Setting{"a repeat group", [](auto& s) {
                  // The group's count stands in its first block. In the first pass each block has
                  // its own cue; the later passes have one cue each for 10-12, and the whole group
                  // goes into one file.
                  Mark(s, 10, RepeatRunStart, 3);
                  Mark(s, 11, SameRepeat, 255);
                  Mark(s, 12, SameRepeat, 255);
                  s.effects.Block(12).pause = 2;
                }, "-b 9-13", {"B09.wav", "B10-12.wav", "B13.wav"},
                "9 1 of 1, 10 1 of 3, 11 1 of 3, 12 1 of 3, 10-12 2 of 3, 10-12 3 of 3, 10-12 pause, 13 1 of 1"},
        Setting{"an echo group", [](auto& s) {
                  // Unlike the repeat group, an echo has one cue for the whole group from its
                  // first pass on. The 128 is no count of passes: three are expected.
                  Mark(s, 20, Echo, 128);
                  Mark(s, 21, SameEcho, 255);
                  Mark(s, 22, SameEcho, 255);
                }, "-b 19-23", {"B19.wav", "B20-22.wav", "B23.wav"},
                "19 1 of 1, 20-22 1 of 3, 20-22 2 of 3, 20-22 3 of 3, 23 1 of 1"},
        Setting{"speeds and pauses, pitch kept, pauses lengthened", [](auto& s) {
                  // Speeds run 2 to 9, then 1, and pauses 1, 2, 3, 0, so neighbouring blocks
                  // differ. Neither files nor cues are listed for this case; the formats, the
                  // sound and the split files are checked against each other.
                  for (int b = 1; b <= 64; ++b) {
                    s.effects.Block(b).speed = int16_t(b % 9 + 1);
                    s.effects.Block(b).pause = int16_t(b % 4);
                  }
                  Mark(s, 30, Repeat, 2);
                }, "--keep-pitch --slow-pauses --snap-to-pauses", {}, ""},
        Setting{"the cursors' window of the file", [](auto& s) {
                  // With no -b among the options, the cursors saved in the file choose the blocks.
                  s.effects.cursor1 = 12;
                  s.effects.cursor2 = 14;
                  Mark(s, 13, Repeat, 2);
                }, "", {"B12.wav", "B13.wav", "B14.wav"},
                "12 1 of 1, 13 1 of 2, 13 2 of 2, 14 1 of 1"}),
    [](const auto& info) { return "setting" + std::to_string(info.index); });

// The cues of a small play with words that each format must escape.
std::vector<Cue> Lesson() {
  // The texts hold quotes, an ampersand, angle brackets, a tab, a line feed and the arrow that
  // also stands in a time line. The last cue ends at frame 20001, which at 8000 Hz is 2.500125 s
  // and so no whole millisecond.
  std::vector<Cue> cues(4);
  cues[0] = {0, 4000, 7, 7, 7, 1, 2, "Tom & \"Jerry\" <said>"};
  cues[1] = {4000, 8000, 7, 7, 7, 2, 2, "tab\there\nand a line -->"};
  cues[2] = {8000, 8400, 7, 7, 7, 0, 0, ""};
  cues[3] = {8400, 20001, 9, 8, 9, 1, 1, ""};
  return cues;
}

TEST(CueFiles, AreAsTheGoldenFilesWithTheirTextEscaped) {
  for (CueFormat f : {CueFormat::Srt, CueFormat::Vtt, CueFormat::TextGrid, CueFormat::Tsv}) {
    const std::string golden = std::string(GOLDEN_DIR) + "/lesson" + render_tool::ExtensionOf(f);
    // Compared byte for byte with the stored file, so a change of layout or of number format fails
    // here as well as one of escaping.
    EXPECT_EQ(render_tool::WriteCues(f, Lesson(), 20001, 8000), synth::ReadBytes(golden)) << golden;
  }
}

// A transcript's words go to the pass whose stretch holds their middle.
TEST(CueFiles, AlignedWordsGoToThePassesThatPlayThem) {
  mireldon::Recording rec;
  ASSERT_EQ(mireldon::DecodeRecording(SAMPLE_SPK, rec), mireldon::status::Done);
  orbeline::Settings s = Defaults();
  Mark(s, 2, Repeat, 2);
  s.effects.Block(2).pause = 3;
  const auto [start, end] = render_tool::LoadPositions(rec);
  // Tables for blocks 1 to 3 alone, with block 2 played twice and a pause after it.
  const orbeline::PlayerTables play = render_tool::TablesOfF9(s, start, end, std::pair{1, 3});
  const auto plain = render_tool::PlanCues(rec, play.area.data(), play.first, play.last);
  ASSERT_EQ(plain.size(), 5u);  // 1, 2 twice, the pause, 3
  // The recording's frames of the blocks, from the passes at natural speed.
  const uint64_t b2 = plain[0].to, b3 = plain[0].to + (plain[1].to - plain[1].from);
  // "two" runs from 20 frames before block 2 to 100 after its start. Its middle is at b2 + 40, yet
  // it is expected with block 1: the start of a word decides. "four" likewise starts 5 frames
  // before block 3 and stays with block 2.
  const std::vector<render_tool::TimedWord> words{
      {"one", 10, 50}, {"two", b2 - 20, b2 + 100}, {"three", b2 + 200, b2 + 300}, {"four", b3 - 5, b3 + 50},
      {"five", b3 + 10, b3 + 90}};
  const auto cues = render_tool::PlanCues(rec, play.area.data(), play.first, play.last, words);
  ASSERT_EQ(cues.size(), 5u);
  // A word that crosses a boundary is its first block's.
  EXPECT_EQ(cues[0].words, "one two");
  EXPECT_EQ(cues[1].words, "three four");
  // The second pass plays the same frames of the recording again, so it carries the same words as
  // the first.
  EXPECT_EQ(cues[2].words, "three four");
  EXPECT_EQ(cues[2].Label(), "Block 2, pass 2 of 2");
  EXPECT_TRUE(cues[3].Pause());
  EXPECT_EQ(cues[4].words, "five");
}

}  // namespace
