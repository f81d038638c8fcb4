#include "mireldon/recording.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

#include "contract/protocol.h"
#include "mireldon/tables.h"

namespace mireldon {

namespace {

uint8_t OpenError(int e) {
  switch (e) {
    case ENOENT: case ENOTDIR: return status::NotFound;
    case ENAMETOOLONG: return status::BadName;
    case ENOMEM: return status::OutOfMemory;
    default: return status::NotReadable;
  }
}

bool TooLong(uint64_t frames, int rate) { return frames > kMaxSeconds * uint64_t(rate); }

void FromUnsigned8(const uint8_t* in, size_t n, int16_t* out) {
  for (size_t i = 0; i < n; ++i) out[i] = int16_t((in[i] - 128) * 256);
}

int16_t FromFloat(float x) {
  long v = std::lrint(x * 32768.0f);
  return int16_t(std::clamp(v, -32768L, 32767L));
}

using SoundFile = std::unique_ptr<SNDFILE, int (*)(SNDFILE*)>;

// Reads up to `want` frames from where the file stands, as mono, into
// `out`; returns the frames read. Float and double samples are read as
// floats: libsndfile hands them out as shorts unscaled.
sf_count_t ReadMono(SNDFILE* sf, const SF_INFO& info, int16_t* out, sf_count_t want) {
  int sub = info.format & SF_FORMAT_SUBMASK;
  bool floats = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
  if (info.channels == 1 && !floats) return std::max<sf_count_t>(sf_readf_short(sf, out, want), 0);
  constexpr sf_count_t kChunk = 16384;
  thread_local std::vector<short> shorts;
  thread_local std::vector<float> reals;
  sf_count_t done = 0;
  while (done < want) {
    sf_count_t ask = std::min(kChunk, want - done), n;
    size_t values = size_t(ask * info.channels);
    if (floats) {
      reals.resize(values);
      n = sf_readf_float(sf, reals.data(), ask);
    } else {
      shorts.resize(values);
      n = sf_readf_short(sf, shorts.data(), ask);
    }
    if (n <= 0) break;
    for (sf_count_t f = 0; f < n; ++f) {
      if (floats) {
        const float* frame = reals.data() + f * info.channels;
        float sum = 0;
        for (int c = 0; c < info.channels; ++c) sum += frame[c];
        out[done + f] = FromFloat(sum / float(info.channels));
      } else if (info.channels == 2) {
        const short* frame = shorts.data() + f * 2;
        out[done + f] = int16_t((frame[0] + frame[1]) / 2);
      } else {
        const short* frame = shorts.data() + f * info.channels;
        long sum = 0;
        for (int c = 0; c < info.channels; ++c) sum += frame[c];
        out[done + f] = int16_t(sum / info.channels);
      }
    }
    done += n;
    if (n < ask) break;
  }
  return done;
}

// How many frames a file of `bytes` bytes can hold, whatever its header
// claims: exact for PCM, and for compressed formats a ratio beyond what
// speech reaches (a file that beats it still loads, its buffer grows).
uint64_t FramesTheFileCanHold(uint64_t bytes, const SF_INFO& info) {
  uint64_t perSample;
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: case SF_FORMAT_ULAW: case SF_FORMAT_ALAW:
      perSample = 1; break;
    case SF_FORMAT_PCM_16: perSample = 2; break;
    case SF_FORMAT_PCM_24: perSample = 3; break;
    case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT: perSample = 4; break;
    case SF_FORMAT_DOUBLE: perSample = 8; break;
    default: return bytes * 64 / uint64_t(info.channels);
  }
  return bytes / (perSample * uint64_t(info.channels));
}

}  // namespace

// ---- Frames streamed from the file ---------------------------------------

class FileFrames {
 public:
  // A sound file (takes `sf`) or, without one, headerless 8-bit bytes of `fd`.
  FileFrames(int fd, SoundFile sf, const SF_INFO& info, uint64_t frames)
      : fd_(fd), sf_(std::move(sf)), info_(info), frames_(frames) {}
  ~FileFrames() { close(fd_); }

  uint64_t Frames() const { return frames_; }

  // False when fewer than n frames could be read (the rest is silent).
  bool Read(uint64_t from, size_t n, int16_t* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t done = 0;
    if (sf_) {
      if (sf_seek(sf_.get(), sf_count_t(from), SEEK_SET) == sf_count_t(from))
        done = size_t(ReadMono(sf_.get(), info_, out, sf_count_t(n)));
    } else {
      bytes_.resize(n);
      while (done < n) {
        ssize_t got = pread(fd_, bytes_.data() + done, n - done, off_t(from + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += size_t(got);
      }
      FromUnsigned8(bytes_.data(), done, out);
    }
    std::fill(out + done, out + n, int16_t(0));
    return done == n;
  }

 private:
  int fd_;
  SoundFile sf_;
  SF_INFO info_;
  uint64_t frames_;
  mutable std::mutex mutex_;
  mutable std::vector<uint8_t> bytes_;
};

namespace {
constexpr size_t kBulk = size_t(4) << 20;  // smaller buffers come from the heap
}  // namespace

template <typename T>
T* BulkAllocator<T>::allocate(size_t n) {
  size_t bytes = n * sizeof(T);
  if (bytes < kBulk) return std::allocator<T>().allocate(n);
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<T*>(p);
}

template <typename T>
void BulkAllocator<T>::deallocate(T* p, size_t n) {
  size_t bytes = n * sizeof(T);
  if (bytes < kBulk) return std::allocator<T>().deallocate(p, n);
  munmap(p, bytes);
}

template struct BulkAllocator<uint8_t>;

uint64_t Recording::Frames() const {
  return file ? file->Frames() : !unsigned8.empty() ? unsigned8.size() : samples.size();
}

const int16_t* Recording::Get(uint64_t from, size_t n, std::vector<int16_t>& scratch,
                              bool* failed) const {
  if (!file && unsigned8.empty()) return samples.data() + from;
  if (scratch.size() < n) scratch.resize(n);
  if (!file) {
    FromUnsigned8(unsigned8.data() + from, n, scratch.data());
    return scratch.data();
  }
  if (!file->Read(from, n, scratch.data()) && failed) *failed = true;
  return scratch.data();
}

namespace {

void Finish(Recording& out, int rate, std::vector<int16_t> samples,
            std::shared_ptr<const FileFrames> file, Bytes unsigned8 = {}) {
  out.rate = rate;
  out.samples = std::move(samples);
  out.unsigned8 = std::move(unsigned8);
  out.file = std::move(file);
  out.unit = PositionUnit(out.Frames(), rate);
}

uint8_t ReadHeaderless(int fd, uint64_t size, uint64_t maxHeldBytes, Recording& out) {
  if (TooLong(size, kHeaderlessRate)) return status::TooLong;
  // Held as the file's bytes: the load is a read, and half the memory.
  if (size > maxHeldBytes) {
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return status::NotReadable;
    Finish(out, kHeaderlessRate, {},
           std::make_shared<FileFrames>(own, SoundFile(nullptr, sf_close), SF_INFO{}, size));
    return status::Done;
  }
  Bytes bytes(size);
  uint64_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, bytes.data() + done, std::min<uint64_t>(size - done, 1 << 24), off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return status::NotReadable;
    if (n == 0) break;  // the file shrank while we read it
    done += uint64_t(n);
  }
  if (done == 0) return status::NotARecording;
  bytes.resize(done);
  if (done < size) bytes.shrink_to_fit();
  Finish(out, kHeaderlessRate, {}, nullptr, std::move(bytes));
  return status::Done;
}

// The buffer grows with the frames really decoded, never with the header's
// claim alone, and ends trimmed to them.
uint8_t ReadSoundFile(int fd, SoundFile sf, const SF_INFO& info, uint64_t fileBytes,
                      uint64_t maxHeldBytes, Recording& out) {
  if (info.samplerate < kLowestRate || info.samplerate > kHighestRate || info.channels <= 0 ||
      info.frames <= 0)
    return status::NotARecording;
  if (TooLong(uint64_t(info.frames), info.samplerate)) return status::TooLong;
  uint64_t expect = std::min(uint64_t(info.frames), FramesTheFileCanHold(fileBytes, info));
  if (expect * sizeof(int16_t) > maxHeldBytes) {
    if (!info.seekable) return status::TooLong;
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return status::NotReadable;
    Finish(out, info.samplerate, {},
           std::make_shared<FileFrames>(own, std::move(sf), info, uint64_t(info.frames)));
    return status::Done;
  }
  constexpr sf_count_t kChunk = 1 << 16;
  std::vector<int16_t> samples;
  samples.reserve(size_t(expect));
  for (;;) {
    sf_count_t want = kChunk;
    // All the header claims is read: no look past it, which would grow the buffer.
    if (samples.size() >= uint64_t(info.frames)) break;
    if (samples.size() * sizeof(int16_t) >= maxHeldBytes) {
      // More than the header let expect: read from the file after all.
      if (!info.seekable || info.frames <= sf_count_t(samples.size())) return status::TooLong;
      int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (own < 0) return status::NotReadable;
      samples = {};
      Finish(out, info.samplerate, {},
             std::make_shared<FileFrames>(own, std::move(sf), info, uint64_t(info.frames)));
      return status::Done;
    }
    if (samples.size() < samples.capacity())
      want = std::min<sf_count_t>(want, sf_count_t(samples.capacity() - samples.size()));
    size_t at = samples.size();
    samples.resize(at + size_t(want));
    sf_count_t n = ReadMono(sf.get(), info, samples.data() + at, want);
    samples.resize(at + size_t(std::max<sf_count_t>(n, 0)));
    if (n < want) break;
  }
  if (samples.empty()) return status::NotARecording;
  if (samples.capacity() - samples.size() > (size_t(1) << 19)) samples.shrink_to_fit();
  Finish(out, info.samplerate, std::move(samples), nullptr);
  return status::Done;
}

}  // namespace

uint8_t DecodeRecording(const std::string& path, Recording& out, uint64_t maxHeldBytes) {
  if (path.find('\0') != std::string::npos) return status::BadName;
  if (path.empty()) return status::NotFound;
  // Non-blocking, so that a named pipe cannot hold the player; only regular
  // files are read.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return OpenError(errno);
  struct stat st;
  uint8_t result;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result = status::NotReadable;
  } else if (st.st_size == 0) {
    result = status::NotARecording;
  } else {
    try {
      // libsndfile closes the descriptor when it fails, whatever it is told:
      // it gets one of its own.
      SF_INFO info{};
      int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
      SoundFile sf(own >= 0 ? sf_open_fd(own, SFM_READ, &info, SF_TRUE) : nullptr, sf_close);
      if (sf) {
        result = ReadSoundFile(fd, std::move(sf), info, uint64_t(st.st_size), maxHeldBytes, out);
      } else {
        int e = own >= 0 ? sf_error(nullptr) : SF_ERR_SYSTEM;
        result = e == SF_ERR_UNRECOGNISED_FORMAT
                     ? ReadHeaderless(fd, uint64_t(st.st_size), maxHeldBytes, out)
                 : e == SF_ERR_SYSTEM ? status::NotReadable
                                      : status::NotARecording;
      }
    } catch (const std::bad_alloc&) {
      result = status::OutOfMemory;
    }
  }
  close(fd);
  return result;
}

}  // namespace mireldon
