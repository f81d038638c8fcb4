#include "render_tool/render.h"

#include <sndfile.h>

#include <filesystem>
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

// The player's play loop writes into the file as into any sound output; a
// split play goes into one file per target, each taking its frames in turn.
class FileOutput final : public mireldon::Output {
 public:
  struct Target {
    std::string path;
    uint64_t frames = 0;  // 0: all that comes
  };
  FileOutput(const RenderRequest& request, std::vector<Target> targets)
      : request_(request), targets_(std::move(targets)) {}

  const char* Name() const override { return "file"; }
  std::string Where() const override { return targets_.front().path; }
  bool Answers() override { return true; }
  size_t PieceFrames(int) const override { return 0; }

  uint8_t Open(const mireldon::OutputFormat& format) override {
    rate_ = format.rate;
    if (targets_.size() == 1) targets_[0].frames = format.frames;
    if (!Next()) return st::SoundFailed;
    if (request_.overlap)
      behind_ = std::make_unique<WriteBehind>([this](const int16_t* f, size_t n) { return Put(f, n); });
    return st::Done;
  }
  uint8_t Write(const int16_t* frames, size_t count, const Interrupt&) override {
    if (behind_ ? behind_->Put(frames, count) : Put(frames, count)) return st::Done;
    if (error_.empty()) error_ = files_.back()->Error();
    where_ = targets_[files_.size() - 1].path;
    return st::OutputFailed;
  }
  uint8_t Drain(const Interrupt&) override { return st::Done; }
  void Drop() override {}
  void Close() override {}

  // Once the play is whole: the files in their places.
  bool Commit() {
    if (behind_ && !behind_->Finish()) {
      if (error_.empty()) error_ = files_.back()->Error();
      where_ = targets_[files_.size() - 1].path;
      return false;
    }
    while (files_.size() < targets_.size())  // a split play of silence only in its last groups
      if (!Next()) return false;
    for (size_t i = 0; i < files_.size(); ++i)
      if (!files_[i]->Commit(request_.replace)) {
        error_ = files_[i]->Error();
        where_ = targets_[i].path;
        return false;
      }
    return true;
  }
  const std::string& Error() const { return error_; }
  // A split play's failure names the file.
  std::string Message() const { return targets_.size() == 1 ? error_ : where_ + ": " + error_; }

 private:
  bool Next() {
    const Target& t = targets_[files_.size()];
    files_.push_back(std::make_unique<SoundFile>());
    left_ = t.frames;
    if (!files_.back()->Open(t.path, request_.format, rate_, t.frames)) {
      error_ = files_.back()->Error();
      where_ = t.path;
      return false;
    }
    writeback_.reset();
    if (request_.writeback) writeback_.emplace(files_.back()->Descriptor());
    return true;
  }

  // Into the files, from the playing thread or the writing one.
  bool Put(const int16_t* frames, size_t count) {
    while (count > 0) {
      if (left_ == 0 && files_.size() < targets_.size() && !Next()) return false;
      const bool last = files_.size() == targets_.size();
      const size_t n = last ? count : size_t(std::min<uint64_t>(count, left_));
      if (!files_.back()->Write(frames, n)) {
        where_ = targets_[files_.size() - 1].path;
        return false;
      }
      if (writeback_) writeback_->Written();
      left_ -= std::min<uint64_t>(left_, n);
      frames += n;
      count -= n;
    }
    return true;
  }

  const RenderRequest& request_;
  std::vector<Target> targets_;
  int rate_ = 0;
  uint64_t left_ = 0;  // frames still to go into the last file opened
  std::vector<std::unique_ptr<SoundFile>> files_;
  std::optional<Writeback> writeback_;
  std::unique_ptr<WriteBehind> behind_;  // ends before the files do
  std::string error_, where_;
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
  // Where each pass and pause lies: the cue files, and the split play's files.
  const std::vector<Cue> cues = PlanCues(recording, play.area.data(), play.first, play.last, request.words);
  std::vector<FileOutput::Target> targets;
  if (request.split.empty()) {
    targets.push_back({request.output});
  } else {
    for (const Group& g : GroupsOf(cues))
      targets.push_back({request.split + "/" + g.Name() + ExtensionOf(request.format), g.to - g.from});
    if (targets.empty()) return std::string("nothing is played");
  }
  // Nothing is written when any of the files is there already.
  if (!request.replace) {
    std::vector<std::string> paths;
    if (!request.split.empty())
      for (const auto& t : targets) paths.push_back(t.path);
    for (CueFormat f : request.cues) paths.push_back(request.cueBase + ExtensionOf(f));
    for (const auto& path : paths)
      if (std::filesystem::exists(std::filesystem::symlink_status(path)))
        return path + ": exists (--force replaces it)";
  }
  FileOutput output(request, std::move(targets));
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
    default: return output.Message();
  }
  if (!output.Commit()) return output.Message();
  const uint64_t frames = cues.empty() ? 0 : cues.back().to;
  for (CueFormat f : request.cues) {
    const std::string path = request.cueBase + ExtensionOf(f);
    if (auto failed = WriteTextFile(path, WriteCues(f, cues, frames, recording.rate), request.replace))
      return path + ": " + *failed;
  }
  if (request.progress) request.progress(total, total);
  return std::nullopt;
}

}  // namespace render_tool
