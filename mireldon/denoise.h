#pragma once
// Takes the steady noise out of speech, for the player's --denoise: the
// speech suppressor of libspeexdsp, run over a recording from its first
// frame on with its state carried, so that it has adapted (over about a
// second) wherever a play starts.
#include <cstddef>
#include <cstdint>
#include <vector>

struct SpeexPreprocessState_;

namespace mireldon {

// Cleans a recording piece by piece: what comes out is the recording's
// frames in order, on their own frames (the suppressor's delay of one
// analysis frame is taken off), as many as went in once Finish() is called.
class Denoiser {
 public:
  explicit Denoiser(int rate);
  ~Denoiser();
  Denoiser(const Denoiser&) = delete;
  Denoiser& operator=(const Denoiser&) = delete;

  // The next n frames of the recording; the cleaned frames that are ready
  // are appended to `out`.
  void Add(const int16_t* frames, size_t n, std::vector<int16_t>& out);
  // After the last frame: the rest of the cleaned frames.
  void Finish(std::vector<int16_t>& out);

  // The suppressor's analysis frame, which is also its delay.
  size_t Frame() const { return frame_; }

 private:
  void Run(std::vector<int16_t>& out);
  ::SpeexPreprocessState_* state_;
  size_t frame_;
  size_t in_ = 0, out_ = 0;  // frames given and frames handed out
  std::vector<int16_t> pending_;
};

std::vector<int16_t> Denoise(const int16_t* samples, size_t n, int rate);

}  // namespace mireldon
