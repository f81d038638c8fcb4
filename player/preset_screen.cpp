// F8: the three speed presets of the current mode, adjusted with the arrows.
#include <algorithm>
#include <array>
#include <string>

#include "player/player.h"
#include "core/keys.h"
#include "core/message_window.h"

namespace orbeline {

namespace {

constexpr int kValueRow = 23;

// A number right-aligned in a three-character field.
std::string Field3(int v) {
  std::string s = std::to_string(v);
  return std::string(s.size() < 3 ? 3 - s.size() : 0, ' ') + s;
}

struct PresetScreen {
  Program& p;
  std::array<int16_t, 3> values{};  // minimum, middle, maximum being adjusted
  int field = 0;

  void DrawAll() {
    auto& s = p.screen;
    s.SetColours(kBrightWhite, kBlack);
    s.Locate(21, 1);
    s.PrintLine("Present defaults for: " + p.ModeNames[ModeIndex(p)]);
    values = p.SpeedPresets[ModeIndex(p)];
    // A preset from a damaged file may be wider than its field: what an
    // earlier, wider value left must not stay behind.
    s.Put(kValueRow, 1, std::string(80, ' '));
    s.Locate(kValueRow, 1);
    s.Print("Minimum: " + Field3(values[0]) + "  (1)");
    s.Locate(kValueRow, 26);
    s.Print(" Middle: " + Field3(values[1]) + "  (5)");
    s.Locate(kValueRow, 51);
    s.Print("Maximum: " + Field3(values[2]) + "  (9)");
  }

  void DrawField(uint8_t colour) {
    p.screen.SetColours(colour, kBlack);
    p.screen.Locate(kValueRow, 9 + 25 * field);
    p.screen.Print(" " + Field3(values[field]));
  }

  void Store() {
    p.SpeedPresets[ModeIndex(p)] = values;
    ComputeSpeedTable(p);
  }

  // A field stops at its neighbour's value and never pushes it.
  void Adjust(int delta) {
    const int step = p.PresetStep;
    int v = values[field] + delta * step;
    if (delta > 0) {
      const int highest = field == 2 ? 255 : values[field + 1];
      v = std::min(v, highest);
    } else {
      const int lowest = field == 0 ? step : values[field - 1];
      v = std::max(v, lowest);
    }
    values[field] = int16_t(v);
  }

  void Move(int delta) {
    DrawField(kBrightWhite);
    field = std::clamp(field + delta, 0, 2);
  }
};

}  // namespace

void EditSpeedPresets(Program& p) {
  PresetScreen ps{p};
  auto drawScreen = [&] {
    ClearMessageWindow(p);
    p.screen.SetColours(kBrightWhite, kBlack);
    p.screen.PrintLine(std::string("Use \x18, \x19, \x1A, and \x1B") +
                       " to adjust, ESC to reset to default values, ENTER to exit.");
    ps.DrawAll();
  };
  drawScreen();
  for (;;) {
    ps.DrawField(kLightBlue);
    int pos;
    while ((pos = KeyPosition(p.PresetKeys, ReadKey(p))) == 0) {
    }
    switch (pos) {
      case PositionIn(kPresetKeyList, key::F7):
        ps.Store();
        TogglePlaybackMode(p);
        ps.DrawAll();
        break;
      case PositionIn(kPresetKeyList, key::F9):
        ps.Store();
        if (PlayRange(p)) drawScreen();  // with the same field selected
        break;
      case PositionIn(kPresetKeyList, key::Up): ps.Adjust(+1); break;
      case PositionIn(kPresetKeyList, key::Left): ps.Move(-1); break;
      case PositionIn(kPresetKeyList, key::Right): ps.Move(+1); break;
      case PositionIn(kPresetKeyList, key::Down): ps.Adjust(-1); break;
      case PositionIn(kPresetKeyList, key::Esc):
        ResetSpeedPresets(p);
        ps.DrawAll();
        break;
      case PositionIn(kPresetKeyList, key::Enter):
        p.screen.SetColours(kBrightWhite, kBlack);
        ps.Store();
        return;
    }
  }
}

}  // namespace orbeline
