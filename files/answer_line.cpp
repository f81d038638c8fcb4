// The answer line of the file questions: typed with echo and line editing in
// the dialog window, then taken apart as one item.
#include <algorithm>
#include <utility>

#include "files/files.h"

namespace orbeline {

namespace {

// F1..F10 come as extended keys while the line is typed, so that they stay
// apart from the characters 128..137 (Ç ü é ...), which a name may hold.
class FunctionKeysAsKeys {
 public:
  explicit FunctionKeysAsKeys(platform::Keyboard& k) : keyboard_(k), was_(k.FunctionKeysAsChars()) {
    keyboard_.SetFunctionKeysAsChars(false);
  }
  ~FunctionKeysAsKeys() { keyboard_.SetFunctionKeysAsChars(was_); }
  FunctionKeysAsKeys(const FunctionKeysAsKeys&) = delete;
  FunctionKeysAsKeys& operator=(const FunctionKeysAsKeys&) = delete;

 private:
  platform::Keyboard& keyboard_;
  bool was_;
};

// Reads one line from the raw keys, echoing it from the cursor on; ENTER
// ends it, and the line is ended after the text. Every CP437 character but
// the control codes is taken; control keys (Tab, ESC), the F-keys and other
// extended keys have no place in a name.
std::string ReadAnswer(Program& p) {
  FunctionKeysAsKeys fkeys(p.keyboard);
  auto& s = p.screen;
  int top = s.CursorRow();
  const int left = s.CursorColumn();
  std::string text;
  size_t cursor = 0, shown = 0;

  auto place = [&](size_t i) {
    const int at = left - 1 + static_cast<int>(i);
    return std::pair{top + at / platform::kColumns, at % platform::kColumns + 1};
  };
  auto redraw = [&] {
    // The row that the cursor reaches after the last character must be on
    // the screen: scroll the window up for it.
    while (place(text.size()).first > s.WindowBottom()) {
      s.Locate(s.WindowBottom(), 1);
      s.NewLine();
      --top;
    }
    for (size_t i = 0; i < std::max(text.size(), shown); ++i) {
      auto [r, c] = place(i);
      if (r >= s.WindowTop()) s.Put(r, c, i < text.size() ? static_cast<uint8_t>(text[i]) : ' ');
    }
    shown = text.size();
    auto [r, c] = place(cursor);
    s.Locate(r, c);
  };

  for (;;) {
    const platform::RawKey k = p.keyboard.Wait();
    if (!k.extended) {
      if (k.code == 13) break;
      if (k.code == 8 || k.code == 127) {  // 127: Ctrl-Backspace, and many terminals' Backspace
        if (cursor == 0) continue;
        text.erase(--cursor, 1);
      } else if (k.code >= 32 && k.code != 127 && text.size() < kMaxAnswerLength) {
        text.insert(cursor++, 1, static_cast<char>(k.code));
      } else {
        continue;
      }
    } else {
      switch (k.code) {
        case platform::scan::Left: if (cursor > 0) --cursor; break;
        case platform::scan::Right: if (cursor < text.size()) ++cursor; break;
        case platform::scan::Home: cursor = 0; break;
        case platform::scan::End: cursor = text.size(); break;
        case platform::scan::Delete: if (cursor < text.size()) text.erase(cursor, 1); break;
        default: continue;
      }
    }
    redraw();
  }
  auto [r, c] = place(text.empty() ? 0 : text.size() - 1);
  s.Locate(r, c);
  s.NewLine();
  return text;
}

}  // namespace

std::optional<std::string> ParseAnswerLine(std::string_view line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos) return std::string();
  std::string item;
  size_t rest;
  if (line[i] == '"') {
    const size_t close = line.find('"', i + 1);
    if (close == std::string_view::npos) {
      item = line.substr(i + 1);
      rest = line.size();
    } else {
      item = line.substr(i + 1, close - i - 1);
      rest = close + 1;
    }
  } else {
    rest = std::min(line.find(',', i), line.size());
    item = line.substr(i, rest - i);
    item.erase(item.find_last_not_of(' ') + 1);
  }
  if (line.find_first_not_of(' ', rest) != std::string_view::npos) return std::nullopt;
  return item;
}

void AskLine(Program& p, std::string_view question) {
  auto& s = p.screen;
  s.NewLine();
  s.Print(question);
  s.Print("? ");
  for (;;) {
    if (auto item = ParseAnswerLine(ReadAnswer(p))) {
      p.FileName = *item;
      return;
    }
    s.NewLine();
    s.PrintLine("Redo from start");
    s.Print("? ");
  }
}

}  // namespace orbeline
