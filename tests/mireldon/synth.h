#pragma once
// Small synthetic recordings and player tables for the player's tests.
#include <sndfile.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "contract/protocol.h"
#include "mireldon/recording.h"

namespace synth {

// A sine tone.
std::vector<int16_t> Tone(size_t frames, int rate, double hz, double amplitude);
// Syllables of a voice with harmonics, separated by short pauses, and hiss.
std::vector<int16_t> Speech(size_t frames, int rate);
// Noise that is never 0, so that a sound heard at a sink starts and ends
// where its first and last samples are.
std::vector<int16_t> Noise(size_t frames, uint32_t seed = 1);

// Writes interleaved samples with libsndfile.
void WriteSound(const std::string& path, const std::vector<int16_t>& samples, int rate,
                int channels = 1, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16);
void WriteBytes(const std::string& path, const std::string& bytes);
// The samples as a headerless file: unsigned 8-bit, the high byte of each.
void WriteHeaderless(const std::string& path, const std::vector<int16_t>& samples);
std::string ReadBytes(const std::string& path);  // empty when it cannot be read
// A 16-bit mono WAV header that claims `dataBytes` of samples, in a file cut
// (or extended with a hole) to `fileBytes`.
void ForgeWav(const std::string& path, uint32_t rate, uint32_t dataBytes, off_t fileBytes);
// Makes the STREAMINFO of a FLAC file written by WriteSound claim `frames`
// frames and `rate` Hz.
void ForgeFlacClaim(const std::string& path, uint64_t frames, uint32_t rate);

struct Sound {
  int rate = 0, channels = 0, format = 0;
  std::vector<int16_t> samples;
};
Sound ReadSound(const std::string& path);  // rate 0 when it cannot be read

double Rms(const int16_t* samples, size_t n);

// Frames as a play hears them where it leaves the recording: faded in at
// the start and out at the end over 5 ms (raised cosine).
std::vector<int16_t> Faded(std::vector<int16_t> frames, bool in, bool out, int rate);
// The largest difference between two sound's samples; SIZE_MAX when their
// lengths differ.
size_t MaxDifference(const std::vector<int16_t>& a, const std::vector<int16_t>& b);
// The tone's frequency from its rising zero crossings.
double Frequency(const int16_t* samples, size_t n, int rate);

// The fundamental of len samples by normalised autocorrelation between 60
// and 400 Hz, or 0 where they are quiet or not periodic. The shortest lag
// close to the best one wins, so that a period's double does not.
double FramePitch(const float* x, size_t len, int rate);
// The median of FramePitch over the voiced 40 ms frames, every 10 ms.
double MedianPitch(const float* x, size_t n, int rate);
std::vector<float> ToFloat(const int16_t* samples, size_t n);  // x / 32768
// A low man's voice: a 70 Hz pulse train gliding 3 % up and down three times
// a second, through one formant; peak 0.5. Its period is longer than a
// stretcher's seek window of 12 ms or less.
std::vector<float> LowVoice(int rate, size_t frames);

// A recording's frames as 16-bit samples, however it holds them. Inline:
// only what links the player's library uses them.
inline std::vector<int16_t> FramesOf(const mireldon::Recording& r) {
  std::vector<int16_t> scratch;
  const int16_t* f = r.Get(0, size_t(r.Frames()), scratch);
  return {f, f + r.Frames()};
}
// The recording in `path` with its frames held as 16-bit samples, and its
// envelope (rate 0 when it cannot be loaded).
inline mireldon::Recording LoadHeld(const std::string& path) {
  mireldon::Recording r;
  if (mireldon::DecodeRecording(path, r) != mireldon::status::Done) return {};
  mireldon::Recording held(r.rate, FramesOf(r));
  mireldon::MeasureEnvelope(held);
  return held;
}

// The speed bytes of digits 1 to 9 with the default presets.
constexpr uint8_t kClockBytes[] = {100, 110, 120, 130, 140, 168, 197, 226, 255};
constexpr uint8_t kNormalBytes[] = {225, 229, 233, 237, 241, 244, 248, 251, 255};

// An area whose tables the tests fill block by block; Clock mode.
struct Tables {
  uint8_t bytes[mireldon::area::Size] = {};
  Tables() { bytes[mireldon::area::ModeByte] = 1; }
  Tables& Block(int b, uint16_t start, uint16_t end, uint8_t speed = 140, uint8_t count = 1,
                uint8_t echo = 0, uint8_t pause = 0);
  Tables& Nothing(int b, uint8_t pause = 0);  // the entry 4, 3, 2, 1
  Tables& Mode(uint8_t mode) {
    bytes[mireldon::area::ModeByte] = mode;
    return *this;
  }
};

// The dense edit list of the benchmarks over a recording ending at `end`:
// all 64 blocks of the equal grid, the nine speed digits of `mode` in turn,
// pauses of 0 to 3 tenths, and in every eight blocks a repeat of 3, a repeat
// group of two blocks and an echo group of two.
Tables Dense(uint32_t end, uint8_t mode = 1);

// A temporary directory, removed with everything in it.
// Sentences spoken one by one by espeak-ng (American English), trimmed of
// their silence and joined with silent gaps of `gapsMs` after each: every
// sentence's start is known. Rate 0 when espeak-ng made no speech.
struct Spoken {
  std::vector<int16_t> samples;
  int rate = 0;
  std::vector<size_t> sentenceStarts;  // samples
  std::string text;                    // a line for each
};
Spoken Speak(const std::string& directory, const std::vector<std::string>& sentences,
             const std::vector<size_t>& gapsMs);

struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

}  // namespace synth
