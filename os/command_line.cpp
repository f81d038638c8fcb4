#include "os/command_line.h"

#include <cstdio>
#include <cstring>

namespace os {

namespace {

// A long option as written, without its value: "--dev" of "--dev=x".
std::string LongName(const char* word) {
  const char* equals = std::strchr(word, '=');
  return equals ? std::string(word, equals) : std::string(word);
}

// Whether `val` is that of a long option without a value: getopt_long
// gives it for "--name=value".
bool TakesNoValue(int val, const option* longOptions) {
  for (const option* o = longOptions; o->name; ++o)
    if (o->val == val && !o->flag && o->has_arg == no_argument) return true;
  return false;
}

std::string Quoted(const std::string& option) { return "option '" + option + "'"; }

// getopt_long says only that a long option was wrong: say why.
std::string WrongLongOption(const char* word, const option* longOptions) {
  const std::string name = LongName(word), bare = name.substr(2);
  std::string matches;
  int count = 0;
  for (const option* o = longOptions; o->name; ++o) {
    if (bare == o->name) return Quoted(name) + " takes no value";
    if (std::strncmp(o->name, bare.c_str(), bare.size()) == 0)
      matches += std::string(count++ ? ", --" : "--") + o->name;
  }
  if (count == 1) return Quoted(name) + " takes no value";
  if (count > 1) return Quoted(name) + " is ambiguous (" + matches + ")";
  return "unknown " + Quoted(name);
}

}  // namespace

int WrongCommandLine(const char* program, const char* usage, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n%sTry '%s --help'.\n", program, what.c_str(), usage, program);
  return kWrongCommandLine;
}

namespace {

// h:mm:ss, m:ss or s, with an optional fraction, in hundredths.
std::optional<uint64_t> ParseTime(const std::string& t) {
  uint64_t whole = 0, part = 0;
  int fields = 1, digits = 0, fraction = -1;
  uint64_t field = 0;
  for (char c : t) {
    if (c >= '0' && c <= '9') {
      if (fraction >= 0) {
        if (fraction < 2) part = part * 10 + uint64_t(c - '0');
        ++fraction;
      } else {
        field = field * 10 + uint64_t(c - '0');
        if (field > 100000000) return std::nullopt;
      }
      ++digits;
    } else if (c == ':' && fraction < 0 && digits > 0 && fields < 3) {
      if (fields > 1 && field >= 60) return std::nullopt;
      whole = whole * 60 + field;
      field = 0;
      digits = 0;
      ++fields;
    } else if (c == '.' && fraction < 0 && digits > 0) {
      fraction = 0;
      digits = 0;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0) return std::nullopt;
  // The seconds and minutes after a colon are two digits below 60.
  if (fields > 1 && field >= 60) return std::nullopt;
  if (fraction == 1) part *= 10;
  return (whole * 60 + field) * 100 + part;
}

}  // namespace

std::optional<TimeWindow> ParseWindow(const std::string& text, std::string& what) {
  const size_t dash = text.find('-');
  std::optional<uint64_t> from, to;
  if (dash != std::string::npos) {
    from = ParseTime(text.substr(0, dash));
    to = ParseTime(text.substr(dash + 1));
  }
  if (!from || !to) {
    what = "FROM-TO takes times as h:mm:ss, m:ss or seconds";
    return std::nullopt;
  }
  if (*from >= *to) {
    what = "the window must end after it starts";
    return std::nullopt;
  }
  if (*to - *from < kShortestWindow) {
    what = "the window is shorter than 0.64 s";
    return std::nullopt;
  }
  if (*to > UINT32_MAX) {
    what = "the window lies past 12 hours";
    return std::nullopt;
  }
  return TimeWindow{uint32_t(*from), uint32_t(*to)};
}

int NextOption(int argc, char** argv, const std::string& shortOptions, const option* longOptions,
               std::string& what) {
  opterr = 0;  // the messages name the program, not the path it was run by
  const std::string optstring = ":" + shortOptions;
  const int c = getopt_long(argc, argv, optstring.c_str(), longOptions, nullptr);
  if (c != '?' && c != ':') return c;
  // The word of a long option's error, or of a missing value, is the one
  // before optind; a short option's unknown letter may sit inside a cluster.
  const char* word = argv[optind - 1];
  const bool isLong = std::strncmp(word, "--", 2) == 0 &&
                      (c == ':' || optopt == 0 || TakesNoValue(optopt, longOptions));
  const std::string given = isLong ? LongName(word) : std::string("-") + char(optopt);
  if (c == ':') {
    what = Quoted(given) + " needs a value";
  } else {
    what = isLong ? WrongLongOption(word, longOptions) : "unknown " + Quoted(given);
  }
  return '?';
}

}  // namespace os
