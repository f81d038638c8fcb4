#include "render_tool/render.h"

#include <sndfile.h>

#include <memory>
#include <optional>

#include "effects/effects.h"
#include "files/files.h"
#include "contract/protocol.h"
#include "mireldon/output.h"
#include "mireldon/play.h"
#include "mireldon/render.h"
#include "mireldon/tables.h"
#include "player/player.h"
#include "render_tool/write_behind.h"
#include "render_tool/writeback.h"

namespace render_tool {

namespace st = mireldon::status;

namespace {

// The player's play loop writes into the file as into any sound output.
class FileOutput final : public mireldon::Output {
 public:
  explicit FileOutput(const RenderRequest& request) : request_(request) {}

  const char* Name() const override { return "file"; }
  std::string Where() const override { return request_.output; }
  bool Answers() override { return true; }
  size_t PieceFrames(int) const override { return 0; }

  uint8_t Open(const mireldon::OutputFormat& format) override {
    if (!file_.Open(request_.output, request_.format, format.rate, format.frames)) {
      error_ = file_.Error();
      return st::SoundFailed;
    }
    if (request_.writeback) writeback_.emplace(file_.Descriptor());
    if (request_.overlap)
      behind_ = std::make_unique<WriteBehind>([this](const int16_t* f, size_t n) { return Put(f, n); });
    return st::Done;
  }
  uint8_t Write(const int16_t* frames, size_t count, const Interrupt&) override {
    if (behind_ ? behind_->Put(frames, count) : Put(frames, count)) return st::Done;
    error_ = file_.Error();
    return st::OutputFailed;
  }
  uint8_t Drain(const Interrupt&) override { return st::Done; }
  void Drop() override {}
  void Close() override {}

  // Once the play is whole: the file in its place.
  bool Commit() {
    if ((!behind_ || behind_->Finish()) && file_.Commit(request_.replace)) return true;
    error_ = file_.Error();
    return false;
  }

 private:
  // Into the file, from the playing thread or the writing one.
  bool Put(const int16_t* frames, size_t count) {
    if (!file_.Write(frames, count)) return false;
    if (writeback_) writeback_->Written();
    return true;
  }

  const RenderRequest& request_;
  SoundFile file_;
  std::optional<Writeback> writeback_;
  std::unique_ptr<WriteBehind> behind_;  // ends before the file does
};

// Formats whose frames lie in the file as they are, one seek from any frame.
bool ReadInPlace(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return false;
  sf_close(f);
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: case SF_FORMAT_PCM_16: case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT: case SF_FORMAT_DOUBLE: return info.seekable != 0;
    default: return false;
  }
}

}  // namespace

uint8_t OpenRecording(const std::string& path, bool overlap, mireldon::Recording& out) {
  return mireldon::DecodeRecording(path, out, overlap && ReadInPlace(path) ? 0 : mireldon::kMaxHeldBytes);
}

std::pair<uint16_t, uint16_t> LoadPositions(const mireldon::Recording& recording) {
  return {0, uint16_t(mireldon::EndPosition(recording.WindowFrames(), recording.rate, recording.unit))};
}

orbeline::PlayerTables TablesOfF9(const orbeline::Settings& settings, uint16_t start, uint16_t end,
                                  std::optional<std::pair<int, int>> blocks) {
  const int mode = settings.mode == 0 ? 0 : 1;
  orbeline::EffectTable effects = settings.effects;
  if (blocks) {
    effects.cursor1 = int16_t(blocks->first);
    effects.cursor2 = int16_t(blocks->second);
  }
  orbeline::AreaBytes area{};
  area[mireldon::area::ModeByte] = uint8_t(mode);
  return orbeline::BuildPlayerTables(area, effects, orbeline::BuildBlockMap(start, end),
                                     orbeline::SpeedTableOf(settings.presets[size_t(mode)]));
}

SettingsOrMessage ReadSettingsAsTheEditorDoes(const std::string& name) {
  platform::RealFiles files;
  // Start from the values the editor holds after its start-up.
  orbeline::Settings start;
  orbeline::ResetAll(start.effects);
  start.presets = orbeline::kDefaultPresets;
  const orbeline::SettingsRead read = orbeline::ReadSettings(files, name, start);
  if (!read.failure) {
    // After a settings load the editor draws the effect screen, where it may end.
    if (auto ends = orbeline::EffectScreenFailure(read.values.effects))
      return {std::nullopt, orbeline::NonRecoverableText(*ends)};
    return {read.values, {}};
  }
  const auto& f = *read.failure;
  if (const char* message = orbeline::FileErrorMessage(f.code)) return {std::nullopt, message};
  return {std::nullopt, orbeline::NonRecoverableText({f.code, f.location})};
}

std::optional<std::string> Render(const mireldon::Recording& recording,
                                  const orbeline::Settings& settings, const RenderRequest& request) {
  const auto [start, end] = LoadPositions(recording);
  const orbeline::PlayerTables play = TablesOfF9(settings, start, end, request.blocks);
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
    // Read as the render goes, the recording can fail it (a file cut short meanwhile).
    case st::NotReadable: return "cannot read the recording: " + renderer.Error();
    default: return output.Error();
  }
  if (!output.Commit()) return output.Error();
  if (request.progress) request.progress(total, total);
  return std::nullopt;
}

}  // namespace render_tool
