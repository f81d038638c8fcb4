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
