// The load and save dialogs, the name check and the directory listing.
#include <string>

#include "effects/effects.h"
#include "contract/dos_names.h"
#include "files/files.h"
#include "player/player.h"

namespace orbeline {

namespace {

const char* const kLoadHelp[] = {
    "",
    "If you specify a file to load with a .SPK extension, a Phonaria File",
    "(speech file) will be loaded.",
    "Specifying a .BUF file will load previously edited CURSOR, PAUSE, SPEED and",
    "REPEAT/ECHO values.",
    "",
    "Only files with the extensions .SPK and .BUF may be loaded.",
    "",
    "The standard speech file is SPEECH.SPK",
    "",
    "Enter DIR to get a directory.",
};

const char* const kSaveHelp[] = {
    "",
    "You may only save filename.BUF files, enter a filename (max 8 letters), and",
    "the extension .BUF will automatically be added.",
    "Saving a .BUF file will save your edited CURSOR, PAUSE, SPEED and",
    "REPEAT/ECHO values.",
    "",
    "Enter DIR to get a directory.",
};

// The width of what ListingField returns: 8 for the name, 4 for the extension with its dot, 6 for
// the directory mark.
constexpr int kFieldWidth = 18;

template <size_t N>
void DialogScreen(Program& p, Dialog which, const char* const (&help)[N]) {
  auto& s = p.screen;
  p.ActiveDialog = which;
  p.RedrawWindow = 1;
  s.SetColours(kBrightWhite, kBlack);
  ShowLevels(p, false);  // the dialog's window covers the strip
  s.ResetWindow();
  s.ClearScreen();
  s.Locate(1, 1);
  s.ShowCursor(true);
  for (const char* line : help) s.PrintLine(line);
  s.PrintLine(std::string(79, '-'));
  s.SetWindow(s.CursorRow(), 24);
}

// A dialog asks its question until it ends; a handled file error or a failed
// recording load brings it back to the question.
void RunDialog(Program& p, bool (*prompt)(Program&)) {
  for (;;) {
    try {
      // False and BackToQuestion both lead to the same question again; any other exception leaves
      // the dialog.
      if (prompt(p)) return;
    } catch (const BackToQuestion&) {
    }
  }
}

// Clears the bit that tells small letters from capitals: 'd' (100) becomes 'D' (68). The words
// compared with it must therefore be in capitals.
char Fold(char c) { return static_cast<char>(c & ~32); }

// Compares only as far as `word` goes and fails when the name ends sooner. Whether more text
// follows is for the caller to check by length.
bool FoldedIs(const std::string& name, size_t from, const char* word) {
  for (size_t i = 0; word[i]; ++i)
    if (from + i >= name.size() || Fold(name[from + i]) != word[i]) return false;
  return true;
}

// DOS refuses a name whose last part has nothing before its extension
// ("sub/", "/", "sub/.BUF") as a bad file name; here such a name would be a
// directory or a hidden file.
void RefuseEmptyLastPart(Program& p, const std::string& name, int location) {
  const size_t start = name.rfind('/') + 1;  // 0 without a slash
  if (start == name.size() || name[start] == '.')
    RecoverFileError(p, file_error::BadFileName, location);
}

}  // namespace

void LoadDialog(Program& p) {
  DialogScreen(p, Dialog::Load, kLoadHelp);
  RunDialog(p, LoadPrompt);
}

void SaveDialog(Program& p) {
  DialogScreen(p, Dialog::Save, kSaveHelp);
  RunDialog(p, SavePrompt);
}

bool LoadPrompt(Program& p) {
  // Set again for each question, because a directory listing in between has changed it to
  // Dialog::Directory.
  p.ActiveDialog = Dialog::Load;
  AskLine(p, "Load what file");
  // An empty answer leaves the dialog without loading; the table is kept and only drawn again.
  if (p.FileName.empty()) {
    DrawEffectScreen(p);
    p.TablesDirty = 1;
    return true;
  }
  switch (CheckFileName(p, p.FileName, NamePurpose::Load)) {
    case NameVerdict::Recording:
      RefuseEmptyLastPart(p, p.FileName, location::OpenForReading);
      LoadRecording(p, p.FileName);
      return true;
    case NameVerdict::Settings:
      RefuseEmptyLastPart(p, p.FileName, location::OpenForReading);
      ReadSettingsFile(p, p.FileName);
      DrawEffectScreen(p);
      p.TablesDirty = 1;
      return true;
    case NameVerdict::Rejected:
      p.screen.NewLine();
      p.screen.PrintLine("Error, please enter a filename.SPK or .BUF file");
      return false;
    // Reached after DIR: the listing is on the screen and RunDialog asks again below it.
    default:
      return false;
  }
}

bool SavePrompt(Program& p) {
  p.ActiveDialog = Dialog::Save;
  AskLine(p, "Save what file");
  if (p.FileName.empty()) {
    DrawEffectScreen(p);
    return true;
  }
  switch (CheckFileName(p, p.FileName, NamePurpose::Save)) {
    case NameVerdict::Accepted:
      RefuseEmptyLastPart(p, p.FileName, location::OpenForWriting);
      // Added only after the check, which refuses a name with a dot. p.FileName keeps the full
      // name from here on.
      p.FileName += ".BUF";
      WriteSettingsFile(p, p.FileName);
      DrawEffectScreen(p);
      return true;
    case NameVerdict::Rejected:
      p.screen.NewLine();
      p.screen.PrintLine("Error, please enter a path/filename (no extension).");
      return false;
    default:
      return false;
  }
}

NameVerdict CheckFileName(Program& p, const std::string& name, NamePurpose purpose) {
  const size_t n = name.size();
  if (n == 3 && FoldedIs(name, 0, "DIR")) {
    // Both prompts pass p.FileName as `name`, and the listing's own question overwrites it, so
    // `name` must not be read after this call.
    DirectoryListing(p);
    return NameVerdict::AskAgain;
  }
  size_t dots = 0, last = 0;  // `last` counts from 1; 0 when there is no dot
  for (size_t i = 0; i < n; ++i)
    if (name[i] == '.') ++dots, last = i + 1;
  // One dot anywhere refuses the name, even in a directory part, so "a.b/talk" cannot be saved.
  if (purpose == NamePurpose::Save) return dots == 0 ? NameVerdict::Accepted : NameVerdict::Rejected;
  // Asks for a single dot with three characters after it and at least one before it. "a.spk" is
  // the shortest that passes: n is 5 and `last` is 2, which equals n - 3. The length test comes
  // first and keeps n - 3 from wrapping around below zero.
  if (n < 5 || last < 2 || last != n - 3 || dots > 1) return NameVerdict::Rejected;
  if (FoldedIs(name, n - 3, "SPK")) return NameVerdict::Recording;
  if (FoldedIs(name, n - 3, "BUF")) return NameVerdict::Settings;
  return NameVerdict::Rejected;
}

std::string ListingField(const std::string& name, bool directory) {
  // The last dot starts the extension. A part too long for its columns keeps
  // what fits and shows a "~" in its last column.
  const size_t dot = name.rfind('.');
  std::string base = name.substr(0, dot);
  std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  // "conversation.text" becomes "convers~" and ".te~". Shorter parts are filled with blanks, so
  // that the columns line up.
  if (base.size() > 8) base = base.substr(0, 7) + "~";
  if (extension.size() > 4) extension = extension.substr(0, 3) + "~";
  base.resize(8, ' ');
  extension.resize(4, ' ');
  return base + extension + (directory ? "<DIR> " : "      ");
}

void DirectoryListing(Program& p) {
  auto& s = p.screen;
  p.ActiveDialog = Dialog::Directory;
  AskLine(p, "Which directory");
  const std::string answer = p.FileName;
  const size_t slash = answer.rfind('/');
  const std::string directory = p.files.SystemName(platform::DirectoryPart(answer));
  const std::string pattern =
      p.files.SystemName(slash == std::string::npos ? answer : answer.substr(slash + 1));
  auto fail = [&](int error) {
    RecoverFileError(p, FileErrorCodeFor(error, FileUse::List), location::DirectoryListing);
  };

  std::string current;
  if (int e = p.files.CurrentDirectory(current)) fail(e);
  s.PrintLine(p.files.ShownName(current));

  std::vector<platform::DirEntry> entries;
  if (int e = p.files.ListDirectory(directory, entries)) fail(e);
  // Counts only entries that are shown, so a directory with nothing but hidden ones ends in
  // FileNotFound like an empty one.
  bool any = false;
  for (const auto& entry : entries) {
    if (entry.hidden || (!pattern.empty() && !p.files.MatchName(pattern, entry.name))) continue;
    any = true;
    s.Print(ListingField(p.files.ShownName(entry.name), entry.directory));
    // Starts a new row when another field would not fit. On 80 columns the fields begin at 1, 19,
    // 37 and 55; after the fourth the cursor is at 73, and 73 + 18 is more than 81.
    if (s.CursorColumn() + kFieldWidth > platform::kColumns + 1) s.NewLine();
  }
  if (!any) RecoverFileError(p, file_error::FileNotFound, location::DirectoryListing);
  s.NewLine();

  uint64_t free = 0;
  if (int e = p.files.FreeSpace(directory, free)) fail(e);
  // Needs no line end, because AskLine begins the next question on a new line.
  s.Print(" " + std::to_string(free) + " Bytes free");
}

}  // namespace orbeline
