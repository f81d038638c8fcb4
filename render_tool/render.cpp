#include "render_tool/render.h"

#include <new>
#include <vector>

#include "effects/effects.h"
#include "files/files.h"
#include "mireldon/render.h"
#include "mireldon/tables.h"
#include "player/player.h"
#include "render_tool/f9.h"

namespace render_tool {

namespace {

// The frame at which each block of the play starts in the rendered sound,
// and the end: to tell how many blocks are done.
std::vector<uint64_t> BlockStarts(const mireldon::Recording& r, const F9Play& play) {
  std::vector<uint64_t> starts{0};
  const size_t frames = r.samples.size();
  for (int b = play.first; b <= play.last; ++b) {
    const mireldon::BlockPlay block = mireldon::ReadBlock(play.area.data(), b);
    uint64_t length = 0;
    if (!block.nothing) {
      const size_t from = mireldon::FrameAt(block.start, r.rate, frames);
      const size_t to = mireldon::FrameAt(block.end, r.rate, frames);
      if (to > from) length = uint64_t(mireldon::SpeedLength(to - from, block.speed)) * block.count;
      length += mireldon::PauseFrames(block.pause, r.rate);
    }
    starts.push_back(starts.back() + length);
  }
  return starts;
}

}  // namespace

std::pair<uint16_t, uint16_t> LoadPositions(const mireldon::Recording& recording) {
  return {0, uint16_t(mireldon::EndPosition(recording.samples.size(), recording.rate))};
}

SettingsOrMessage ReadSettingsAsTheEditorDoes(const std::string& name) {
  platform::RealFiles files;
  // Start from the values the editor holds after its start-up.
  orbeline::Settings start;
  orbeline::ResetAll(start.effects);
  start.presets = orbeline::kDefaultPresets;
  const orbeline::SettingsRead read = orbeline::ReadSettings(files, name, start);
  if (!read.failure) return {read.values, {}};
  const auto& f = *read.failure;
  if (const char* message = orbeline::FileErrorMessage(f.code)) return {std::nullopt, message};
  return {std::nullopt, "We have a non-recoverable error.  Error # " + std::to_string(f.code) +
                            " In line # " + std::to_string(f.location)};
}

std::optional<std::string> Render(const mireldon::Recording& recording,
                                  const orbeline::Settings& settings, const RenderRequest& request) {
  const auto [start, end] = LoadPositions(recording);
  const F9Play play = TablesOfF9(settings, start, end, request.blocks);
  const std::vector<uint64_t> starts = BlockStarts(recording, play);
  const int total = play.last - play.first + 1;

  SoundFile file;
  if (!file.Open(request.output, request.format, recording.rate)) return file.Error();
  uint64_t written = 0;
  int done = 0;
  bool stopped = false, failed = false;
  auto sink = [&](const int16_t* frames, size_t count) {
    if (request.stop && request.stop->load()) return !(stopped = true);
    if (!file.Write(frames, count)) return !(failed = true);
    written += count;
    while (done < total && starts[size_t(done) + 1] <= written) ++done;
    if (request.progress) request.progress(done, total);
    return true;
  };
  try {
    mireldon::Renderer renderer;
    renderer.Play(recording, play.area.data(), play.first, play.last, sink);
  } catch (const std::bad_alloc&) {
    return "not enough memory";
  }
  if (failed) return file.Error();
  if (stopped) return "interrupted";
  if (request.progress) request.progress(total, total);
  if (!file.Commit(request.replace)) return file.Error();
  return std::nullopt;
}

}  // namespace render_tool
