// The settings file and the listing on the Linux file system, in a temporary
// directory.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "editor/editor.h"
#include "effects/effects.h"
#include "files_support.h"
#include "platform/scripted_files.h"
#include "player/player.h"

using namespace files_test;
namespace fs = std::filesystem;

namespace {

// A program on the real file system; screen, keys and player are scripted.
struct RealProgram {
  // Members are built in the order of declaration: the keyboard needs the clock, and the program
  // needs all the others, so it must stay last.
  platform::Screen screen;
  platform::ScriptedClock clock;
  platform::ScriptedKeyboard keys{clock};
  platform::RealFiles files;
  platform::ScriptedPlayerMemory memory;
  orbeline::Program program{screen, keys, clock, files, memory};

  // No start-up run happens here; the two resets supply the default effects and presets. The mode
  // is not set, yet saves below must equal DefaultFile, whose mode line is 1, so a new Program has
  // to carry that mode already.
  RealProgram() {
    orbeline::ResetAll(program.Effects);
    orbeline::ResetSpeedPresets(program);
  }
  // A row counts only if the whole of it, trimmed, equals the text; a message that wraps or shares
  // its row is not found.
  bool ScreenHas(const std::string& text) const {
    for (int r = 1; r <= 25; ++r)
      if (Trim(screen.RowText(r)) == text) return true;
    return false;
  }
};

// Each test gets a directory of its own, so a listing of names shows exactly what the test and the
// code under test left there.
class RealFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and not
    // a pointer to a literal.
    char name[] = "/tmp/orbeline-files-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    std::error_code ec;
    // A case may have taken the write permission from the directory, and without it the entries
    // could not be removed. The error_code overloads keep a failed cleanup from throwing.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Slurp(const std::string& path) {
    // Binary mode keeps CR and LF as they are, since the tests compare bytes and sizes. A file
    // that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Put(const std::string& path, const std::string& content) {
    // The stream is a temporary object, so the file is flushed and closed by the end of this
    // statement and the next step sees its whole content.
    std::ofstream(path, std::ios::binary) << content;
  }
  // The iterator gives entries in no fixed order, hence a set. Hidden names are included, which is
  // how a leftover temporary file shows up.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    // stat follows links, so the mode is that of the target; the mask then drops the file type and
    // keeps the permission, set-id and sticky bits.
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  std::string dir_;
};

}  // namespace

TEST_F(RealFilesTest, SaveWritesTheFileWholeAndLoadReadsItBack) {
  RealProgram out;
  out.program.Effects.Block(12).pause = 4;
  out.program.Effects.cursor1 = 5;
  ASSERT_EQ(Attempt([&] { orbeline::WriteSettingsFile(out.program, Path("X.BUF")); }), Ending::Returned);
  EXPECT_EQ(Names(), std::set<std::string>{"X.BUF"});  // no temporary file left
  // The umask can be read only by setting it, so it is put back at once. With a umask of 022 the
  // expected mode is 0666 & ~022 = 0644, the same as for an ordinarily created file.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(Mode(Path("X.BUF")), 0666 & ~mask);

  RealProgram in;
  ASSERT_EQ(Attempt([&] { orbeline::ReadSettingsFile(in.program, Path("X.BUF")); }), Ending::Returned);
  EXPECT_EQ(in.program.Effects, out.program.Effects);
  // The two edits do not change the size of the default file: a pause of 4 is still one digit, and
  // cursor 5 is written as column 19, still two digits.
  EXPECT_EQ(Slurp(Path("X.BUF")).size(), 1659u);
}

TEST_F(RealFilesTest, ReplacingKeepsTheOldPermissionsAndFollowsALink) {
  // The old content is longer than the 1659 bytes of the new one, so any tail left over from it
  // would show in the comparison.
  Put(Path("real.BUF"), std::string(3000, 'o'));
  chmod(Path("real.BUF").c_str(), 0640);
  // The target is relative, so it has to be resolved against the directory of the link and not
  // against the current directory of the process.
  fs::create_symlink("real.BUF", Path("link.BUF"));
  RealProgram p;
  ASSERT_EQ(Attempt([&] { orbeline::WriteSettingsFile(p.program, Path("link.BUF")); }), Ending::Returned);
  EXPECT_TRUE(fs::is_symlink(Path("link.BUF")));
  EXPECT_EQ(Slurp(Path("real.BUF")), DefaultFile());
  // Under the common umask of 022 a new file would get 0644, so 0640 shows that the mode was taken
  // over from the file being replaced.
  EXPECT_EQ(Mode(Path("real.BUF")), 0640u);
  EXPECT_EQ(Names(), (std::set<std::string>{"link.BUF", "real.BUF"}));
}

TEST_F(RealFilesTest, ALinkToAFileNotYetThereCreatesThatFile) {
  fs::create_directory(Path("sets"));
  // The link dangles until the save: the target has to be worked out from the link's text, and the
  // new file made in the subdirectory while the link itself stays.
  fs::create_symlink("sets/new.BUF", Path("link.BUF"));
  RealProgram p;
  ASSERT_EQ(Attempt([&] { orbeline::WriteSettingsFile(p.program, Path("link.BUF")); }), Ending::Returned);
  EXPECT_TRUE(fs::is_symlink(Path("link.BUF")));
  EXPECT_EQ(Slurp(Path("sets/new.BUF")), DefaultFile());
}

// In a sticky world-writable directory, as /tmp, a save follows a link only
// where the kernel would: one of the user's own or of the directory's owner.
// Anyone's other link could point at a file of the user's, to be overwritten.
TEST_F(RealFilesTest, ASaveFollowsALinkInASharedDirectoryOnlyWhereTheKernelWould) {
  if (geteuid() != 0) GTEST_SKIP() << "making another user's link takes root";
  constexpr uid_t kOther = 65534;
  // The test runs as uid 0, so owner 0 means the user. A link is refused in the first row alone:
  // the sticky bit is set and the link's owner, 65534, is neither the user nor the directory's
  // owner, 0. The third row differs just in the directory's owner, the fourth just in the missing
  // sticky bit.
  struct Case {
    const char* what;
    mode_t directoryMode;
    uid_t directoryOwner, linkOwner;
    bool followed;
  } cases[] = {
      {"another user's link in a sticky shared directory", 01777, 0, kOther, false},
      {"the user's own link there", 01777, 0, 0, true},
      {"a link of the directory's owner there", 01777, kOther, kOther, true},
      {"another user's link in a shared directory without the sticky bit", 0777, 0, kOther, true},
  };
  for (const Case& c : cases) {
    const std::string shared = Path("shared");
    fs::create_directory(shared);
    Put(Path("victim.BUF"), "the user's own");
    ASSERT_EQ(symlink(Path("victim.BUF").c_str(), (shared + "/MINE.BUF").c_str()), 0);
    // lchown changes the owner of the link itself; chown would follow it and give away the victim
    // file instead.
    ASSERT_EQ(lchown((shared + "/MINE.BUF").c_str(), c.linkOwner, c.linkOwner), 0);
    ASSERT_EQ(chown(shared.c_str(), c.directoryOwner, c.directoryOwner), 0);
    // The mode is set explicitly because create_directory applies the umask, which would normally
    // take away the write permission for others that these cases depend on.
    ASSERT_EQ(chmod(shared.c_str(), c.directoryMode), 0);
    RealProgram p;
    const Ending e = Attempt([&] { orbeline::WriteSettingsFile(p.program, shared + "/MINE.BUF"); });
    if (c.followed) {
      EXPECT_EQ(e, Ending::Returned) << c.what;
      EXPECT_EQ(Slurp(Path("victim.BUF")), DefaultFile()) << c.what;
    } else {
      // A refusal takes the path of a missing write permission, with the same message and a return
      // to the question, and the target must keep its bytes.
      EXPECT_EQ(e, Ending::BackToQuestion) << c.what;
      EXPECT_TRUE(p.ScreenHas("The diskette is write protected.")) << c.what;
      EXPECT_EQ(Slurp(Path("victim.BUF")), "the user's own") << c.what;
    }
    EXPECT_TRUE(fs::is_symlink(shared + "/MINE.BUF")) << c.what;
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(shared)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{"MINE.BUF"}) << c.what;  // no temporary file either
    // remove_all deletes the link and not what it points to. The victim lies outside the shared
    // directory, and Put writes it anew in the next round.
    fs::remove_all(shared);
  }
}

// A save that was killed leaves its temporary file, named after its process;
// the next save into that directory removes it, but not the file of a save
// that is still running, nor anything else.
TEST_F(RealFilesTest, ASaveRemovesWhatKilledSavesLeftBehind) {
  // A child makes a save's temporary file, says so on `ready` and ends once
  // `hold` closes (at once without one), leaving the file behind.
  int ready[2], hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  // The fork gives the temporary file a process id that differs from this test's, so the later
  // save meets files of one ended and one living process.
  auto leave_temporary = [&](bool held) {
    const pid_t pid = fork();
    if (pid == 0) {
      // The child must close its own copy of the write end, or its read on `hold` would never see
      // the end of the pipe and it would not finish.
      close(hold[1]);
      platform::RealFiles files;
      int handle;
      std::string temporary;
      files.CreateTemporary(Path("X.BUF"), handle, temporary);
      char byte = 0;
      [[maybe_unused]] ssize_t n = write(ready[1], &byte, 1);
      if (held) n = read(hold[0], &byte, 1);
      // _exit runs no destructors and no exit handlers of the test program, so the child ends as
      // abruptly as a killed save and its file stays.
      _exit(0);
    }
    char byte;
    if (pid > 0) {
      // This read blocks until the child has made its file, so the caller can look at the
      // directory right after the lambda returns. EXPECT is used because ASSERT cannot return from
      // a lambda that yields a value.
      EXPECT_EQ(read(ready[0], &byte, 1), 1);
    }
    return pid;
  };
  auto temporaries = [&] {
    std::set<std::string> found;
    for (const auto& name : Names())
      if (name != "X.BUF" && name != ".orbeline-notes") found.insert(name);
    return found;
  };
  // This name shares the prefix of the temporary files but not the rest of their pattern, so a
  // cleanup that went by the prefix alone would wrongly delete it.
  Put(Path(".orbeline-notes"), "mine");

  const pid_t killed = leave_temporary(false);
  ASSERT_GT(killed, 0);
  // Until it is waited for, an ended child stays in the process table as a zombie and its process
  // id still exists; reaping it makes the process really gone.
  ASSERT_EQ(waitpid(killed, nullptr, 0), killed);
  const std::set<std::string> left = temporaries();
  ASSERT_EQ(left.size(), 1u);
  char host[256] = {};
  // The size passed is one short of the array, so the last zero remains and the name is terminated
  // even when it is cut off.
  gethostname(host, sizeof host - 1);
  // The name carries host, process id and six varying characters. The host matters because a
  // process id tells something only on the machine where it was given out.
  const std::regex named("\\.orbeline-" + std::string(host) + "-" + std::to_string(killed) + "-......");
  EXPECT_TRUE(std::regex_match(*left.begin(), named)) << *left.begin();

  const pid_t running = leave_temporary(true);
  ASSERT_GT(running, 0);
  std::set<std::string> kept = temporaries();
  // Both files are there now; taking out the first child's leaves the one name that must survive
  // the save.
  kept.erase(*left.begin());
  ASSERT_EQ(kept.size(), 1u);

  RealProgram p;
  ASSERT_EQ(Attempt([&] { orbeline::WriteSettingsFile(p.program, Path("X.BUF")); }), Ending::Returned);
  EXPECT_EQ(temporaries(), kept);
  EXPECT_EQ(Slurp(Path(".orbeline-notes")), "mine");
  EXPECT_EQ(Slurp(Path("X.BUF")), DefaultFile());
  // Closing the last write end lets the held child's read return, and it exits. This has to come
  // before waitpid, which would otherwise wait for ever.
  close(hold[1]);
  waitpid(running, nullptr, 0);
  for (int fd : {ready[0], ready[1], hold[0]}) close(fd);
}

struct RealFailure {
  const char* what;
  std::function<void(const std::string& dir)> setup;
  // The name is appended to the temporary directory, so "../../dev/zero" climbs out of it through
  // /tmp to the root.
  std::string name;  // in the temporary directory
  bool writing;
  const char* message;
  bool needsNonRoot = false;
};
// GoogleTest finds this overload by the argument's type and prints the case's description instead
// of the raw bytes of the struct.
void PrintTo(const RealFailure& c, std::ostream* os) { *os << c.what; }

// The fixture already derives from Test, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class RealFailures : public RealFilesTest, public ::testing::WithParamInterface<RealFailure> {};

TEST_P(RealFailures, ShowTheirMessageAndLeaveNothingBehind) {
  const auto& c = GetParam();
  if (c.needsNonRoot && geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  c.setup(dir_);
  // Taken after the setup, so what the case itself made counts as present, and any further name
  // afterwards is a leftover of the failed operation.
  const auto before = Names();
  RealProgram p;
  const std::string name = Path(c.name);
  const Ending e = Attempt([&] {
    if (c.writing)
      orbeline::WriteSettingsFile(p.program, name);
    else
      orbeline::ReadSettingsFile(p.program, name);
  });
  EXPECT_EQ(e, Ending::BackToQuestion) << c.what;
  EXPECT_TRUE(p.ScreenHas(c.message)) << c.what << ": " << c.message;
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
  EXPECT_EQ(Names(), before) << c.what;
}

// A missing file and a missing directory differ for reading: "File not found." against "Path not
// found.". The over-long name has 304 bytes, beyond the 255 that Linux file systems usually allow
// for one name.
INSTANTIATE_TEST_SUITE_P(
    Cases, RealFailures,
    ::testing::Values(
        RealFailure{"no such file", [](auto&) {}, "NONE.BUF", false, "File not found."},
        RealFailure{"no such directory", [](auto&) {}, "nodir/X.BUF", false, "Path not found."},
        RealFailure{"a directory to read", [](auto& d) { fs::create_directory(d + "/D.BUF"); }, "D.BUF", false,
                    "Path not found."},
        RealFailure{"a FIFO to read", [](auto& d) { mkfifo((d + "/F.BUF").c_str(), 0600); }, "F.BUF", false,
                    "Path not found."},
        RealFailure{"a device to read", [](auto&) {}, "../../dev/zero", false, "Path not found."},
        RealFailure{"a name too long", [](auto&) {}, std::string(300, 'n') + ".BUF",
                    true, "Bad file name or directory, please reenter:"},
        RealFailure{"no such directory to write in", [](auto&) {}, "nodir/X.BUF", true, "Path not found."},
        RealFailure{"a file as a directory", [](auto& d) { std::ofstream(d + "/f"); }, "f/X.BUF", true,
                    "Path not found."},
        RealFailure{"a directory to write", [](auto& d) { fs::create_directory(d + "/D.BUF"); }, "D.BUF", true,
                    "Path not found."},
        RealFailure{"a FIFO to write", [](auto& d) { mkfifo((d + "/F.BUF").c_str(), 0600); }, "F.BUF", true,
                    "Path not found."},
        RealFailure{"a read-only directory",
                    [](auto& d) { fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec); }, "X.BUF",
                    true, "The diskette is write protected.", true},
        RealFailure{"a read-only file",
                    [](auto& d) {
                      // The directory stays writable, so a rename could replace this file in spite
                      // of its mode 0444; the save must respect the file's own permission and
                      // refuse.
                      std::ofstream(d + "/R.BUF") << "old";
                      chmod((d + "/R.BUF").c_str(), 0444);
                    },
                    "R.BUF", true, "Path not found.", true}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(RealFilesTest, FifoIsRefusedAndStaysAFifo) {
  // Nothing writes to it: a blocking open would wait for ever.
  ASSERT_EQ(mkfifo(Path("F.BUF").c_str(), 0600), 0);
  RealProgram p;
  EXPECT_EQ(Attempt([&] { orbeline::WriteSettingsFile(p.program, Path("F.BUF")); }), Ending::BackToQuestion);
  // Renaming a finished temporary file over the FIFO would have succeeded and turned it into a
  // regular file, so the type is checked as well as the refusal.
  EXPECT_TRUE(fs::is_fifo(Path("F.BUF")));
}

TEST_F(RealFilesTest, ListingShowsTheDirectoryItsEntriesAndTheFreeSpace) {
  Put(Path("A.BUF"), "");
  Put(Path("B.SPK"), "");
  Put(Path(".hidden"), "");
  fs::create_directory(Path("sub"));
  RealProgram p;
  p.keys.AddText((dir_ + "/").c_str());
  p.keys.Add(platform::Char(13));
  ASSERT_EQ(Attempt([&] { orbeline::DirectoryListing(p.program); }), Ending::Returned);
  EXPECT_EQ(Trim(p.screen.RowText(2)), "Which directory? " + dir_ + "/");
  // The prompt's 17 characters, the directory and the slash make dir_.size() + 18 columns from row
  // 2 on; each full 80 push the listing down one row. With this 26-character directory that is 44
  // columns, so row 3.
  int row = 3 + int(dir_.size() + 18) / 80;
  // The heading is the current directory of the process, not the directory that was asked for.
  EXPECT_EQ(Trim(p.screen.RowText(row)), fs::current_path().string());
  const std::string fields = p.screen.RowText(row + 1);
  std::set<std::string> shown;
  // Each entry takes 18 columns. They are collected in a set because the order of the directory is
  // not fixed; ".hidden" must not be among them.
  for (int i = 0; i < 3; ++i) shown.insert(fields.substr(size_t(18 * i), 18));
  EXPECT_EQ(shown, (std::set<std::string>{"A       .BUF      ", "B       .SPK      ", "sub         <DIR> "}));
  // The amount differs from machine to machine, so only the form is checked, including the blank
  // before the number.
  EXPECT_TRUE(std::regex_match(Trim(p.screen.RowText(row + 2)), std::regex(" [0-9]+ Bytes free")))
      << p.screen.RowText(row + 2);
}

// Names are typed and shown in CP437 codes and are UTF-8 on the disk: a
// name that the listing shows can be typed, for a settings file and for the
// recording that the player opens.
TEST_F(RealFilesTest, NamesBeyondAsciiAreUtf8OnTheDisk) {
  // The literals are split because a hex escape takes in all hex digits that follow: the "b" of
  // "bung" would become part of it.
  const std::string typed = "\x9a" "bung", utf8 = "\xc3\x9c" "bung";  // Übung
  Put(Path(utf8 + ".spk"), "");
  RealProgram p;
  p.keys.AddText((dir_ + "/*.spk").c_str());
  p.keys.Add(platform::Char(13));
  ASSERT_EQ(Attempt([&] { orbeline::DirectoryListing(p.program); }), Ending::Returned);
  const int row = 3 + int(dir_.size() + 23) / 80;
  // The name counts as five characters on the screen, padded to eight; counting its six UTF-8
  // bytes would shift the extension.
  EXPECT_EQ(p.screen.RowText(row + 1).substr(0, 18), typed + "   .spk      ");

  orbeline::SetEditRows(p.program);  // the load draws the effect screen
  ASSERT_EQ(Attempt([&] { orbeline::LoadRecording(p.program, Path(typed + ".spk")); }), Ending::Returned);
  EXPECT_EQ(p.memory.Calls().back().name, Path(utf8 + ".spk"));

  ASSERT_EQ(Attempt([&] { orbeline::WriteSettingsFile(p.program, Path(typed + ".BUF")); }), Ending::Returned);
  EXPECT_EQ(Slurp(Path(utf8 + ".BUF")), DefaultFile());
  ASSERT_EQ(Attempt([&] { orbeline::ReadSettingsFile(p.program, Path(typed + ".BUF")); }), Ending::Returned);
}

TEST(WildcardMatch, RealAndScriptedAgree) {
  struct Case {
    const char *pattern, *name;
    bool match;
  };
  // Letter case is ignored for ASCII letters only: \xe9 and \xc9 stay distinct, and so do "@" and
  // "`", although they differ by the same bit as a letter pair. Brackets and backslashes stand for
  // themselves, and "*.*" needs a real dot, so README fails.
  const Case cases[] = {
      {"*", "abc", true},        {"a?c", "abc", true},      {"a?c", "ac", false},
      {"*.BUF", "X.BUF", true},  {"*.BUF", "x.buf", true},  {"*.*", "README", false},
      {"\xe9", "\xc9", false}, {"@", "`", false},
      {"[ab]", "a", false},      {"[ab]", "[ab]", true},    {"a\\b", "a\\b", true},
      {"*a*b", "xaxb", true},    {"*a*b", "xaxbc", false},  {"", "", true},
      {"", "a", false},          {"**", "", true},          {"?", "", false},
      {"T?O.*", "TWO.BUF", true}, {"*X", "XXXX", true},     {"a*", "a", true},
  };
  platform::RealFiles real;
  for (const auto& c : cases) {
    EXPECT_EQ(real.MatchName(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
    EXPECT_EQ(platform::WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
  }
}

// The reading that takes files another program writes: a file itself, in
// the letter case given, and never a link, a FIFO or a directory.
TEST_F(RealFilesTest, ReadingWithoutLinksOpensOnlyAFileItself) {
  Put(Path("words"), "0 420 Good\n");
  fs::create_symlink("words", Path("link"));
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directory(Path("dir"));
  // The number is the errno expected from the open, 0 for success. The FIFO has no writer, so an
  // open that blocked would hang here instead of failing.
  const std::pair<const char*, int> cases[] = {
      {"words", 0}, {"link", ELOOP}, {"fifo", EOPNOTSUPP}, {"dir", EISDIR}, {"WORDS", ENOENT},
  };
  platform::RealFiles files;
  for (const auto& [name, error] : cases) {
    int handle = -1;
    ASSERT_EQ(files.OpenReadNoLinks(Path(name), handle), error) << name;
    if (error) continue;
    char text[64];
    size_t got = 0;
    ASSERT_EQ(files.Read(handle, text, sizeof text, got), 0);
    EXPECT_EQ(std::string(text, got), "0 420 Good\n");
    EXPECT_EQ(files.Close(handle), 0);
  }
  // The plain reading follows the link and finds the other letter case.
  for (const char* name : {"link", "WORDS"}) {
    int handle = -1;
    // The directory has no entry "WORDS", so opening it succeeds only by falling back to "words".
    ASSERT_EQ(files.OpenRead(Path(name), handle), 0) << name;
    files.Close(handle);
  }
}
