#pragma once
// One settings file rendered onto a recording, as F9 plays it, into a file.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files/settings_file.h"
#include "mireldon/recording.h"
#include "mireldon/render.h"
#include "player/player.h"
#include "render_tool/cues.h"
#include "render_tool/sound_file.h"

namespace render_tool {

// The positions that the player's load reports for `recording`.
std::pair<uint16_t, uint16_t> LoadPositions(const mireldon::Recording& recording);

// What F9 hands the player for `settings` over a recording whose load
// reported `start` and `end`: the editor's own tables in an area that holds
// nothing else but the mode. `blocks` replaces the cursors, as moving them in
// the editor before F9 would.
orbeline::PlayerTables TablesOfF9(const orbeline::Settings& settings, uint16_t start, uint16_t end,
                                  std::optional<std::pair<int, int>> blocks = std::nullopt);

struct RenderRequest {
  std::string output;
  Format format = Format::Wav;
  bool replace = false;
  std::optional<std::pair<int, int>> blocks;  // instead of the file's cursors
  const std::atomic<bool>* stop = nullptr;    // set: end at once, write nothing
  // Called now and then with the blocks done of `total`.
  std::function<void(int done, int total)> progress;
  // As the player's options: keepPitch and slowPauses here; snapping comes with the
  // recording (its `pauses`, found after the decode).
  mireldon::SoundOptions sound;
  // The file is written by a thread of its own while the render goes on;
  // the disk's writeback is started as the file grows.
  bool overlap = true, writeback = true;
  // One file per played group in this directory instead of `output`.
  std::string split;
  // Cue files, each `cueBase` with its format's extension; `words`: an
  // aligned transcript's, for the cues' text.
  std::vector<CueFormat> cues;
  std::string cueBase;
  std::vector<TimedWord> words;
};

// The recording as the player's load decodes it. With `overlap`, a file
// whose frames can be read where they lie (PCM) is decoded as the render
// reaches them instead of whole before it.
uint8_t OpenRecording(const std::string& path, bool overlap, mireldon::Recording& out);

// The settings read from the file named `name` with the editor's reader, or
// the message with which the editor refuses them: a failed read, or values
// on which it ends before any F9.
struct SettingsOrMessage {
  std::optional<orbeline::Settings> settings;
  std::string message;
};
SettingsOrMessage ReadSettingsAsTheEditorDoes(const std::string& name);

// Writes the sound of F9 for `settings`; the error's text (with the file's
// name), or nothing.
std::optional<std::string> Render(const mireldon::Recording& recording,
                                  const orbeline::Settings& settings, const RenderRequest& request);

}  // namespace render_tool
