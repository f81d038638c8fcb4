#include "core/level_strip.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/program.h"

namespace orbeline {

namespace {

namespace loaded = mireldon::loaded;
constexpr uint8_t kHalfBlock = 220, kFullBlock = 219, kLightHorizontal = 196;

uint64_t AreaNumber(Program& p, uint16_t offset, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(p.memory.ReadAreaByte(uint16_t(offset + i))) << (8 * i);
  return v;
}

uint32_t Unit(Program& p) {
  const uint32_t unit = uint32_t(AreaNumber(p, loaded::PositionUnit, 2));
  return unit ? unit : 1;
}

uint16_t Boundary(const Program& p, int block, int which) {  // which 0: start, 2: end
  const auto& e = p.Blocks[block - 1];
  return uint16_t(e[which] | e[which + 1] << 8);
}

// The positions of a block, lowest first (a map that runs downwards has them backwards).
std::pair<uint32_t, uint32_t> Span(const Program& p, int block) {
  uint16_t a = Boundary(p, block, 0), b = Boundary(p, block, 2);
  return {std::min(a, b), std::max(a, b)};
}

std::string SecondsText(uint64_t hundredths) {
  if (hundredths >= 6000) return TimeText(hundredths);
  std::string cc = std::to_string(hundredths % 100);
  return std::to_string(hundredths / 100) + "." + (cc.size() < 2 ? "0" : "") + cc + " s";
}

// The block whose positions hold `position`; the last one past the end.
int BlockOf(const Program& p, uint32_t position) {
  for (int k = 1; k <= kBlocks; ++k) {
    auto [from, to] = Span(p, k);
    if (position >= from && position < to) return k;
  }
  return kBlocks;
}

// After `text`, the words of `block` in the room left, or what the
// alignment says where it has none; `heard` the position being heard, or
// -1. Words count from the recording's start, positions from the window's.
WordLine BlockWords(Program& p, int block, std::string& text, int64_t heard) {
  const StripWords& w = p.Levels.words;
  const uint64_t origin = p.Window.on ? p.Window.from : 0, unit = Unit(p);
  auto ms = [&](int64_t position) { return int64_t(origin + uint64_t(position) * unit) * 10; };
  auto [from, to] = Span(p, block);
  auto [a, b] = WordsIn(w.words, ms(from), ms(to));
  if (a == b) {
    if (const std::string said = AlignmentText(w, false); !said.empty()) text += "  " + said;
    return {};
  }
  if (text.size() + 2 >= platform::kColumns) return {};
  // The word heard last stays in view between words too, but is marked
  // only while it sounds.
  const int64_t now = heard >= 0 ? ms(heard) : -1;
  std::vector<std::string> shown;
  int last = -1;
  for (size_t i = a; i < b; ++i) {
    if (w.words[i].startMs <= now) last = int(i - a);
    shown.push_back(w.words[i].text);
  }
  text += "  ";
  WordLine line = FitWords(shown, platform::kColumns - text.size(), last);
  line.markFrom += text.size();
  if (last < 0 || now >= w.words[a + size_t(last)].endMs) line.markLength = 0;
  text += line.text;
  return line;
}

// Row 18's text, and the columns of the word being heard.
WordLine Facts(Program& p) {
  const LevelStrip& l = p.Levels;
  const StripWords& w = l.words;
  const uint32_t unit = Unit(p);
  // Positions count from the window's start; times from the recording's.
  const uint64_t origin = p.Window.on ? p.Window.from : 0;
  auto time = [&](uint64_t position) { return TimeText(origin + position * unit); };
  const bool heard = l.playing && !l.turn && l.heard != mireldon::kNothingHeard;
  // During a play the words heard take the place of the still facts.
  const bool heardWords = heard && !w.words.empty();
  int block = 0;
  std::string text;
  if (heardWords) {
    block = BlockOf(p, l.heard);
    text = "Block " + std::to_string(block) + "  playing " + time(l.heard);
  } else if (l.facts == LevelStrip::Facts::Block) {
    auto [from, to] = Span(p, l.factsBlock);
    text = "Block " + std::to_string(l.factsBlock) + "  " + time(from) + " - " + time(to);
    if (!l.turn && !heard) block = l.factsBlock;
  } else {
    const uint64_t rate = AreaNumber(p, loaded::Rate, 4), frames = AreaNumber(p, loaded::Frames, 8);
    const uint64_t length = rate ? frames * 100 / rate : 0;
    const uint64_t covered = p.Window.on ? p.Window.to - p.Window.from : length;
    std::string rest = "  " + TimeText(length) + "  64 blocks of " + SecondsText((covered + 32) / 64);
    if (p.Window.on)
      rest = "  " + TimeText(length) + "  window " + TimeText(p.Window.from) + " - " +
             TimeText(p.Window.to) + "  blocks of " + SecondsText((covered + 32) / 64);
    const std::string said = l.playing ? "" : AlignmentText(w, true);
    if (!said.empty() && rest.size() + 2 + said.size() + 4 <= platform::kColumns) rest += "  " + said;
    std::string name = ShownText(l.recording);
    const size_t room = platform::kColumns - rest.size();
    if (name.size() > room) name = "..." + name.substr(name.size() - (room - 3));
    text = name + rest;
  }
  if (l.playing && l.turn)
    text += l.turn == mireldon::kYourTurn ? "  Your turn" : "  Your take";
  else if (heard && !heardWords)
    text += "  playing " + time(l.heard);
  WordLine line = block ? BlockWords(p, block, text, heardWords ? l.heard : -1) : WordLine{};
  if (text.size() > platform::kColumns) text = text.substr(0, platform::kColumns - 1) + char(kCutAfter);
  line.text = std::move(text);
  return line;
}

// The words file the player names, read whole; none when it is missing,
// a link, too big for any recording's words, or not a words file.
std::vector<ShownWord> ReadWords(platform::Files& files, const std::string& path) {
  constexpr size_t kMost = 64u << 20;
  int handle;
  if (path.empty() || files.OpenReadNoLinks(path, handle) != 0) return {};
  std::string text;
  std::vector<char> chunk(1 << 16);
  size_t got = 0;
  int error;
  while ((error = files.Read(handle, chunk.data(), chunk.size(), got)) == 0 && got && text.size() <= kMost)
    text.append(chunk.data(), got);
  files.Close(handle);
  if (error || text.size() > kMost) return {};
  return ShownWords(text);
}

// Looks at the alignment in the image; the file is read again only when
// its path or the state has changed. True when row 18 may change.
bool RefreshWords(Program& p) {
  namespace words = mireldon::words;
  StripWords& w = p.Levels.words;
  const uint8_t state = uint8_t(AreaNumber(p, words::State, 1));
  const uint8_t score = uint8_t(AreaNumber(p, words::Score, 1));
  const uint16_t permille = uint16_t(AreaNumber(p, words::Progress, 2));
  const size_t length = AreaNumber(p, words::PathLength, 2);
  std::string path;
  for (size_t i = 0; i < length && length <= words::MaxPath; ++i)
    path += char(p.memory.ReadAreaByte(uint16_t(words::Path + i)));
  const bool reread = w.fresh || state != w.state || path != w.path;
  if (!reread && score == w.score && permille == w.permille) return false;
  w.state = state;
  w.score = score;
  w.permille = permille;
  if (reread) {
    w.fresh = false;
    w.path = path;
    // A text that does not match places no word anywhere.
    w.words = state == words::Done || state == words::Running ? ReadWords(p.files, path)
                                                              : std::vector<ShownWord>{};
  }
  return true;
}

// In the strip's own colours, whatever the screen that owns the cursor has set.
void Put(Program& p, int row, int column, std::string_view text, uint8_t fg) {
  auto& s = p.screen;
  const uint8_t oldFg = s.Foreground(), oldBg = s.Background();
  s.SetColours(fg, kBlack);
  s.Put(row, column, text);
  s.SetColours(oldFg, oldBg);
}

}  // namespace

int BlockLevel(const uint8_t* levels, size_t count) {
  std::array<uint32_t, 256> histogram{};
  size_t loud = 0;
  for (size_t i = 0; i < count; ++i)
    if (levels[i]) {
      ++histogram[levels[i]];
      ++loud;
    }
  if (loud == 0) return 0;
  const size_t rank = (loud * 9 + 9) / 10;  // ceil(0.9 m)
  size_t seen = 0;
  for (int v = 1; v < 256; ++v)
    if ((seen += histogram[v]) >= rank) return v;
  return 255;
}

int LevelStep(int level, int loudest) {
  if (level <= 0) return 0;
  return std::clamp(kLevelSteps - (loudest - level) / kStepDepth, 0, kLevelSteps);
}

std::string TimeText(uint64_t hundredths) {
  auto two = [](uint64_t v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
  const uint64_t seconds = hundredths / 100;
  if (seconds >= 3600)
    return std::to_string(seconds / 3600) + ":" + two(seconds / 60 % 60) + ":" + two(seconds % 60);
  return std::to_string(seconds / 60) + ":" + two(seconds % 60) + "." + two(hundredths % 100);
}

void StartLevels(Program& p, const std::string& name) {
  LevelStrip& l = p.Levels;
  l.recording = name;
  l.ready = UINT32_MAX;  // nothing read yet
  l.level.fill(-1);
  l.pending = l.on;
  RefreshLevels(p);
}

void StartWords(Program& p) { p.Levels.words = StripWords{}; }

bool LevelsPending(const Program& p) {
  const LevelStrip& l = p.Levels;
  return l.on && (l.pending || l.words.state == mireldon::words::Running);
}

void RefreshLevels(Program& p) {
  LevelStrip& l = p.Levels;
  if (!l.on) return;
  bool changed = RefreshWords(p);
  const uint32_t ready = uint32_t(AreaNumber(p, loaded::LevelsReady, 4));
  if (l.pending && ready != l.ready) {
    changed = true;
    l.ready = ready;
    std::vector<uint8_t> levels;
    bool pending = false;
    for (int k = 1; k <= kBlocks; ++k) {
      if (l.level[k - 1] >= 0) continue;
      auto [from, to] = Span(p, k);
      if (to > ready) {
        pending = true;
        continue;
      }
      levels.resize(to - from);
      for (uint32_t i = from; i < to; ++i)
        levels[i - from] = p.memory.ReadLinear(mireldon::LevelAddress(p.memory.Area(), i));
      l.level[k - 1] = BlockLevel(levels.data(), levels.size());
    }
    l.pending = pending;
  }
  if (changed) DrawLevels(p);
}

void DrawLevels(Program& p) {
  const LevelStrip& l = p.Levels;
  if (!l.on || !l.shown) return;
  const int loudest = *std::max_element(l.level.begin(), l.level.end());
  const int heardBlock = l.playing && l.heard != mireldon::kNothingHeard ? BlockOf(p, l.heard) : 0;
  Put(p, kStripTop + 1, 1, "Level", kBrightWhite);
  for (int k = 1; k <= kBlocks; ++k) {
    const int step = LevelStep(l.level[k - 1], loudest);
    const uint8_t fg = k == heardBlock ? kLightBlue : kBrightWhite;
    for (int row = kStripBottom, full = 2; row >= kStripTop; --row, full += 2) {
      uint8_t code = step >= full ? kFullBlock : step == full - 1 ? kHalfBlock : ' ';
      // A block without speech that is being heard still shows where the sound is.
      if (k == heardBlock && step == 0 && row == kStripBottom) code = kLightHorizontal;
      Put(p, row, ColumnOf(k), std::string(1, char(code)), fg);
    }
  }
  WordLine line = Facts(p);
  line.text.resize(platform::kColumns, ' ');
  Put(p, kInfoRow, 1, line.text, kBrightWhite);
  if (line.markLength)
    Put(p, kInfoRow, int(line.markFrom) + 1, std::string_view(line.text).substr(line.markFrom, line.markLength),
        kLightBlue);
}

void ShowLevels(Program& p, bool shown) {
  p.Levels.shown = shown;
  DrawLevels(p);
}

void ShowRecordingFacts(Program& p) {
  p.Levels.facts = LevelStrip::Facts::Recording;
  DrawLevels(p);
}

void ShowBlockFacts(Program& p, int block) {
  p.Levels.facts = LevelStrip::Facts::Block;
  p.Levels.factsBlock = std::clamp(block, 1, kBlocks);
  DrawLevels(p);
}

void ShowHeard(Program& p, uint16_t position) {
  p.Levels.playing = true;
  // A turn keeps the position heard last: the pause is after it.
  const bool turn = position == mireldon::kYourTurn || position == mireldon::kYourTake;
  p.Levels.turn = turn ? position : 0;
  if (!turn) p.Levels.heard = position;
  RefreshLevels(p);
  DrawLevels(p);
}

void EndHeard(Program& p) {
  p.Levels.playing = false;
  p.Levels.turn = 0;
  p.Levels.heard = mireldon::kNothingHeard;
  DrawLevels(p);
}

}  // namespace orbeline
