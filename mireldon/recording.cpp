#include "mireldon/recording.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <type_traits>
#include <memory>
#include <new>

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

bool TooLong(uint64_t frames, int rate) { return EndPosition(frames, rate) > kMaxPosition; }

uint8_t ReadHeaderless(int fd, uint64_t size, Recording& out) {
  if (TooLong(size, kHeaderlessRate)) return status::TooLong;
  std::vector<int16_t> samples(size);
  uint8_t chunk[65536];
  uint64_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, chunk, sizeof chunk, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return status::NotReadable;
    if (n == 0) break;  // the file shrank while we read it
    for (ssize_t i = 0; i < n; ++i) samples[done + i] = int16_t((chunk[i] - 128) * 256);
    done += uint64_t(n);
  }
  if (done == 0) return status::NotARecording;
  samples.resize(done);
  out.rate = kHeaderlessRate;
  out.samples = std::move(samples);
  return status::Done;
}

int16_t FromFloat(float x) {
  long v = std::lrint(x * 32768.0f);
  return int16_t(std::clamp(v, -32768L, 32767L));
}

// Reads the frames in chunks and averages their channels. Float and double
// samples are read as floats: libsndfile hands them out as shorts unscaled.
template <typename Sample>
sf_count_t ReadFrames(SNDFILE* sf, const SF_INFO& info, int16_t* out) {
  constexpr sf_count_t kChunk = 16384;
  std::vector<Sample> frames(size_t(kChunk * info.channels));
  sf_count_t done = 0;
  while (done < info.frames) {
    sf_count_t want = std::min(kChunk, info.frames - done), n;
    if constexpr (std::is_same_v<Sample, float>) n = sf_readf_float(sf, frames.data(), want);
    else n = sf_readf_short(sf, frames.data(), want);
    if (n <= 0) break;
    for (sf_count_t f = 0; f < n; ++f) {
      const Sample* frame = frames.data() + f * info.channels;
      if constexpr (std::is_same_v<Sample, float>) {
        float sum = 0;
        for (int c = 0; c < info.channels; ++c) sum += frame[c];
        out[done + f] = FromFloat(sum / float(info.channels));
      } else if (info.channels == 2) {
        out[done + f] = int16_t((frame[0] + frame[1]) / 2);
      } else {
        long sum = 0;
        for (int c = 0; c < info.channels; ++c) sum += frame[c];
        out[done + f] = int16_t(sum / info.channels);
      }
    }
    done += n;
  }
  return done;
}

uint8_t ReadSoundFile(SNDFILE* sf, const SF_INFO& info, Recording& out) {
  if (info.samplerate <= 0 || info.channels <= 0 || info.frames <= 0)
    return status::NotARecording;
  if (TooLong(uint64_t(info.frames), info.samplerate)) return status::TooLong;
  std::vector<int16_t> samples(size_t(info.frames));
  int sub = info.format & SF_FORMAT_SUBMASK;
  sf_count_t done;
  if (sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE)
    done = ReadFrames<float>(sf, info, samples.data());
  else if (info.channels == 1)
    done = sf_readf_short(sf, samples.data(), info.frames);
  else
    done = ReadFrames<short>(sf, info, samples.data());
  if (done <= 0) return status::NotARecording;
  samples.resize(size_t(done));
  out.rate = info.samplerate;
  out.samples = std::move(samples);
  return status::Done;
}

}  // namespace

uint8_t DecodeRecording(const std::string& path, Recording& out) {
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
      std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> sf(
          own >= 0 ? sf_open_fd(own, SFM_READ, &info, SF_TRUE) : nullptr, sf_close);
      if (sf) {
        result = ReadSoundFile(sf.get(), info, out);
      } else {
        int e = own >= 0 ? sf_error(nullptr) : SF_ERR_SYSTEM;
        result = e == SF_ERR_UNRECOGNISED_FORMAT ? ReadHeaderless(fd, uint64_t(st.st_size), out)
                 : e == SF_ERR_SYSTEM           ? status::NotReadable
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
