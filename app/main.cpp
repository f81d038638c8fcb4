// orbeline: the effect editor on a real terminal. It takes no arguments.
//
// Every end of the program arrives here as orbeline::ProgramEnd (a signal
// too: the keyboard throws it at the next wait), and the terminal is given
// back on each. Ends that leave a message on the screen leave its text in
// the terminal; the confirmed end leaves it clean. The exit status is 0.
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "files/files.h"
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
  void CallLoad(uint16_t segment, const std::string& name) override {
    terminal_.Draw();
    inner_.CallLoad(segment, name);
  }
  void CallPlay(uint16_t segment, int16_t first, int16_t last) override {
    terminal_.Draw();
    inner_.CallPlay(segment, first, last);
  }
  using PlayerMemory::CallLoad;
  using PlayerMemory::CallPlay;

 private:
  platform::PlayerMemory& inner_;
  platform::Terminal& terminal_;
};

// Runs the program; true when its end leaves text to keep on the terminal.
bool Run(orbeline::Program& program, const platform::Terminal& terminal) {
  try {
    try {
      orbeline::StartUp(program);
    } catch (const orbeline::ProgramEnd&) {
      throw;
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

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::puts("Usage: orbeline   (the playback effect editor; load mireldon first)");
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("orbeline 1.0");
      return 0;
    }
  }

  platform::Screen screen;
  platform::SteadyClock clock;
  platform::RealFiles files;
  platform::ResidentPlayerMemory player;

  std::optional<platform::Terminal> terminal;
  try {
    terminal.emplace(screen);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orbeline: %s\n", e.what());
    return 0;
  }

  bool keep_text = true;
  try {
    platform::TerminalKeyboard keyboard(*terminal, clock);
    keyboard.OnEndRequest([] { throw orbeline::ProgramEnd{}; });
    DrawBeforeCalls memory(player, *terminal);
    orbeline::Program program(screen, keyboard, clock, files, memory);
    keep_text = Run(program, *terminal);
  } catch (...) {
    // The failure report itself failed: keep what the screen shows.
  }
  terminal->Restore(keep_text);
  return 0;
}
