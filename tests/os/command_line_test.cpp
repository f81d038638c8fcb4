/*
 * Runs option lists through os::NextOption and window texts through os::ParseWindow, and compares
 * results and messages word for word. Parse builds an argument vector from a case's words and
 * collects option codes until the list ends or an option is wrong. The window tests need no such
 * helper: each text goes straight to ParseWindow, which returns the two times or says why not in
 * its second argument.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/command_line.h"

namespace {

// These start above any character's value, so an option with only a long form cannot be taken for
// a short one.
enum { Status = 256, Snap };
// The long forms of f, o, h and V return the same character as the short ones. getopt_long finds
// the end of the table by the entry of zeros.
const option kLong[] = {{"foreground", no_argument, nullptr, 'f'},
                        {"output", required_argument, nullptr, 'o'},
                        {"status", no_argument, nullptr, Status},
                        {"snap-to-pauses", no_argument, nullptr, Snap},
                        {"help", no_argument, nullptr, 'h'},
                        {"version", no_argument, nullptr, 'V'},
                        {nullptr, 0, nullptr, 0}};

struct Parsed {
  std::vector<int> options;
  std::string wrong;
};

// Takes the words by value because getopt needs writable strings. The program's name goes in
// before the pointers are collected, since a later insertion could move the strings they point to.
Parsed Parse(std::vector<std::string> words) {
  words.insert(words.begin(), "prog");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // With glibc 0 also drops the place inside a cluster: after -zf stops at z, the f would
  // otherwise still be waiting.
  optind = 0;  // getopt starts afresh
  Parsed p;
  for (int c; (c = os::NextOption(int(words.size()), argv.data(), "fo:hV", kLong, p.wrong)) != -1;) {
    // Stops at the first wrong option, so wrong keeps the message for that one.
    if (c == '?') return p;
    p.options.push_back(c);
  }
  return p;
}

// A short option is named alone even out of a cluster, and a long one as typed but without its
// value: --stat=1 is reported as --stat, not as --status.
TEST(CommandLine, AWrongOptionIsNamedAsGiven) {
  struct Case {
    std::vector<std::string> words;
    const char* wrong;
  } cases[] = {
      {{"-z"}, "unknown option '-z'"},
      {{"-fz"}, "unknown option '-z'"},
      {{"--foreground", "-zf"}, "unknown option '-z'"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus=1"}, "unknown option '--bogus'"},
      {{"--s"}, "option '--s' is ambiguous (--status, --snap-to-pauses)"},
      {{"--status=1"}, "option '--status' takes no value"},
      {{"--stat=1"}, "option '--stat' takes no value"},
      {{"--help=x"}, "option '--help' takes no value"},
      {{"-o"}, "option '-o' needs a value"},
      {{"-fo"}, "option '-o' needs a value"},
      {{"--out"}, "option '--out' needs a value"},
      {{"-f", "--output"}, "option '--output' needs a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    EXPECT_EQ(Parse(c.words).wrong, c.wrong);
  }
}

// A long name may be shortened while it fits one option only: --stat and --snap do, where --s fits
// two. --out=x and -ox both come out as o.
TEST(CommandLine, RightOptionsComeOutInOrder) {
  Parsed p = Parse({"-fV", "--out=x", "--stat", "-ox", "--snap", "-h"});
  EXPECT_EQ(p.wrong, "");
  EXPECT_EQ(p.options, (std::vector<int>{'f', 'V', 'o', Status, 'o', Snap, 'h'}));
}

}  // namespace

namespace {

// For example 0:59.5 is 59.5 s, so 5950, and 1:05:00 is 3900 s, so 390000. A window of exactly
// 0.64 s is still accepted.
TEST(WindowOption, TimesInEachFormComeOutInHundredths) {
  struct Case {
    const char* text;
    uint32_t from, to;
  } cases[] = {
      {"60-120", 6000, 12000},       {"1:00-2:00", 6000, 12000},  {"1:00:00-1:05:00", 360000, 390000},
      {"0:59.5-1:00.25", 5950, 6025}, {"0-0.64", 0, 64},          {"11:59:00-12:00:00", 4314000, 4320000},
  };
  for (const auto& c : cases) {
    std::string what;
    auto w = os::ParseWindow(c.text, what);
    ASSERT_TRUE(w) << c.text << ": " << what;
    EXPECT_EQ(w->from, c.from) << c.text;
    EXPECT_EQ(w->to, c.to) << c.text;
  }
}

// An empty window counts as backwards. Minutes or seconds after a larger unit must stay below 60,
// so 1:60 is refused although 60 alone is a time.
TEST(WindowOption, BadWindowsSayWhy) {
  const std::string backwards = "the window must end after it starts",
                    shortOne = "the window is shorter than 0.64 s",
                    notOne = "FROM-TO takes times as h:mm:ss, m:ss or seconds";
  // The pairs hold references to the three strings above, which must outlive them.
  const std::pair<const char*, const std::string&> cases[] = {
      {"2:00-1:00", backwards}, {"60-60", backwards},  {"60-60.63", shortOne}, {"60", notOne},
      {"-60", notOne},          {"1:60-2:00", notOne}, {"1:75:00-2:00:00", notOne},
      {"a-b", notOne},          {"1::2-3", notOne},    {"1.5.5-3", notOne},
  };
  for (const auto& [text, why] : cases) {
    std::string what;
    EXPECT_FALSE(os::ParseWindow(text, what)) << text;
    EXPECT_EQ(what, why) << text;
  }
}

}  // namespace
