// The real ORBELINE against a real resident MIRELDON in tmux: the effect
// screen over the sample recording, the mode byte in the player's memory,
// edits that the played WAV files follow, and settings saved and loaded back.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "contract/protocol.h"
#include "contract/words_file.h"
#include "tests/terminal/tmux_session.h"

namespace {

using tmux_test::TempDir;
using tmux_test::TmuxSession;
namespace fs = std::filesystem;

const std::string kMenuFirst =
    "         F1 - Load a file                   F2 - Save edited values";
const std::string kClockLine =
    "         F7 - Toggle playback  - (CLOCK)    F8 - Adjust speed of presets";
const std::string kNormalLine =
    "         F7 - Toggle playback  - (NORMAL)   F8 - Adjust speed of presets";

struct Wav {
  long frames = -1;
  std::vector<short> samples;
};

Wav ReadWav(const std::string& path) {
  Wav w;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return w;
  w.frames = long(info.frames);
  w.samples.resize(size_t(info.frames * info.channels));
  sf_readf_short(f, w.samples.data(), info.frames);
  sf_close(f);
  return w;
}

class Workflow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmux_test::TmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
    fs::copy_file(SAMPLE_SPK, work / "SPEECH.SPK");
    player_ = std::make_unique<TmuxSession>(tmux_test::TmuxOptions{
        .command = "'" MIRELDON_BIN "' --foreground --output=wav --wav-dir '" + wav.path() + "'",
        .directory = work.path(),
        // The words of a transcript are cached here, not in the home directory.
        .env = {{"XDG_RUNTIME_DIR", runtime.path()}, {"XDG_CACHE_HOME", cache.path()}}});
    ASSERT_TRUE(player_->WaitForText("resident")) << player_->Screen();
  }

  void TearDown() override {
    if (player_) tmux_test::RunProgram({MIRELDON_BIN, "--unload"}, {{"XDG_RUNTIME_DIR", runtime.path()}});
  }

  std::unique_ptr<TmuxSession> Start(const std::string& options = "") {
    auto s = std::make_unique<TmuxSession>(tmux_test::TmuxOptions{
        .command = "'" ORBELINE_BIN "' " + options, .directory = work.path(),
        .env = {{"XDG_RUNTIME_DIR", runtime.path()}}});
    EXPECT_TRUE(s->WaitForRow(19, kMenuFirst)) << s->Screen();
    return s;
  }

  // The player's area, read from the shared image the way ORBELINE finds the
  // player; empty when it is not there.
  std::vector<unsigned char> Area(size_t size = 832) {
    std::vector<unsigned char> m(1u << 20);
    std::ifstream in(runtime / "mireldon/memory", std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(m.data()), std::streamsize(m.size()))) return {};
    for (int n = 0x40; n <= 0x7F; ++n) {
      unsigned off = m[4 * n] | m[4 * n + 1] << 8, seg = m[4 * n + 2] | m[4 * n + 3] << 8;
      if (seg == 0 || seg > 65024) continue;
      std::string name;
      for (unsigned i = 0; i < 12; ++i) name += char(m[(seg * 16 + ((off + i) & 0xFFFF)) & 0xFFFFF]);
      if (name != "MIRELDON.EXE") continue;
      std::vector<unsigned char> area(size);
      for (unsigned i = 0; i < area.size(); ++i) area[i] = m[(seg * 16 + i) & 0xFFFFF];
      return area;
    }
    return {};
  }

  int AreaByte(int offset) {
    auto area = Area();
    return area.empty() ? -1 : area[size_t(offset)];
  }

  // Whether the player holds `file` open: it writes a play's WAV while the
  // call runs and closes it when the call is over.
  bool PlayerHasOpen(const fs::path& file) {
    std::ifstream lock(runtime / "mireldon/lock");
    int pid = 0;
    if (!(lock >> pid) || pid <= 0) return false;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code linkError;
      if (fs::read_symlink(fd.path(), linkError) == file) return true;
    }
    return false;
  }

  // Plays with F9 from the menu and gives the WAV that the play wrote, once
  // the player has finished it.
  Wav Play(TmuxSession& s) {
    fs::path next = wav / ("play-000" + std::to_string(++plays_) + ".wav");
    s.SendKeys({"F9"});
    EXPECT_TRUE(s.WaitUntil([&](const std::vector<std::string>&) { return fs::exists(next) && !PlayerHasOpen(next); }, 20))
        << "no finished " << next;
    // After a play the editor drops one waiting key. This one, which the menu
    // ignores, is dropped or ignored, whichever comes first; the next key
    // reaches the menu either way.
    s.SendText("x");
    return ReadWav(next);
  }

  // Opens row editor `fkey` and types `value` on `block` (the editor starts on block 1).
  void Edit(TmuxSession& s, const char* fkey, int block, const std::string& value) {
    s.SendKeys({fkey});
    ASSERT_TRUE(s.WaitForText("Please enter")) << s.Screen();
    for (int b = 1; b < block; ++b) s.SendKeys({"Right"});
    s.SendText(value);
    s.SendKeys({"Enter"});
    ASSERT_TRUE(s.WaitForRow(19, kMenuFirst)) << s.Screen();
  }

  TempDir runtime, work, wav, cache;
  std::unique_ptr<TmuxSession> player_;
  int plays_ = 0;
};

TEST_F(Workflow, EffectScreenAndModeSwitchOverTheSampleRecording) {
  auto s = Start();
  const std::vector<std::string> top = {
      "             ╔════════════════════════════════════════════════════════════════╗",
      "Buffer: (F3) ║►──────────────────────────────────────────────────────────────◄║",
      "             ╚════════════════════════════════════════════════════════════════╝",
  };
  for (int r = 0; r < 3; ++r) EXPECT_EQ(s->Row(r + 1), top[r]) << s->Screen();
  EXPECT_EQ(s->Row(8), "Speed:  (F5) ║5" + [] { std::string x; for (int i = 0; i < 63; ++i) x += "▒"; return x; }() + "║");
  EXPECT_EQ(s->Row(14), "              ├──────┼───────┼───────┼───────┼───────┼───────┼───────┼───────┤");
  EXPECT_EQ(s->Row(22), kClockLine);
  EXPECT_EQ(AreaByte(16), 1);
  EXPECT_EQ(AreaByte(15), 1);

  s->SendKeys({"F7"});
  ASSERT_TRUE(s->WaitForRow(22, kNormalLine)) << s->Screen();
  EXPECT_EQ(AreaByte(16), 0);
  s->SendKeys({"F7"});
  ASSERT_TRUE(s->WaitForRow(22, kClockLine)) << s->Screen();
  EXPECT_EQ(AreaByte(16), 1);

  s->SendKeys({"C-l"});
  ASSERT_TRUE(s->WaitForRow(19, kMenuFirst)) << s->Screen();
  for (int r = 0; r < 3; ++r) EXPECT_EQ(s->Row(r + 1), top[r]) << s->Screen();

  s->SendKeys({"F10"});
  ASSERT_TRUE(s->WaitForText("End program, are you sure? (Y/N)")) << s->Screen();
  s->SendText("y");
  EXPECT_EQ(s->WaitForExit(), 0);
  EXPECT_EQ(AreaByte(14), 0);
  EXPECT_EQ(AreaByte(15), 0);
  EXPECT_EQ(AreaByte(16), 0);
}

TEST_F(Workflow, MissingRecordingEndsWithBothMessages) {
  fs::remove(work / "SPEECH.SPK");
  TmuxSession s({.command = ORBELINE_BIN, .directory = work.path(),
                 .env = {{"XDG_RUNTIME_DIR", runtime.path()}}});
  ASSERT_EQ(s.WaitForExit(), 0) << s.Screen();
  EXPECT_EQ(s.Row(5), std::string(35, ' ') + "ORBELINE") << s.Screen();
  int abort_row = 0;
  for (int r = 13; r <= 25; ++r)
    if (s.Row(r) == "SPEECH.SPK is not on the disk or directory, aborting.") abort_row = r;
  ASSERT_GT(abort_row, 16) << s.Screen();
  EXPECT_TRUE(std::regex_match(s.Row(abort_row - 3), std::regex("Disk error # [0-9]+  has occurred!")))
      << s.Screen();
  EXPECT_EQ(s.Row(abort_row - 4), "") << s.Screen();
}

TEST_F(Workflow, PlayedSoundFollowsTheEdits) {
  auto s = Start();
  Wav all = Play(*s);
  ASSERT_GT(all.frames, 0);

  // The typical use: cursor 1 on block 5, then F9 plays blocks 5 to 64.
  Edit(*s, "F3", 5, "1");
  Wav from5 = Play(*s);
  EXPECT_GT(from5.frames, 0);
  EXPECT_LT(from5.frames, all.frames);
  auto area = Area();
  ASSERT_EQ(area.size(), 832u);
  for (int b = 5; b <= 64; ++b) {
    EXPECT_EQ(area[576 + b - 1], 140) << "speed byte of block " << b;
    EXPECT_EQ(area[640 + b - 1], 1) << "repeat count of block " << b;
    EXPECT_EQ(area[704 + b - 1], 0) << "echo flag of block " << b;
    EXPECT_EQ(area[768 + b - 1], 0) << "pause digit of block " << b;
  }

  // Block 5 alone, then repeated twice: exactly twice as long.
  Edit(*s, "F3", 5, "2");
  Wav one = Play(*s);
  ASSERT_GT(one.frames, 0);
  Edit(*s, "F6", 5, "2");
  Wav twice = Play(*s);
  EXPECT_EQ(twice.frames, 2 * one.frames);

  // Pauses add silence at the end, a digit's worth each.
  Edit(*s, "F6", 5, "0");
  Edit(*s, "F4", 5, "3");
  Wav paused3 = Play(*s);
  Edit(*s, "F4", 5, "6");
  Wav paused6 = Play(*s);
  long pause3 = paused3.frames - one.frames;
  EXPECT_GT(pause3, 0);
  EXPECT_EQ(paused6.frames - one.frames, 2 * pause3);
  for (long i = paused6.frames - 2 * pause3; i < paused6.frames; ++i)
    ASSERT_EQ(paused6.samples[size_t(i)], 0) << "frame " << i;

  // F9 with nothing changed plays the same again.
  Wav again = Play(*s);
  EXPECT_EQ(again.frames, paused6.frames);

  // A slower middle preset (digit 5) makes the same block last longer.
  s->SendKeys({"F8"});
  ASSERT_TRUE(s->WaitForText("Present defaults for: (CLOCK)")) << s->Screen();
  s->SendKeys({"Right", "Down", "Down", "Down", "Down", "Enter"});
  ASSERT_TRUE(s->WaitForRow(19, kMenuFirst)) << s->Screen();
  Wav slower = Play(*s);
  EXPECT_EQ(AreaByte(576 + 4), 120);
  EXPECT_GT(slower.frames, again.frames);
}

TEST_F(Workflow, SavedEditsComeBackAfterARestart) {
  auto s = Start();
  Edit(*s, "F3", 3, "1");
  Edit(*s, "F5", 4, "7");
  Edit(*s, "F6", 6, "E");
  s->SendKeys({"F7"});
  ASSERT_TRUE(s->WaitForRow(22, kNormalLine)) << s->Screen();
  std::vector<std::string> saved;
  for (int r = 1; r <= 14; ++r) saved.push_back(s->Row(r));

  s->SendKeys({"F2"});
  ASSERT_TRUE(s->WaitForText("Save what file?")) << s->Screen();
  s->SendText("mine");
  s->SendKeys({"Enter"});
  ASSERT_TRUE(s->WaitForRow(19, kMenuFirst)) << s->Screen();
  EXPECT_EQ(fs::file_size(work / "mine.BUF"), 1659u + 2);  // the echo value 128 has two digits more than 1

  // Change things, then load the file back.
  Edit(*s, "F4", 2, "9");
  s->SendKeys({"F7"});
  ASSERT_TRUE(s->WaitForRow(22, kClockLine)) << s->Screen();
  s->SendKeys({"F1"});
  ASSERT_TRUE(s->WaitForText("Load what file?")) << s->Screen();
  s->SendText("mine.BUF");
  s->SendKeys({"Enter"});
  ASSERT_TRUE(s->WaitForRow(19, kMenuFirst)) << s->Screen();
  for (int r = 1; r <= 14; ++r) EXPECT_EQ(s->Row(r), saved[size_t(r - 1)]) << s->Screen();
  EXPECT_EQ(s->Row(22), kNormalLine);
  EXPECT_EQ(AreaByte(16), 0);

  // End, start again, load it once more.
  s->SendKeys({"F10"});
  s->SendText("y");
  ASSERT_EQ(s->WaitForExit(), 0);
  s.reset();
  auto again = Start();
  again->SendKeys({"F1"});
  ASSERT_TRUE(again->WaitForText("Load what file?")) << again->Screen();
  again->SendText("mine.buf");
  again->SendKeys({"Enter"});
  ASSERT_TRUE(again->WaitForRow(19, kMenuFirst)) << again->Screen();
  for (int r = 1; r <= 14; ++r) EXPECT_EQ(again->Row(r), saved[size_t(r - 1)]) << again->Screen();
  EXPECT_EQ(again->Row(22), kNormalLine);
}

}  // namespace

namespace {

TEST_F(Workflow, LoadDialogLoadsAnotherRecordingOrReportsTheFailure) {
  fs::copy_file(work / "SPEECH.SPK", work / "OTHER.SPK");
  auto s = Start();
  const std::string defaults = s->Row(2);
  Edit(*s, "F3", 9, "1");
  ASSERT_NE(s->Row(2), defaults);

  s->SendKeys({"F1"});
  ASSERT_TRUE(s->WaitForText("Load what file?")) << s->Screen();
  s->SendText("missing.spk");
  s->SendKeys({"Enter"});
  ASSERT_TRUE(s->WaitForRow(16, "Disk error # 1  has occurred!")) << s->Screen();
  EXPECT_TRUE(s->WaitForRow(18, "Load what file?")) << s->Screen();

  s->SendText("other.spk");  // the name's letter case need not match
  s->SendKeys({"Enter"});
  ASSERT_TRUE(s->WaitForRow(19, kMenuFirst)) << s->Screen();
  EXPECT_EQ(s->Row(2), defaults) << "a loaded recording starts from the default edits";
}

}  // namespace

namespace {

// With the sample's transcript beside it, the words of the block under the
// row editor's cursor come on row 18 once the player has aligned them: those
// of the words file the player names whose start lies in the block.
TEST_F(Workflow, TheWordsOfABlockComeOnRow18OnceAligned) {
  fs::copy_file(SAMPLE_TXT, work / "SPEECH.TXT");
  auto s = Start("--levels");
  namespace w = mireldon::words;
  std::vector<unsigned char> area;
  ASSERT_TRUE(s->WaitUntil([&](const std::vector<std::string>&) {
    area = Area(w::Path + w::MaxPath);
    return !area.empty() && area[w::State] == w::Done;
  }, 60)) << s->Screen();
  const size_t length = area[w::PathLength] | area[w::PathLength + 1] << 8;
  const std::string path(area.begin() + w::Path, area.begin() + w::Path + long(length));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const auto alignment = mireldon::ParseAlignment(text.str());
  ASSERT_TRUE(alignment) << path;
  auto number = [&](int offset) { return int64_t(area[size_t(offset)] | area[size_t(offset) + 1] << 8); };
  const int64_t start = number(mireldon::area::RecordingStart), end = number(mireldon::area::RecordingEnd);
  const int64_t unit = number(mireldon::loaded::PositionUnit);
  // The block where the fourth placed word starts, and its words.
  std::vector<const mireldon::PlacedWord*> placed;
  for (const auto& word : alignment->words)
    if (word.Placed()) placed.push_back(&word);
  ASSERT_GE(placed.size(), 4u);
  int block = 1;
  auto ms = [&](int k) { return mireldon::BlockBoundary(start, end, k) * unit * 10; };
  while (block < 64 && ms(block) <= placed[3]->startMs) ++block;
  std::string words;
  for (const auto* word : placed)
    if (word->startMs >= ms(block - 1) && word->startMs < ms(block))
      words += (words.empty() ? "" : " ") + word->written;

  s->SendKeys({"F3"});
  ASSERT_TRUE(s->WaitForText("Please enter")) << s->Screen();
  for (int b = 1; b < block; ++b) s->SendKeys({"Right"});
  const std::string head = "Block " + std::to_string(block) + "  ";
  ASSERT_TRUE(s->WaitUntil([&](const std::vector<std::string>& rows) {
    const std::string& row = rows[17];
    return row.rfind(head, 0) == 0 && row.size() > words.size() &&
           row.compare(row.size() - words.size(), words.size(), words) == 0;
  })) << "block " << block << ": " << words << "\n" << s->Screen();
}

// The text that --text names is the one aligned: a text that is not the
// recording's, though the right one lies beside it, is said not to match.
TEST_F(Workflow, TheTextOfTheCommandLineIsTheOneAligned) {
  fs::copy_file(SAMPLE_TXT, work / "SPEECH.TXT");
  std::ofstream(work / "OTHER.TXT") << "Um die Mittagszeit schlossen die kleinen Geschaefte in der "
                                       "Altstadt. Die Haendler sassen vor ihren Tueren und tranken Kaffee.\n";
  auto s = Start("--levels --text OTHER.TXT");
  const std::regex said("SPEECH\\.SPK  0:06\\.27  64 blocks of 0\\.10 s  "
                        "the text does not match \\(score [0-5]?[0-9] %\\)");
  EXPECT_TRUE(s->WaitUntil([&](const std::vector<std::string>& rows) { return std::regex_match(rows[17], said); },
                           60))
      << s->Screen();
}

}  // namespace
