#include "mireldon/render.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

#include "mireldon/tables.h"

namespace mireldon {

namespace {
constexpr size_t kChunk = 4096;               // frames per sink call
constexpr size_t kResampleOut = 16384;        // soxr output buffer, frames
constexpr size_t kMaxResamplers = 16;

int16_t ToSample(float x) {
  long v = std::lrint(x);
  return int16_t(std::clamp(v, -32768L, 32767L));
}
}  // namespace

Renderer::Renderer(size_t keepFrames) : keepFrames_(keepFrames), resampled_(kResampleOut) {
  chunk_.reserve(kChunk);
}

Renderer::~Renderer() {
  for (auto& r : resamplers_) soxr_delete(r.state);
}

soxr* Renderer::ResamplerFor(double speed) {
  for (auto& r : resamplers_)
    if (r.speed == speed) return r.state;
  if (resamplers_.size() == kMaxResamplers) {
    soxr_delete(resamplers_.front().state);
    resamplers_.erase(resamplers_.begin());
  }
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  soxr_error_t error = nullptr;
  // Input at `speed` times the output rate: the stretch comes out 1/speed long.
  soxr_t s = soxr_create(speed, 1.0, 1, &error, &io, &quality, nullptr);
  if (error) return nullptr;
  resamplers_.push_back({speed, s});
  return s;
}

bool Renderer::Flush() {
  if (chunk_.empty()) return true;
  bool more = (*sink_)(chunk_.data(), chunk_.size());
  chunk_.clear();
  return more;
}

bool Renderer::Emit(const int16_t* in, size_t n, float gain) {
  while (n > 0) {
    size_t take = std::min(n, kChunk - chunk_.size());
    if (gain == 1) {
      chunk_.insert(chunk_.end(), in, in + take);
    } else {
      for (size_t i = 0; i < take; ++i) chunk_.push_back(ToSample(in[i] * gain));
    }
    in += take;
    n -= take;
    if (chunk_.size() == kChunk && !Flush()) return false;
  }
  return true;
}

bool Renderer::Emit(const float* in, size_t n, float gain) {
  float scale = 32768 * gain;
  while (n > 0) {
    size_t take = std::min(n, kChunk - chunk_.size());
    for (size_t i = 0; i < take; ++i) chunk_.push_back(ToSample(in[i] * scale));
    in += take;
    n -= take;
    if (chunk_.size() == kChunk && !Flush()) return false;
  }
  return true;
}

bool Renderer::EmitSilence(size_t n) {
  while (n > 0) {
    size_t take = std::min(n, kChunk - chunk_.size());
    chunk_.insert(chunk_.end(), take, 0);
    n -= take;
    if (chunk_.size() == kChunk && !Flush()) return false;
  }
  return true;
}

bool Renderer::Resample(const int16_t* in, size_t n, double speed, float gain, bool keep) {
  size_t target = SpeedLength(n, speed);
  stretch_.clear();
  if (keep) stretch_.reserve(target);
  soxr_t s = ResamplerFor(speed);
  size_t produced = 0, used = 0;
  bool more = true;
  auto put = [&](size_t got) {
    got = std::min(got, target - produced);
    produced += got;
    if (keep) stretch_.insert(stretch_.end(), resampled_.data(), resampled_.data() + got);
    more = Emit(resampled_.data(), got, gain);
  };
  if (s) {
    while (more && used < n) {
      size_t idone = 0, odone = 0;
      if (soxr_process(s, in + used, n - used, &idone, resampled_.data(), kResampleOut, &odone))
        break;
      used += idone;
      put(odone);
      if (idone == 0 && odone == 0) break;
    }
    // No more input: the filter's tail.
    while (more && produced < target) {
      size_t odone = 0;
      if (soxr_process(s, nullptr, 0, nullptr, resampled_.data(), kResampleOut, &odone) || !odone)
        break;
      put(odone);
    }
    soxr_clear(s);
  }
  if (!more) return false;
  if (produced < target) {
    if (keep) stretch_.resize(target, 0.0f);
    return EmitSilence(target - produced);
  }
  return true;
}

bool Renderer::Play(const Recording& recording, const uint8_t* area, int first, int last,
                    const Sink& sink) {
  sink_ = &sink;
  chunk_.clear();
  const size_t frames = recording.samples.size();
  for (int b = std::max(first, 1); b <= std::min(last, 64); ++b) {
    BlockPlay block = ReadBlock(area, b);
    if (block.nothing) continue;
    size_t from = FrameAt(block.start, recording.rate, frames);
    size_t to = FrameAt(block.end, recording.rate, frames);
    const int16_t* in = recording.samples.data() + from;
    size_t n = to > from ? to - from : 0;
    float gain = 1;
    for (int k = 0; k < block.count && n > 0; ++k) {
      bool ok;
      if (block.speed == 1) {
        ok = Emit(in, n, gain);
      } else if (k == 0 || stretch_.empty()) {
        bool keep = block.count > 1 && SpeedLength(n, block.speed) <= keepFrames_;
        ok = Resample(in, n, block.speed, gain, keep);
      } else {
        ok = Emit(stretch_.data(), stretch_.size(), gain);
      }
      if (!ok) return false;
      if (block.echo) gain *= float(kEchoDecay);
    }
    stretch_.clear();
    if (!EmitSilence(PauseFrames(block.pause, recording.rate))) return false;
  }
  bool more = Flush();
  sink_ = nullptr;
  return more;
}

}  // namespace mireldon
