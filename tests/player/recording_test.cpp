// The recording load at start-up and later, and F7/F9 from the main menu,
// run through the whole program on the scripted platform.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "player_fixture.h"

using platform::ScriptedPlayerMemory;
using player_test::AddressEntry;
using player_test::PerBlock;
using testing_support::Harness;
using testing_support::Trim;
using End = Harness::End;
namespace area = orbeline::area;

namespace {

TEST(StartUpLoad, PlayerBytesAreInPlaceBeforeTheLoadCall) {
  Harness h;
  // The load reports these two addresses, and the block map is built from them. They differ from
  // the usual ones, so a map built from anything else would not match.
  h.memory.recordingStart = 1000;
  h.memory.recordingEnd = 900;
  // The player may leave anything in the mode byte; it is written after the call.
  h.memory.onCall = [&](const ScriptedPlayerMemory::Call&) { h.memory.WriteAreaByte(area::ModeByte, 77); };
  EXPECT_EQ(h.Run(), End::ScriptExhausted);
  ASSERT_EQ(h.memory.Calls().size(), 1u);
  const auto& load = h.memory.Calls()[0];
  EXPECT_EQ(load.kind, ScriptedPlayerMemory::Call::Load);
  EXPECT_EQ(load.name, "SPEECH.SPK");
  // The area recorded with the call shows what the player finds when it is called. Flags and mode
  // byte must be there already, as the load itself may read them.
  EXPECT_EQ(load.area[area::LoadFlag], 2);
  EXPECT_EQ(load.area[area::RunFlag], 1);
  EXPECT_EQ(load.area[area::ModeByte], 1);
  for (uint16_t off = 512; off < 576; ++off) EXPECT_EQ(load.area[off], 8) << off;
  // The address entries are still empty, because the map depends on the addresses that come back
  // from this very call.
  for (uint16_t off = 256; off < 512; ++off) EXPECT_EQ(load.area[off], 0) << off;
  // The hook left 77 here, so a 1 proves that the mode byte was written a second time.
  EXPECT_EQ(h.AreaByte(area::ModeByte), 1);
  EXPECT_EQ(h.AreaByte(area::LoadFlag), 2);
  EXPECT_EQ(h.program.Blocks, orbeline::BuildBlockMap(1000, 900));
  EXPECT_EQ(h.program.FirstLoad, 0);
  // A new map makes the player's tables stale, so the first play has to build them.
  EXPECT_EQ(h.program.TablesDirty, 1);
  EXPECT_EQ(h.program.Effects.cursor2, 64);
}

TEST(StartUpLoad, FailureReportsBelowTheTitleAndEnds) {
  Harness h;
  h.memory.loadStatus = 2;
  // As in the test above, the 77 shows whether the mode byte is restored. That has to happen
  // before the status is acted on, since a failed first load ends the program.
  h.memory.onCall = [&](const ScriptedPlayerMemory::Call&) { h.memory.WriteAreaByte(area::ModeByte, 77); };
  EXPECT_EQ(h.Run(), End::Ended);
  EXPECT_EQ(Trim(h.Row(11)).empty(), false);  // the last title line
  EXPECT_EQ(Trim(h.Row(12)), "");
  EXPECT_EQ(Trim(h.Row(13)), "");
  EXPECT_EQ(Trim(h.Row(14)), "Disk error # 2  has occurred!");
  EXPECT_EQ(Trim(h.Row(15)), "");
  EXPECT_EQ(Trim(h.Row(16)), "");
  EXPECT_EQ(Trim(h.Row(17)), "SPEECH.SPK is not on the disk or directory, aborting.");
  EXPECT_EQ(h.AreaByte(area::ModeByte), 1);
  EXPECT_EQ(h.memory.Calls().size(), 1u);
  // The map keeps its empty state, as addresses from a failed load must not be used.
  EXPECT_EQ(h.program.Blocks, orbeline::BlockMap{});
}

// A recording named on the command line takes the standard one's place,
// in the load call and in the message when it cannot be loaded.
TEST(StartUpLoad, TheRecordingOfTheCommandLineIsLoadedAndNamed) {
  Harness h;
  h.program.StartRecording = "lessons/lesson 3.mp3";
  h.memory.loadStatus = 3;
  EXPECT_EQ(h.Run(), End::Ended);
  ASSERT_EQ(h.memory.Calls().size(), 1u);
  EXPECT_EQ(h.memory.Calls()[0].name, "lessons/lesson 3.mp3");
  EXPECT_EQ(Trim(h.Row(14)), "Disk error # 3  has occurred!");
  EXPECT_EQ(Trim(h.Row(17)), "lessons/lesson 3.mp3 is not on the disk or directory, aborting.");
}

// The transcript given with --text goes with the loads of the recording of
// the command line, and with no other; without it every load names none.
TEST(StartUpLoad, TheTextOfTheCommandLineGoesWithItsRecordingOnly) {
  Harness h;
  h.program.StartRecording = "LESSON.SPK";
  h.program.StartText = "texts/lesson 3.txt";
  h.Run();
  // The text is matched by the recording's name and not by the order of loads. OTHER.SPK gets
  // none, and LESSON.SPK gets it again when it is loaded a second time.
  orbeline::LoadRecording(h.program, "OTHER.SPK");
  orbeline::LoadRecording(h.program, "LESSON.SPK");
  Harness without;
  without.Run();
  orbeline::LoadRecording(without.program, "SPEECH.SPK");
  std::vector<std::pair<std::string, std::string>> loads;
  // Calls of both programs go into one list in order: three from the first, then the start-up load
  // and one later load of the second.
  for (const Harness* x : {&h, &without})
    for (const auto& c : x->memory.Calls()) loads.emplace_back(c.name, c.text);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"LESSON.SPK", "texts/lesson 3.txt"}, {"OTHER.SPK", ""}, {"LESSON.SPK", "texts/lesson 3.txt"},
      {"SPEECH.SPK", ""}, {"SPEECH.SPK", ""}};
  EXPECT_EQ(loads, expected);
}

// After start-up: the menu waits, and the player's tables hold a build.
struct Running : Harness {
  Running() {
    F(9);
    Run();
    program.Effects.cursor1 = 5;
    program.Effects.Block(3).pause = 4;
    program.TablesDirty = 0;
    screen.Locate(15, 1);
  }
};

TEST(LaterLoad, FailureKeepsEverythingAndGoesBackToTheQuestion) {
  // A status of 0 is a failure as well, so the load must not take zero for success.
  for (uint8_t status : {0, 7, 254}) {
    Running r;
    const auto effects = r.program.Effects;
    const auto blocks = r.program.Blocks;
    // The area as the play saw it serves as the reference for the bytes after the failed load.
    const auto tables = r.memory.Calls().back().area;
    r.memory.loadStatus = status;
    // Once the program is running, a failed load does not end it. It leaves by this exception, and
    // the caller's question can be asked again.
    EXPECT_THROW(orbeline::LoadRecording(r.program, "OTHER.SPK"), orbeline::BackToQuestion);
    EXPECT_EQ(Trim(r.Row(15)), "") << int(status);
    EXPECT_EQ(Trim(r.Row(16)), "Disk error # " + std::to_string(status) + "  has occurred!");
    EXPECT_EQ(r.program.Effects, effects) << int(status);
    EXPECT_EQ(r.program.Blocks, blocks) << int(status);
    EXPECT_EQ(r.program.TablesDirty, 0) << int(status);
    // The comparison starts at the address entries and takes in all the tables above them. The
    // load flag is checked separately below.
    for (uint16_t off = 256; off < area::Size; ++off)
      ASSERT_EQ(r.AreaByte(off), tables[off]) << int(status) << " offset " << off;
    EXPECT_EQ(r.AreaByte(area::LoadFlag), 2);
    EXPECT_EQ(r.memory.Calls().back().name, "OTHER.SPK");
  }
}

TEST(LaterLoad, SuccessRebuildsTheMapAndResetsTheEffects) {
  Running r;
  // Normal is chosen so that the last check can tell a kept mode from one reset to Clock. The
  // switch raises the flag, so it is lowered again for the load to raise.
  orbeline::TogglePlaybackMode(r.program);
  r.program.TablesDirty = 0;
  // The lowest and highest 16-bit addresses, the widest span a map can be built from.
  r.memory.recordingStart = 0;
  r.memory.recordingEnd = 65535;
  orbeline::LoadRecording(r.program, "OTHER.SPK");
  EXPECT_EQ(r.program.Blocks, orbeline::BuildBlockMap(0, 65535));
  orbeline::EffectTable defaults;
  // The reset table is not quite a default one: block 1 also has its speed marked as set.
  defaults.Block(1).speedSet = 1;
  EXPECT_EQ(r.program.Effects, defaults);
  EXPECT_EQ(r.program.TablesDirty, 1);
  EXPECT_EQ(r.AreaByte(area::ModeByte), 0);
}

TEST(MenuF9, RightAfterStartUpPlaysAllBlocksPlain) {
  Harness h;
  h.F(9);
  EXPECT_EQ(h.Run(), End::ScriptExhausted);
  const auto plays = h.memory.PlayCalls();
  ASSERT_EQ(plays.size(), 1u);
  EXPECT_EQ(plays[0].first, 1);
  EXPECT_EQ(plays[0].last, 64);
  // The addresses that the scripted load reports when a test sets no others.
  const auto map = orbeline::BuildBlockMap(4660, 22136);
  for (int b = 1; b <= 64; ++b) {
    EXPECT_EQ(PerBlock(plays[0].area, area::RepeatCounts, b), 1) << b;
    EXPECT_EQ(PerBlock(plays[0].area, area::EchoFlags, b), 0) << b;
    EXPECT_EQ(PerBlock(plays[0].area, area::PauseDigits, b), 0) << b;
    EXPECT_EQ(PerBlock(plays[0].area, area::SpeedBytes, b), 140) << b;
    EXPECT_EQ(PerBlock(plays[0].area, area::EightsTable, b), 8) << b;
    EXPECT_EQ(AddressEntry(plays[0].area, b), map[b - 1]) << b;
  }
  EXPECT_EQ(h.program.TablesDirty, 0);
}

TEST(MenuF9, KeyTypedAheadDuringThePlayIsLost) {
  Harness h;
  // The play discards one waiting key, which is the second F9. The third comes later and is taken
  // by the menu, so three presses give two plays.
  h.F(9).F(9).F(9, 1.0);  // the second F9 is waiting when the play returns
  h.Run();
  ASSERT_EQ(h.memory.PlayCalls().size(), 2u);
  EXPECT_EQ(h.memory.PlayCalls()[1].first, 1);
  EXPECT_EQ(h.memory.PlayCalls()[1].last, 64);
}

// The typical use: F3, right to block 5, "1", ENTER, F9.
TEST(MenuF9, PlaysFromTheBlockCursorOneWasPutOn) {
  Harness h;
  h.F(3);
  // The block cursor starts on block 1, so four steps bring it to block 5, where "1" puts cursor
  // one.
  for (int i = 0; i < 4; ++i) h.Ext(platform::scan::Right);
  h.Text("1").Key(13).F(9);
  h.Run();
  const auto plays = h.memory.PlayCalls();
  ASSERT_EQ(plays.size(), 1u);
  EXPECT_EQ(plays[0].first, 5);
  EXPECT_EQ(plays[0].last, 64);
  // Blocks before the range keep the zeros of a fresh area; a played block would have 140 here.
  for (int b = 1; b <= 4; ++b) EXPECT_EQ(PerBlock(plays[0].area, area::SpeedBytes, b), 0) << b;
  for (int b = 5; b <= 64; ++b) {
    EXPECT_EQ(PerBlock(plays[0].area, area::SpeedBytes, b), 140) << b;
    EXPECT_EQ(PerBlock(plays[0].area, area::RepeatCounts, b), 1) << b;
  }
}

TEST(MenuF7, SwitchesModeByteAndTheFourthMenuLine) {
  const char* const lines[] = {
      "         F7 - Toggle playback  - (CLOCK)    F8 - Adjust speed of presets",
      "         F7 - Toggle playback  - (NORMAL)   F8 - Adjust speed of presets",
  };
  // The program starts in Clock, so an odd number of presses ends in Normal and an even one in
  // Clock. Three presses show that the switch works again after a full round.
  for (int presses : {1, 2, 3}) {
    Harness h;
    for (int i = 0; i < presses; ++i) h.F(7);
    h.Run();
    const int mode = presses % 2 == 0 ? 1 : 0;
    EXPECT_EQ(h.program.PlaybackMode, mode) << presses;
    EXPECT_EQ(h.AreaByte(area::ModeByte), mode) << presses;
    EXPECT_EQ(h.program.PresetStep, mode == 1 ? 5 : 1) << presses;
    EXPECT_EQ(Trim(h.Row(22)), lines[1 - mode]) << presses;
    // Both mode names are padded to eight characters, so the second half of the line stays in its
    // column whichever mode is shown.
    EXPECT_EQ(h.Row(22).find("F8"), 44u) << presses;
  }
}

}  // namespace
