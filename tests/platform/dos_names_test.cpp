/*
 * Checks the search for a directory entry that matches a typed name in all but the case of ASCII
 * letters, over a list of entries passed in.
 */
#include "contract/dos_names.h"

#include <gtest/gtest.h>

TEST(CaseFoldedPath, TakesTheOneEntryThatDiffersOnlyInCase) {
  const std::vector<std::string> dir = {"mine.BUF", "SPEECH.SPK", "Twice.buf", "TWICE.BUF", "x"};
  const struct {
    const char* path;
    std::optional<std::string> want;
  } cases[] = {
      {"mine.buf", "mine.BUF"},
      {"sets/MINE.buf", "sets/mine.BUF"},
      {"/abs/speech.spk", "/abs/SPEECH.SPK"},
      {"twice.buf", std::nullopt},  // two candidates: keep the name as typed
      {"other.buf", std::nullopt},
      {"mine.bu", std::nullopt},
      {"dir/", std::nullopt},
      {"X", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::CaseFoldedPath(c.path, dir), c.want) << c.path;
}

TEST(CaseFoldedPath, FoldsOnlyAsciiLetters) {
  // These pairs differ by 32, just as `A` and `a` do, so folding by that bit without checking for
  // a letter would match them.
  EXPECT_FALSE(platform::SameNameIgnoringCase("a@", "A`"));
  EXPECT_FALSE(platform::SameNameIgnoringCase("\xe9", "\xc9"));
  EXPECT_TRUE(platform::SameNameIgnoringCase("Ab-1.Z", "aB-1.z"));
}
