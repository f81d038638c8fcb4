#pragma once
// The command line of the three programs, read one way: getopt_long, with
// -h/--help and -V/--version, and a wrong command line said as one line
// naming what is wrong (the option as given), the usage lines and
// "Try 'PROGRAM --help'." on stderr, with exit status 2.
#include <getopt.h>

#include <cstdint>
#include <optional>
#include <string>

namespace os {

constexpr int kWrongCommandLine = 2;

// `usage`: the usage lines, each ending in a newline. Returns kWrongCommandLine.
int WrongCommandLine(const char* program, const char* usage, const std::string& what);

// getopt_long over `shortOptions` (without a leading ':') and `longOptions`:
// the next option, -1 after the last, or '?' with `what` saying what is
// wrong with it.
int NextOption(int argc, char** argv, const std::string& shortOptions, const option* longOptions,
               std::string& what);

// --window FROM-TO: a part of the recording, in hundredths of a second.
struct TimeWindow {
  uint32_t from = 0, to = 0;
};
constexpr uint32_t kShortestWindow = 64;  // a hundredth for each block

// FROM-TO, each h:mm:ss, m:ss or seconds, any of them with a fraction
// (hundredths are kept). Nothing, with `what` saying why, when the text is
// not such a pair, FROM is not before TO, or the window is shorter than
// 0.64 s.
std::optional<TimeWindow> ParseWindow(const std::string& text, std::string& what);

}  // namespace os
