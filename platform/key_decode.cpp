#include "platform/key_decode.h"

#include <algorithm>
#include <array>

#include "platform/cp437.h"

namespace platform {

namespace {

constexpr char kEsc = 0x1B;

// Scan codes of each special key: plain, Shift, Ctrl, Alt. Shift does not
// change the cursor block keys on the PC.
struct ScanRow {
  uint8_t plain, shift, ctrl, alt;
};
constexpr std::array<ScanRow, 23> kScans = {{
    {59, 84, 94, 104},     // F1
    {60, 85, 95, 105},     // F2
    {61, 86, 96, 106},     // F3
    {62, 87, 97, 107},     // F4
    {63, 88, 98, 108},     // F5
    {64, 89, 99, 109},     // F6
    {65, 90, 100, 110},    // F7
    {66, 91, 101, 111},    // F8
    {67, 92, 102, 112},    // F9
    {68, 93, 103, 113},    // F10
    {133, 135, 137, 139},  // F11
    {134, 136, 138, 140},  // F12
    {71, 71, 119, 151},    // Home
    {72, 72, 141, 152},    // Up
    {73, 73, 132, 153},    // PgUp
    {75, 75, 115, 155},    // Left
    {77, 77, 116, 157},    // Right
    {79, 79, 117, 159},    // End
    {80, 80, 145, 160},    // Down
    {81, 81, 118, 161},    // PgDn
    {82, 82, 146, 162},    // Insert
    {83, 83, 147, 163},    // Delete
    {15, 15, 148, 165},    // BackTab (Shift-Tab; Ctrl-Tab, Alt-Tab)
}};

// The PC keys of the main block, by their unshifted character, with the
// scan codes they give with Alt.
constexpr std::string_view kAltChars = "qwertyuiop[]asdfghjkl;'`\\zxcvbnm,./1234567890-=";
constexpr std::array<uint8_t, 48> kAltScans = {
    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,        // q..p [ ]
    30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 43,    // a..l ; ' ` backslash
    44, 45, 46, 47, 48, 49, 50, 51, 52, 53,                // z..m , . /
    120, 121, 122, 123, 124, 125, 126, 127, 128, 129,      // 1..0
    130, 131,                                              // - =
};
// Shifted characters of the US layout and the key they are on.
constexpr std::string_view kShifted = "!@#$%^&*()_+{}:\"~|<>?";
constexpr std::string_view kUnshifted = "1234567890-=[];'`\\,./";

// CSI n ~ (VT220 family) and CSI n $ ^ @ (rxvt).
std::optional<PcKey> TildeKey(int n) {
  switch (n) {
    case 1: case 7: return PcKey::Home;
    case 2: return PcKey::Insert;
    case 3: return PcKey::Delete;
    case 4: case 8: return PcKey::End;
    case 5: return PcKey::PgUp;
    case 6: return PcKey::PgDn;
    case 11: return PcKey::F1;
    case 12: return PcKey::F2;
    case 13: return PcKey::F3;
    case 14: return PcKey::F4;
    case 15: return PcKey::F5;
    case 17: return PcKey::F6;
    case 18: return PcKey::F7;
    case 19: return PcKey::F8;
    case 20: return PcKey::F9;
    case 21: return PcKey::F10;
    case 23: return PcKey::F11;
    case 24: return PcKey::F12;
    default: return std::nullopt;
  }
}

// The final letter of CSI 1;m X and SS3 X.
std::optional<PcKey> LetterKey(char c) {
  switch (c) {
    case 'A': return PcKey::Up;
    case 'B': return PcKey::Down;
    case 'C': return PcKey::Right;
    case 'D': return PcKey::Left;
    case 'H': return PcKey::Home;
    case 'F': return PcKey::End;
    case 'P': return PcKey::F1;
    case 'Q': return PcKey::F2;
    case 'R': return PcKey::F3;
    case 'S': return PcKey::F4;
    default: return std::nullopt;
  }
}

// xterm's modifier parameter: 1 + the sum of Shift 1, Alt 2, Ctrl 4, Meta 8.
Modifiers XtermModifiers(int param) {
  int bits = param > 1 ? param - 1 : 0;
  return {(bits & 1) != 0, (bits & 10) != 0, (bits & 4) != 0};
}

int Number(std::string_view digits, int fallback) {
  if (digits.empty()) return fallback;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n > 9999) return fallback;
  }
  return n;
}

}  // namespace

RawKey PcScan(PcKey key, Modifiers mods) {
  const ScanRow& row = kScans[static_cast<int>(key)];
  if (mods.alt) return Extended(row.alt);
  if (mods.ctrl) return Extended(row.ctrl);
  if (mods.shift) return Extended(row.shift);
  return Extended(row.plain);
}

std::optional<RawKey> AltKey(uint8_t ch) {
  if (ch == 127 || ch == 8) return Extended(14);  // Alt-Backspace
  if (ch == 13) return Extended(28);              // Alt-Enter
  if (ch == 9) return Extended(165);              // Alt-Tab
  if (ch == ' ') return Char(' ');                // the PC gives a plain blank
  if (ch >= '1' && ch <= '9') return PcScan(static_cast<PcKey>(ch - '1'));
  if (ch == '0') return PcScan(PcKey::F10);
  if (ch >= 1 && ch <= 26) ch = static_cast<uint8_t>('a' + ch - 1);  // Ctrl-Alt-letter
  if (ch >= 'A' && ch <= 'Z') ch = static_cast<uint8_t>(ch - 'A' + 'a');
  if (auto i = kShifted.find(static_cast<char>(ch)); i != std::string_view::npos)
    ch = static_cast<uint8_t>(kUnshifted[i]);
  if (auto i = kAltChars.find(static_cast<char>(ch)); i != std::string_view::npos)
    return Extended(kAltScans[i]);
  return std::nullopt;
}

std::vector<std::pair<std::string, RawKey>> TerminfoKeyNames() {
  std::vector<std::pair<std::string, RawKey>> names;
  auto fkeys = [&](int first, int count, Modifiers mods) {
    for (int i = 0; i < count; ++i)
      names.emplace_back("kf" + std::to_string(first + i),
                         PcScan(static_cast<PcKey>(static_cast<int>(PcKey::F1) + i), mods));
  };
  fkeys(1, 12, {});
  const std::pair<const char*, PcKey> plain[] = {
      {"khome", PcKey::Home}, {"kend", PcKey::End},    {"kcuu1", PcKey::Up},
      {"kcud1", PcKey::Down}, {"kcub1", PcKey::Left},  {"kcuf1", PcKey::Right},
      {"kpp", PcKey::PgUp},   {"knp", PcKey::PgDn},    {"kich1", PcKey::Insert},
      {"kdch1", PcKey::Delete}, {"kcbt", PcKey::BackTab},
  };
  for (auto [name, key] : plain) names.emplace_back(name, PcScan(key));
  // xterm numbering of the modified function keys.
  fkeys(13, 12, {.shift = true});
  fkeys(25, 12, {.ctrl = true});
  fkeys(37, 12, {.shift = true, .ctrl = true});
  fkeys(49, 12, {.alt = true});
  fkeys(61, 3, {.shift = true, .alt = true});
  // Shifted cursor keys (standard names), then the extended names whose
  // suffix is xterm's modifier parameter.
  const std::pair<const char*, PcKey> shifted[] = {
      {"kHOM", PcKey::Home}, {"kEND", PcKey::End}, {"kLFT", PcKey::Left}, {"kRIT", PcKey::Right},
      {"kri", PcKey::Up},    {"kind", PcKey::Down}, {"kPRV", PcKey::PgUp}, {"kNXT", PcKey::PgDn},
      {"kIC", PcKey::Insert}, {"kDC", PcKey::Delete}, {"kUP", PcKey::Up}, {"kDN", PcKey::Down},
  };
  for (auto [name, key] : shifted) names.emplace_back(name, PcScan(key, {.shift = true}));
  const std::pair<const char*, PcKey> extended[] = {
      {"kHOM", PcKey::Home}, {"kEND", PcKey::End},  {"kLFT", PcKey::Left},  {"kRIT", PcKey::Right},
      {"kUP", PcKey::Up},    {"kDN", PcKey::Down},  {"kPRV", PcKey::PgUp},  {"kNXT", PcKey::PgDn},
      {"kIC", PcKey::Insert}, {"kDC", PcKey::Delete},
  };
  for (auto [name, key] : extended)
    for (int m = 2; m <= 8; ++m)
      names.emplace_back(name + std::to_string(m), PcScan(key, XtermModifiers(m)));
  return names;
}

double EscDelaySeconds(const char* escdelay) {
  constexpr double kDefault = 0.025;
  if (escdelay == nullptr || *escdelay == '\0') return kDefault;
  long ms = 0;
  for (const char* c = escdelay; *c; ++c) {
    if (*c < '0' || *c > '9') return kDefault;
    ms = std::min(ms * 10 + (*c - '0'), 60000L);  // a minute is plenty
  }
  return ms / 1000.0;
}

std::optional<uint32_t> KeyDecoder::Child(uint32_t node, char byte) const {
  const auto& next = defined_[node].next;
  auto it = std::lower_bound(next.begin(), next.end(), byte,
                             [](const auto& edge, char b) { return edge.first < b; });
  if (it == next.end() || it->first != byte) return std::nullopt;
  return it->second;
}

void KeyDecoder::Define(std::string sequence, RawKey key) {
  if (sequence.size() < 2 || sequence[0] != kEsc) return;  // only escape sequences
  uint32_t node = 0;
  for (char byte : sequence) {
    if (auto child = Child(node, byte)) {
      node = *child;
      continue;
    }
    const auto added = static_cast<uint32_t>(defined_.size());
    defined_.emplace_back();
    auto& next = defined_[node].next;
    next.insert(std::upper_bound(next.begin(), next.end(), byte,
                                 [](char b, const auto& edge) { return b < edge.first; }),
                {byte, added});
    node = added;
  }
  if (!defined_[node].key) defined_[node].key = key;  // the first one stays
}

std::optional<RawKey> KeyDecoder::Next() {
  if (!settled_.empty()) {
    RawKey k = settled_.front();
    settled_.pop_front();
    return k;
  }
  while (!buffer_.empty()) {
    Result r = Parse(buffer_);
    if (r.step == Step::Incomplete) return std::nullopt;
    buffer_.erase(0, r.length);
    if (r.step == Step::Key) return r.key;
  }
  return std::nullopt;
}

void KeyDecoder::Flush() {
  while (!buffer_.empty()) {
    Result r = Parse(buffer_);
    if (r.step != Step::Incomplete) {
      if (r.step == Step::Key) settled_.push_back(r.key);
      buffer_.erase(0, r.length);
      continue;
    }
    // What waits runs to the end of the buffer.
    if (buffer_ == "\x1b")
      settled_.push_back(Char(27));
    else if (buffer_ == "\x1b[" || buffer_ == "\x1bO")
      settled_.push_back(*AltKey(static_cast<uint8_t>(buffer_[1])));
    buffer_.clear();
  }
}

KeyDecoder::Result KeyDecoder::Parse(std::string_view in) const {
  if (in[0] == kEsc) return ParseEscape(in);
  return ParseChar(in);
}

KeyDecoder::Result KeyDecoder::ParseEscape(std::string_view in) const {
  // The terminal's own sequences first: the longest that matches, unless the
  // bytes so far could still become a longer one.
  size_t best = 0;
  RawKey best_key{};
  uint32_t node = 0;
  for (size_t i = 0;; ++i) {
    if (i == in.size()) {
      if (!defined_[node].next.empty()) return {Step::Incomplete};
      break;
    }
    auto child = Child(node, in[i]);
    if (!child) break;
    node = *child;
    if (defined_[node].key) best = i + 1, best_key = *defined_[node].key;
  }
  if (best) return {Step::Key, best, best_key};

  if (in.size() == 1) return {Step::Incomplete};
  if (in[1] == '[') return ParseCsi(in);
  if (in[1] == 'O') return ParseSs3(in);
  if (in[1] == kEsc) return {Step::Key, 1, Char(27)};  // ESC, then whatever follows

  // ESC and a character: the key with Alt.
  auto ch = static_cast<uint8_t>(in[1]);
  if (ch < 0x80) {
    if (auto k = AltKey(ch)) return {Step::Key, 2, *k};
    return {Step::Swallowed, 2};
  }
  Result c = ParseChar(in.substr(1));
  if (c.step == Step::Incomplete) return c;
  return {Step::Swallowed, 1 + c.length};
}

KeyDecoder::Result KeyDecoder::ParseCsi(std::string_view in) const {
  constexpr size_t kLongest = 32;  // beyond this it is noise, not a key
  if (in.size() < 3) return {Step::Incomplete};

  // Linux console: ESC [ [ A..E are F1..F5.
  if (in[2] == '[') {
    if (in.size() < 4) return {Step::Incomplete};
    char c = in[3];
    if (c >= 'A' && c <= 'E')
      return {Step::Key, 4, PcScan(static_cast<PcKey>(static_cast<int>(PcKey::F1) + (c - 'A')))};
    return {Step::Swallowed, 4};
  }

  size_t i = 2;
  while (i < in.size() && in[i] >= 0x30 && in[i] <= 0x3F) ++i;  // parameters
  const std::string_view params = in.substr(2, i - 2);
  // Intermediates; rxvt ends its Shift keys with '$', so that is a final here.
  while (i < in.size() && in[i] >= 0x20 && in[i] <= 0x2F && in[i] != '$') ++i;
  if (i == in.size()) {
    if (in.size() > kLongest) return {Step::Swallowed, in.size()};
    return {Step::Incomplete};
  }
  const char final = in[i];
  const size_t length = i + 1;
  if (!(final == '$' || (final >= 0x40 && final <= 0x7E)))
    return {Step::Swallowed, i};  // broken off by a stray byte: drop up to it
  if (!params.empty() && params[0] >= '<')
    return {Step::Swallowed, length};  // private parameters: reports, not keys
  if (i - 2 != params.size()) return {Step::Swallowed, length};  // intermediates: not a key

  // First and second parameter (sub-parameters after ':' are ignored).
  std::string_view first = params.substr(0, params.find(';'));
  std::string_view second;
  if (auto semi = params.find(';'); semi != std::string_view::npos)
    second = params.substr(semi + 1, params.find(';', semi + 1) - semi - 1);
  first = first.substr(0, first.find(':'));
  second = second.substr(0, second.find(':'));
  const int n = Number(first, 1);
  const Modifiers mods = XtermModifiers(Number(second, 1));

  std::optional<PcKey> key;
  Modifiers use = mods;
  if (final == '~') {
    key = TildeKey(n);
  } else if (final == '$' || final == '^' || final == '@') {  // rxvt: Shift, Ctrl, both
    key = TildeKey(n);
    use = {.shift = final != '^', .ctrl = final != '$'};
  } else if (final >= 'a' && final <= 'd') {  // rxvt Shift-arrows
    key = LetterKey(static_cast<char>(final - 'a' + 'A'));
    use = {.shift = true};
  } else if (final == 'Z') {
    key = PcKey::BackTab;
  } else {
    key = LetterKey(final);
  }
  if (!key) return {Step::Swallowed, length};
  return {Step::Key, length, PcScan(*key, use)};
}

KeyDecoder::Result KeyDecoder::ParseSs3(std::string_view in) const {
  size_t i = 2;
  while (i < in.size() && in[i] >= '0' && in[i] <= '9') ++i;  // old xterm: ESC O 5 P
  if (i == in.size()) return {Step::Incomplete};
  const char final = in[i];
  if (final < 0x40 || final > 0x7E) {
    if (i == 2) return {Step::Key, 2, *AltKey('O')};  // Alt-Shift-O, then that byte
    return {Step::Swallowed, i};
  }
  const size_t length = i + 1;
  const Modifiers mods = XtermModifiers(Number(in.substr(2, i - 2), 1));
  if (auto key = LetterKey(final)) return {Step::Key, length, PcScan(*key, mods)};
  if (final >= 'a' && final <= 'd')  // rxvt Ctrl-arrows
    return {Step::Key, length, PcScan(*LetterKey(static_cast<char>(final - 'a' + 'A')), {.ctrl = true})};
  // The numeric keypad in application mode gives its characters.
  if (final == 'M') return {Step::Key, length, Char(13)};
  if (final == 'X') return {Step::Key, length, Char('=')};
  constexpr std::string_view kKeypad = "*+,-./0123456789";  // j .. y
  if (final >= 'j' && final <= 'y')
    return {Step::Key, length, Char(static_cast<uint8_t>(kKeypad[final - 'j']))};
  return {Step::Swallowed, length};
}

KeyDecoder::Result KeyDecoder::ParseChar(std::string_view in) const {
  const auto b = static_cast<uint8_t>(in[0]);
  if (b == 0) return {Step::Key, 1, Extended(3)};  // Ctrl-2 (NUL) is an extended key
  if (b == 127) return {Step::Key, 1, Char(8)};    // Backspace
  // Some terminals (tmux among them) send the keypad's Enter as a line feed;
  // on the PC both Enter keys give 13.
  if (b == '\n') return {Step::Key, 1, Char(13)};
  if (b < 0x80) return {Step::Key, 1, Char(b)};

  char32_t cp = b;
  size_t length = 1;
  if (utf8_) {
    const Utf8Char u = DecodeUtf8(in);
    if (u.status == Utf8Char::Incomplete) return {Step::Incomplete};
    if (u.status == Utf8Char::Invalid) return {Step::Swallowed, u.length};
    cp = u.code;
    length = u.length;
  }
  if (auto code = Cp437FromUnicode(cp)) return {Step::Key, length, Char(*code)};
  return {Step::Swallowed, length};
}

}  // namespace platform
