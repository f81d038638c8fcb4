/*
 * Plays back queued key presses without real waiting: the scripted clock is set to a key's arrival
 * time or to the missed deadline.
 */
#include "platform/keyboard.h"

namespace platform {

RawKey ApplyFunctionKeySwitch(RawKey key, bool as_chars) {
  // F1 (59) becomes 128 and F10 (68) becomes 137; Shift-F1 (84) stays extended.
  if (as_chars && key.extended && key.code >= scan::F1 && key.code < scan::F1 + 10)
    return Char(static_cast<uint8_t>(128 + key.code - scan::F1));
  return key;
}

void ScriptedKeyboard::AddText(const char* text) {
  for (; *text; ++text) Add(Char(static_cast<uint8_t>(*text)));
}

RawKey ScriptedKeyboard::Deliver() {
  Pending p = keys_.front();
  keys_.pop_front();
  if (p.at) clock_.Set(*p.at);
  // The callback gets the key as queued, before the switch turns it into a character.
  if (onDeliver) onDeliver(p.key);
  return ApplyFunctionKeySwitch(p.key, fkeys_as_chars_);
}

RawKey ScriptedKeyboard::Wait() {
  if (keys_.empty()) throw ScriptExhausted{};
  return Deliver();
}

std::optional<RawKey> ScriptedKeyboard::Poll() {
  if (keys_.empty()) return std::nullopt;
  const auto& at = keys_.front().at;
  if (at && *at > clock_.Now()) return std::nullopt;
  return Deliver();
}

std::optional<RawKey> ScriptedKeyboard::WaitUntil(double deadline) {
  if (keys_.empty()) throw ScriptExhausted{};
  const auto& at = keys_.front().at;
  // With the clock at 5 and a deadline of 3, a key due at 4 is still delivered.
  if (!at || *at <= deadline || *at <= clock_.Now()) return Deliver();
  clock_.Set(deadline);
  ++timeouts_;
  return std::nullopt;
}

}  // namespace platform
