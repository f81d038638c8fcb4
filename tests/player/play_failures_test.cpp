// F9 when the play fails: the bell, the failure's line and "Press a key...",
// then the screen that F9 came from, as it was; and the notice when the
// sound went to a WAV file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/protocol.h"
#include "effects/glyphs.h"
#include "player_fixture.h"

using testing_support::Harness;
using testing_support::Trim;
namespace st = mireldon::status;
namespace scan = platform::scan;

namespace {

// The screen at each key the program takes.
struct Watched : Harness {
  Watched() {
    keys.onDeliver = [this](platform::RawKey) { seen.push_back(screen); };
  }
  std::vector<platform::Screen> seen;
};

struct Failure {
  uint8_t status;
  const char* line;
};
const Failure kFailures[] = {
    {st::Busy, "ERROR:  Cannot play: the player is busy with another program."},
    {st::NoAnswer, "ERROR:  Cannot play: the player does not answer."},
    {st::Gone, "ERROR:  Cannot play: the player is not resident any more."},
    {st::SoundFailed, "ERROR:  Cannot play: no sound output could be opened."},
    {st::RecordingChanged, "ERROR:  Cannot play: the recording has changed since it was loaded."},
    {st::NotReloaded, "ERROR:  Cannot play: the restarted player could not load the recording."},
    {st::NotARecording, "ERROR:  Cannot play: not a recording."},
};

void ExpectMessage(const platform::Screen& s, const std::string& line) {
  EXPECT_EQ(Trim(s.RowText(20)), line);
  EXPECT_EQ(Trim(s.RowText(24)), std::string(32, ' ') + "Press a key...");
}

TEST(PlayFailures, FromTheMainMenu) {
  for (const auto& f : kFailures) {
    SCOPED_TRACE(f.line);
    Watched h;
    h.memory.playResult.status = f.status;
    // The key after F9 comes later, so that the play's own discard finds none.
    h.F(9).Key('x', 1.0).F(9, 2.0).Key('y', 3.0);
    h.Run();
    ASSERT_EQ(h.seen.size(), 4u);
    ExpectMessage(h.seen[1], f.line);
    EXPECT_EQ(h.seen[1].Bells(), h.seen[0].Bells() + 1);
    // The menu is back after the key, and F9 fails the same way again.
    EXPECT_EQ(Trim(h.seen[2].RowText(23)), "         F9 - Play back your creation       F10- End program");
    ExpectMessage(h.seen[3], f.line);
    EXPECT_EQ(h.memory.PlayCalls().size(), 2u);
  }
}

TEST(PlayFailures, FromTheRowEditorThePromptComesBackOnTheSameCell) {
  Watched h;
  h.memory.playResult.status = st::NoAnswer;
  h.F(4).Ext(scan::Right, 0.1).Ext(scan::Right, 0.2).F(9, 0.3).Key('x', 5.0).Key(13);
  h.Run();
  const auto& failed = h.seen[4];  // the key that answers "Press a key..."
  ExpectMessage(failed, "ERROR:  Cannot play: the player does not answer.");
  const auto& back = h.seen.back();  // ENTER, while the cell blinks again
  EXPECT_EQ(Trim(back.RowText(20)), Trim(h.seen[1].RowText(20)));
  EXPECT_EQ(Trim(back.RowText(21)), Trim(h.seen[1].RowText(21)));
  EXPECT_EQ(back.ReadCode(5, 17), orbeline::glyph::FullBlock);
  EXPECT_EQ(h.program.EditColumn, 17);
}

TEST(PlayFailures, FromThePresetScreenTheSameFieldStaysSelected) {
  Watched h;
  h.memory.playResult.status = st::Busy;
  h.F(8).Ext(scan::Right, 0.1).F(9, 0.2).Key('x', 1.0).Key(13, 2.0);
  h.Run();
  ExpectMessage(h.seen[3], "ERROR:  Cannot play: the player is busy with another program.");
  const auto& back = h.seen.back();
  EXPECT_EQ(Trim(back.RowText(19)), Trim(h.seen[1].RowText(19)));
  EXPECT_EQ(back.RowText(21), h.seen[1].RowText(21));
  EXPECT_EQ(back.RowText(23), h.seen[2].RowText(23));
  for (int c = 1; c <= 80; ++c)
    EXPECT_EQ(back.cell(23, c).fg, h.seen[2].cell(23, c).fg) << c;  // the middle field, lit
}

// Said whenever the sound stops being heard: at the first play into a WAV
// file, not at the ones that follow it, and again after a play was heard.
TEST(PlayFailures, APlayIntoAWavFileIsToldAfterEachPlayThatWasHeard) {
  Watched h;
  const std::vector<std::string> wavs = {"/home/me/.cache/mireldon/play-0001.wav",
                                         "/home/me/.cache/mireldon/play-0002.wav", "",
                                         "/home/me/.cache/mireldon/play-0003.wav"};
  size_t plays = 0;
  h.memory.onCall = [&](const platform::ScriptedPlayerMemory::Call& call) {
    if (call.kind == call.Play) h.memory.playResult.wavFile = wavs.at(plays++);
  };
  h.F(9).Key('x', 1.0).F(9, 2.0).F(9, 3.0).F(9, 4.0).Key('x', 5.0).F(10, 6.0);
  h.Run();
  ASSERT_EQ(h.seen.size(), 7u);
  ASSERT_EQ(plays, 4u);
  ExpectMessage(h.seen[1], "No sound output: the play went to /home/me/.cache/mireldon/play-0001.wav");
  EXPECT_EQ(h.seen[1].Bells(), h.seen[0].Bells());  // news, not an error
  EXPECT_EQ(Trim(h.seen[3].RowText(24)), "");  // the second play into a file says nothing
  EXPECT_EQ(Trim(h.seen[4].RowText(24)), "");  // nor does the one that was heard
  ExpectMessage(h.seen[5], "No sound output: the play went to /home/me/.cache/mireldon/play-0003.wav");
}

// Why the listener was not recorded is said at every play, below the WAV
// notice when there is one.
TEST(PlayFailures, APlayWithoutTakesSaysWhyEachTime) {
  Watched h;
  size_t plays = 0;
  h.memory.onCall = [&](const platform::ScriptedPlayerMemory::Call& call) {
    if (call.kind != call.Play) return;
    h.memory.playResult.wavFile = plays++ == 0 ? "/home/me/.cache/mireldon/play-0001.wav" : "";
    h.memory.playResult.notice = "no takes: the sound server has no source mic";
  };
  h.F(9).Key('x', 1.0).F(9, 2.0).Key('x', 3.0);
  h.Run();
  ASSERT_EQ(plays, 2u);
  ExpectMessage(h.seen[1], "No sound output: the play went to /home/me/.cache/mireldon/play-0001.wav");
  EXPECT_EQ(Trim(h.seen[1].RowText(22)), "No takes: the sound server has no source mic.");
  ExpectMessage(h.seen[3], "No takes: the sound server has no source mic.");
}

}  // namespace
