/*
 * Checks how a configuration text becomes entries for one program, how its errors read and where
 * the file is looked for. The first two tests pass text straight to os::ParseConfig through Read,
 * which turns the result into one string to compare. The last one works on real files: it points
 * XDG_CONFIG_HOME at a temporary directory and calls os::ReadConfig with the file missing, present
 * and replaced by a directory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "os/config_file.h"

namespace {

using os::ConfigProgram;

// The program's entries as "key=value@line", or the error.
std::string Read(const std::string& text, ConfigProgram program) {
  // The text is given here, so the path only serves to name the file in errors.
  const os::Config c = os::ParseConfig("/home/me/.config/orbeline/config", text, program);
  if (!c.error.empty()) return c.error;
  std::string out;
  for (const auto& e : c.entries) out += (out.empty() ? "" : " ") + e.key + "=" + e.value + "@" + std::to_string(e.line);
  return out;
}

// Line numbers count comments and blank lines too, so the first entry is at 3. A # starts a
// comment only at the start of a line or after a space: plays #1 loses its end, usb#2 keeps it.
// Blanks around key and value go, and so does the carriage return. A key can belong to several
// programs, as keep-pitch does to the player and the renderer.
TEST(ConfigFile, EachProgramTakesItsOwnKeysAndPassesOverTheOthers) {
  const std::string text =
      "# my choices\n"
      "\n"
      "keep-pitch = yes\n"
      "  levels=no   # not yet\n"
      "output = wav\n"
      "wav-dir = /home/me/plays #1\n"
      "device\t=\talsa_output.usb#2\r\n"
      "snap-to-pauses = no\n";
  struct Case {
    ConfigProgram program;
    std::string entries;
  } cases[] = {
      {ConfigProgram::Player,
       "keep-pitch=yes@3 output=wav@5 wav-dir=/home/me/plays@6 device=alsa_output.usb#2@7 "
       "snap-to-pauses=no@8"},
      {ConfigProgram::Editor, "levels=no@4"},
      {ConfigProgram::Render, "keep-pitch=yes@3 snap-to-pauses=no@8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.program));
    EXPECT_EQ(Read(text, c.program), c.entries);
  }
}

// An error takes the place of the entries, so a good line before the bad one does not show in the
// result.
TEST(ConfigFile, ALineNotUnderstoodIsNamedByFileAndLine) {
  const std::string file = "/home/me/.config/orbeline/config:";
  struct Case {
    std::string text, error;
  } cases[] = {
      {"keep-pitch = yes\nkeep-pitch\n", "2: 'keep-pitch' is no line 'key = value'"},
      {"kep-pitch = yes\n", "1: unknown key 'kep-pitch'"},
      {"--keep-pitch = yes\n", "1: unknown key '--keep-pitch'"},
      {"keep-pitch = on\n", "1: 'keep-pitch' takes yes or no, not 'on'"},
      {"keep-pitch =\n", "1: 'keep-pitch' takes yes or no, not ''"},
      {"device = \n", "1: 'device' needs a value"},
      {"output = jack\n", "1: 'output' takes pulse, alsa or wav, not 'jack'"},
      {"= yes\n", "1: a value without a key"},
      // Another program's key with a wrong value stops every program.
      {"\n\n\nlevels = 1\n", "4: 'levels' takes yes or no, not '1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both programs must give the same message, although keep-pitch is not a key of the editor.
    // Keys and values are thus checked before those of other programs are passed over.
    for (ConfigProgram p : {ConfigProgram::Editor, ConfigProgram::Player})
      EXPECT_EQ(Read(c.text, p), file + c.error);
  }
}

// A relative XDG_CONFIG_HOME is ignored in favour of the home directory, and with neither there is
// no path.
TEST(ConfigFile, IsLookedForInTheUsersConfigurationDirectory) {
  EXPECT_EQ(os::ConfigPath("/x/conf", "/home/me"), "/x/conf/orbeline/config");
  EXPECT_EQ(os::ConfigPath(nullptr, "/home/me"), "/home/me/.config/orbeline/config");
  EXPECT_EQ(os::ConfigPath("conf", "/home/me"), "/home/me/.config/orbeline/config");
  EXPECT_EQ(os::ConfigPath("", ""), "");

  // The process number keeps test runs at the same time out of each other's directory.
  const std::string dir = std::filesystem::temp_directory_path() / ("config-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir + "/orbeline");
  // ReadConfig takes no path and finds the file through the environment, so this must come before
  // the first call.
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  // A missing file is no error: found is false, and path still tells where it was looked for.
  os::Config none = os::ReadConfig(ConfigProgram::Player);
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.error, "");
  EXPECT_EQ(none.path, dir + "/orbeline/config");

  // The stream is a temporary that closes at the end of this statement, so the line is in the file
  // before it is read.
  std::ofstream(dir + "/orbeline/config") << "slow-pauses = yes\n";
  os::Config read = os::ReadConfig(ConfigProgram::Player);
  EXPECT_TRUE(read.found);
  ASSERT_EQ(read.entries.size(), 1u);
  EXPECT_TRUE(read.entries[0].Yes());

  // A directory in the file's place cannot be read: said, not passed over.
  std::filesystem::remove(dir + "/orbeline/config");
  std::filesystem::create_directories(dir + "/orbeline/config");
  // On Linux a directory can be opened for reading and only the read fails, so a check of the
  // opening alone would not give this error.
  EXPECT_EQ(os::ReadConfig(ConfigProgram::Editor).error, dir + "/orbeline/config: Is a directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
