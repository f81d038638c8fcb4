// F9: the player's per-block tables built from the effect table, and the
// play call.
//
// The player reads only its own area, so a repeat or echo group of several
// blocks becomes one entry at the group's last block whose start is moved
// back to the start of the group's first block.
#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "core/message_window.h"
#include "player/player.h"

namespace orbeline {

namespace {

struct Tables {
  AreaBytes& a;
  const BlockMap& map;

  // Blocks passed in are always 1..64: the range is clamped before the walk.
  void Byte(uint16_t table, int block, int value) { a[size_t(table + block - 1)] = uint8_t(value & 0xFF); }
  void Entry(int block, const std::array<uint8_t, 4>& bytes) {
    for (int i = 0; i < 4; ++i) a[size_t(area::BlockAddresses + 4 * (block - 1) + i)] = bytes[size_t(i)];
  }
  // The entry of `block` starts where block `from` starts.
  void Start(int block, int from) {
    for (int i = 0; i < 2; ++i) a[size_t(area::BlockAddresses + 4 * (block - 1) + i)] = map[size_t(from - 1)][size_t(i)];
  }
};

// Any code other than None, Echo and SameEcho plays as a repeat of its own
// kind, the way the effect screen shows it with its count (a settings file
// can bring codes outside 0..5).
int16_t Kind(const EffectTable& t, int block) { return t.Block(block).repeatKind; }

// The count of a repeat run that starts on a SameRepeat block (the range
// begins inside a group): the group's own count, from its RepeatRunStart
// before the run. Without one the block belongs to no group and plays once.
std::optional<int> SameRepeatCount(const EffectTable& t, int first) {
  int b = first - 1;
  while (b >= 1 && Kind(t, b) == RepeatKind::SameRepeat) --b;
  if (b >= 1 && Kind(t, b) == RepeatKind::RepeatRunStart) return t.Block(b).repeatValue;
  return std::nullopt;
}

}  // namespace

PlayerTables BuildPlayerTables(const AreaBytes& now, const EffectTable& effects, const BlockMap& map,
                               const SpeedTable& speeds) {
  // Only a damaged settings file brings cursors outside 1..64 or out of order.
  int a = std::clamp<int>(effects.cursor1, 1, kBlocks);
  int b = std::clamp<int>(effects.cursor2, 1, kBlocks);
  if (a > b) std::swap(a, b);
  PlayerTables out{now, int16_t(a), int16_t(b)};

  Tables t{out.area, map};
  for (int k = a; k <= b; ++k) {
    t.Byte(area::EchoFlags, k, 0);
    t.Byte(area::RepeatCounts, k, 1);
  }
  for (int k = 1; k <= kBlocks; ++k) t.Entry(k, map[size_t(k - 1)]);

  for (int first = a; first <= b;) {
    const int16_t kind = Kind(effects, first);
    int last = first;
    if (kind == RepeatKind::Echo || kind == RepeatKind::SameEcho) {
      while (last < b && Kind(effects, last + 1) == RepeatKind::SameEcho) ++last;
      t.Byte(area::RepeatCounts, last, 3);
      t.Byte(area::EchoFlags, last, 1);
      if (last > first) {
        t.Start(last, first);
        for (int k = first; k < last; ++k) t.Entry(k, {4, 3, 2, 1});
      }
    } else {
      const int16_t match = kind == RepeatKind::RepeatRunStart ? RepeatKind::SameRepeat : kind;
      if (kind != RepeatKind::Repeat)
        while (last < b && Kind(effects, last + 1) == match) ++last;
      std::optional<int> count;
      if (kind == RepeatKind::SameRepeat)
        count = SameRepeatCount(effects, first);
      else if (kind != RepeatKind::None)
        count = effects.Block(first).repeatValue;
      if (count) {
        if (last == first) {
          t.Byte(area::RepeatCounts, first, *count);
        } else {
          t.Byte(area::RepeatCounts, last, *count - 1);
          t.Start(last, first);
        }
      }
    }
    first = last + 1;
  }

  for (int k = a; k <= b; ++k) {
    const auto& e = effects.Block(k);
    t.Byte(area::PauseDigits, k, e.pause);
    t.Byte(area::SpeedBytes, k, speeds[size_t(std::clamp<int>(e.speed, 1, 9))]);
  }
  return out;
}

namespace {

// F9's rebuild on the player's own area: the bytes that the builder changes
// are written, and only those.
void RebuildPlayerTables(Program& p) {
  AreaBytes now{};
  for (uint16_t o = 0; o < area::Size; ++o) now[o] = p.memory.ReadAreaByte(o);
  const PlayerTables built = BuildPlayerTables(now, p.Effects, p.Blocks, p.SpeedTable);
  for (uint16_t o = 0; o < area::Size; ++o)
    if (built.area[o] != now[o]) p.memory.WriteAreaByte(o, built.area[o]);
  p.PlayFirst = built.first;
  p.PlayLast = built.last;
  p.TablesDirty = 0;
}

// The message line holds 80 characters: a long path keeps its end.
std::string Fit(std::string text) {
  constexpr size_t kWidth = 79;
  if (text.size() > kWidth) text = "..." + text.substr(text.size() - (kWidth - 3));
  return text;
}

}  // namespace

bool PlayRange(Program& p) {
  if (p.TablesDirty != 0) RebuildPlayerTables(p);
  if (p.Levels.on) p.memory.heard = [&p](uint16_t position) { ShowHeard(p, position); };
  const platform::PlayResult played = p.memory.CallPlay(p.PlayFirst, p.PlayLast);
  p.memory.heard = nullptr;
  EndHeard(p);
  // A key pressed while the player played (the one that stopped it) is not
  // meant for the screen.
  (void)p.keyboard.Poll();
  // The preset screen may have left its field colour set.
  if (played.status != mireldon::status::Done) {
    p.screen.SetColours(kBrightWhite, kBlack);
    ReportError(p, std::string("ERROR:  Cannot play: ") + mireldon::TextOfStatus(played.status) + ".");
    return true;
  }
  // Said when the sound stops being heard, not at every play that follows:
  // a sound server that comes back and goes again is said again.
  // Why nothing was recorded is said at every play: the listener expects a take.
  const bool toWav = !played.wavFile.empty(), said = p.LastPlayToWav;
  p.LastPlayToWav = toWav;
  const bool wavNotice = toWav && !said;
  if (!wavNotice && played.notice.empty()) return false;
  ClearMessageWindow(p);
  p.screen.SetColours(kBrightWhite, kBlack);
  p.screen.NewLine();
  if (wavNotice) p.screen.PrintLine(Fit("No sound output: the play went to " + played.wavFile));
  if (wavNotice && !played.notice.empty()) p.screen.NewLine();
  if (!played.notice.empty()) {
    std::string text = played.notice;
    text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
    p.screen.PrintLine(Fit(text + "."));
  }
  PressAKey(p);
  return true;
}

}  // namespace orbeline
