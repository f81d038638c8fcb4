#include "mireldon/recording.h"

#include <fcntl.h>
#include <ogg/ogg.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>

#include <vorbis/codec.h>

#include "contract/protocol.h"
#include "mireldon/loudness.h"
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

// Up to n bytes of `fd` from `at` on; fewer at the file's end, and when a
// read fails (`failed` is set then).
size_t ReadBytesAt(int fd, uint8_t* out, size_t n, uint64_t at, ReadAt readAt = pread,
                   bool* failed = nullptr) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = readAt(fd, out + done, n - done, off_t(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && failed) *failed = true;
    if (got <= 0) break;
    done += size_t(got);
  }
  return done;
}

// libsndfile reads a file through these, each reader at a place of its own,
// so that a read that fails is told from the file's end: libsndfile takes
// both for the end.
struct FileReader {
  int fd;
  sf_count_t size;
  ReadAt readAt = pread;
  sf_count_t at = 0;
  bool failed = false;
};

sf_count_t VioLength(void* user) { return static_cast<FileReader*>(user)->size; }

sf_count_t VioSeek(sf_count_t offset, int whence, void* user) {
  auto* r = static_cast<FileReader*>(user);
  sf_count_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? r->at + offset : r->size + offset;
  if (to >= 0) r->at = to;
  return r->at;
}

sf_count_t VioRead(void* out, sf_count_t count, void* user) {
  auto* r = static_cast<FileReader*>(user);
  if (r->failed || count <= 0) return 0;
  size_t got = ReadBytesAt(r->fd, static_cast<uint8_t*>(out), size_t(count), uint64_t(r->at), r->readAt,
                           &r->failed);
  r->at += sf_count_t(got);
  return sf_count_t(got);
}

sf_count_t VioWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t VioTell(void* user) { return static_cast<FileReader*>(user)->at; }

SF_VIRTUAL_IO kFileIo = {VioLength, VioSeek, VioRead, VioWrite, VioTell};

// A sound file open through a reader of its own.
struct Sound {
  std::unique_ptr<FileReader> reader;
  SoundFile sf{nullptr, sf_close};
  SF_INFO info{};
};

// Opens `fd` (not taken) as a sound file of `size` bytes; `sf` is null when
// libsndfile cannot (sf_error(nullptr) says why).
Sound OpenSound(int fd, uint64_t size, ReadAt readAt = pread) {
  Sound s;
  s.reader = std::make_unique<FileReader>(FileReader{fd, sf_count_t(size), readAt});
  s.sf.reset(sf_open_virtual(&kFileIo, SFM_READ, &s.info, s.reader.get()));
  return s;
}

// libsndfile gives up on Vorbis headers that do not parse without freeing
// what libvorbis set up for them (5.7 KB a load): those headers are parsed
// here first, and a file whose headers fail never reaches it.
bool VorbisHeadersFail(FileReader& r) {
  constexpr sf_count_t kLook = sf_count_t(16) << 20;  // comments can hold pictures
  char magic[4];
  const bool ogg = VioRead(magic, 4, &r) == 4 && std::memcmp(magic, "OggS", 4) == 0;
  r.at = 0;
  if (!ogg) return false;
  ogg_sync_state sync;
  ogg_stream_state stream;
  ogg_page page;
  ogg_packet packet;
  vorbis_info info;
  vorbis_comment comment;
  ogg_sync_init(&sync);
  vorbis_info_init(&info);
  vorbis_comment_init(&comment);
  bool started = false, vorbis = false, failed = false, looked = false;
  int headers = 0;
  while (headers < 3 && !failed && !(started && !vorbis)) {
    int got = ogg_sync_pageout(&sync, &page);
    if (got == 0) {
      if ((looked = r.at >= kLook)) break;
      char* buffer = ogg_sync_buffer(&sync, 65536);
      sf_count_t n = VioRead(buffer, 65536, &r);
      if (n <= 0) break;
      ogg_sync_wrote(&sync, long(n));
      continue;
    }
    if (got < 0) continue;  // bytes skipped to the next page
    if (!started) {
      ogg_stream_init(&stream, ogg_page_serialno(&page));
      started = true;
    }
    if (ogg_stream_pagein(&stream, &page) != 0) continue;  // another stream's page
    while (headers < 3 && !failed) {
      int p = ogg_stream_packetout(&stream, &packet);
      if (p == 0) break;
      failed = p < 0;  // a gap: no packet to look at
      if (failed || (headers == 0 && !(vorbis = vorbis_synthesis_idheader(&packet)))) break;
      failed = vorbis_synthesis_headerin(&info, &comment, &packet) != 0;
      headers += !failed;
    }
  }
  if (started) ogg_stream_clear(&stream);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  ogg_sync_clear(&sync);
  r.at = 0;
  return vorbis && headers < 3 && !looked;
}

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
// claims: exact for PCM, and for compressed containers and codecs a ratio
// beyond what speech reaches. FLAC says PCM_16 of its samples, which it
// compresses.
uint64_t FramesTheFileCanHold(uint64_t bytes, const SF_INFO& info) {
  const uint64_t compressed = bytes * 64 / uint64_t(info.channels);
  switch (info.format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_FLAC: case SF_FORMAT_OGG: case SF_FORMAT_MPEG: return compressed;
    default: break;
  }
  uint64_t perSample;
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: case SF_FORMAT_ULAW: case SF_FORMAT_ALAW:
      perSample = 1; break;
    case SF_FORMAT_PCM_16: perSample = 2; break;
    case SF_FORMAT_PCM_24: perSample = 3; break;
    case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT: perSample = 4; break;
    case SF_FORMAT_DOUBLE: perSample = 8; break;
    default: return compressed;
  }
  return bytes / (perSample * uint64_t(info.channels));
}

}  // namespace

// ---- Frames streamed from the file ---------------------------------------

class FileFrames {
 public:
  // A sound file (takes `sound`) or, without one, headerless 8-bit bytes of
  // `fd` (taken), or the player's own 16-bit frames.
  FileFrames(int fd, Sound sound, uint64_t frames, bool own16 = false)
      : fd_(fd), sound_(std::move(sound)), frames_(frames), own16_(own16) {}
  ~FileFrames() {
    sound_.sf = nullptr;
    close(fd_);
  }

  uint64_t Frames() const { return frames_; }

  // False when fewer than n frames could be read (the rest is silent).
  bool Read(uint64_t from, size_t n, int16_t* out) const {
    size_t done = 0;
    bool failed = false;
    if (own16_) {  // pread needs no lock
      done = ReadBytesAt(fd_, reinterpret_cast<uint8_t*>(out), n * 2, from * 2, pread, &failed) / 2;
      std::fill(out + done, out + n, int16_t(0));
      return done == n && !failed;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (sound_.sf) {
      sound_.reader->failed = false;  // each read is a new try
      if (sf_seek(sound_.sf.get(), sf_count_t(from), SEEK_SET) == sf_count_t(from))
        done = size_t(ReadMono(sound_.sf.get(), sound_.info, out, sf_count_t(n)));
    } else {
      bytes_.resize(n);
      done = ReadBytesAt(fd_, bytes_.data(), n, from, pread, &failed);
      FromUnsigned8(bytes_.data(), done, out);
    }
    std::fill(out + done, out + n, int16_t(0));
    return done == n && !failed && !(sound_.reader && sound_.reader->failed);
  }

  bool Headerless() const { return !sound_.sf && !own16_; }
  bool Own16() const { return own16_; }
  // A descriptor of the file for a reader of its own, or -1.
  int Reopen() const { return fcntl(fd_, F_DUPFD_CLOEXEC, 0); }

 private:
  int fd_;
  mutable Sound sound_;
  uint64_t frames_;
  bool own16_;
  mutable std::mutex mutex_;
  mutable std::vector<uint8_t> bytes_;
};

std::shared_ptr<const FileFrames> FramesOfOwnFile(int fd, uint64_t frames) {
  return std::make_shared<FileFrames>(fd, Sound{}, frames, true);
}

struct FileInOrder::State {
  int fd = -1;
  bool headerless = false, own16 = false, failed = false;
  Sound sound;
  uint64_t at = 0;  // frames read
  std::vector<uint8_t> bytes;
};

FileInOrder::FileInOrder(const FileFrames& file) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.headerless = file.Headerless();
  s.own16 = file.Own16();
  s.fd = file.Reopen();
  struct stat st;
  if (s.fd >= 0 && !s.headerless && !s.own16 &&
      (fstat(s.fd, &st) != 0 || !(s.sound = OpenSound(s.fd, uint64_t(st.st_size))).sf)) {
    close(s.fd);
    s.fd = -1;
  }
}

FileInOrder::~FileInOrder() {
  state_->sound.sf = nullptr;
  if (state_->fd >= 0) close(state_->fd);
}

bool FileInOrder::Open() const { return state_->fd >= 0; }

size_t FileInOrder::Read(int16_t* out, size_t n) {
  State& s = *state_;
  if (s.fd < 0 || s.failed) return 0;
  size_t got;
  if (s.sound.sf) {
    got = size_t(ReadMono(s.sound.sf.get(), s.sound.info, out, sf_count_t(n)));
    s.failed = s.sound.reader->failed;
  } else if (s.own16) {
    got = ReadBytesAt(s.fd, reinterpret_cast<uint8_t*>(out), n * 2, s.at * 2, pread, &s.failed) / 2;
  } else {
    s.bytes.resize(n);
    got = ReadBytesAt(s.fd, s.bytes.data(), n, s.at, pread, &s.failed);
    FromUnsigned8(s.bytes.data(), got, out);
  }
  s.at += got;
  return got;
}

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

uint64_t Recording::WindowFrames() const {
  const uint64_t frames = Frames(), origin = std::min(Origin(), frames);
  if (windowTo == 0) return frames - origin;
  return std::min<uint64_t>(uint64_t(windowTo) * uint64_t(rate) / 100, frames) - origin;
}

uint8_t SetWindow(Recording& r, uint32_t from, uint32_t to) {
  if (from >= to || uint64_t(from) * uint64_t(r.rate) / 100 >= r.Frames()) return status::BadRequest;
  r.windowFrom = from;
  r.windowTo = to;
  r.unit = PositionUnit(r.WindowFrames(), r.rate);
  r.pauses = {};
  return status::Done;
}

namespace {

// Frames [from, from + n) of a held recording, before any gains.
const int16_t* HeldFrames(const Recording& r, uint64_t from, size_t n, std::vector<int16_t>& scratch) {
  if (r.unsigned8.empty()) return r.samples.data() + from;
  if (scratch.size() < n) scratch.resize(n);
  FromUnsigned8(r.unsigned8.data() + from, n, scratch.data());
  return scratch.data();
}

}  // namespace

const int16_t* Recording::Get(uint64_t from, size_t n, std::vector<int16_t>& scratch,
                              bool* failed) const {
  const int16_t* frames = file ? nullptr : HeldFrames(*this, from, n, scratch);
  if (frames && !gains) return frames;
  if (scratch.size() < n) scratch.resize(n);
  if (frames && frames != scratch.data()) std::copy(frames, frames + n, scratch.data());
  if (file && !file->Read(from, n, scratch.data()) && failed) *failed = true;
  if (gains) gains->Apply(scratch.data(), size_t(from), n);
  return scratch.data();
}

// ---- The envelope -----------------------------------------------------

namespace {

constexpr size_t kMeasureBatch = 100;  // frames: a second between looks at the stop

// Measures a streamed recording's file from its start, reading it apart
// from the plays, until `stop`.
void MeasureFile(EnvelopeState& state, const FileFrames& file, const std::atomic<bool>& stop) {
  // Behind whatever else the player does.
  setpriority(PRIO_PROCESS, id_t(gettid()), 19);
  FileInOrder in(file);
  if (!in.Open()) return state.StopShort();
  const size_t n = state.Samples(), frames = state.Frames();
  const int rate = state.Rate();
  std::vector<int16_t> samples;
  bool whole = true;
  for (size_t j = 0; j < frames && whole && !stop.load(std::memory_order_relaxed);) {
    size_t last = std::min(frames, j + kMeasureBatch);
    size_t a = EnvelopeFrameStart(j, rate), b = std::min(EnvelopeFrameStart(last, rate), n);
    samples.resize(b - a);
    whole = in.Read(samples.data(), b - a) == b - a;
    if (whole) {
      MeasureFrames(samples.data(), j, last, n, rate, state.Writable() + j);
      state.Publish(last);
      j = last;
    }
  }
  if (!state.Complete()) state.StopShort();
}

}  // namespace

class EnvelopeMeasure {
 public:
  EnvelopeMeasure(std::shared_ptr<EnvelopeState> state, std::shared_ptr<const FileFrames> file) {
    std::promise<void> over;
    over_ = over.get_future();
    thread_ = std::thread([state, stop = stop_, file, over = std::move(over)]() mutable {
      MeasureFile(*state, *file, *stop);
      over.set_value_at_thread_exit();
    });
  }
  // A measure caught in a slow read is left to end on its own: it holds
  // all it uses.
  ~EnvelopeMeasure() {
    stop_->store(true);
    if (over_.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready)
      thread_.join();
    else
      thread_.detach();
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::future<void> over_;
  std::thread thread_;
};

void MeasureEnvelope(Recording& r) {
  auto state = std::make_shared<EnvelopeState>(size_t(r.Frames()), r.rate);
  r.measuring = nullptr;
  r.envelope = state;
  if (r.file) {
    try {
      r.measuring = std::make_shared<EnvelopeMeasure>(state, r.file);
    } catch (const std::exception&) {  // no thread or memory to be had: played as without
    }
    if (!r.measuring) state->StopShort();
    return;
  }
  const size_t n = state->Samples(), frames = state->Frames();
  std::vector<int16_t> scratch;
  for (size_t j = 0; j < frames; j += 10 * kMeasureBatch) {
    size_t last = std::min(frames, j + 10 * kMeasureBatch);
    size_t a = EnvelopeFrameStart(j, r.rate), b = std::min(EnvelopeFrameStart(last, r.rate), n);
    MeasureFrames(HeldFrames(r, a, b - a, scratch), j, last, n, r.rate, state->Writable() + j);
  }
  state->Publish(frames);
}

// ---- Decoding ------------------------------------------------------------

namespace {

void Finish(Recording& out, int rate, std::vector<int16_t> samples,
            std::shared_ptr<const FileFrames> file, Bytes unsigned8 = {}) {
  out.rate = rate;
  out.samples = std::move(samples);
  out.unsigned8 = std::move(unsigned8);
  out.file = std::move(file);
  out.unit = PositionUnit(out.Frames(), rate);
  out.pauses = {};
  MeasureEnvelope(out);
}

uint8_t ReadHeaderless(int fd, uint64_t size, uint64_t maxHeldBytes, ReadAt readAt, Recording& out) {
  if (TooLong(size, kHeaderlessRate)) return status::TooLong;
  // Held as the file's bytes: the load is a read, and half the memory.
  if (size > maxHeldBytes) {
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return status::NotReadable;
    Finish(out, kHeaderlessRate, {}, std::make_shared<FileFrames>(own, Sound{}, size));
    return status::Done;
  }
  Bytes bytes(size);
  bool failed = false;
  uint64_t done = ReadBytesAt(fd, bytes.data(), size, 0, readAt, &failed);  // short: the file shrank
  if (failed) return status::NotReadable;
  if (done == 0) return status::NotARecording;
  bytes.resize(done);
  if (done < size) bytes.shrink_to_fit();
  Finish(out, kHeaderlessRate, {}, nullptr, std::move(bytes));
  return status::Done;
}

// Reads the rest of a sound file to count its frames, from `counted` on; no
// more than `limit` + 1 are counted.
uint64_t CountFrames(Sound& sound, uint64_t counted, uint64_t limit) {
  constexpr sf_count_t kChunk = 1 << 16;
  std::vector<int16_t> scratch(static_cast<size_t>(kChunk));
  for (sf_count_t n = kChunk; n == kChunk && counted <= limit;)
    counted += uint64_t(n = ReadMono(sound.sf.get(), sound.info, scratch.data(), kChunk));
  return counted;
}

// Held while the samples fit in `maxHeldBytes`, else streamed. The buffer
// is reserved once for all the frames that may come (the header's count,
// or with none the most that can be held) and never moves: its pages come
// as the frames are decoded into it, so what it reserves beyond them costs
// address space only.
uint8_t ReadSoundFile(int fd, Sound sound, uint64_t fileBytes, uint64_t maxHeldBytes, Recording& out) {
  const SF_INFO info = sound.info;
  if (info.samplerate < kLowestRate || info.samplerate > kHighestRate || info.channels <= 0 ||
      info.frames <= 0)
    return status::NotARecording;
  const bool known = info.frames != SF_COUNT_MAX;  // FLAC from a pipe, a cut Ogg: no count
  if (known && TooLong(uint64_t(info.frames), info.samplerate)) return status::TooLong;
  const uint64_t limit = kMaxSeconds * uint64_t(info.samplerate);
  const uint64_t held = maxHeldBytes / sizeof(int16_t);
  auto stream = [&](uint64_t frames) -> uint8_t {
    if (!info.seekable) return status::TooLong;
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return status::NotReadable;
    sound.reader->fd = own;
    sound.reader->readAt = pread;
    Finish(out, info.samplerate, {}, std::make_shared<FileFrames>(own, std::move(sound), frames));
    return status::Done;
  };
  if (known && std::min(uint64_t(info.frames), FramesTheFileCanHold(fileBytes, info)) > held)
    return stream(uint64_t(info.frames));
  // All the header claims is read, no more; without a count, one frame past
  // what may be held or loaded tells that there is more.
  const uint64_t room = known ? std::min(uint64_t(info.frames), held) : std::min(limit + 1, held);
  constexpr size_t kChunk = 1 << 16;
  std::vector<int16_t> samples;
  samples.reserve(size_t(room));
  while (samples.size() < room) {
    size_t at = samples.size(), want = size_t(std::min<uint64_t>(kChunk, room - at));
    samples.resize(at + want);
    size_t n = size_t(ReadMono(sound.sf.get(), info, samples.data() + at, sf_count_t(want)));
    samples.resize(at + n);
    if (n < want) break;
  }
  // A read that failed, not the file's end: libsndfile stops short at both.
  if (sound.reader->failed) return status::NotReadable;
  if (samples.size() == room && room == held) {
    // More than can be held: read from the file after all, with the count
    // found by reading to the end when the header has none.
    if (known && uint64_t(info.frames) > held) return stream(uint64_t(info.frames));
    if (!known) {
      uint64_t frames = CountFrames(sound, samples.size(), limit);
      if (sound.reader->failed) return status::NotReadable;
      if (frames > limit) return status::TooLong;
      if (frames > samples.size()) {
        samples = {};
        return stream(frames);
      }
    }
  }
  if (samples.size() > limit) return status::TooLong;
  if (samples.empty()) return status::NotARecording;
  // What was reserved and never reached gives back its address space; past
  // 16 MB the copy would cost memory, and the pages never touched cost none.
  if (samples.capacity() - samples.size() > (size_t(1) << 19) && samples.size() <= (size_t(8) << 20))
    samples.shrink_to_fit();
  Finish(out, info.samplerate, std::move(samples), nullptr);
  return status::Done;
}

}  // namespace

uint8_t DecodeRecording(const std::string& path, Recording& out, uint64_t maxHeldBytes,
                       ReadAt readAt) {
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
      FileReader check{fd, sf_count_t(st.st_size), readAt};
      Sound sound;
      if (!VorbisHeadersFail(check) && !check.failed) sound = OpenSound(fd, uint64_t(st.st_size), readAt);
      if (check.failed || (sound.reader && sound.reader->failed))
        result = status::NotReadable;
      else if (sound.sf)
        result = ReadSoundFile(fd, std::move(sound), uint64_t(st.st_size), maxHeldBytes, out);
      else if (sound.reader && sf_error(nullptr) == SF_ERR_UNRECOGNISED_FORMAT)
        result = ReadHeaderless(fd, uint64_t(st.st_size), maxHeldBytes, readAt, out);
      else
        result = status::NotARecording;
    } catch (const std::bad_alloc&) {
      result = status::OutOfMemory;
    }
  }
  close(fd);
  return result;
}

}  // namespace mireldon
