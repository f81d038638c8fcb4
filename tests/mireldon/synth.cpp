/*
 * Supplies tests with signals, sound files, block tables and the measurements to judge a result
 * by. The generators use fixed formulas and seeds instead of a random source, so a call with the
 * same arguments repeats its samples. Files go through libsndfile where they should be sound, and
 * are put together or patched byte by byte where a header must claim something else than the file
 * holds. Pitch is measured in steps: FramePitch judges one short frame and MedianPitch gathers its
 * answers over a whole sound. Speak alone needs an outside program.
 */
#include "synth.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace synth {

std::vector<int16_t> Noise(size_t frames, uint32_t seed) {
  std::vector<int16_t> s(frames);
  uint32_t x = seed;
  for (auto& v : s) {
    x = x * 1664525u + 1013904223u;
    // The magnitude runs from 300 to 12299, so no sample is near silence. It comes from bits 8 and
    // up, as the low bits of such a generator repeat after short periods.
    int magnitude = 300 + int((x >> 8) % 12000);
    v = int16_t((x >> 31) ? magnitude : -magnitude);
  }
  return s;
}

std::vector<int16_t> Tone(size_t frames, int rate, double hz, double amplitude) {
  std::vector<int16_t> s(frames);
  for (size_t i = 0; i < frames; ++i)
    s[i] = int16_t(std::lrint(amplitude * std::sin(2 * M_PI * hz * double(i) / rate)));
  return s;
}

std::vector<int16_t> Speech(size_t frames, int rate) {
  std::vector<int16_t> s(frames);
  uint32_t noise = 12345;
  double phase = 0;
  for (size_t i = 0; i < frames; ++i) {
    double t = double(i) / rate;
    // The pitch swings between 90 and 150 Hz, so the phase is summed frame by frame; multiplying
    // the current pitch by t would make the swing grow with time.
    phase += 2 * M_PI * (120 + 30 * std::sin(2 * M_PI * 0.7 * t)) / rate;
    double voice = 0;
    for (int h = 1; h <= 6; ++h) voice += std::sin(h * phase) / h;
    // The negative half of the sine is cut to 0, which leaves pauses between syllables holding
    // only noise of at most 90.
    double syllable = std::max(0.0, std::sin(2 * M_PI * 3.3 * t));
    noise = noise * 1664525 + 1013904223;
    s[i] = int16_t(std::lrint(9000 * (voice * syllable + (int32_t(noise) / 2147483648.0) * 0.01)));
  }
  return s;
}

void WriteSound(const std::string& path, const std::vector<int16_t>& samples, int rate,
                int channels, int format) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
  int sub = format & SF_FORMAT_SUBMASK;
  if (sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE) {
    // Float files hold samples within +-1.
    std::vector<float> f32(samples.begin(), samples.end());
    for (float& x : f32) x /= 32768;
    sf_writef_float(f, f32.data(), sf_count_t(samples.size() / size_t(channels)));
  } else {
    sf_writef_short(f, samples.data(), sf_count_t(samples.size() / size_t(channels)));
  }
  sf_close(f);
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

void WriteHeaderless(const std::string& path, const std::vector<int16_t>& samples) {
  std::string bytes;
  // Unsigned 8-bit samples with silence at 128: -32768 gives 0 and 32767 gives 255.
  for (int16_t s : samples) bytes += char(128 + s / 256);
  WriteBytes(path, bytes);
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The header claims dataBytes of sound whatever the file holds; truncate then sets the real size,
// cutting the 44 header bytes or adding zeros, which read as silence.
void ForgeWav(const std::string& path, uint32_t rate, uint32_t dataBytes, off_t fileBytes) {
  std::string h = "RIFF";
  auto put = [&h](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) h += char(v >> (8 * i));
  };
  put(36 + uint64_t(dataBytes), 4);
  h += "WAVEfmt ";
  put(16, 4);
  put(1, 2);  // PCM
  put(1, 2);  // mono
  put(rate, 4);
  put(uint64_t(rate) * 2, 4);
  put(2, 2);
  put(16, 2);
  h += "data";
  put(dataBytes, 4);
  WriteBytes(path, h);
  if (truncate(path.c_str(), fileBytes) != 0) throw std::runtime_error("cannot size " + path);
}

void ForgeFlacClaim(const std::string& path, uint64_t frames, uint32_t rate) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  // STREAMINFO follows "fLaC" and its block header; 10 bytes into it, 64
  // bits: rate (20), channels - 1 (3), bits - 1 (5), total frames (36).
  unsigned char b[8];
  // 18 is 4 bytes of "fLaC", 4 of block header and the 10 before the packed fields.
  f.seekg(18);
  f.read(reinterpret_cast<char*>(b), 8);
  uint64_t v = 0;
  for (unsigned char c : b) v = v << 8 | c;
  uint64_t kept = (v >> 36) & 0xFF;  // channels and bits
  // The rate must be below 2^20, or its top bits are shifted out. For 16-bit mono, kept is 15:
  // channels - 1 = 0, bits - 1 = 15.
  v = uint64_t(rate) << 44 | kept << 36 | (frames & ((uint64_t(1) << 36) - 1));
  for (int i = 7; i >= 0; --i, v >>= 8) b[i] = (unsigned char)(v & 0xFF);
  // A file stream needs a seek between reading and writing.
  f.seekp(18);
  f.write(reinterpret_cast<char*>(b), 8);
  if (!f) throw std::runtime_error("cannot forge " + path);
}

Sound ReadSound(const std::string& path) {
  Sound s;
  // libsndfile wants format 0 when it opens a file for reading, unless the file is raw.
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return s;
  s.rate = info.samplerate;
  s.channels = info.channels;
  s.format = info.format;
  s.samples.resize(size_t(info.frames * info.channels));
  sf_readf_short(f, s.samples.data(), info.frames);
  sf_close(f);
  return s;
}

// Raised-cosine fades of 5 ms, 40 frames at 8000 Hz, for one channel. Each is held to half the
// sound, so the two never scale the same sample.
std::vector<int16_t> Faded(std::vector<int16_t> frames, bool in, bool out, int rate) {
  const size_t f = std::min(size_t(rate) / 200, frames.size() / 2);
  for (size_t i = 0; i < f; ++i) {
    double g = 0.5 - 0.5 * std::cos(M_PI * (double(i) + 0.5) / double(f));
    if (in) frames[i] = int16_t(std::lrint(frames[i] * g));
    if (out) frames[frames.size() - 1 - i] = int16_t(std::lrint(frames[frames.size() - 1 - i] * g));
  }
  return frames;
}

size_t MaxDifference(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  // Different lengths give the largest value, so that they fail any sensible tolerance.
  if (a.size() != b.size()) return SIZE_MAX;
  size_t worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, size_t(std::abs(a[i] - b[i])));
  return worst;
}

double Rms(const int16_t* samples, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += double(samples[i]) * samples[i];
  return n ? std::sqrt(sum / double(n)) : 0;
}

// Counts whole periods between the first and last upward zero crossing, so cut periods at the ends
// don't matter: 5 crossings over 160 frames at 8000 Hz give 4 * 8000 / 160 = 200. Fewer than two
// give 0.
double Frequency(const int16_t* samples, size_t n, int rate) {
  long first = -1, last = -1, crossings = 0;
  for (size_t i = 1; i < n; ++i)
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (first < 0) first = long(i);
      last = long(i);
      ++crossings;
    }
  return crossings > 1 ? double(crossings - 1) * rate / double(last - first) : 0;
}

// Finds the lag at which the frame best matches itself, for pitches of 60 to 400 Hz. Returns 0 for
// a frame that is too quiet, too short for two of the longest periods, or not periodic enough.
double FramePitch(const float* f, size_t len, int rate) {
  double energy = 0;
  for (size_t i = 0; i < len; ++i) energy += double(f[i]) * f[i];
  if (energy / double(len) < 1e-5) return 0;
  size_t lo = size_t(rate / 400.0), hi = size_t(rate / 60.0);
  if (hi * 2 >= len) return 0;
  std::vector<double> r(hi + 2, 0.0);
  double best = 0;
  // One lag more at each end gives the peak test below its neighbours; best leaves them out.
  for (size_t lag = lo - 1; lag <= hi + 1; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i + lag < len; ++i) {
      xy += double(f[i]) * f[i + lag];
      xx += double(f[i]) * f[i];
      yy += double(f[i + lag]) * f[i + lag];
    }
    r[lag] = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
    if (lag >= lo && lag <= hi) best = std::max(best, r[lag]);
  }
  if (best < 0.6) return 0;
  // A periodic sound matches as well at 2 or 3 periods, so the shortest good peak wins: 200 Hz at
  // 8000 Hz peaks at lags 40, 80 and 120, and 40 is taken.
  for (size_t lag = lo; lag <= hi; ++lag)
    if (r[lag] >= 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) {
      // The top of a parabola through the three points gives a fraction of a lag: 0.90, 0.98, 0.94
      // shift it by 0.17.
      double a = r[lag - 1], b = r[lag], c = r[lag + 1], d = a - 2 * b + c;
      double shift = d != 0 ? 0.5 * (a - c) / d : 0;
      return rate / (double(lag) + shift);
    }
  return 0;
}

// Takes 40 ms frames every 10 ms and leaves out those without a pitch, so pauses don't pull the
// median down.
double MedianPitch(const float* x, size_t n, int rate) {
  size_t len = size_t(rate / 25), hop = size_t(rate / 100);
  std::vector<double> pitches;
  for (size_t t = 0; t + len <= n; t += hop)
    if (double p = FramePitch(x + t, len, rate); p > 0) pitches.push_back(p);
  if (pitches.empty()) return 0;
  std::nth_element(pitches.begin(), pitches.begin() + long(pitches.size() / 2), pitches.end());
  return pitches[pitches.size() / 2];
}

// Pulses at 70 Hz, gliding by 3%, ring a resonance at 500 Hz. frames must reach the first pulse,
// about rate / 70, or there is no peak to scale by.
std::vector<float> LowVoice(int rate, size_t frames) {
  std::vector<float> x(frames, 0.0f);
  double phase = 0;
  for (size_t i = 0; i < frames; ++i) {
    phase += 70 * (1 + 0.03 * std::sin(2 * M_PI * 3 * double(i) / rate)) / rate;
    if (phase >= 1) {
      // Keeping the fraction stops rounding to whole frames from adding up.
      phase -= 1;
      x[i] = 1;
    }
  }
  double r = std::exp(-M_PI * 100 / rate), w = 2 * M_PI * 500 / rate, y1 = 0, y2 = 0;
  for (float& s : x) {
    double y = (1 - r) * s + 2 * r * std::cos(w) * y1 - r * r * y2;
    y2 = y1;
    y1 = y;
    s = float(y);
  }
  float peak = *std::max_element(x.begin(), x.end());
  for (float& s : x) s *= 0.5f / peak;
  return x;
}

std::vector<float> ToFloat(const int16_t* samples, size_t n) {
  std::vector<float> f(n);
  for (size_t i = 0; i < n; ++i) f[i] = samples[i] / 32768.0f;
  return f;
}

Tables& Tables::Block(int b, uint16_t start, uint16_t end, uint8_t speed, uint8_t count,
                      uint8_t echo, uint8_t pause) {
  namespace area = mireldon::area;
  // Blocks count from 1, with 4 bytes each: start, then end, low byte first.
  uint8_t* e = bytes + area::BlockAddresses + 4 * (b - 1);
  e[0] = start & 0xFF;
  e[1] = start >> 8;
  e[2] = end & 0xFF;
  e[3] = end >> 8;
  bytes[area::SpeedBytes + b - 1] = speed;
  bytes[area::RepeatCounts + b - 1] = count;
  bytes[area::EchoFlags + b - 1] = echo;
  bytes[area::PauseDigits + b - 1] = pause;
  return *this;
}

Tables& Tables::Nothing(int b, uint8_t pause) {
  // The start, 772, lies past the end, 258, so the range is backwards.
  Block(b, 0x0304, 0x0102, 140, 3, 0, pause);
  return *this;
}

Tables Dense(uint32_t end, uint8_t mode) {
  Tables t;
  t.Mode(mode);
  // Cuts 0 to end into 64 pieces that share their bounds; end must fit 16 bits.
  auto bound = [end](int k) { return uint16_t(uint64_t(k) * end / 64); };
  auto speed = [mode](int b) { return (mode ? kClockBytes : kNormalBytes)[(b - 1) % 9]; };
  auto block = [&](int b, int from, uint8_t count, uint8_t echo) {
    t.Block(b, bound(from - 1), bound(b), speed(b), count, echo, uint8_t(b % 4));
  };
  for (int b = 1; b <= 64; ++b) block(b, b, 1, 0);
  // Overwrites four blocks in each eight, so it must follow the plain pass. Block base+7 starts a
  // piece early and so covers the one that base+6 gives up.
  for (int base = 0; base < 64; base += 8) {
    block(base + 2, base + 2, 3, 0);
    block(base + 5, base + 4, 2, 0);  // blocks base+4..5 once each, then together twice more
    t.Nothing(base + 6, uint8_t((base + 6) % 4));
    block(base + 7, base + 6, 3, 1);  // blocks base+6..7 as one echo
  }
  return t;
}

// gapsMs is reused in turn and must not be empty. If the speech program fails, the result is
// empty, even after earlier sentences succeeded.
Spoken Speak(const std::string& directory, const std::vector<std::string>& sentences,
             const std::vector<size_t>& gapsMs) {
  Spoken s;
  const std::string wav = directory + "/sentence.wav";
  for (size_t i = 0; i < sentences.size(); ++i) {
    // The shell's single quotes hold the path and sentence, so neither may contain an apostrophe.
    const std::string command =
        "espeak-ng -v en-us -s 160 -w '" + wav + "' '" + sentences[i] + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return {};
    Sound sound = ReadSound(wav);
    if (!sound.rate) return {};
    s.rate = sound.rate;
    size_t first = 0, last = sound.samples.size();
    while (first < last && std::abs(sound.samples[first]) < 300) ++first;
    while (last > first && std::abs(sound.samples[last - 1]) < 300) --last;
    // Noted after trimming and before appending, so it is the index of the sentence's first loud
    // sample.
    s.sentenceStarts.push_back(s.samples.size());
    s.samples.insert(s.samples.end(), sound.samples.begin() + long(first),
                     sound.samples.begin() + long(last));
    s.samples.insert(s.samples.end(), gapsMs[i % gapsMs.size()] * size_t(s.rate) / 1000, 0);
    s.text += sentences[i] + "\n";
  }
  std::filesystem::remove(wav);
  return s;
}

TempDir::TempDir() {
  char pattern[] = "/tmp/mrl-XXXXXX";  // short: socket paths must stay under 108 bytes
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  path = pattern;
}

TempDir::~TempDir() {
  std::error_code e;
  // The error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path, e);
}

}  // namespace synth
