/*
 * Turns raw key presses into one-byte key codes. BuildKeySets has to run before the first read,
 * because Accept drops an extended key whose scan code is not in ExtendedKeys. Both readers go on
 * waiting after a dropped key.
 */
#include "core/keys.h"

#include <algorithm>

namespace orbeline {

void BuildKeySets(Program& p) {
  p.ExtendedKeys.clear();
  for (int s = 128; s <= 137; ++s) p.ExtendedKeys.push_back(uint8_t(s));
  for (uint8_t s : {71, 72, 73, 75, 77, 80}) p.ExtendedKeys.push_back(s);

  p.PresetKeys.assign(kPresetKeyList.begin(), kPresetKeyList.end());
  p.ValueChars = kValueChars;
  p.EditKeys.assign(kEditKeyList.begin(), kEditKeyList.end());
  p.MenuKeys.assign(kMenuKeyList.begin(), kMenuKeyList.end());
  // Window.on must be settled before this call, or Alt+Left and Alt+Right are dropped by Accept.
  if (p.Window.on) {
    for (uint8_t s : {155, 157}) p.ExtendedKeys.push_back(s);
    p.MenuKeys.insert(p.MenuKeys.end(), kWindowKeyList.begin(), kWindowKeyList.end());
  }
}

int KeyPosition(const std::vector<uint8_t>& set, uint8_t code) {
  auto it = std::find(set.begin(), set.end(), code);
  return it == set.end() ? 0 : int(it - set.begin()) + 1;
}

namespace {
// The code for a raw key press, or nothing when the reader discards it.
std::optional<uint8_t> Accept(const Program& p, platform::RawKey k) {
  if (!k.extended) return k.code;
  if (KeyPosition(p.ExtendedKeys, k.code) == 0) return std::nullopt;
  // Scan code 72 becomes 141, key::Up; 155 becomes 224, key::AltLeft.
  return uint8_t(k.code + 69);
}
}  // namespace

uint8_t ReadKey(Program& p) {
  // While levels are still coming the wait looks at them now and then.
  constexpr double kLevelsLook = 0.1;
  for (;;) {
    std::optional<platform::RawKey> k;
    if (LevelsPending(p)) {
      // The wait is bounded so that RefreshLevels runs even when no key comes.
      k = p.keyboard.WaitUntil(p.clock.Now() + kLevelsLook);
      RefreshLevels(p);
      if (!k) continue;
    } else {
      k = p.keyboard.Wait();
    }
    if (auto code = Accept(p, *k)) return *code;
  }
}

std::optional<uint8_t> ReadKeyTimed(Program& p) {
  RefreshLevels(p);
  // Set once, outside the loop, so dropped keys cannot stretch the 0.2 seconds.
  const double deadline = p.clock.Now() + 0.2;
  for (;;) {
    auto k = p.keyboard.WaitUntil(deadline);
    if (!k) return std::nullopt;
    if (auto code = Accept(p, *k)) return code;
  }
}

}  // namespace orbeline
