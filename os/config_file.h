#pragma once
// The settings file that the three programs share, where a user keeps the
// options that would otherwise be typed at every start:
//
//   # ~/.config/orbeline/config
//   keep-pitch = yes
//   device = alsa_output.usb-headset
//
// A key is the name of a long option, a value is yes or no for an option
// without a value, else the option's value. Each program takes its own keys
// and passes over those of the others; orbeline-render takes the player's
// keys that change the sound. The command line is read after the file, so
// an option given there (or its --no- opposite) wins.
#include <string>
#include <vector>

namespace os {

enum class ConfigProgram { Editor, Player, Render };

struct ConfigKey {
  const char* name;
  bool yesNo;           // yes or no; else a value that is not empty
  const char* choices;  // for a value: the words it may be, blank-separated; null: any
};

// The keys that `program` takes. A new long option that belongs in the file
// is one more row of its program's table.
const std::vector<ConfigKey>& ConfigKeys(ConfigProgram program);

struct ConfigEntry {
  std::string key, value;  // value: as written; for a yes/no key "yes" or "no"
  int line = 0;
  bool Yes() const { return value == "yes"; }
};

struct Config {
  std::string path;  // the file looked for
  bool found = false;
  std::vector<ConfigEntry> entries;  // the program's own keys, in the file's order
  std::string error;  // "FILE:LINE: what is wrong"; empty when the file is good
};

// $XDG_CONFIG_HOME/orbeline/config, else ~/.config/orbeline/config; empty
// when neither is an absolute path.
std::string ConfigPath(const char* xdgConfigHome, const char* home);

// `text` as the file at `path` holds it.
Config ParseConfig(const std::string& path, const std::string& text, ConfigProgram program);

// The file at ConfigPath() of the environment. A file that is not there is
// no error: the program runs on its built-in defaults.
Config ReadConfig(ConfigProgram program);

// Says the error on stderr, as editors and compilers name a place in a
// file; returns the exit status of a wrong command line.
int WrongConfig(const Config& config);

}  // namespace os
