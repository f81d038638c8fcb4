/*
 * Chooses where a play's sound goes and builds the back end for it. A given name yields that one
 * back end, while an empty name builds the whole list and wraps it in a single Output that picks a
 * back end anew at each Open. From a successful Open until Close, the wrapper passes Write, Drain,
 * Drop and Latency to the picked one through current_. It copies failure texts into its own
 * error_, because Error() is not virtual and would not reach the back end.
 */
#include "mireldon/output.h"

#include <unistd.h>

#include <cstdlib>

#include "contract/protocol.h"

namespace mireldon {

std::string FallbackWavDirectory() {
  // Only an absolute path counts: with XDG_CACHE_HOME=cache the files would land relative to the
  // working directory, so HOME is tried instead.
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && cache[0] == '/') return std::string(cache) + "/mireldon";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.cache/mireldon";
  // /tmp is shared, so the uid keeps users apart: uid 1000 gets /tmp/mireldon-wav-1000.
  return "/tmp/mireldon-wav-" + std::to_string(getuid());
}

const std::vector<std::string>& OutputNames() {
  static const std::vector<std::string> names = {"pulse", "alsa", "wav"};
  return names;
}

namespace {

std::unique_ptr<Output> MakeNamed(const std::string& name, const std::string& wavDirectory,
                                  bool keepAllWavs, const std::string& device) {
  if (name == "pulse") return MakePulseOutput(device);
  if (name == "alsa") return MakeAlsaOutput(device);
  if (name == "wav") return MakeWavOutput(wavDirectory, keepAllWavs);
  return nullptr;
}

class FirstThatAnswers final : public Output {
 public:
  explicit FirstThatAnswers(std::vector<std::unique_ptr<Output>> all) : all_(std::move(all)) {}

  const char* Name() const override { return current_ ? current_->Name() : ""; }
  // Where nothing answers, not even the fallback's directory, the start
  // line says why instead of naming a directory that every play then fails on.
  std::string Where() const override {
    // Probes the outputs afresh instead of reading current_, so it also works before the first
    // Open.
    for (auto& o : all_)
      if (o->Answers()) return o.get() == all_.back().get() ? "no sound device: " + o->Where()
                                                           : o->Where();
    return "no sound device, and no WAV file either: " + all_.back()->Error();
  }
  bool Answers() override {
    for (auto& o : all_)
      if (o->Answers()) return true;
    return false;
  }
  size_t PieceFrames(int rate) const override {
    // With nothing open, 10 ms of sound: 220 frames at 22050 Hz.
    return current_ ? current_->PieceFrames(rate) : size_t(rate) / 100;
  }
  uint8_t Open(const OutputFormat& format) override {
    uint8_t result = status::SoundFailed;
    for (auto& o : all_) {
      result = o->Open(format);
      if (result == status::Done) {
        current_ = o.get();
        return result;
      }
      // Taken before the Close and overwritten by each failure, so when all fail the text and the
      // status are those of the last output tried.
      error_ = o->Error();
      o->Close();
    }
    current_ = nullptr;
    return result;
  }
  uint8_t Write(const int16_t* frames, size_t count, const Interrupt& interrupt) override {
    return Passed(current_ ? current_->Write(frames, count, interrupt) : status::OutputFailed);
  }
  uint8_t Drain(const Interrupt& interrupt) override {
    return Passed(current_ ? current_->Drain(interrupt) : status::OutputFailed);
  }
  void Drop() override {
    if (current_) current_->Drop();
  }
  uint64_t Latency() override { return current_ ? current_->Latency() : 0; }
  void Close() override {
    if (current_) current_->Close();
    current_ = nullptr;
  }
  std::string LastFile() const override { return all_.back()->LastFile(); }

 private:
  uint8_t Passed(uint8_t result) {
    // With no current output, error_ keeps the reason the failed Open left there.
    if (result != status::Done && current_) error_ = current_->Error();
    return result;
  }

  std::vector<std::unique_ptr<Output>> all_;
  // Points into all_, which owns the output; null while no play is open.
  Output* current_ = nullptr;
};

}  // namespace

std::unique_ptr<Output> MakeFirstThatAnswers(std::vector<std::unique_ptr<Output>> outputs) {
  return std::make_unique<FirstThatAnswers>(std::move(outputs));
}

std::unique_ptr<Output> MakeOutput(const std::string& name, std::string wavDirectory,
                                   bool keepAllWavs, const std::string& device) {
  if (!name.empty()) return MakeNamed(name, wavDirectory, keepAllWavs, device);
  std::vector<std::unique_ptr<Output>> all;
  for (auto& n : OutputNames()) all.push_back(MakeNamed(n, wavDirectory, keepAllWavs, device));
  return MakeFirstThatAnswers(std::move(all));
}

}  // namespace mireldon
