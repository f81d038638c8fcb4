// The editor's own code builds the tables, on a program whose player memory
// is the area alone: the same steps as the editor after start-up, a
// recording load, a settings load and F9.
#include "render_tool/f9.h"

#include <stdexcept>

#include "platform/clock.h"
#include "platform/keyboard.h"
#include "platform/player_memory.h"
#include "platform/screen.h"
#include "platform/scripted_files.h"
#include "effects/effects.h"
#include "player/player.h"

namespace render_tool {

namespace {

namespace area = mireldon::area;

// The player's area at segment 0, with nobody to call.
class AreaMemory : public platform::PlayerMemory {
 public:
  explicit AreaMemory(std::array<uint8_t, area::Size>& bytes) : bytes_(bytes) {}
  uint8_t ReadLinear(uint32_t a) override { return a < bytes_.size() ? bytes_[a] : 0; }
  void WriteLinear(uint32_t a, uint8_t v) override {
    if (a < bytes_.size()) bytes_[a] = v;
  }
  void CallLoad(uint16_t, const std::string&) override { throw std::logic_error("no player to load"); }
  platform::PlayResult CallPlay(uint16_t, int16_t, int16_t) override {
    throw std::logic_error("no player to play");
  }

 private:
  std::array<uint8_t, area::Size>& bytes_;
};

// The editor's program on the models, with `settings` loaded as the load
// dialog loads them.
struct Editor {
  explicit Editor(std::array<uint8_t, area::Size>& bytes, const orbeline::Settings& settings)
      : memory(bytes) {
    orbeline::SetEditRows(p);
    p.Effects = settings.effects;
    p.PlaybackMode = settings.mode;
    p.SpeedPresets = settings.presets;
    orbeline::ApplyPlaybackMode(p);
  }
  platform::Screen screen;
  platform::ScriptedClock clock;
  platform::ScriptedKeyboard keys{clock};
  platform::ScriptedFiles files;
  AreaMemory memory;
  orbeline::Program p{screen, keys, clock, files, memory};
};

}  // namespace

std::optional<std::string> EditorRefuses(const orbeline::Settings& settings) {
  std::array<uint8_t, area::Size> bytes{};
  Editor editor(bytes, settings);
  try {
    // After a settings load the effect screen is drawn: a cursor off the
    // screen ends the editor there, before any F9.
    orbeline::DrawEffectScreen(editor.p);
  } catch (const orbeline::ProgramEnd&) {
    // The message stands on row 2, up to the blank after its line number.
    const std::string row = editor.screen.RowText(2);
    const size_t line = row.find("In line # ");
    const size_t end = line == std::string::npos ? std::string::npos : row.find(' ', line + 10);
    return row.substr(0, end);
  }
  return std::nullopt;
}

F9Play TablesOfF9(const orbeline::Settings& settings, uint16_t start, uint16_t end,
                  std::optional<std::pair<int, int>> blocks) {
  F9Play play;
  Editor editor(play.area, settings);
  orbeline::Program& p = editor.p;
  // The recording load made the block map.
  p.Blocks = orbeline::BuildBlockMap(start, end);
  if (blocks) {
    p.Effects.cursor1 = int16_t(blocks->first);
    p.Effects.cursor2 = int16_t(blocks->second);
  }
  // F9.
  orbeline::BuildPlayerTables(p);
  play.first = p.PlayFirst;
  play.last = p.PlayLast;
  return play;
}

}  // namespace render_tool
