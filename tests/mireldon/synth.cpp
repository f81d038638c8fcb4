#include "synth.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace synth {

std::vector<int16_t> Noise(size_t frames, uint32_t seed) {
  std::vector<int16_t> s(frames);
  uint32_t x = seed;
  for (auto& v : s) {
    x = x * 1664525u + 1013904223u;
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
  f.seekg(18);
  f.read(reinterpret_cast<char*>(b), 8);
  uint64_t v = 0;
  for (unsigned char c : b) v = v << 8 | c;
  uint64_t kept = (v >> 36) & 0xFF;  // channels and bits
  v = uint64_t(rate) << 44 | kept << 36 | (frames & ((uint64_t(1) << 36) - 1));
  for (int i = 7; i >= 0; --i, v >>= 8) b[i] = (unsigned char)(v & 0xFF);
  f.seekp(18);
  f.write(reinterpret_cast<char*>(b), 8);
  if (!f) throw std::runtime_error("cannot forge " + path);
}

Sound ReadSound(const std::string& path) {
  Sound s;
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

double Rms(const int16_t* samples, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += double(samples[i]) * samples[i];
  return n ? std::sqrt(sum / double(n)) : 0;
}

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

Tables& Tables::Block(int b, uint16_t start, uint16_t end, uint8_t speed, uint8_t count,
                      uint8_t echo, uint8_t pause) {
  namespace area = mireldon::area;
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
  Block(b, 0x0304, 0x0102, 140, 3, 0, pause);
  return *this;
}

TempDir::TempDir() {
  char pattern[] = "/tmp/mrl-XXXXXX";  // short: socket paths must stay under 108 bytes
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  path = pattern;
}

TempDir::~TempDir() {
  std::error_code e;
  std::filesystem::remove_all(path, e);
}

}  // namespace synth
