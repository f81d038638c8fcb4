#include "render_tool/render.h"


#include "effects/effects.h"
#include "files/files.h"
#include "contract/protocol.h"
#include "mireldon/output.h"
#include "mireldon/play.h"
#include "mireldon/render.h"
#include "mireldon/tables.h"
#include "player/player.h"
#include "render_tool/f9.h"

namespace render_tool {

namespace st = mireldon::status;

namespace {

// The player's play loop writes into the file as into any sound output.
class FileOutput final : public mireldon::Output {
 public:
  FileOutput(const RenderRequest& request) : request_(request) {}

  const char* Name() const override { return "file"; }
  std::string Where() const override { return request_.output; }
  bool Answers() override { return true; }
  size_t PieceFrames(int) const override { return 0; }

  uint8_t Open(const mireldon::OutputFormat& format) override {
    if (file_.Open(request_.output, request_.format, format.rate, format.frames)) return st::Done;
    error_ = file_.Error();
    return st::SoundFailed;
  }
  uint8_t Write(const int16_t* frames, size_t count, const Interrupt&) override {
    if (file_.Write(frames, count)) return st::Done;
    error_ = file_.Error();
    return st::OutputFailed;
  }
  uint8_t Drain(const Interrupt&) override { return st::Done; }
  void Drop() override {}
  void Close() override {}

  // Once the play is whole: the file in its place.
  bool Commit() {
    if (file_.Commit(request_.replace)) return true;
    error_ = file_.Error();
    return false;
  }

 private:
  const RenderRequest& request_;
  SoundFile file_;
};

}  // namespace

std::pair<uint16_t, uint16_t> LoadPositions(const mireldon::Recording& recording) {
  return {0, uint16_t(mireldon::EndPosition(recording.Frames(), recording.rate, recording.unit))};
}

SettingsOrMessage ReadSettingsAsTheEditorDoes(const std::string& name) {
  platform::RealFiles files;
  // Start from the values the editor holds after its start-up.
  orbeline::Settings start;
  orbeline::ResetAll(start.effects);
  start.presets = orbeline::kDefaultPresets;
  const orbeline::SettingsRead read = orbeline::ReadSettings(files, name, start);
  if (!read.failure) {
    if (auto refused = EditorRefuses(read.values)) return {std::nullopt, *refused};
    return {read.values, {}};
  }
  const auto& f = *read.failure;
  if (const char* message = orbeline::FileErrorMessage(f.code)) return {std::nullopt, message};
  return {std::nullopt, "We have a non-recoverable error.  Error # " + std::to_string(f.code) +
                            " In line # " + std::to_string(f.location)};
}

std::optional<std::string> Render(const mireldon::Recording& recording,
                                  const orbeline::Settings& settings, const RenderRequest& request) {
  const auto [start, end] = LoadPositions(recording);
  const F9Play play = TablesOfF9(settings, start, end, request.blocks);
  const int total = play.last - play.first + 1;
  auto progress = [&](int block) {
    if (request.progress) request.progress(block - play.first, total);
  };
  FileOutput output(request);
  mireldon::Renderer renderer;
  renderer.KeepPitch(request.sound.keepPitch);
  renderer.SlowPauses(request.sound.slowPauses);
  mireldon::PlayControl control;
  control.stop = request.stop;
  control.progress = progress;
  const mireldon::PlayOutcome outcome =
      mireldon::PlayBlocks(output, renderer, recording, play.area.data(), play.first, play.last, control);
  if (outcome.stopped) return "interrupted";
  switch (outcome.status) {
    case st::Done: break;
    case st::OutOfMemory: return "not enough memory";
    case st::ResamplerFailed: return "cannot change the speed: " + renderer.Error();
    default: return output.Error();
  }
  if (request.progress) request.progress(total, total);
  if (!output.Commit()) return output.Error();
  return std::nullopt;
}

}  // namespace render_tool
