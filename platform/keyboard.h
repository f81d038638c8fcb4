#pragma once
// Raw key presses as the PC keyboard reports them: an ordinary character, or
// an extended key (a zero code followed by its scan code).
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "platform/clock.h"

namespace platform {

struct RawKey {
  bool extended = false;
  uint8_t code = 0;  // character code, or the scan code when extended
  bool operator==(const RawKey&) const = default;
};

inline RawKey Char(uint8_t c) { return {false, c}; }
inline RawKey Extended(uint8_t scan) { return {true, scan}; }

// PC scan codes used by the program and the front end.
namespace scan {
constexpr uint8_t F1 = 59;  // F1..F10 are 59..68 unless delivered as characters
constexpr uint8_t Home = 71, Up = 72, PgUp = 73, Left = 75, Right = 77, End = 79,
                  Down = 80, PgDn = 81, Insert = 82, Delete = 83;
constexpr uint8_t ShiftF1 = 84, CtrlF1 = 94, AltF1 = 104;  // each +0..9
constexpr uint8_t Alt9 = 128, Alt0 = 129, AltMinus = 130, AltEquals = 131, CtrlPgUp = 132,
                  F11 = 133, F12 = 134, ShiftF11 = 135, ShiftF12 = 136, CtrlF11 = 137,
                  CtrlF12 = 138, AltF11 = 139, AltF12 = 140;
}  // namespace scan

// Key presses queue in order of arrival; each call takes the oldest.
class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Waits without limit.
  virtual RawKey Wait() = 0;
  // Looks without waiting.
  virtual std::optional<RawKey> Poll() = 0;
  // Waits until the clock shows `deadline`; a key already waiting is always taken.
  virtual std::optional<RawKey> WaitUntil(double deadline) = 0;
  // On: F1..F10 arrive as the characters 128..137 instead of extended keys.
  virtual void SetFunctionKeysAsChars(bool on) = 0;
  virtual bool FunctionKeysAsChars() const = 0;
};

// Thrown by the scripted keyboard when the program waits and the script has
// no key left: how a program test ends.
struct ScriptExhausted {};

// Keys for tests. A key with an arrival time waits until the scripted clock
// reaches it; one without is there as soon as the program asks.
class ScriptedKeyboard : public Keyboard {
 public:
  explicit ScriptedKeyboard(ScriptedClock& clock) : clock_(clock) {}

  // Function keys are given as extended keys F1..F10 (scan 59..68) and follow
  // the switch, as on the PC.
  void Add(RawKey key, std::optional<double> at = std::nullopt) { keys_.push_back({key, at}); }
  void AddText(const char* text);
  size_t Remaining() const { return keys_.size(); }

  RawKey Wait() override;
  std::optional<RawKey> Poll() override;
  std::optional<RawKey> WaitUntil(double deadline) override;
  void SetFunctionKeysAsChars(bool on) override { fkeys_as_chars_ = on; }
  bool FunctionKeysAsChars() const override { return fkeys_as_chars_; }

  // Runs as each key is taken, before the program sees it: a test can look at
  // or mark the screen at that moment.
  std::function<void(RawKey)> onDeliver;

  // How many waits ran dry without a key (timed waits that passed their deadline).
  unsigned Timeouts() const { return timeouts_; }

 private:
  struct Pending {
    RawKey key;
    std::optional<double> at;
  };
  RawKey Deliver();

  ScriptedClock& clock_;
  std::deque<Pending> keys_;
  bool fkeys_as_chars_ = false;
  unsigned timeouts_ = 0;
};

// The PC rule shared by every keyboard: with the switch on, F1..F10 are the
// characters 128..137.
RawKey ApplyFunctionKeySwitch(RawKey key, bool as_chars);

}  // namespace platform
