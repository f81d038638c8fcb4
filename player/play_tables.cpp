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
  Program& p;

  // Blocks passed in are always 1..64: the range is clamped before the walk.
  void Byte(uint16_t table, int block, int value) {
    p.memory.WriteAreaByte(uint16_t(table + block - 1), value);
  }
  void Entry(int block, const std::array<uint8_t, 4>& bytes) {
    for (int i = 0; i < 4; ++i)
      p.memory.WriteAreaByte(uint16_t(area::BlockAddresses + 4 * (block - 1) + i), bytes[i]);
  }
  // The entry of `block` starts where block `from` starts.
  void Start(int block, int from) {
    for (int i = 0; i < 2; ++i)
      p.memory.WriteAreaByte(uint16_t(area::BlockAddresses + 4 * (block - 1) + i), p.Blocks[from - 1][i]);
  }
};

// Any code other than None, Echo and SameEcho plays as a repeat of its own
// kind, the way the effect screen shows it with its count (a settings file
// can bring codes outside 0..5).
int16_t Kind(const Program& p, int block) { return p.Effects.Block(block).repeatKind; }

// The count of a repeat run that starts on a SameRepeat block (the range
// begins inside a group): the group's own count, from its RepeatRunStart
// before the run. Without one the block belongs to no group and plays once.
std::optional<int> SameRepeatCount(const Program& p, int first) {
  int b = first - 1;
  while (b >= 1 && Kind(p, b) == RepeatKind::SameRepeat) --b;
  if (b >= 1 && Kind(p, b) == RepeatKind::RepeatRunStart) return p.Effects.Block(b).repeatValue;
  return std::nullopt;
}

}  // namespace

void BuildPlayerTables(Program& p) {
  // Only a damaged settings file brings cursors outside 1..64 or out of order.
  int a = std::clamp<int>(p.Effects.cursor1, 1, kBlocks);
  int b = std::clamp<int>(p.Effects.cursor2, 1, kBlocks);
  if (a > b) std::swap(a, b);
  p.PlayFirst = int16_t(a);
  p.PlayLast = int16_t(b);

  Tables t{p};
  for (int k = a; k <= b; ++k) {
    t.Byte(area::EchoFlags, k, 0);
    t.Byte(area::RepeatCounts, k, 1);
  }
  for (int k = 1; k <= kBlocks; ++k) t.Entry(k, p.Blocks[k - 1]);

  for (int first = a; first <= b;) {
    const int16_t kind = Kind(p, first);
    int last = first;
    if (kind == RepeatKind::Echo || kind == RepeatKind::SameEcho) {
      while (last < b && Kind(p, last + 1) == RepeatKind::SameEcho) ++last;
      t.Byte(area::RepeatCounts, last, 3);
      t.Byte(area::EchoFlags, last, 1);
      if (last > first) {
        t.Start(last, first);
        for (int k = first; k < last; ++k) t.Entry(k, {4, 3, 2, 1});
      }
    } else {
      const int16_t match = kind == RepeatKind::RepeatRunStart ? RepeatKind::SameRepeat : kind;
      if (kind != RepeatKind::Repeat)
        while (last < b && Kind(p, last + 1) == match) ++last;
      std::optional<int> count;
      if (kind == RepeatKind::SameRepeat)
        count = SameRepeatCount(p, first);
      else if (kind != RepeatKind::None)
        count = p.Effects.Block(first).repeatValue;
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
    const auto& e = p.Effects.Block(k);
    t.Byte(area::PauseDigits, k, e.pause);
    t.Byte(area::SpeedBytes, k, p.SpeedTable[std::clamp<int>(e.speed, 1, 9)]);
  }
  p.TablesDirty = 0;
}

namespace {

// The message line holds 80 characters: a long path keeps its end.
std::string Fit(std::string text) {
  constexpr size_t kWidth = 79;
  if (text.size() > kWidth) text = "..." + text.substr(text.size() - (kWidth - 3));
  return text;
}

}  // namespace

bool PlayRange(Program& p) {
  if (p.TablesDirty != 0) BuildPlayerTables(p);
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
