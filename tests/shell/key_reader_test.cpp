// The keyboard reader: accepted and discarded keys, and the 0.2-second read.
#include <gtest/gtest.h>

#include "core/keys.h"
#include "tests/support/harness.h"

using platform::Char;
using platform::Extended;
using testing_support::Harness;
namespace scan = platform::scan;

namespace {
// These tests call the reader directly and never go through Harness::Run, so the constructor
// itself does the preparation the reader relies on, building the key sets included.
struct Reader : Harness {
  Reader() {
    keys.SetFunctionKeysAsChars(true);
    orbeline::BuildKeySets(program);
  }
};
}  // namespace

TEST(ReadKey, GivesCodesAndSkipsExtendedKeysOutsideTheSet) {
  // Function keys map to consecutive codes: F1 gives 128, so F1 + 9, which is F10, gives 137.
  const std::pair<platform::RawKey, int> cases[] = {
      {Char('a'), 'a'},          {Char(13), 13},
      {Char(130), 130},          {Extended(scan::F1), 128},
      {Extended(scan::F1 + 9), 137}, {Extended(scan::Home), 140},
      {Extended(scan::Up), 141}, {Extended(scan::PgUp), 142},
      {Extended(scan::Left), 144}, {Extended(scan::Right), 146},
      {Extended(scan::Down), 149}, {Extended(scan::Alt9), 197},
      {Extended(scan::F11), 202}, {Extended(scan::CtrlF11), 206},
  };
  for (auto [raw, code] : cases) {
    Reader r;
    // Seven keys outside the set wait ahead of each accepted one. ReadKey must pass over all of
    // them in one call, and the empty queue afterwards shows that they were taken, not left
    // behind.
    for (uint8_t s : {scan::End, scan::PgDn, scan::Insert, scan::Delete, scan::ShiftF1,
                      uint8_t(45) /* Alt-X */, scan::CtrlF12})
      r.keys.Add(Extended(s));
    r.keys.Add(raw);
    EXPECT_EQ(orbeline::ReadKey(r.program), code) << "raw " << int(raw.extended) << "/" << int(raw.code);
    EXPECT_EQ(r.keys.Remaining(), 0u);
  }
}

TEST(ReadKey, KeysComeInTheOrderTyped) {
  Reader r;
  r.keys.AddText("ab");
  EXPECT_EQ(orbeline::ReadKey(r.program), 'a');
  EXPECT_EQ(orbeline::ReadKey(r.program), 'b');
}

TEST(ReadKeyTimed, NoKeyWithinTheLimit) {
  Reader r;
  r.clock.Set(10.0);
  // The read starts at 10.0 and gives up at 10.2, so the key due at 11.0 stays queued.
  r.keys.Add(Char('x'), 11.0);
  EXPECT_FALSE(orbeline::ReadKeyTimed(r.program).has_value());
  EXPECT_DOUBLE_EQ(r.clock.Now(), 10.2);
  EXPECT_EQ(r.keys.Remaining(), 1u);
}

TEST(ReadKeyTimed, ArrowArrivesAtOnce) {
  Reader r;
  r.keys.Add(Extended(scan::Left), 0.05);
  EXPECT_EQ(orbeline::ReadKeyTimed(r.program), std::optional<uint8_t>(144));
  EXPECT_DOUBLE_EQ(r.clock.Now(), 0.05);
}

TEST(ReadKeyTimed, DiscardedKeyDoesNotRenewTheLimit) {
  Reader r;
  r.keys.Add(Extended(scan::End), 0.1);
  // The limit counts from the start of the call. If End at 0.1 renewed it, the read would last
  // until 0.3 and return the 'x' of 0.25.
  r.keys.Add(Char('x'), 0.25);
  EXPECT_FALSE(orbeline::ReadKeyTimed(r.program).has_value());
  EXPECT_DOUBLE_EQ(r.clock.Now(), 0.2);
}

TEST(ReadKeyTimed, WaitingKeyIsTakenEvenAfterTheLimit) {
  Reader r;
  r.keys.Add(Char('q'), 0.0);
  // The key has been waiting for five seconds when the read begins; its age must not make the read
  // miss it.
  r.clock.Set(5.0);
  EXPECT_EQ(orbeline::ReadKeyTimed(r.program), std::optional<uint8_t>('q'));
}

TEST(KeySets, PositionsOfTheEditAndPresetKeys) {
  Reader r;
  const auto& p = r.program;
  // Positions count from 1 and 0 means absent, so the last key, Enter, has the position that
  // equals the size, 32.
  EXPECT_EQ(p.EditKeys.size(), 32u);
  EXPECT_EQ(orbeline::KeyPosition(p.EditKeys, '0'), 11);
  EXPECT_EQ(orbeline::KeyPosition(p.EditKeys, '9'), 20);
  EXPECT_EQ(orbeline::KeyPosition(p.EditKeys, 's'), 21);
  EXPECT_EQ(orbeline::KeyPosition(p.EditKeys, 'S'), 22);
  EXPECT_EQ(orbeline::KeyPosition(p.EditKeys, 'E'), 30);
  EXPECT_EQ(orbeline::KeyPosition(p.EditKeys, 27), 31);
  EXPECT_EQ(orbeline::KeyPosition(p.EditKeys, 13), 32);
  for (uint8_t k : {128, 129, 134, 135, 141, 149, 202}) EXPECT_EQ(orbeline::KeyPosition(p.EditKeys, k), 0) << int(k);
  EXPECT_EQ(orbeline::KeyPosition(p.MenuKeys, 12), 11);
  EXPECT_EQ(orbeline::KeyPosition(p.PresetKeys, 149), 6);
  EXPECT_EQ(orbeline::KeyPosition(p.PresetKeys, 13), 8);
}
