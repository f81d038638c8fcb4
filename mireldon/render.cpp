#include "mireldon/render.h"

#include <soxr.h>

#include <algorithm>
#include <thread>

#include "contract/protocol.h"
#include "mireldon/convert.h"
#include "mireldon/seams.h"
#include "mireldon/stretch.h"
#include "mireldon/tables.h"
#include "mireldon/workers.h"

namespace mireldon {

namespace {
constexpr size_t kFirstChunk = 4096;   // frames of the first sink call: the sound starts soon
constexpr size_t kChunk = 65536;       // frames per sink call once it plays
constexpr size_t kReadPiece = 65536;   // frames read at a time from a streamed file
constexpr size_t kConvertPiece = 4096;  // frames made 16-bit at a time on the playing thread
// More make a short play dearer (their passes' resamplers crowd each other
// out of the caches) and a long one no faster.
constexpr unsigned kMaxWorkers = 4;
}  // namespace

unsigned Renderer::DefaultWorkers() {
  unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? std::min(cores, kMaxWorkers) : 0;
}

soxr_t Renderer::SoxrResampler(double speed, const char** error) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  // Input at `speed` times the output rate: the stretch comes out 1/speed long.
  soxr_error_t e = nullptr;
  soxr_t s = soxr_create(speed, 1.0, 1, &e, &io, &quality, nullptr);
  *error = e;
  return e ? nullptr : s;
}

Renderer::Renderer(size_t keepFrames, unsigned workers, MakeResampler make, size_t budgetBytes)
    : keepFrames_(keepFrames),
      budgetBytes_(budgetBytes ? budgetBytes : workers * kBudgetPerWorker),
      workerCount_(workers),
      resamplers_(std::make_unique<ResamplerPool>(make ? make : SoxrResampler)),
      workers_(std::make_unique<Workers>(workers, *resamplers_, budgetBytes_)),
      emit_([this](const int16_t* f, size_t n) { return Put(f, n, 1.0f); }),
      converted_(kConvertPiece),
      chunk_(kChunk) {
  tools_.pool = resamplers_.get();
}

Renderer::~Renderer() = default;

bool Renderer::Flush() {
  if (filled_ == 0) return true;
  bool more = (*sink_)(chunk_.data(), filled_);
  filled_ = 0;
  limit_ = std::min(2 * limit_, kChunk);
  return more;
}

// The chunk is filled part by part, make(to, at, count) making frames
// [at, at + count) of the n, and handed on each time it is full.
template <typename Make>
bool Renderer::Fill(size_t n, Make&& make) {
  for (size_t at = 0; at < n;) {
    size_t take = std::min(n - at, limit_ - filled_);
    make(chunk_.data() + filled_, at, take);
    filled_ += take;
    at += take;
    if (filled_ == limit_ && !Flush()) return false;
  }
  return true;
}

bool Renderer::Put(const int16_t* in, size_t n, float gain) {
  // Once the chunks have grown, frames that need nothing done go on as
  // they are, not copied first.
  if (gain == 1 && filled_ == 0 && limit_ == kChunk && n >= kChunk) return (*sink_)(in, n);
  return Fill(n, [&](int16_t* to, size_t at, size_t k) {
    if (gain == 1) std::copy(in + at, in + at + k, to);
    else Convert(in + at, k, gain, to);
  });
}

// Every frame of a pass's sound goes through the joiner, at its gain.
bool Renderer::Hear(const int16_t* in, size_t n, float gain) {
  if (gain == 1) return joiner_->Take(in, n, emit_);
  for (size_t at = 0; at < n; at += kConvertPiece) {
    size_t k = std::min(n - at, kConvertPiece);
    Convert(in + at, k, gain, converted_.data());
    if (!joiner_->Take(converted_.data(), k, emit_)) return false;
  }
  return true;
}

bool Renderer::Hear(const float* in, size_t n, float gain) {
  const float scale = 32768 * gain;
  for (size_t at = 0; at < n; at += kConvertPiece) {
    size_t k = std::min(n - at, kConvertPiece);
    Convert(in + at, k, scale, converted_.data());
    if (!joiner_->Take(converted_.data(), k, emit_)) return false;
  }
  return true;
}

bool Renderer::PutSilence(size_t n) {
  return Fill(n, [](int16_t* to, size_t, size_t k) { std::fill_n(to, k, int16_t(0)); });
}

uint64_t Renderer::Length(const Recording& recording, const uint8_t* area, int first, int last,
                          bool turnPauses) {
  std::vector<Pass> passes = PlanPlay(recording, area, first, last, 0);
  if (turnPauses) mireldon::TurnPauses(passes);
  uint64_t total = 0;
  for (const Pass& p : passes) total += p.Sound() + p.pause;
  return total;
}

// The passes of a play, with their seams.
std::vector<Pass> Renderer::Plan(const Recording& recording, const uint8_t* area, int first,
                                 int last) const {
  std::vector<Pass> passes = PlanPlay(recording, area, first, last, keepFrames_);
  if (slowPauses_) mireldon::SlowPauses(passes, recording);
  if (turnPauses_) mireldon::TurnPauses(passes);
  PlanSeams(passes, recording.Frames(), recording.rate, keepPitch_);
  return passes;
}

// A pass's sound made here: straight from the recording at natural speed,
// else resampled or stretched now.
Result Renderer::MakeHere(const Recording& recording, const Pass& pass) {
  if (pass.speed == 1) {
    bool unread = false;
    const int64_t first = int64_t(pass.from) - int64_t(pass.lead);
    for (size_t done = 0, made = pass.Made(); done < made; done += kReadPiece) {
      size_t n = std::min(made - done, kReadPiece);
      const int16_t* f = ReadAround(recording, first + int64_t(done), n, tools_.around, tools_.scratch, &unread);
      if (unread) {  // the play ends here, not after a pass of silence
        Unreadable(recording, first + int64_t(done), n, failure_, error_);
        return Result::Failed;
      }
      if (!Hear(f, n, pass.gain)) return Result::Stopped;
    }
    return Result::Done;
  }
  const bool keepPitch = keepPitch_ && !pass.tape;
  if (keepPitch && !keeper_) keeper_ = std::make_unique<PitchKeeper>();
  tools_.keeper = keepPitch ? keeper_.get() : nullptr;
  return MakeSound(tools_, recording, pass, failure_, error_, [&](const float* f, size_t n) {
    if (pass.keep) kept_.insert(kept_.end(), f, f + n);
    return Hear(f, n, pass.gain);
  });
}

// One pass heard: its sound, from a worker, kept from its first round or
// made here, through the joiner.
Result Renderer::HearPass(const Recording& recording, const std::vector<Pass>& passes, size_t i) {
  const Pass& p = passes[i];
  if (p.keep) {
    kept_.clear();
    kept_.reserve(p.Made());  // grown, it would be copied and faulted in again
  }
  if (p.align && p.in != Join::Cross) {  // placed by the recording's own frames
    const size_t w = joiner_->Lengths().window;
    joiner_->Begin(p, ReadAround(recording, int64_t(p.from) - int64_t(w / 2), w, tools_.around,
                                 tools_.scratch, nullptr));
  } else {
    joiner_->Begin(p);
  }
  Result r;
  if (p.keptFrom >= 0) {
    r = Hear(kept_.data(), kept_.size(), p.gain) ? Result::Done : Result::Stopped;
  } else if (workers_->Makes(i)) {
    r = workers_->Take(
        i,
        [&](const Piece& piece) {
          if (!p.keep) return joiner_->Take(piece.Frames(), piece.count, emit_);
          kept_.insert(kept_.end(), piece.Floats(), piece.Floats() + piece.count);
          return Hear(piece.Floats(), piece.count, p.gain);
        },
        failure_, error_);
  } else {
    r = MakeHere(recording, p);
  }
  if (r == Result::Done && !joiner_->End(emit_)) r = Result::Stopped;
  return r;
}

Rendered Renderer::Play(const Recording& recording, const uint8_t* area, int first, int last,
                        const Sink& sink) {
  sink_ = &sink;
  filled_ = 0;
  limit_ = kFirstChunk;
  failure_ = 0;
  error_.clear();
  block_ = first;
  joiner_ = std::make_unique<Joiner>(recording.rate);
  const std::vector<Pass> passes = Plan(recording, area, first, last);
  workers_->Start(recording, passes, keepPitch_);
  Rendered how = Rendered::Whole;
  for (size_t i = 0; i < passes.size() && how == Rendered::Whole; ++i) {
    block_ = passes[i].block;
    Result r = HearPass(recording, passes, i);
    if (r != Result::Done) how = r == Result::Failed ? Rendered::Failed : Rendered::Stopped;
    else if (!PutSilence(passes[i].pause)) how = Rendered::Stopped;
    // A short first pass is heard at once, not after the next one's first
    // piece has come from a worker.
    else if (i == 0 && !Flush()) how = Rendered::Stopped;
  }
  // Workers read the recording and the passes: none may still run now.
  workers_->End();
  // What came before a failure is heard, the pass that was to cross into
  // the failed one faded out.
  if (how == Rendered::Failed && joiner_->Close(emit_)) Flush();
  if (how == Rendered::Whole && !Flush()) how = Rendered::Stopped;
  sink_ = nullptr;
  return how;
}

}  // namespace mireldon
