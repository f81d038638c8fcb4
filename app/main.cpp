// orbeline: the effect editor on a real terminal.
//
// Every end of the program arrives here as orbeline::ProgramEnd (a signal
// too: the keyboard throws it at the next wait), and the terminal is given
// back on each. Ends that leave a message on the screen leave its text in
// the terminal; the confirmed end leaves it clean. The exit status is 0 for
// every end of the program, 1 when the terminal cannot show it and 2 for a
// wrong command line (nothing is drawn then).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "files/files.h"
#include "os/command_line.h"
#include "os/config_file.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/real/resident_player.h"
#include "platform/real/terminal.h"
#include "platform/screen.h"
#include "core/program.h"
#include "shell/shell.h"

namespace {

// The player calls block until the player has finished (a load, a whole
// play): the screen is brought up to date before each, as before a key wait,
// so that the title stands during the load and the menu during playback.
class DrawBeforeCalls : public platform::PlayerMemory {
 public:
  DrawBeforeCalls(platform::PlayerMemory& inner, platform::Terminal& terminal)
      : inner_(inner), terminal_(terminal) {}

  uint8_t ReadLinear(uint32_t address) override { return inner_.ReadLinear(address); }
  void WriteLinear(uint32_t address, uint8_t value) override { inner_.WriteLinear(address, value); }
  void CallLoad(uint16_t segment, const std::string& name, const std::string& text) override {
    terminal_.Draw();
    inner_.CallLoad(segment, name, text);
  }
  // What the play changes on the screen as it is heard is drawn at once.
  platform::PlayResult CallPlay(uint16_t segment, int16_t first, int16_t last) override {
    terminal_.Draw();
    if (heard)
      inner_.heard = [this](uint16_t position) {
        heard(position);
        terminal_.Draw();
      };
    platform::PlayResult result = inner_.CallPlay(segment, first, last);
    inner_.heard = nullptr;
    return result;
  }
  uint8_t CallWindow(uint16_t segment, uint32_t from, uint32_t to) override {
    terminal_.Draw();
    return inner_.CallWindow(segment, from, to);
  }
  using PlayerMemory::CallLoad;
  using PlayerMemory::CallPlay;
  using PlayerMemory::CallWindow;

 private:
  platform::PlayerMemory& inner_;
  platform::Terminal& terminal_;
};

// Runs the program; true when its end leaves text to keep on the terminal.
// `refused`: why the window given does not fit the recording.
bool Run(orbeline::Program& program, const platform::Terminal& terminal, std::string& refused) {
  try {
    try {
      orbeline::StartUp(program);
    } catch (const orbeline::ProgramEnd&) {
      throw;
    } catch (const orbeline::WindowPastEnd& w) {
      refused = w.text;
      return false;
    } catch (...) {
      // Any failure of the program itself (std::exception or worse).
      orbeline::NonRecoverableError(program, 51, 0);
    }
  } catch (const orbeline::ProgramEnd& end) {
    // An end asked for by a signal leaves no text behind.
    return !end.confirmed && !terminal.EndRequested();
  }
  return false;
}

const char kHelp[] =
    "Usage: orbeline [OPTION]... [RECORDING]\n"
    "The playback effect editor for a digitised speech recording.\n"
    "\n"
    "orbeline has the resident player load RECORDING (a path from the current\n"
    "directory, in any sound format the player decodes), or without it SPEECH.SPK\n"
    "from the current directory, so the player must be resident first: start it\n"
    "with `mireldon` (it stays in memory; `mireldon --help` tells more) and end it\n"
    "with `mireldon --unload`.\n"
    "The terminal needs at least 80 columns and 24 rows. A sample recording is\n"
    "installed as " ORBELINE_SAMPLE_DIR "/SPEECH.SPK: copy it into a directory\n"
    "of your own and start orbeline there.\n"
    "\n"
    "Keys of the main menu:\n"
    "  F1   load a file: NAME.SPK a recording, NAME.BUF saved edits; DIR lists\n"
    "  F2   save the edits as NAME.BUF\n"
    "  F3   set cursor 1 and cursor 2: the stretch to play back\n"
    "  F4   edit the pauses          F5   edit the speeds\n"
    "  F6   edit repeats and echoes  F7   switch the mode (Clock / Normal)\n"
    "  F8   adjust the speed presets F9   play back the stretch\n"
    "  F10  end the program\n"
    "  Ctrl-L  draw the whole screen again\n"
    "Alt-1 .. Alt-9 and Alt-0 (or ESC and the digit, typed quickly) act as\n"
    "F1 .. F10 everywhere, for terminals that keep the F-keys for themselves.\n"
    "In the row editor: Left and Right move, Home and PgUp jump to the marks,\n"
    "F3 .. F6 switch rows, F9 plays, ESC clears the row, Enter goes back.\n"
    "\n"
    "Options:\n"
    "  -l, --levels   show under the blocks the level of the speech in each, a\n"
    "                 line with the recording's length and the times of the\n"
    "                 block under the cursor, and during a play the block and\n"
    "                 the time being heard (--no-levels: not)\n"
    "      --text FILE\n"
    "                 the transcript of RECORDING (default: NAME.TXT beside\n"
    "                 it; English speech): with --levels, row 18 shows the\n"
    "                 words of the block under the cursor and those heard\n"
    "  -w, --window FROM-TO\n"
    "                 the 64 blocks cover only that part of the recording\n"
    "                 (times as h:mm:ss, m:ss or seconds); Alt-Right and\n"
    "                 Alt-Left (or > and <) in the main menu move it by its\n"
    "                 length, the effects staying with the blocks\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "Options may be kept in the settings file $XDG_CONFIG_HOME/orbeline/config\n"
    "(~/.config/orbeline/config), one line each such as \"levels = yes\"; the\n"
    "command line wins over the file.\n"
    "\n"
    "Environment: ESCDELAY, how many milliseconds ESC waits for the rest of a\n"
    "key's sequence (25 unless set).\n";

const char kUsage[] =
    "Usage: orbeline [-l|--[no-]levels] [-w|--window FROM-TO] [--text FILE]\n"
    "                [RECORDING]\n"
    "       orbeline --help | --version\n";

struct EditorOptions {
  std::string recording = "SPEECH.SPK";
  std::string text;  // --text
  std::optional<bool> levels;  // given on the command line
  std::string windowText;
  std::optional<os::TimeWindow> window;
};

// Handles the command line, then the settings file; an exit status when the
// program is not to run.
std::optional<int> Options(int argc, char** argv, EditorOptions& o) {
  enum { NoLevels = 256, Text };
  static const option kLong[] = {
      {"levels", no_argument, nullptr, 'l'},
      {"no-levels", no_argument, nullptr, NoLevels},
      {"window", required_argument, nullptr, 'w'},
      {"text", required_argument, nullptr, Text},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  std::string wrong;
  for (int c; (c = os::NextOption(argc, argv, "lw:hV", kLong, wrong)) != -1;) {
    switch (c) {
      case 'l':
      case NoLevels: o.levels = c == 'l'; break;
      case 'w':
        o.windowText = optarg;
        o.window = os::ParseWindow(o.windowText, wrong);
        if (!o.window) {
          std::fprintf(stderr, "orbeline: --window %s: %s\n", optarg, wrong.c_str());
          return os::kWrongCommandLine;
        }
        break;
      case Text: o.text = optarg; break;
      case 'h':
        std::fputs(kHelp, stdout);
        return 0;
      case 'V':
        std::puts("orbeline " ORBELINE_VERSION);
        return 0;
      default: return os::WrongCommandLine("orbeline", kUsage, wrong);
    }
  }
  if (argc - optind > 1) {
    const std::string argument = argv[optind + 1];
    return os::WrongCommandLine("orbeline", kUsage, "unexpected argument '" + argument + "'");
  }
  // The player opens them; a name that cannot be one is said here, before
  // the screen is taken.
  auto refused = [](const std::string& name) {
    struct stat st;
    const bool there = stat(name.c_str(), &st) == 0;
    if (there && S_ISREG(st.st_mode)) return false;
    std::fprintf(stderr, "orbeline: %s: %s\n", name.c_str(), there ? "not a file" : std::strerror(errno));
    return true;
  };
  if (optind < argc) {
    o.recording = argv[optind];
    if (refused(o.recording)) return os::kWrongCommandLine;
  }
  if (!o.text.empty() && refused(o.text)) return os::kWrongCommandLine;
  const os::Config config = os::ReadConfig(os::ConfigProgram::Editor);
  if (!config.error.empty()) return os::WrongConfig(config);
  const bool levelsGiven = o.levels.has_value();
  for (const os::ConfigEntry& e : config.entries)
    if (e.key == "levels" && !levelsGiven) o.levels = e.Yes();
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  EditorOptions options;
  if (auto status = Options(argc, argv, options)) return *status;

  platform::Screen screen;
  platform::SteadyClock clock;
  platform::RealFiles files;
  platform::ResidentPlayerMemory player;
  if (pid_t other = player.OtherEditor()) {
    std::fprintf(stderr, other > 0 ? "ORBELINE is already running (process %d).\n"
                                   : "ORBELINE is already running.\n",
                 int(other));
    return 1;
  }

  // A window past the recording's end is refused before the screen is touched.
  if (options.window) {
    const std::string why =
        orbeline::WindowRefusal(player, files, options.recording, options.text, options.window->from);
    if (!why.empty()) {
      std::fprintf(stderr, "orbeline: --window %s: %s\n", options.windowText.c_str(), why.c_str());
      return os::kWrongCommandLine;
    }
  }

  std::optional<platform::Terminal> terminal;
  try {
    terminal.emplace(screen);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orbeline: %s\n", e.what());
    return 1;
  }

  bool keep_text = true;
  std::string refused;
  try {
    platform::TerminalKeyboard keyboard(*terminal, clock);
    keyboard.OnEndRequest([] { throw orbeline::ProgramEnd{}; });
    // A key stops a play, a signal ends it; neither is taken here.
    player.Watch({terminal->InputFd(), [&] { return keyboard.KeyWaiting(); }, terminal->WakeFd(),
                  [&] {
                    terminal->HandleWake();
                    return terminal->EndRequested();
                  }});
    DrawBeforeCalls memory(player, *terminal);
    orbeline::Program program(screen, keyboard, clock, files, memory);
    program.StartRecording = options.recording;
    program.StartText = options.text;
    program.Levels.on = options.levels.value_or(false);
    if (options.window) {
      program.Window.on = true;
      program.Window.from = options.window->from;
      program.Window.to = options.window->to;
      program.Window.length = options.window->to - options.window->from;
    }
    keep_text = Run(program, *terminal, refused);
  } catch (...) {
    // The failure report itself failed: keep what the screen shows.
  }
  terminal->Restore(keep_text);
  if (!refused.empty()) {
    std::fprintf(stderr, "orbeline: --window %s: %s\n", options.windowText.c_str(), refused.c_str());
    return os::kWrongCommandLine;
  }
  // No player was found: the message on the terminal speaks of DOS.
  if (keep_text && !player.Attached())
    std::fputs("orbeline: make the player resident with `mireldon` (see mireldon --help)\n", stderr);
  return 0;
}
