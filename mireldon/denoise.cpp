#include "mireldon/denoise.h"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <new>

namespace mireldon {

namespace {
// dB at most taken off the noise: deeper, and the speech between words
// starts to sound watery.
constexpr int kSuppress = -25;
}  // namespace

Denoiser::Denoiser(int rate) : frame_(std::max<size_t>(16, size_t(rate) / 100 / 8 * 8)) {
  state_ = speex_preprocess_state_init(int(frame_), rate);
  if (!state_) throw std::bad_alloc();
  int on = 1, off = 0, suppress = kSuppress;
  speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
  pending_.reserve(frame_);
}

Denoiser::~Denoiser() { speex_preprocess_state_destroy(state_); }

void Denoiser::Run(std::vector<int16_t>& out) {
  speex_preprocess_run(state_, pending_.data());
  // The first frame out is the suppressor's delay, not the recording.
  const size_t skip = out_ == 0 ? frame_ : 0;
  out.insert(out.end(), pending_.begin() + long(skip), pending_.end());
  out_ += frame_;
  pending_.clear();
}

void Denoiser::Add(const int16_t* frames, size_t n, std::vector<int16_t>& out) {
  in_ += n;
  while (n > 0) {
    const size_t take = std::min(n, frame_ - pending_.size());
    pending_.insert(pending_.end(), frames, frames + take);
    frames += take, n -= take;
    if (pending_.size() == frame_) Run(out);
  }
}

void Denoiser::Finish(std::vector<int16_t>& out) {
  // Silence after the end pushes the last frames through the delay.
  const size_t handed = out_ > frame_ ? out_ - frame_ : 0;
  const size_t want = out.size() + (in_ - handed);
  while (out_ < in_ + frame_) {
    pending_.resize(frame_, 0);
    Run(out);
  }
  out.resize(want);
}

std::vector<int16_t> Denoise(const int16_t* samples, size_t n, int rate) {
  std::vector<int16_t> out;
  out.reserve(n + 2 * size_t(rate) / 100);
  Denoiser denoiser(rate);
  denoiser.Add(samples, n, out);
  denoiser.Finish(out);
  return out;
}

}  // namespace mireldon
