// orbeline-render from the command line: the sound of F9 as the real player
// writes it, the formats, and every error with its message and status.
#include <gtest/gtest.h>
#include <pty.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/effect_table.h"
#include "effects/effects.h"
#include "files/files.h"
#include "platform/real/resident_player.h"
#include "mireldon/prepare.h"
#include "mireldon/recording.h"
#include "mireldon/render.h"
#include "mireldon/words.h"
#include "player/player.h"
#include "render_tool/render.h"
#include "shell/shell.h"
#include "tests/mireldon/synth.h"

namespace {

namespace fs = std::filesystem;
using orbeline::RepeatKind::Echo;
using orbeline::RepeatKind::Repeat;
using orbeline::RepeatKind::RepeatRunStart;
using orbeline::RepeatKind::SameEcho;
using orbeline::RepeatKind::SameRepeat;

// A status of -1 stands for a program that did not exit by itself, or was not started at all.
struct Ran {
  int status = -1;
  std::string err;  // stderr
};

// Runs a shell command line in `dir`; its stderr and exit status.
Ran Shell(const std::string& dir, const std::string& command) {
  // The braces send the stderr of the whole command line, background jobs included, into one file.
  // It lies in `dir` itself and is removed before returning, so that a later listing of the
  // directory doesn't show it.
  const std::string err = dir + "/.stderr";
  const int s = std::system(("cd '" + dir + "' && { " + command + "; } 2>'" + err + "' </dev/null").c_str());
  Ran r{WIFEXITED(s) ? WEXITSTATUS(s) : -1, synth::ReadBytes(err)};
  fs::remove(err);
  return r;
}

// `before`: shell commands for the run, such as a file size limit.
Ran Render(const std::string& dir, const std::string& args, const std::string& before = "") {
  // `before` is joined on directly, so it must end in its own separator: "; " after a command, a
  // space after a variable that is set for this run. `exec` then lets the program replace the
  // shell.
  return Shell(dir, before + "exec '" + RENDER_BINARY + "' " + args);
}

// The values after start-up: defaults, Clock mode.
orbeline::Settings Defaults() {
  orbeline::Settings s;
  orbeline::ResetAll(s.effects);
  s.presets = orbeline::kDefaultPresets;
  return s;
}

// A failed ASSERT leaves this helper but not the test that called it; the failure is recorded and
// the caller goes on.
void Save(const std::string& path, const orbeline::Settings& s) {
  platform::RealFiles files;
  ASSERT_EQ(orbeline::WriteSettings(files, path, s), std::nullopt) << path;
}

// Names in a directory, dot files included: nothing may be left behind.
std::vector<std::string> Names(const std::string& dir) {
  // Sorted, because a directory is listed in no fixed order and the callers compare whole lists or
  // take the last name.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A private runtime directory with a resident player that writes each play
// into a WAV file, and the editor's program on the player's memory.
class WithPlayer : public ::testing::Test {
 protected:
  // Runs once for the suite: all cases share one player process and one set of recordings. The
  // order matters, as the directories and the environment must be ready before the fork.
  static void SetUpTestSuite() {
    base = new synth::TempDir;
    wavs = *base / "wav";
    work = *base / "work";
    fs::create_directories(*base / "run");
    fs::create_directories(work);
    // A runtime directory has to belong to its user alone, with mode 0700.
    fs::permissions(*base / "run", fs::perms::owner_all);
    // Set in this process before the fork, so that the player inherits it and the editor code run
    // here looks in the same place.
    setenv("XDG_RUNTIME_DIR", (*base / "run").c_str(), 1);
    fs::copy_file(SAMPLE_SPK, work + "/SPEECH.SPK");
    // A second rate, and a recording long enough for every block to hold sound.
    synth::WriteSound(work + "/TONE.SPK", synth::Tone(44100 * 6, 44100, 330, 12000), 44100);
    // Longer than 655.35 s: a position is two hundredths of a second.
    synth::WriteSound(work + "/LONG.SPK", synth::Tone(8000 * 720, 8000, 250, 9000), 8000);
    // Shorter than 64 positions: some blocks hold no sound at all.
    synth::WriteSound(work + "/TINY.SPK", synth::Tone(2400, 8000, 330, 12000), 8000);
    // The player's stdout comes back through this pipe, which is how the suite learns that the
    // player is ready.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    player = fork();
    if (player == 0) {
      dup2(out[1], 1);
      execl(MIRELDON_BINARY, MIRELDON_BINARY, "--foreground", "--output=wav", "--wav-dir", wavs.c_str(),
            static_cast<char*>(nullptr));
      // Reached only when the program can't be started. _exit ends the child at once, without
      // running the test program's own exit handlers or flushing its buffers a second time.
      _exit(127);
    }
    // This process must give up its copy of the write end, or the read below would wait for ever
    // if the player died before its first line.
    close(out[1]);
    char c;
    // Reads byte by byte up to the first line feed. No case starts before the player has announced
    // itself.
    while (read(out[0], &c, 1) == 1 && c != '\n') {  // "... is resident in ..."
    }
    close(out[0]);
  }

  static void TearDownTestSuite() {
    // The player is asked to end and then waited for, so it is gone before the directory it writes
    // into.
    kill(player, SIGTERM);
    waitpid(player, nullptr, 0);
    delete base;
  }

  // F9 in the editor for the settings file `buf` over `recording`: the WAV
  // file that the player wrote for it.
  std::string PlayerWav(const std::string& recording, const std::string& buf,
                        std::optional<std::pair<int, int>> cursors = std::nullopt,
                        std::optional<std::pair<uint32_t, uint32_t>> window = std::nullopt) {
    // Screen, clock and keyboard are scripted, while the files and the player's memory are the
    // real ones. The editor's functions are called directly in the order a session needs: find the
    // player, load the recording, read the settings, play.
    platform::Screen screen;
    platform::ScriptedClock clock;
    platform::ScriptedKeyboard keys{clock};
    platform::RealFiles files;
    platform::ResidentPlayerMemory memory;
    orbeline::Program p{screen, keys, clock, files, memory};
    const std::string cwd = fs::current_path();
    // The recording and the settings file are given by bare name, so they are looked up from the
    // working directory. The old one is restored after the play.
    fs::current_path(work);
    orbeline::SetEditRows(p);
    orbeline::ResetAll(p.Effects);
    orbeline::ResetSpeedPresets(p);
    orbeline::FindPlayer(p);
    // Must be set before LoadRecording, because the window is asked for as part of the load.
    if (window) {
      p.Window.on = true;
      p.Window.from = window->first;
      p.Window.to = window->second;
      p.Window.length = window->second - window->first;
    }
    orbeline::LoadRecording(p, recording);
    orbeline::ReadSettingsFile(p, buf);
    // Done after the settings file is read, since the file brings cursors of its own that would
    // replace these. TablesDirty marks the tables as out of date, so that the play uses the moved
    // cursors.
    if (cursors) {
      p.Effects.cursor1 = int16_t(cursors->first);
      p.Effects.cursor2 = int16_t(cursors->second);
      p.TablesDirty = 1;
    }
    orbeline::PlayRange(p);
    fs::current_path(cwd);
    const auto names = Names(wavs);
    EXPECT_FALSE(names.empty());
    // The last name in sorted order is taken as the play just made, so the player's file names
    // must sort in the order in which it writes them.
    return names.empty() ? "" : wavs + "/" + names.back();
  }

  // Static, because gtest makes a new fixture object for each case while the player and its
  // directories outlive them all.
  static synth::TempDir* base;
  static std::string wavs, work;
  static pid_t player;
};
synth::TempDir* WithPlayer::base;
std::string WithPlayer::wavs, WithPlayer::work;
pid_t WithPlayer::player;

// The defaults let a case name just what it needs: the sample recording, no -b and no window.
struct Case {
  Case(const char* w, std::function<void(orbeline::Settings&)> e, const char* r = "SPEECH.SPK",
       std::optional<std::pair<int, int>> b = std::nullopt,
       std::optional<std::pair<uint32_t, uint32_t>> win = std::nullopt)
      : what(w), edit(std::move(e)), recording(r), blocks(b), window(win) {}
  const char* what;
  std::function<void(orbeline::Settings&)> edit;
  const char* recording;
  std::optional<std::pair<int, int>> blocks;  // -b, and the cursors moved in the editor
  std::optional<std::pair<uint32_t, uint32_t>> window;  // --window, in hundredths
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// Kind and value belong together. In the groups below the first block carries the value, and the
// blocks that follow carry a Same kind with 255.
void Mark(orbeline::Settings& s, int block, int16_t kind, int16_t value) {
  s.effects.Block(block).repeatKind = kind;
  s.effects.Block(block).repeatValue = value;
}

// WithPlayer is already a gtest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class SoundOfF9 : public WithPlayer, public ::testing::WithParamInterface<Case> {};

TEST_P(SoundOfF9, IsThePlayersWavToTheByte) {
  const Case& c = GetParam();
  orbeline::Settings s = Defaults();
  c.edit(s);
  // One settings file serves both sides: the editor reads it for the player's sound, and the tool
  // gets it on its command line.
  Save(work + "/CASE.BUF", s);
  const std::string expected = synth::ReadBytes(PlayerWav(c.recording, "CASE.BUF", c.blocks, c.window));
  // A plain WAV header takes 44 bytes, so two files without any frames can't pass as equal. This
  // holds for the case named "a play of no sound" too.
  ASSERT_GT(expected.size(), 44u);
  // Each case writes the same case.wav, so -f is needed to replace the one from the case before.
  std::string args = std::string("-r ") + c.recording + " -o case.wav -f CASE.BUF";
  if (c.blocks) args += " -b " + std::to_string(c.blocks->first) + "-" + std::to_string(c.blocks->second);
  // The tool is given seconds and the case holds hundredths: 30000 and 36000 become 300-360. The
  // division drops the rest, so a case's window must lie on whole seconds.
  if (c.window)
    args += " --window " + std::to_string(c.window->first / 100) + "-" + std::to_string(c.window->second / 100);
  const Ran r = Render(work, args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string got = synth::ReadBytes(work + "/case.wav");
  // The sizes are compared apart from the bytes, so a failure shows whether the length or just the
  // sound is wrong, without printing whole files.
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the frames differ from the player's";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SoundOfF9,
    ::testing::Values(
        Case{"defaults", [](auto&) {}},
        Case{"a repeat", [](auto& s) { Mark(s, 5, Repeat, 3); }},
        Case{"a repeat group", [](auto& s) {
               // Blocks 10 to 12 form one group played four times; only its first block holds the
               // count.
               Mark(s, 10, RepeatRunStart, 4);
               Mark(s, 11, SameRepeat, 255);
               Mark(s, 12, SameRepeat, 255);
             }},
        Case{"an echo group", [](auto& s) {
               // An echo over three blocks and, at block 40, one over a single block.
               Mark(s, 20, Echo, 128);
               Mark(s, 21, SameEcho, 255);
               Mark(s, 22, SameEcho, 255);
               Mark(s, 40, Echo, 128);
             }},
        Case{"a window of a minute, repeats and pauses", [](auto& s) {
               // LONG.SPK lasts 720 s, so 300 to 360 s lies well inside it and each block covers
               // 0.94 s. The next case asks for 690 to 750 s and is cut at 720, which leaves half
               // a minute for its 64 blocks.
               Mark(s, 2, Repeat, 2);
               for (int b = 1; b <= 64; b += 5) s.effects.Block(b).pause = 2;
             }, "LONG.SPK", std::nullopt, std::pair<uint32_t, uint32_t>{30000, 36000}},
        Case{"the last window, cut at the end", [](auto& s) { s.effects.Block(64).pause = 3; },
             "LONG.SPK", std::pair<int, int>{60, 64}, std::pair<uint32_t, uint32_t>{69000, 75000}},
        Case{"pauses", [](auto& s) {
               // Each third block gets a pause of b % 10, so the values run 1, 4, 7, 0, 3 and so
               // on, a pause of zero among them.
               for (int b = 1; b <= 64; b += 3) s.effects.Block(b).pause = int16_t(b % 10);
             }},
        Case{"speeds, Clock mode", [](auto& s) {
               // The digits run 2 to 9, then 1, and start over, so all nine speeds are heard in
               // one play.
               for (int b = 1; b <= 64; ++b) s.effects.Block(b).speed = int16_t(b % 9 + 1);
             }},
        Case{"speeds, Normal mode, own presets", [](auto& s) {
               // Mode 0 is Normal, and the first set of presets is replaced, so the speeds must
               // come from the file and not from the defaults. The factor 7 shares no divisor with
               // 9: the digits start 8, 6, 4 and still take all nine values in nine blocks.
               s.mode = 0;
               s.presets[0] = {200, 241, 250};
               for (int b = 1; b <= 64; ++b) s.effects.Block(b).speed = int16_t((b * 7) % 9 + 1);
             }},
        Case{"everything at 44.1 kHz", [](auto& s) {
               // Repeats, a group, an echo, speeds and a pause together, at the rate of TONE.SPK,
               // so that nothing depends on the sample's own rate.
               Mark(s, 3, Repeat, 2);
               Mark(s, 30, RepeatRunStart, 3);
               Mark(s, 31, SameRepeat, 255);
               Mark(s, 50, Echo, 128);
               Mark(s, 51, SameEcho, 255);
               for (int b = 1; b <= 64; ++b) s.effects.Block(b).speed = int16_t(b % 9 + 1);
               s.effects.Block(7).pause = 4;
             }, "TONE.SPK"},
        Case{"the cursors saved in the file", [](auto& s) {
               // No -b is given here, so the play must take blocks 12 to 30 from the file's
               // cursors.
               s.effects.cursor1 = 12;
               s.effects.cursor2 = 30;
               Mark(s, 15, Repeat, 2);
             }},
        Case{"-b from inside a repeat group", [](auto& s) {
               // The range starts at 11, after the block that holds the group's count. The tool
               // and the player must treat the rest of the group alike.
               Mark(s, 10, RepeatRunStart, 3);
               Mark(s, 11, SameRepeat, 255);
               Mark(s, 12, SameRepeat, 255);
               s.effects.Block(12).speed = 8;
             }, "SPEECH.SPK", std::pair{11, 20}},
        Case{"cursors on the frame, outside the blocks", [](auto& s) {
               // Both cursors lie outside 1 to 64 and in reverse order. They come from the
               // settings file, so it is the program and not the command line that must bring them
               // into range.
               s.effects.cursor1 = 66;
               s.effects.cursor2 = 0;
               Mark(s, 63, Repeat, 2);
             }},
        Case{"twelve minutes: a longer position unit", [](auto& s) {
               // 720 s are 72000 hundredths, more than 16 bits hold, so positions count in steps
               // of two hundredths and end at 36000. The cursors keep the play to blocks 5 to 24,
               // each 11.25 s of the recording.
               Mark(s, 8, RepeatRunStart, 2);
               Mark(s, 9, SameRepeat, 255);
               s.effects.Block(20).speed = 9;
               s.effects.Block(21).speed = 2;
               s.effects.cursor1 = 5;
               s.effects.cursor2 = 24;
             }, "LONG.SPK"},
        Case{"a recording too short for its blocks", [](auto&) {}, "TINY.SPK"},
        Case{"a play of no sound", [](auto&) {}, "TINY.SPK", std::pair{1, 1}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// A working directory with the sample recording and settings files.
class Tool : public ::testing::Test {
 protected:
  // Each test gets a fresh directory with these files, so it may add and remove files freely.
  // MINE.BUF plays block 5 three times and has a pause after block 9.
  void SetUp() override {
    fs::copy_file(SAMPLE_SPK, dir / "SPEECH.SPK");
    orbeline::Settings s = Defaults();
    Mark(s, 5, Repeat, 3);
    s.effects.Block(9).pause = 5;
    Save(dir / "MINE.BUF", s);
    const std::string text = synth::ReadBytes(dir / "MINE.BUF");
    // Two ways to spoil a settings file: SHORT.BUF ends after 1000 bytes, while BAD.BUF has all
    // its bytes but one line too many after the first 30, which shifts the values behind it.
    synth::WriteBytes(dir / "SHORT.BUF", text.substr(0, 1000));
    synth::WriteBytes(dir / "BAD.BUF", text.substr(0, 30) + "x5\r\n" + text.substr(30));
  }
  synth::TempDir dir;
};

TEST_F(Tool, KeepPitchAndSnapToPausesSoundAsThePlayersOptions) {
  orbeline::Settings s = Defaults();
  s.mode = 0;
  for (int b = 1; b <= 64; ++b) {
    s.effects.Block(b).speed = 1;  // Normal digit 1: half speed
    s.effects.Block(b).pause = 1;
  }
  Save(dir / "SLOW.BUF", s);
  ASSERT_EQ(Render(dir.path, "-o plain.wav SLOW.BUF").status, 0);
  // The same settings with and without the options, so that a difference between the two can come
  // from nothing else.
  ASSERT_EQ(Render(dir.path, "--keep-pitch --snap-to-pauses -o kept.wav SLOW.BUF").status, 0);
  // The player's renderer in this process, with its options.
  mireldon::Recording rec;
  ASSERT_EQ(mireldon::DecodeRecording(dir / "SPEECH.SPK", rec), mireldon::status::Done);
  // Snapping to pauses works through the recording: its pauses are found before the play, and the
  // renderer takes them from there.
  rec.pauses = mireldon::FindPauses(rec);
  const auto [start, end] = render_tool::LoadPositions(rec);
  const orbeline::PlayerTables play = render_tool::TablesOfF9(s, start, end);
  mireldon::Renderer renderer;
  renderer.KeepPitch(true);
  std::vector<int16_t> want;
  // The renderer hands over its frames in pieces; joined, they are what the program should have
  // written.
  renderer.Play(rec, play.area.data(), play.first, play.last, [&](const int16_t* f, size_t n) {
    want.insert(want.end(), f, f + n);
    return true;
  });
  const auto kept = synth::ReadSound(dir / "kept.wav").samples, plain = synth::ReadSound(dir / "plain.wav").samples;
  EXPECT_EQ(kept, want);
  EXPECT_EQ(kept.size(), plain.size());  // every length as without
  // Keeps the test honest: if the options had no effect, the check against the plain render would
  // show it.
  EXPECT_NE(kept, plain);

  // The same options from the settings file, which the command line overrules;
  // the player's other keys and the editor's are passed over.
  fs::create_directories(dir / "conf/orbeline");
  // `env` ends in a space, so it stands before the program as a variable set for that one run.
  const std::string config = dir / "conf/orbeline/config", env = "XDG_CONFIG_HOME='" + dir / "conf" + "' ";
  synth::WriteBytes(config, "keep-pitch = yes\nsnap-to-pauses = yes\ndevice = headset\nlevels = yes\n");
  ASSERT_EQ(Render(dir.path, "-o file.wav SLOW.BUF", env).status, 0);
  EXPECT_EQ(synth::ReadSound(dir / "file.wav").samples, kept);
  // The file still says yes to both, so only the --no- options can bring back the plain sound.
  ASSERT_EQ(Render(dir.path, "--no-keep-pitch --no-snap-to-pauses -o overruled.wav SLOW.BUF", env).status, 0);
  EXPECT_EQ(synth::ReadSound(dir / "overruled.wav").samples, plain);
  synth::WriteBytes(config, "keep-pitch = yes\nslow-pauses = maybe\n");
  const Ran wrong = Render(dir.path, "-o wrong.wav SLOW.BUF", env);
  EXPECT_EQ(wrong.status, 2);
  // The message names the file and the line, here 2, and the status is that of a wrong command
  // line. The valid first line doesn't save the run, and no output is written.
  EXPECT_EQ(wrong.err, config + ":2: 'slow-pauses' takes yes or no, not 'maybe'\n");
  EXPECT_FALSE(fs::exists(dir / "wrong.wav"));
  // Cleaned and evened at load, then played as the player plays it.
  ASSERT_EQ(Render(dir.path, "--loudness -20 --denoise --slow-pauses -o even.wav SLOW.BUF").status, 0);
  mireldon::Recording evened;
  ASSERT_EQ(mireldon::DecodeRecording(dir / "SPEECH.SPK", evened), mireldon::status::Done);
  mireldon::SoundOptions sound;
  sound.loudness = -20, sound.denoise = sound.slowPauses = true;
  // The recording is prepared with the same options as the command line gave. The tables from
  // above still serve, since they depend on the settings and the recording's positions and not on
  // its loudness.
  mireldon::PrepareSound(evened, sound);
  mireldon::Renderer slow;
  slow.SlowPauses(true);
  want.clear();
  slow.Play(evened, play.area.data(), play.first, play.last, [&](const int16_t* f, size_t n) {
    want.insert(want.end(), f, f + n);
    return true;
  });
  EXPECT_EQ(synth::ReadSound(dir / "even.wav").samples, want);
  // A WAV is read from its file as it plays, and prepared in one pass
  // before the render: the same as the held recording.
  synth::WriteSound(dir / "SPEECH.WAV", synth::FramesOf(rec), rec.rate);
  ASSERT_EQ(Render(dir.path, "-r SPEECH.WAV --loudness -20 --denoise --slow-pauses -o wav.wav SLOW.BUF").status, 0);
  mireldon::Recording read;
  ASSERT_EQ(render_tool::OpenRecording(dir / "SPEECH.WAV", true, read), mireldon::status::Done);
  // Without this the comparison could pass without the streamed path having been taken.
  ASSERT_TRUE(read.Streamed());
  EXPECT_EQ(synth::ReadSound(dir / "wav.wav").samples, want);
}

// The words of SPEECH.TXT beside the sample, aligned once and cached; a text
// that does not match changes nothing but is said.
TEST_F(Tool, SnapToWordsCutsBetweenTheTranscriptsWords) {
  // A cache of the test's own, so that an alignment kept from elsewhere can't be used and the new
  // one can be found below.
  const std::string cache = "XDG_CACHE_HOME='" + dir / "cache" + "' ";
  fs::copy_file(SAMPLE_TXT, dir / "SPEECH.TXT");
  synth::WriteBytes(dir / "OTHER.TXT", "Der Hund lag im Schatten der alten Kirche und schlief tief.\n");
  ASSERT_EQ(Render(dir.path, "--snap-to-words -o words.wav MINE.BUF", cache).status, 0);
  ASSERT_EQ(Render(dir.path, "--snap-to-pauses -o pauses.wav MINE.BUF").status, 0);
  // `--text` takes the place of the SPEECH.TXT beside the recording. The run still succeeds, and
  // its sound must be that of --snap-to-pauses.
  const Ran other = Render(dir.path, "--snap-to-words --text OTHER.TXT -o other.wav MINE.BUF", cache);
  ASSERT_EQ(other.status, 0);
  EXPECT_NE(other.err.find("OTHER.TXT: the text does not match the recording (score "), std::string::npos)
      << other.err;
  EXPECT_EQ(synth::ReadSound(dir / "other.wav").samples, synth::ReadSound(dir / "pauses.wav").samples);

  std::string cached;
  for (const auto& e : fs::directory_iterator(dir / "cache/orbeline")) {
    auto a = mireldon::ParseAlignment(synth::ReadBytes(e.path().string()));
    // The sample's text has 17 words and OTHER.TXT has 11, so the count picks the right alignment
    // out of the cache.
    if (a && a->words.size() == 17) cached = e.path().string();
  }
  ASSERT_NE(cached, "");
  mireldon::Recording rec;
  ASSERT_EQ(mireldon::DecodeRecording(dir / "SPEECH.SPK", rec), mireldon::status::Done);
  rec.envelope->Wait();
  rec.pauses = mireldon::WordSnap(rec, mireldon::ParseAlignment(synth::ReadBytes(cached))->words);
  // If words and pauses gave the same cuts, the test couldn't tell one option from the other.
  EXPECT_NE(rec.pauses.Snapped(), mireldon::FindPauses(rec).Snapped());
  const auto [start, end] = render_tool::LoadPositions(rec);
  orbeline::Settings s = Defaults();
  // The same marks as in MINE.BUF from SetUp; the two must be changed together, or the sounds will
  // differ.
  Mark(s, 5, Repeat, 3);
  s.effects.Block(9).pause = 5;
  const orbeline::PlayerTables play = render_tool::TablesOfF9(s, start, end);
  mireldon::Renderer renderer;
  std::vector<int16_t> want;
  renderer.Play(rec, play.area.data(), play.first, play.last, [&](const int16_t* f, size_t n) {
    want.insert(want.end(), f, f + n);
    return true;
  });
  EXPECT_EQ(synth::ReadSound(dir / "words.wav").samples, want);
}

// The cues of a play of every block once, with the sample's transcript
// beside it: read down the words column, the whole text in its order; a
// block played twice has its words in both passes.
TEST_F(Tool, CuesHoldTheWordsOfEachPass) {
  const std::string cache = "XDG_CACHE_HOME='" + dir / "cache" + "' ";
  fs::copy_file(SAMPLE_TXT, dir / "SPEECH.TXT");
  orbeline::Settings s = Defaults();
  Save(dir / "ONCE.BUF", s);
  // Added after ONCE.BUF is saved, so the two files differ in the repeat of block 9 alone.
  Mark(s, 9, Repeat, 2);
  Save(dir / "TWICE.BUF", s);
  ASSERT_EQ(Render(dir.path, "--cues tsv -o once.wav ONCE.BUF", cache).status, 0);
  ASSERT_EQ(Render(dir.path, "--cues tsv -o twice.wav TWICE.BUF", cache).status, 0);
  // Joins the last column of each row with single spaces, leaving out rows without words. Where
  // `ninth` is given, the words of the rows for block 9 are also collected, each row in brackets,
  // so that two passes give two pairs.
  auto words = [&](const std::string& tsv, std::string* ninth) {
    std::istringstream in(synth::ReadBytes(dir / tsv));
    std::string line, all;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      const std::string column = line.substr(line.rfind('\t') + 1);
      // The tabs on both sides make this the blocks field and exactly 9, not 19 or a digit in a
      // time.
      if (ninth && line.find("\t9\t") != std::string::npos) *ninth += "[" + column + "]";
      if (!column.empty()) all += (all.empty() ? "" : " ") + column;
    }
    return all;
  };
  std::string ninth;
  EXPECT_EQ(words("once.tsv", nullptr),
            "This is the speech recording Give its blocks pauses speeds repeats and echoes and play it back");
  words("twice.tsv", &ninth);
  EXPECT_EQ(ninth, "[recording][recording]");
}

TEST_F(Tool, FormatsFollowTheExtensionAndHoldTheFramesOfTheWav) {
  ASSERT_EQ(Render(dir.path, "-o mine.wav MINE.BUF").status, 0);
  const synth::Sound wav = synth::ReadSound(dir / "mine.wav");
  ASSERT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // Enough sound to make the comparisons of length and loudness below mean something.
  ASSERT_GT(wav.samples.size(), 8000u);
  const double loud = synth::Rms(wav.samples.data(), wav.samples.size());
  struct Format {
    const char* name;
    int major;
    bool lossless;
  };
  // MINE.MP3 is in capitals: the extension must be recognized in either case.
  for (const Format& f : {Format{"mine.flac", SF_FORMAT_FLAC, true}, Format{"mine.ogg", SF_FORMAT_OGG, false},
                          Format{"MINE.MP3", SF_FORMAT_MPEG, false}}) {
    SCOPED_TRACE(f.name);
    const Ran r = Render(dir.path, std::string("-o ") + f.name + " MINE.BUF");
    if (r.status == 1 && r.err.find("does not write") != std::string::npos) continue;  // an older libsndfile
    ASSERT_EQ(r.status, 0) << r.err;
    const synth::Sound got = synth::ReadSound(dir / f.name);
    // The mask leaves the file type and drops the encoding within it, which is the encoder's
    // choice.
    EXPECT_EQ(got.format & SF_FORMAT_TYPEMASK, f.major);
    EXPECT_EQ(got.rate, wav.rate);
    EXPECT_EQ(got.channels, 1);
    if (f.lossless) {
      EXPECT_TRUE(got.samples == wav.samples);
    } else {
      // Encoders pad the ends a little; the sound is the same sound.
      EXPECT_NEAR(double(got.samples.size()), double(wav.samples.size()), 0.1 * wav.rate);
      // The level over the whole file must lie within a tenth of the WAV's, since single samples
      // can't be compared after lossy coding.
      EXPECT_NEAR(synth::Rms(got.samples.data(), got.samples.size()) / loud, 1.0, 0.1);
    }
  }
}

TEST_F(Tool, SeveralSettingsFilesGoIntoADirectoryOneFileEach) {
  Save(dir / "TWO.BUF", Defaults());
  Save(dir / "three.buf", Defaults());
  // With several settings files -o names a directory. It doesn't exist yet, so the run has to
  // create it, and each file keeps the spelling of its settings file's name.
  Ran r = Render(dir.path, "-o out MINE.BUF TWO.BUF three.buf");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Names(dir / "out"), (std::vector<std::string>{"MINE.wav", "TWO.wav", "three.wav"}));
  // Equal settings must give equal files whatever their names; MINE.BUF, with its repeat and
  // pause, must not.
  EXPECT_EQ(synth::ReadBytes(dir / "out/TWO.wav"), synth::ReadBytes(dir / "out/three.wav"));
  EXPECT_NE(synth::ReadBytes(dir / "out/TWO.wav"), synth::ReadBytes(dir / "out/MINE.wav"));
  // The quotes keep the shell from expanding the star. The program puts each settings file's name
  // in its place, and the extension sets the format.
  r = Render(dir.path, "-o 'out/*.flac' MINE.BUF TWO.BUF");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "out/MINE.flac"));
  EXPECT_TRUE(fs::exists(dir / "out/TWO.flac"));
  // Without -o: into the working directory. Names ignore letter case, as
  // the editor's and the player's do.
  r = Render(dir.path, "-r speech.spk two.buf");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(synth::ReadBytes(dir / "two.wav"), synth::ReadBytes(dir / "out/TWO.wav"));
}

// Each error: its message, its status, and no file left behind.
struct Failure {
  // `message` needs to be just a part of stderr. `setup` adds the files a case needs, and `before`
  // is shell text put ahead of the program, such as a limit.
  const char* what;
  const char* args;
  int status;
  const char* message;
  std::function<void(const synth::TempDir&)> setup = nullptr;
  const char* before = "";
};
void PrintTo(const Failure& c, std::ostream* os) { *os << c.what; }

class ToolFailures : public Tool, public ::testing::WithParamInterface<Failure> {};

TEST_P(ToolFailures, GiveTheirMessageAndStatusAndWriteNothing) {
  const Failure& c = GetParam();
  // Comes before the listing, so that the files a case sets up count as already there and don't
  // look like leftovers.
  if (c.setup) c.setup(dir);
  const auto before = Names(dir.path);
  const Ran r = Render(dir.path, c.args, c.before);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_EQ(Names(dir.path), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolFailures,
    ::testing::Values(
        Failure{"a short settings file", "-o o.wav SHORT.BUF", 1,
                "SHORT.BUF: The file is corrupt or is an older version, resetting values.\n"},
        Failure{"a corrupt settings file", "-o o.wav BAD.BUF", 1,
                "BAD.BUF: The file is corrupt or is an older version, resetting values.\n"},
        Failure{"no such settings file", "-o o.wav NONE.BUF", 1, "NONE.BUF: File not found.\n"},
        // The editor reads it, then ends as it draws the cursor: there is no F9 for it.
        Failure{"a cursor off the screen", "-b 1-64 -o o.wav OFF.BUF", 1,
                "OFF.BUF: We have a non-recoverable error.  Error # 5 In line # 2100\n",
                [](auto& d) {
                  // The cursor comes from the settings file. The case also gives -b 1-64, which
                  // must not rescue it: the error stays.
                  orbeline::Settings s = Defaults();
                  s.effects.cursor2 = 90;
                  Save(d / "OFF.BUF", s);
                }},
        Failure{"no such recording", "-r NONE.SPK -o o.wav MINE.BUF", 1, "NONE.SPK: no such file"},
        Failure{"a recording that is no recording", "-r EMPTY.SPK -o o.wav MINE.BUF", 1,
                "EMPTY.SPK: is not a recording",
                [](auto& d) { synth::WriteBytes(d / "EMPTY.SPK", ""); }},
        Failure{"an unreadable recording", "-r DIR.SPK -o o.wav MINE.BUF", 1, "DIR.SPK: cannot be read",
                [](auto& d) { fs::create_directory(d / "DIR.SPK"); }},
        Failure{"an output that exists", "-o OLD.wav MINE.BUF", 1, "OLD.wav: exists (--force replaces it)",
                [](auto& d) { synth::WriteBytes(d / "OLD.wav", "old"); }},
        Failure{"a directory that is not there", "-o nodir/o.wav MINE.BUF", 1, "cannot write in nodir"},
        // A file size limit fails the write as a full disk does.
        Failure{"a full disk", "-o o.wav MINE.BUF", 1, "o.wav: the disk is full", nullptr, "ulimit -f 8; "},
        Failure{"several settings files into one file", "-o o.wav MINE.BUF SHORT.BUF", 2,
                "-o names a directory"},
        Failure{"a window backwards", "--window 2:00-1:00 MINE.BUF", 2,
                "orbeline-render: --window 2:00-1:00: the window must end after it starts\n"},
        Failure{"a window too short", "--window 10-10.5 MINE.BUF", 2,
                "orbeline-render: --window 10-10.5: the window is shorter than 0.64 s\n"},
        Failure{"a window past the end", "--window 1:00:00-1:01:00 MINE.BUF", 2,
                "orbeline-render: --window 1:00:00-1:01:00: the recording ends before the window starts\n"},
        Failure{"a cue file that exists", "--cues tsv,srt -o o.wav MINE.BUF", 1, "orbeline-render: o.srt: exists (--force replaces it)",
                [](auto& d) { synth::WriteBytes(d / "o.srt", "old"); }},
        Failure{"a split file that exists", "--split parts MINE.BUF", 1,
                "orbeline-render: parts/B05.wav: exists (--force replaces it)",
                [](auto& d) {
                  fs::create_directory(d / "parts");
                  // MINE.BUF repeats block 5, and the split play gives that block a file of its
                  // own, so this name is one the run would write.
                  synth::WriteBytes(d / "parts/B05.wav", "old");
                }}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(Tool, ForceReplacesAndTheOldFileStaysUntilTheNewOneIsWhole) {
  synth::WriteBytes(dir / "o.wav", "old");
  ASSERT_EQ(Render(dir.path, "-f -o o.wav MINE.BUF").status, 0);
  // Read back as a sound: the three old bytes are gone and a whole WAV is in their place.
  EXPECT_EQ(synth::ReadSound(dir / "o.wav").format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // A failed replacement leaves the old file as it was.
  synth::WriteBytes(dir / "o.wav", "old");
  // The limit stops the write partway. The old file can survive this only if the new one is
  // written under another name first.
  const Ran r = Render(dir.path, "-f -o o.wav MINE.BUF", "ulimit -f 8; ");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(synth::ReadBytes(dir / "o.wav"), "old");
}

// orbeline-render run under a file size limit of `bytes`, SIGXFSZ ignored
// as a full disk would give it; its exit status and stderr (through a pipe,
// which no limit cuts).
Ran UnderSizeLimit(const std::string& dir, const std::string& output, rlim_t bytes) {
  int err[2];
  if (pipe(err) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit limit{bytes, bytes};
    // An ignored signal stays ignored across exec, so this set-up holds for the program started
    // below.
    signal(SIGXFSZ, SIG_IGN);
    setenv("LSAN_OPTIONS", "print_suppressions=0:suppressions=" LSAN_SUPPRESSIONS, 1);
    // 126 marks a failed set-up and 127 a program that couldn't be started. Neither can be
    // mistaken for the 1 that the tests expect of a failed export.
    if (chdir(dir.c_str()) != 0 || dup2(err[1], 2) < 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    execl(RENDER_BINARY, RENDER_BINARY, "-o", output.c_str(), "MINE.BUF", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The reading below ends when no write end is left open, so this process must close its own.
  close(err[1]);
  Ran r;
  char buffer[4096];
  // Reads to the end before waiting for the child; the other way round, a child with more output
  // than the pipe holds would block and both would wait.
  for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) r.err.append(buffer, size_t(n));
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST_F(Tool, AWriteCutShortFailsTheExportAndLeavesNothingInEveryFormat) {
  for (const char* name : {"o.wav", "o.flac", "o.ogg", "o.mp3"}) {
    SCOPED_TRACE(name);
    // The whole file's size, then limits that stop its first write and only
    // its last bytes: those an encoder writes when it is closed.
    const Ran whole = Render(dir.path, std::string("-o ") + name + " MINE.BUF");
    // A libsndfile without this format is no failure; the format is passed over.
    if (whole.status == 1 && whole.err.find("does not write") != std::string::npos) continue;
    ASSERT_EQ(whole.status, 0) << whole.err;
    const auto size = fs::file_size(dir / name);
    // The full file has served for its size. Left there, it would make the next runs fail because
    // the output exists, and not because of the limit.
    fs::remove(dir / name);
    const auto before = Names(dir.path);
    // 16 bytes stop the file almost at once, and size - 1 lets all but the last byte through. An
    // error that appears as late as closing the file must be noticed too.
    for (rlim_t limit : {rlim_t(16), rlim_t(size - 1)}) {
      const Ran r = UnderSizeLimit(dir.path, name, limit);
      EXPECT_EQ(r.status, 1) << "limit " << limit << " of " << size << ": " << r.err;
      // The whole of stderr is compared: one message, the same at both limits, with nothing from
      // the encoder beside it.
      EXPECT_EQ(r.err, std::string("orbeline-render: ") + name + ": the disk is full\n")
          << "limit " << limit;
      EXPECT_EQ(Names(dir.path), before) << "limit " << limit;
    }
  }
}

TEST_F(Tool, HelpAndVersion) {
  const std::string out = dir / "out";
  for (const char* option : {"-h", "--help"}) {
    // Help goes to stdout, which Shell doesn't collect, so it is sent to a file and read from
    // there.
    EXPECT_EQ(Shell(dir.path, std::string("'") + RENDER_BINARY + "' " + option + " >'" + out + "'").status, 0);
    // rfind from position 0 can match at the very start only, so this asks whether the text begins
    // with these words.
    EXPECT_EQ(synth::ReadBytes(out).rfind("Usage: orbeline-render ", 0), 0u) << option;
    EXPECT_NE(synth::ReadBytes(out).find("-r, --recording FILE"), std::string::npos) << option;
  }
  for (const char* option : {"-V", "--version"}) {
    EXPECT_EQ(Shell(dir.path, std::string("'") + RENDER_BINARY + "' " + option + " >'" + out + "'").status, 0);
    EXPECT_EQ(synth::ReadBytes(out).rfind("orbeline-render ", 0), 0u) << option;
  }
}

TEST_F(Tool, AWrongCommandLineSaysWhatIsWrongThenTheUsageAndExits2) {
  const std::string out = dir / "out";
  ASSERT_EQ(Shell(dir.path, std::string("'") + RENDER_BINARY + "' --help >'" + out + "'").status, 0);
  // The usage is the help up to its first blank line. The + 1 keeps the line feed that ends the
  // last usage line, so it can be set between message and hint below.
  const std::string help = synth::ReadBytes(out), usage = help.substr(0, help.find("\n\n") + 1);
  fs::remove(out);
  // -fz and -zf put the unknown letter behind and before a valid one in the same bundle, and -fo
  // ends the line with an option that still lacks its value. The rest covers values out of range
  // and options that exclude each other.
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"-fz MINE.BUF", "unknown option '-z'"},
      {"-zf MINE.BUF", "unknown option '-z'"},
      {"--bogus=3 MINE.BUF", "unknown option '--bogus'"},
      {"--loudness=-3 MINE.BUF", "--loudness takes a target from -50 to -5 LUFS, not '-3'"},
      {"--force=yes MINE.BUF", "option '--force' takes no value"},
      {"MINE.BUF -fo", "option '-o' needs a value"},
      {"MINE.BUF --blocks", "option '--blocks' needs a value"},
      {"-o o.wav", "no settings file given"},
      {"-b 9-3 MINE.BUF", "bad block range '9-3' (A-B, 1 <= A <= B <= 64)"},
      {"-b 1-65 MINE.BUF", "bad block range '1-65' (A-B, 1 <= A <= B <= 64)"},
      {"-o o.txt MINE.BUF", "'o.txt': the extension names no format (.wav, .flac, .ogg, .mp3)"},
      {"--cues srt,doc MINE.BUF", "bad cue format 'srt,doc' (srt, vtt, textgrid, tsv)"},
      {"--split parts -o o.wav MINE.BUF", "--split writes no -o file"},
  };
  const auto before = Names(dir.path);
  for (const auto& c : cases) {
    const Ran r = Render(dir.path, c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    // An exact comparison, so the order is fixed as well: the message, the usage, then the hint to
    // --help.
    EXPECT_EQ(r.err, std::string("orbeline-render: ") + c.message + "\n" + usage + "Try 'orbeline-render --help'.\n")
        << c.args;
  }
  EXPECT_EQ(Names(dir.path), before);
}

// Everything the program writes to a terminal, its exit status.
Ran OnTerminal(const std::string& dir, std::vector<std::string> args) {
  int master = -1;
  // The child gets a new terminal as its stdin, stdout and stderr, so the program sees a terminal
  // just as it would for a user.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    // Inserted before the pointers are taken, because an insertion moves the strings. It happens
    // in the child, so the caller's process isn't touched.
    args.insert(args.begin(), RENDER_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Ran r;
  char buffer[4096];
  // Once the child has closed the terminal, the read returns zero or an error, and either one ends
  // the loop.
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) r.err.append(buffer, size_t(n));
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST_F(Tool, ALongRenderShowsItsProgressOnATerminalOnly) {
  // Five minutes into Ogg Vorbis: longer than half a second.
  synth::WriteSound(dir / "LONG.WAV", synth::Tone(44100 * 300, 44100, 200, 9000), 44100);
  const Ran shown = OnTerminal(dir.path, {"-r", "LONG.WAV", "-o", "a.ogg", "MINE.BUF"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  // The last state of the display must be seen, with all 64 blocks done. The carriage return below
  // shows that it is redrawn on one line.
  EXPECT_NE(shown.err.find("64/64 blocks"), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find("\r["), std::string::npos) << shown.err;
  const Ran quiet = OnTerminal(dir.path, {"--quiet", "-r", "LONG.WAV", "-o", "b.ogg", "MINE.BUF"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  // Here stderr is a file and not a terminal, so the same long render must stay silent without
  // --quiet.
  const Ran piped = Render(dir.path, "-r LONG.WAV -o c.ogg MINE.BUF");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  // A short render shows nothing, even on a terminal.
  EXPECT_EQ(OnTerminal(dir.path, {"-o", "d.wav", "MINE.BUF"}).err, "");
}

TEST_F(Tool, AnInterruptedRenderLeavesNothing) {
  synth::WriteSound(dir / "LONG.WAV", synth::Tone(44100 * 300, 44100, 200, 9000), 44100);
  const auto before = Names(dir.path);
  // `wait` hands on the program's status as that of the whole line. It is 1 and not the shell's
  // 143 for a death by SIGTERM, so the program must catch the signal and end by itself. Five
  // minutes of sound keep it busy beyond the 0.3 s.
  const Ran r = Shell(dir.path, std::string("'") + RENDER_BINARY +
                                    "' -r LONG.WAV -o a.ogg MINE.BUF & sleep 0.3; kill -TERM $!; wait $!");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("interrupted\n"), std::string::npos) << r.err;
  EXPECT_EQ(Names(dir.path), before);
}

TEST_F(Tool, AKilledRunsLeftoverGoesAtTheNextRunIntoItsDirectory) {
  synth::WriteSound(dir / "LONG.WAV", synth::Tone(44100 * 300, 44100, 200, 9000), 44100);
  fs::create_directory(dir / "out");
  // Another run's file in the making, whose process is still there.
  char host[256] = {};
  // The buffer starts as zeros and its last byte is held back, so the name is terminated even when
  // it is cut.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // The name carries the host and the process number. This one has the number of the test itself,
  // which is alive, so the next run must leave the file alone.
  synth::WriteBytes(dir.path + "/out/.orbeline-" + host + "-" + std::to_string(getpid()) + "-abcdef", "x");
  const auto before = Names(dir / "out");
  // Killed once its file is there (waited for up to 10 s).
  Shell(dir.path, std::string("'") + RENDER_BINARY +
                      "' -r LONG.WAV -o out/a.ogg MINE.BUF & for i in $(seq 200); do "
                      "ls -A out | grep -q -- \"-$!-\" && break; sleep 0.05; done; kill -KILL $!; wait $!");
  // Makes sure the kill came while the file was in the making; without a leftover the rest would
  // prove nothing.
  ASSERT_EQ(Names(dir / "out").size(), before.size() + 1) << "the killed run left its file";
  const Ran r = Render(dir.path, "-o out/b.wav MINE.BUF");
  ASSERT_EQ(r.status, 0) << r.err;
  // Expected are the living process's file and the new b.wav. The killed run's file must be gone,
  // and its a.ogg must not have appeared.
  auto after = before;
  after.push_back("b.wav");
  std::sort(after.begin(), after.end());
  EXPECT_EQ(Names(dir / "out"), after);
}

}  // namespace
