/*
 * Reads the settings file and turns its text into entries for one program, or into a single error
 * that names the line. ReadConfig takes the path from the environment, reads the whole file and
 * hands the text to ParseConfig, which strips each line, splits it at '=', looks the key up in the
 * tables and checks the value. The tables decide both what is accepted and what is kept. The first
 * mistake ends the parse and drops the entries gathered so far, so a Config never holds both
 * entries and an error.
 */
#include "os/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "os/command_line.h"

namespace os {

namespace {

const std::vector<ConfigKey> kEditorKeys = {
    {"levels", true, nullptr},
};
// The keys that change how a stretch sounds come first: orbeline-render takes them.
constexpr size_t kSoundKeys = 6;
const std::vector<ConfigKey> kPlayerKeys = {
    {"keep-pitch", true, nullptr},
    {"snap-to-pauses", true, nullptr},
    {"snap-to-words", true, nullptr},
    {"slow-pauses", true, nullptr},
    {"denoise", true, nullptr},
    {"loudness", false, nullptr},  // LUFS, checked by the programs
    {"output", false, "pulse alsa wav"},
    {"device", false, nullptr},
    {"wav-dir", false, nullptr},
    {"turn-pauses", true, nullptr},
    {"record-pauses", false, nullptr},  // yes, no, or the takes' directory
    {"replay-takes", true, nullptr},
    {"source", false, nullptr},
};
// Must stand after kPlayerKeys, since globals of one file are initialized in order. The six rows
// run from keep-pitch to loudness; a row put in among them without raising kSoundKeys would push
// loudness out.
const std::vector<ConfigKey> kRenderKeys(kPlayerKeys.begin(), kPlayerKeys.begin() + kSoundKeys);

const ConfigKey* Find(const std::vector<ConfigKey>& keys, const std::string& name) {
  for (const ConfigKey& k : keys)
    if (name == k.name) return &k;
  return nullptr;
}

std::string Trimmed(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  // For "  yes " first is 2 and the last kept position 4, so 3 characters are taken. '\r' counts
  // as a blank, so CRLF files read the same.
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// A '#' at the start of a line or after a blank begins a comment; one inside
// a word (a path like /home/a#b) does not.
std::string WithoutComment(const std::string& line) {
  for (size_t i = 0; i < line.size(); ++i)
    if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) return line.substr(0, i);
  return line;
}

// Compares whole words: neither "al" nor "pulse alsa" passes for "pulse alsa wav".
bool IsChoice(const char* choices, const std::string& value) {
  std::istringstream words(choices);
  for (std::string w; words >> w;)
    if (w == value) return true;
  return false;
}

// What is wrong with `value` for `key`; empty when nothing is.
std::string WrongValue(const ConfigKey& key, const std::string& value) {
  const std::string name = std::string("'") + key.name + "'";
  if (key.yesNo) return value == "yes" || value == "no" ? "" : name + " takes yes or no, not '" + value + "'";
  if (value.empty()) return name + " needs a value";
  if (!key.choices || IsChoice(key.choices, value)) return "";
  std::vector<std::string> words;
  std::istringstream in(key.choices);
  for (std::string w; in >> w;) words.push_back(w);
  std::string list;
  // "pulse alsa wav" is listed as "pulse, alsa or wav".
  for (size_t i = 0; i < words.size(); ++i)
    list += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
  return name + " takes " + list + ", not '" + value + "'";
}

}  // namespace

const std::vector<ConfigKey>& ConfigKeys(ConfigProgram program) {
  switch (program) {
    case ConfigProgram::Editor: return kEditorKeys;
    case ConfigProgram::Player: return kPlayerKeys;
    case ConfigProgram::Render: return kRenderKeys;
  }
  return kEditorKeys;
}

std::string ConfigPath(const char* xdgConfigHome, const char* home) {
  // An empty or relative value counts as unset, and the home directory is tried next.
  if (xdgConfigHome && xdgConfigHome[0] == '/') return std::string(xdgConfigHome) + "/orbeline/config";
  if (home && home[0] == '/') return std::string(home) + "/.config/orbeline/config";
  return "";
}

Config ParseConfig(const std::string& path, const std::string& text, ConfigProgram program) {
  Config c;
  c.path = path;
  c.found = true;
  const std::vector<ConfigKey>& mine = ConfigKeys(program);
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    // Blank and comment lines are counted too, so the number in an error is the one an editor
    // shows.
    ++number;
    // The comment goes first, so that the blanks before it are trimmed as well. "wav-dir = #tmp"
    // becomes "wav-dir =" and is reported as needing a value.
    const std::string rest = Trimmed(WithoutComment(line));
    if (rest.empty()) continue;
    auto fail = [&](const std::string& what) {
      c.error = path + ":" + std::to_string(number) + ": " + what;
      c.entries.clear();
      return c;
    };
    // Only the first '=' splits: "device = a=b" has the value "a=b".
    const size_t equals = rest.find('=');
    if (equals == std::string::npos) return fail("'" + rest + "' is no line 'key = value'");
    const std::string key = Trimmed(rest.substr(0, equals)), value = Trimmed(rest.substr(equals + 1));
    if (key.empty()) return fail("a value without a key");
    const ConfigKey* k = Find(mine, key);
    if (!k) {
      for (ConfigProgram other : {ConfigProgram::Editor, ConfigProgram::Player, ConfigProgram::Render})
        if (!k) k = Find(ConfigKeys(other), key);
      if (!k) return fail("unknown key '" + key + "'");
    }
    // Another program's key is checked too: a mistake is found at once,
    // whichever program reads the file first.
    if (std::string wrong = WrongValue(*k, value); !wrong.empty()) return fail(wrong);
    // `k` may come from another program's table, so the own table is asked again. A repeated key
    // gives one entry for each line, in file order.
    if (Find(mine, key)) c.entries.push_back({key, value, number});
  }
  return c;
}

Config ReadConfig(ConfigProgram program) {
  const std::string path = ConfigPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  Config none;
  none.path = path;
  if (path.empty()) return none;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) none.error = path + ": " + std::strerror(errno);
    return none;
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buffer, size_t(n));
  // Kept before close, which may change errno.
  const int error = errno;
  close(fd);
  if (n < 0) {
    none.error = path + ": " + std::strerror(error);
    return none;
  }
  return ParseConfig(path, text, program);
}

int WrongConfig(const Config& config) {
  std::fprintf(stderr, "%s\n", config.error.c_str());
  return kWrongCommandLine;
}

}  // namespace os
