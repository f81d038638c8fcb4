// The division of a recording into 64 blocks.
#include <gtest/gtest.h>

#include <vector>

#include "player/player.h"

namespace {

// Blocks count from 1 here; `from` and `to` are the positions where the block should begin and
// end.
struct Span {
  int block, from, to;
};

struct MapCase {
  const char* what;
  uint16_t start, end;
  std::vector<Span> spans;
};

// Block b ends at start + (end - start) * b / 64, rounded down. From 4660 to 22136 are 17476
// steps, so block 1 ends 273.06 further on, at 4933. Downwards the position itself is rounded
// down: 1000 - 1.56 gives 998, not 999.
const MapCase kCases[] = {
    {"worked example", 4660, 22136, {{1, 4660, 4933}, {2, 4933, 5206}, {64, 21862, 22136}}},
    {"shorter than 64", 100, 110,
     {{1, 100, 100}, {6, 100, 100}, {7, 100, 101}, {13, 101, 102}, {64, 109, 110}}},
    {"downwards", 1000, 900, {{1, 1000, 998}, {2, 998, 996}, {63, 903, 901}, {64, 901, 900}}},
    {"downwards by less than a block", 50, 49, {{1, 50, 49}, {63, 49, 49}, {64, 49, 49}}},
    {"empty", 500, 500, {{1, 500, 500}, {32, 500, 500}, {64, 500, 500}}},
    {"whole segment", 0, 65535, {{1, 0, 1023}, {2, 1023, 2047}, {64, 64511, 65535}}},
    {"whole segment downwards", 65535, 0, {{1, 65535, 64511}, {64, 1023, 0}}},
};

TEST(BuildBlockMap, TableOfCases) {
  for (const auto& c : kCases) {
    const auto map = orbeline::BuildBlockMap(c.start, c.end);
    // Puts a position together from two bytes, low one first: i = 0 reads the start of block b and
    // i = 2 its end.
    auto pos = [&](int b, int i) { return map[b - 1][i] | (map[b - 1][i + 1] << 8); };
    EXPECT_EQ(pos(1, 0), c.start) << c.what;
    EXPECT_EQ(pos(64, 2), c.end) << c.what;
    // Each block must begin where the one before it ends, so there is no gap or overlap.
    for (int b = 1; b < 64; ++b) ASSERT_EQ(pos(b, 2), pos(b + 1, 0)) << c.what << " block " << b;
    for (const auto& s : c.spans) {
      EXPECT_EQ(pos(s.block, 0), s.from) << c.what << " block " << s.block;
      EXPECT_EQ(pos(s.block, 2), s.to) << c.what << " block " << s.block;
    }
  }
}

TEST(BuildBlockMap, EntriesAreLowThenHighBytes) {
  const auto example = orbeline::BuildBlockMap(4660, 22136);
  // 4660 is 18 * 256 + 52 and 4933 is 19 * 256 + 69.
  EXPECT_EQ(example[0], (std::array<uint8_t, 4>{52, 18, 69, 19}));
  EXPECT_EQ(example[1], (std::array<uint8_t, 4>{69, 19, 86, 20}));
  EXPECT_EQ(example[63], (std::array<uint8_t, 4>{102, 85, 120, 86}));
  const auto whole = orbeline::BuildBlockMap(0, 65535);
  EXPECT_EQ(whole[0], (std::array<uint8_t, 4>{0, 0, 255, 3}));
  EXPECT_EQ(whole[63], (std::array<uint8_t, 4>{255, 251, 255, 255}));
}

}  // namespace
