// The playback tables that F9 writes into the player's area, checked on the
// bytes the player sees at each play call.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "player_fixture.h"

using platform::ScriptedPlayerMemory;
using player_test::AddressEntry;
using player_test::Area;
using player_test::Entry;
using player_test::Loaded;
using player_test::PerBlock;
namespace area = orbeline::area;

namespace {

// P opens a repeat group that the S blocks after it continue, and E opens an echo group that Q
// blocks continue. R repeats a single block by itself.
constexpr int16_t R = orbeline::RepeatKind::Repeat,
                  P = orbeline::RepeatKind::RepeatRunStart, S = orbeline::RepeatKind::SameRepeat,
                  E = orbeline::RepeatKind::Echo, Q = orbeline::RepeatKind::SameEcho;

// Repeat fields put on one block before the play. A mark may lie outside the played range, because
// a group that begins before A or runs on past B still decides the counts inside it. Blocks
// without a mark keep the defaults and play once.
struct Mark {
  int block;
  int16_t kind, value;
};

// What a block's address entry must be: its own, the filler 4, 3, 2, 1, or
// (any other number) spanning from that block's start to its own end.
constexpr int kOwn = 0, kFiller = -1;

// The three vectors are indexed by block minus a, so each needs b - a + 1 items. A shorter one
// would be read past its end.
struct RunCase {
  const char* what;
  int a, b;
  std::vector<Mark> marks;
  std::vector<int> counts, echo, entries;  // for blocks a..b
};

// A group plays straight through once and is then repeated from its last block. In the worked
// example blocks 3 to 5 form a repeat group of 4: blocks 3 and 4 count 1, and block 5 counts 4 - 1
// = 3 with an entry reaching back to the start of block 3. In an echo group the earlier blocks get
// the filler entry and the last one spans the whole group with count 3 and the echo flag, as
// blocks 6 and 7 show. A group cut down to one block keeps its own entry and its full count.
const RunCase kRuns[] = {
    {"worked example", 1, 8,
     {{2, R, 3}, {3, P, 4}, {4, S, 255}, {5, S, 255}, {6, E, 128}, {7, Q, 255}},
     {1, 3, 1, 1, 3, 1, 3, 1}, {0, 0, 0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 3, kFiller, 6, 0}},
    {"lone echo", 10, 10, {{10, E, 128}}, {3}, {1}, {kOwn}},
    {"lone same-echo on A", 10, 10, {{9, E, 128}, {10, Q, 255}}, {3}, {1}, {kOwn}},
    {"run start cut to one block by B", 10, 10, {{10, P, 6}, {11, S, 255}}, {6}, {0}, {kOwn}},
    {"echo group of four", 18, 25, {{20, E, 128}, {21, Q, 255}, {22, Q, 255}, {23, Q, 255}},
     {1, 1, 1, 1, 1, 3, 1, 1}, {0, 0, 0, 0, 0, 1, 0, 0},
     {0, 0, kFiller, kFiller, kFiller, 20, 0, 0}},
    {"two echo groups side by side", 30, 33, {{30, E, 128}, {31, Q, 255}, {32, E, 128}, {33, Q, 255}},
     {1, 3, 1, 3}, {0, 1, 0, 1}, {kFiller, 30, kFiller, 32}},
    {"repeat group cut by B", 38, 42, {{40, P, 3}, {41, S, 255}, {42, S, 255}, {43, S, 255}, {44, S, 255}},
     {1, 1, 1, 1, 2}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 40}},
    {"echo group cut by B", 50, 52, {{51, E, 128}, {52, Q, 255}, {53, Q, 255}},
     {1, 1, 3}, {0, 0, 1}, {0, kFiller, 51}},
    {"repeat 2 and 9 side by side", 4, 7, {{5, R, 2}, {6, R, 9}}, {1, 2, 9, 1}, {0, 0, 0, 0},
     {0, 0, 0, 0}},
    {"two repeat groups side by side", 10, 13, {{10, P, 3}, {11, S, 255}, {12, P, 2}, {13, S, 255}},
     {1, 2, 1, 1}, {0, 0, 0, 0}, {0, 10, 0, 12}},
    {"echo right after a repeat group", 10, 12, {{10, P, 5}, {11, S, 255}, {12, E, 128}},
     {1, 4, 3}, {0, 0, 1}, {0, 10, 0}},
    // A range that starts inside a repeat group takes the group's count.
    {"same-repeat on A", 7, 10, {{5, P, 4}, {6, S, 255}, {7, S, 255}, {8, S, 255}},
     {1, 3, 1, 1}, {0, 0, 0, 0}, {0, 7, 0, 0}},
    {"same-repeat alone on A", 8, 8, {{5, P, 4}, {6, S, 255}, {7, S, 255}, {8, S, 255}}, {4}, {0},
     {kOwn}},
    {"same-repeat on A, group from block 1", 2, 2, {{1, P, 5}, {2, S, 255}}, {5}, {0}, {kOwn}},
    // Only a settings file brings these.
    {"same-repeat with no group before it", 21, 22, {{21, S, 255}, {22, S, 255}}, {1, 1}, {0, 0},
     {0, 0}},
    // Other codes play as repeats of their own kind, as the screen shows their counts.
    {"kinds outside 0 to 5", 9, 15,
     {{9, 6, 9}, {10, P, 3}, {11, -1, 9}, {12, S, 255}, {13, 300, 4}, {14, 7, 5}, {15, 7, 255}},
     {9, 3, 9, 1, 4, 1, 4}, {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 14}},
};

TEST(BuildPlayerTables, RunsOfRepeatAndEchoGroups) {
  for (const auto& c : kRuns) {
    // A fresh fixture for each row gives a zeroed area and default effects, so nothing from the
    // row before can satisfy a check.
    Loaded l;
    l.program.Effects.cursor1 = int16_t(c.a);
    l.program.Effects.cursor2 = int16_t(c.b);
    for (const auto& m : c.marks) {
      l.Block(m.block).repeatKind = m.kind;
      l.Block(m.block).repeatValue = m.value;
    }
    orbeline::PlayRange(l.program);
    // This has to stop the test on failure, since the next line takes the first call without
    // looking.
    ASSERT_EQ(l.memory.PlayCalls().size(), 1u) << c.what;
    const auto call = l.memory.PlayCalls()[0];
    EXPECT_EQ(call.first, c.a) << c.what;
    EXPECT_EQ(call.last, c.b) << c.what;
    const Area& a = call.area;
    for (int b = 1; b <= 64; ++b) {
      // The first two bytes of an entry hold the start and the last two the end. A spanning entry
      // therefore borrows bytes 0 and 1 from the group's first block and keeps its own bytes 2 and
      // 3. Blocks outside the range must carry their plain map entry too.
      Entry want = l.Map(b);
      if (b >= c.a && b <= c.b) {
        const size_t i = size_t(b - c.a);
        EXPECT_EQ(PerBlock(a, area::RepeatCounts, b), c.counts[i]) << c.what << " count of " << b;
        EXPECT_EQ(PerBlock(a, area::EchoFlags, b), c.echo[i]) << c.what << " echo flag of " << b;
        if (c.entries[i] == kFiller)
          want = {4, 3, 2, 1};
        else if (c.entries[i] != kOwn)
          want = {l.Map(c.entries[i])[0], l.Map(c.entries[i])[1], want[2], want[3]};
      } else {
        // The area started out as zeros and the build writes these tables for the range alone, so
        // a nonzero byte here means a write outside A to B.
        for (uint16_t t : {area::SpeedBytes, area::RepeatCounts, area::EchoFlags, area::PauseDigits})
          EXPECT_EQ(PerBlock(a, t, b), 0) << c.what << " block " << b << " outside, table " << t;
      }
      EXPECT_EQ(AddressEntry(a, b), want) << c.what << " entry of " << b;
    }
  }
}

// Blocks whose speed is not set play at digit 5, which is 140 with the Clock presets. Digits 9, 1
// and 3 on blocks 3, 4 and 6 look up 255, 100 and 120. The pause digit is copied as it is.
TEST(BuildPlayerTables, SpeedBytesAndPauseDigits) {
  Loaded l;
  auto& p = l.program;
  p.Effects.cursor2 = 8;
  l.Block(2).pause = 7;
  l.Block(8).pause = 9;
  l.Block(3).speed = 9;
  l.Block(4).speed = 1;
  l.Block(6).speed = 3;
  orbeline::PlayRange(p);
  const Area a = l.memory.PlayCalls().at(0).area;
  const int speeds[] = {140, 140, 255, 100, 140, 120, 140, 140};
  const int pauses[] = {0, 7, 0, 0, 0, 0, 0, 9};
  for (int b = 1; b <= 8; ++b) {
    EXPECT_EQ(PerBlock(a, area::SpeedBytes, b), speeds[b - 1]) << "block " << b;
    EXPECT_EQ(PerBlock(a, area::PauseDigits, b), pauses[b - 1]) << "block " << b;
  }
  // The play has rebuilt the tables and clears the flag, so that the next play can skip the build.
  EXPECT_EQ(p.TablesDirty, 0);
  // The fixture does not run start-up, which is what fills this table with eights. It must still
  // be zero here, because a play leaves it alone.
  for (uint16_t off = area::EightsTable; off < area::SpeedBytes; ++off) EXPECT_EQ(a[off], 0) << off;
}

TEST(BuildPlayerTables, RebuildRefreshesEveryEntryButOnlyTheRangesOtherBytes) {
  Loaded l;
  auto& p = l.program;
  p.Effects.cursor2 = 8;
  l.Block(6).repeatKind = E;
  l.Block(6).repeatValue = 128;
  l.Block(7).repeatKind = Q;
  l.Block(7).repeatValue = 255;
  l.Block(3).pause = 4;
  orbeline::PlayRange(p);
  // The second range shares no block with the first, so what is left at blocks 1 to 8 can only
  // come from the first build.
  p.Effects.cursor1 = 10;
  p.Effects.cursor2 = 20;
  l.Block(6) = l.Block(7) = l.Block(3) = orbeline::BlockEffects{};
  // The effects are changed here directly, which does not raise the flag. Without this line the
  // second play would reuse the old tables and the entries of blocks 6 and 7 would stay filler and
  // span.
  p.TablesDirty = 1;
  orbeline::PlayRange(p);
  const Area a = l.memory.PlayCalls().at(1).area;
  for (int b = 1; b <= 64; ++b) EXPECT_EQ(AddressEntry(a, b), l.Map(b)) << "entry of " << b;
  // Blocks 1..8 are outside the new range: what the first build left stays.
  EXPECT_EQ(PerBlock(a, area::RepeatCounts, 7), 3);
  EXPECT_EQ(PerBlock(a, area::EchoFlags, 7), 1);
  EXPECT_EQ(PerBlock(a, area::PauseDigits, 3), 4);
}

// The build is called directly on an area full of known bytes. It hands back a new area with the
// range, so anything it should keep can be compared byte for byte.
TEST(BuildPlayerTables, ChangesOnlyTheEntriesAndTheRangesBytesOfTheAreaItIsGiven) {
  Loaded l;
  auto& p = l.program;
  p.Effects.cursor1 = 20;
  p.Effects.cursor2 = 30;
  // No repeat value is set on the two echo blocks. The count of 3 expected for block 22 at the end
  // must come from the kinds alone.
  l.Block(21).repeatKind = E;
  l.Block(22).repeatKind = Q;
  l.Block(25).pause = 6;
  orbeline::AreaBytes now{};
  // Neighbouring bytes differ, and the pattern runs through all 256 values before it repeats, so a
  // stray write or a shifted copy shows up.
  for (size_t o = 0; o < now.size(); ++o) now[o] = uint8_t(o * 7 + 3);
  const orbeline::PlayerTables built = orbeline::BuildPlayerTables(now, p.Effects, p.Blocks, p.SpeedTable);
  EXPECT_EQ(built.first, 20);
  EXPECT_EQ(built.last, 30);
  for (size_t o = 0; o < now.size(); ++o) {
    const bool entry = o >= area::BlockAddresses && o < area::EightsTable;
    // The per-block tables are 64 bytes each and follow one another. Blocks 20 to 30 sit at
    // positions 19 to 29 in each of them, hence the remainder test.
    const bool perBlock = o >= area::SpeedBytes && (o - area::SpeedBytes) % 64 >= 19 && (o - area::SpeedBytes) % 64 < 30;
    if (!entry && !perBlock) {
      EXPECT_EQ(built.area[o], now[o]) << "byte " << o;
    }
  }
  // F9 writes the same bytes into the player's area, whatever it held.
  for (uint16_t o = 0; o < area::Size; ++o) l.memory.WriteAreaByte(o, now[o]);
  orbeline::PlayRange(p);
  const Area sent = l.memory.PlayCalls().at(0).area;
  EXPECT_TRUE(std::equal(built.area.begin(), built.area.end(), sent.begin()));
  EXPECT_EQ(PerBlock(sent, area::RepeatCounts, 22), 3);
  EXPECT_EQ(PerBlock(sent, area::PauseDigits, 25), 6);
}

TEST(PlayRange, SecondPlayWithoutChangeOnlyCallsThePlayer) {
  Loaded l;
  auto& p = l.program;
  p.Effects.cursor1 = 3;
  p.Effects.cursor2 = 9;
  // The first call marks a table byte; only a rebuild would write it again.
  l.memory.onCall = [&](const ScriptedPlayerMemory::Call&) {
    if (l.memory.PlayCalls().size() == 1) l.memory.WriteAreaByte(area::RepeatCounts + 4, 77);
  };
  orbeline::PlayRange(p);
  orbeline::PlayRange(p);
  p.TablesDirty = 1;
  orbeline::PlayRange(p);
  const auto calls = l.memory.PlayCalls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.first, 3);
    EXPECT_EQ(c.last, 9);
  }
  EXPECT_EQ(calls[0].area[area::RepeatCounts + 4], 1);
  EXPECT_EQ(calls[1].area[area::RepeatCounts + 4], 77);
  EXPECT_EQ(calls[2].area[area::RepeatCounts + 4], 1);
}

// With 0, 1 and 3 keys typed during the call, 0, 0 and 2 must remain. A play that emptied the
// whole buffer would fail on the last number.
TEST(PlayRange, DiscardsAtMostOneKeyTypedDuringThePlay) {
  for (int typed : {0, 1, 3}) {
    Loaded l;
    l.memory.onCall = [&](const ScriptedPlayerMemory::Call&) {
      for (int i = 0; i < typed; ++i) l.keys.Add(platform::Char(uint8_t('a' + i)));
    };
    orbeline::PlayRange(l.program);
    EXPECT_EQ(l.keys.Remaining(), size_t(typed > 0 ? typed - 1 : 0)) << typed << " typed";
    if (typed > 1) {
      EXPECT_EQ(l.keys.Poll(), platform::Char('b')) << "the oldest key goes";
    }
  }
}

TEST(PlayRange, KeyTypedAfterThePlayIsKept) {
  Loaded l;
  // The delay keeps this key from being there when the play returns, so there is nothing to
  // discard and it stays in the script.
  l.keys.Add(platform::Char('z'), 5.0);
  orbeline::PlayRange(l.program);
  EXPECT_EQ(l.keys.Remaining(), 1u);
}

struct DamagedCase {
  const char* what;
  int16_t cursor1, cursor2;
  std::function<void(orbeline::Program&)> damage;
  int first, last;
};

TEST(BuildPlayerTables, DamagedValuesStayInsideTheTablesAndTheRange) {
  // Kinds run from -3 to 7. Values pass the 16-bit limit from block 33 on and turn negative, and
  // pauses are all negative. Speeds go from -19300 to 24800 in steps of 700 and never hit a digit
  // from 1 to 9: blocks 1 to 28 fall below and the rest above.
  auto wild = [](orbeline::Program& p) {
    for (int b = 1; b <= 64; ++b) {
      auto& e = p.Effects.Block(b);
      e.repeatKind = int16_t((b * 37) % 11 - 3);
      e.repeatValue = int16_t(b * 1000);
      e.speed = int16_t(b * 700 - 20000);
      e.pause = int16_t(-3 * b);
    }
  };
  // Each cursor is first brought into 1 to 64 and the pair is then put in order. 32767 and -32768
  // become 64 and 1, and so the range 1 to 64.
  const DamagedCase cases[] = {
      {"cursors 0 and 65", 0, 65, nullptr, 1, 64},
      {"cursors far out", -5, 200, nullptr, 1, 64},
      {"cursors out of order", 40, 10, nullptr, 10, 40},
      {"cursors at the extremes", 32767, -32768, nullptr, 1, 64},
      {"both cursors above", 70, 70, nullptr, 64, 64},
      {"both cursors below", -3, -3, nullptr, 1, 1},
      {"wild fields", 1, 64, wild, 1, 64},
      {"wild fields and cursors", 99, -99, wild, 1, 64},
  };
  for (const auto& c : cases) {
    Loaded l;
    auto& p = l.program;
    p.Effects.cursor1 = c.cursor1;
    p.Effects.cursor2 = c.cursor2;
    if (c.damage) c.damage(p);
    // A copy of the whole memory, taken before the play changes it.
    const std::vector<uint8_t> before = l.memory.Image();
    orbeline::PlayRange(p);
    const auto calls = l.memory.PlayCalls();
    ASSERT_EQ(calls.size(), 1u) << c.what;
    EXPECT_EQ(calls[0].first, c.first) << c.what;
    EXPECT_EQ(calls[0].last, c.last) << c.what;
    // The allowed window begins at the address entries, so the area's bytes below them count as
    // outside and must not change either.
    const uint32_t lo = platform::Linear(testing_support::kPlayerSegment, area::BlockAddresses);
    const uint32_t hi = platform::Linear(testing_support::kPlayerSegment, area::Size);
    const auto& after = l.memory.Image();
    for (uint32_t x = 0; x < platform::kMemorySize; ++x)
      if (x < lo || x >= hi) {
        ASSERT_EQ(after[x], before[x]) << c.what << " wrote at " << x;
      }
    EXPECT_EQ(p.Effects.cursor1, c.cursor1) << c.what << ": the table itself is left as it is";
    for (int b = c.first; b <= c.last; ++b) {
      // The nearest digit is worked out here on its own and looked up in the program's table. The
      // area holds one byte per block, hence the mask.
      const int digit = std::clamp<int>(p.Effects.Block(b).speed, 1, 9);
      EXPECT_EQ(PerBlock(calls[0].area, area::SpeedBytes, b), p.SpeedTable[digit] & 0xFF)
          << c.what << " block " << b;
    }
  }
}

// Entry 0 of the speed table is 0 and there is none above 9, so digits are clamped before the
// lookup: 0 and -7 give the entry of 1, which is 100, and 10 and 32767 the entry of 9, which is
// 255.
TEST(BuildPlayerTables, SpeedDigitOutsideOneToNineTakesTheNearestEntry) {
  Loaded l;
  auto& p = l.program;
  p.Effects.cursor2 = 4;
  l.Block(1).speed = 0;
  l.Block(2).speed = -7;
  l.Block(3).speed = 10;
  l.Block(4).speed = 32767;
  orbeline::PlayRange(p);
  const Area a = l.memory.PlayCalls().at(0).area;
  const int want[] = {100, 100, 255, 255};
  for (int b = 1; b <= 4; ++b) EXPECT_EQ(PerBlock(a, area::SpeedBytes, b), want[b - 1]) << "block " << b;
}

}  // namespace
