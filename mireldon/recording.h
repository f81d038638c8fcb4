#pragma once
// A loaded recording and the decoder that reads one from a file.
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mireldon/snap.h"

namespace mireldon {

// Memory for large buffers that are filled at once: not zeroed first.
template <typename T>
struct BulkAllocator {
  using value_type = T;
  BulkAllocator() = default;
  template <typename U>
  BulkAllocator(const BulkAllocator<U>&) {}
  T* allocate(size_t n);
  void deallocate(T* p, size_t n);
  template <typename U>
  void construct(U*) {}  // left as it is: it is written before it is read
  template <typename U, typename... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  template <typename U>
  bool operator==(const BulkAllocator<U>&) const { return true; }
};
using Bytes = std::vector<uint8_t, BulkAllocator<uint8_t>>;

// The frames of a recording too long to hold, read from its file as they
// are played. Defined in recording.cpp; safe to use from several threads.
class FileFrames;
// A measure of the envelope on a thread of its own; stopped when it goes.
class EnvelopeMeasure;
// --denoise and --loudness worked out in the background for a streamed
// recording (prepare.cpp).
class Preparation;
// The gain of every frame under --loudness (loudness.h).
class GainCurve;
struct LoudnessProfile;

// Mono 16-bit samples at the file's rate; several channels are averaged.
// Held whole in `samples` (a headerless file: its bytes as they are, in
// `unsigned8`), or, when they would take more than kMaxHeldBytes, read from
// the file as they are played.
struct Recording {
  Recording() = default;
  Recording(int r, std::vector<int16_t> held) : rate(r), samples(std::move(held)) {}

  int rate = 0;
  std::vector<int16_t> samples;  // empty when streamed or headerless
  Bytes unsigned8;  // a headerless file held
  std::shared_ptr<const FileFrames> file;
  uint32_t unit = 1;  // hundredths of a second per position (tables.h)
  // The window the positions cover, in hundredths of a second from the
  // recording's start; windowTo 0: the whole recording.
  uint32_t windowFrom = 0, windowTo = 0;
  // The envelope of the whole recording, measured at every load: at once
  // when held, in the background when streamed. Null for one made by hand.
  std::shared_ptr<const EnvelopeState> envelope;
  std::shared_ptr<EnvelopeMeasure> measuring;  // the background measure, if any
  // Where the block boundaries go when the player snaps them to pauses
  // (from the envelope, once complete); empty otherwise, and nothing moves.
  PauseSnap pauses = {};
  // --loudness: the recording's loudness, measured once, and the target;
  // `gains` (made from them for the blocks as they stand, `gainsFor`) are
  // applied to every frame read. Null without the option, and until a
  // streamed recording's measure is done.
  std::shared_ptr<const LoudnessProfile> loudness;
  double target = 0;
  std::shared_ptr<const GainCurve> gains;
  std::vector<size_t> gainsFor;
  std::shared_ptr<Preparation> preparing;  // a streamed recording's, until taken

  uint64_t Frames() const;
  // The window's first frame, and its frames: position 0 is its start.
  uint64_t Origin() const { return uint64_t(windowFrom) * uint64_t(rate) / 100; }
  uint64_t WindowFrames() const;
  bool Empty() const { return Frames() == 0; }
  bool Streamed() const { return file != nullptr; }

  // Frames [from, from + n) (from + n <= Frames()): a pointer into the held
  // samples, or into `scratch` filled from the held bytes or the file (and
  // where there are gains, always: with them applied). Frames the file cannot
  // give (it shrank, a read failed) are silent: `failed` is set then.
  const int16_t* Get(uint64_t from, size_t n, std::vector<int16_t>& scratch,
                     bool* failed = nullptr) const;
};

// The rate of a file without a sound header: unsigned 8-bit mono PCM.
constexpr int kHeaderlessRate = 8000;
// Sample rates that a recording may have; outside them a header is wrong.
constexpr int kLowestRate = 1000, kHighestRate = 384000;
// The longest recording that loads.
constexpr uint64_t kMaxSeconds = 12 * 3600;
constexpr uint64_t kMaxHeldBytes = uint64_t(512) << 20;

// A streamed recording's file read from its first frame on, through a
// descriptor of its own and apart from the plays.
class FileInOrder {
 public:
  explicit FileInOrder(const FileFrames& file);
  ~FileInOrder();
  FileInOrder(const FileInOrder&) = delete;
  FileInOrder& operator=(const FileInOrder&) = delete;
  bool Open() const;
  // The next n frames, or fewer where the file ends early or a read fails.
  size_t Read(int16_t* out, size_t n);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The frames of a file of 16-bit samples in this machine's order that the
// player wrote itself (`fd`, taken), read as they are played.
std::shared_ptr<const FileFrames> FramesOfOwnFile(int fd, uint64_t frames);

// Measures the envelope of `r` (made by hand, or loaded): at once when held;
// when streamed, on a thread of its own that reads the file apart from the
// plays and never holds up the caller.
void MeasureEnvelope(Recording& r);

// Makes the positions cover [from, to) hundredths of a second (to past the
// end: to the end), in the unit that fits them; its pauses are found again.
// BadRequest, and nothing changes, when from >= to or from lies past the end.
uint8_t SetWindow(Recording& r, uint32_t from, uint32_t to);

// How the decoder reads its file: pread, or in a test one that fails.
using ReadAt = ssize_t (*)(int fd, void* buffer, size_t n, off_t at);

// Decodes the file at `path` (an absolute path) with libsndfile, or as
// headerless 8-bit PCM when libsndfile recognises no header. Returns
// status::Done and fills `out` (its position unit and envelope too), or an
// error status and leaves `out` alone. A read that fails is NotReadable; a
// file whose data ends early loads as far as it goes. Recordings whose
// samples take more than `maxHeldBytes` are streamed from the file.
uint8_t DecodeRecording(const std::string& path, Recording& out,
                        uint64_t maxHeldBytes = kMaxHeldBytes, ReadAt readAt = pread);

}  // namespace mireldon
