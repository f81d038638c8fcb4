#pragma once
// The contract between the resident player MIRELDON and the programs that
// call it: where its files live, the map of its area, the load status
// numbers, and the two messages of the call socket. Included by the player
// and by ORBELINE's platform layer, so both read one definition. Pure: no
// OS header, no I/O.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mireldon {

constexpr const char* kPlayerName = "MIRELDON.EXE";

// Files in the runtime directory.
constexpr const char* kMemoryFile = "memory";
constexpr const char* kSocketFile = "socket";
constexpr const char* kLockFile = "lock";  // write-locked by the live player
constexpr uint32_t kImageSize = 1u << 20;

// A real-mode address: segment × 16 + offset, wrapping at 1 MiB.
constexpr uint32_t Linear(uint16_t segment, uint16_t offset) {
  return (uint32_t(segment) * 16 + offset) & (kImageSize - 1);
}

// $XDG_RUNTIME_DIR/mireldon, or /tmp/mireldon-<uid> when the variable is not
// set to an absolute path.
inline std::string RuntimeDirectory(const char* xdgRuntimeDir, unsigned uid) {
  if (xdgRuntimeDir && xdgRuntimeDir[0] == '/') {
    std::string d = xdgRuntimeDir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return (d == "/" ? "" : d) + "/mireldon";
  }
  return "/tmp/mireldon-" + std::to_string(uid);
}

// Whether a runtime directory found on disk may be used: a real directory
// (not a symbolic link), owned by the user, with mode 0700.
enum class DirectoryCheck { Usable, NotADirectory, OtherOwner, WrongMode };

inline DirectoryCheck CheckRuntimeDirectory(bool isDirectory, unsigned owner, unsigned mode,
                                            unsigned uid) {
  if (!isDirectory) return DirectoryCheck::NotADirectory;
  if (owner != uid) return DirectoryCheck::OtherOwner;
  if ((mode & 0777) != 0700) return DirectoryCheck::WrongMode;
  return DirectoryCheck::Usable;
}

inline const char* DirectoryCheckText(DirectoryCheck c) {
  switch (c) {
    case DirectoryCheck::Usable: return "usable";
    case DirectoryCheck::NotADirectory: return "is not a directory";
    case DirectoryCheck::OtherOwner: return "is owned by another user";
    case DirectoryCheck::WrongMode: return "is not mode 0700";
  }
  return "";
}

// The file a load call opens: the name exactly as the caller holds it, taken
// relative to the caller's working directory unless it is absolute. Empty
// when a relative name comes without an absolute working directory.
inline std::string ResolveName(std::string_view cwd, std::string_view name) {
  if (!name.empty() && name[0] == '/') return std::string(name);
  if (cwd.empty() || cwd[0] != '/') return "";
  std::string path(cwd);
  if (path.back() != '/') path += '/';
  path += name;
  return path;
}

// Offsets in the player's area (its segment's offsets 0..831).
namespace area {
constexpr uint16_t LoadEntry = 0, PlayEntry = 3;
constexpr uint16_t RecordingStart = 6, RecordingEnd = 8, LoadStatus = 12;
constexpr uint16_t LoadFlag = 14, RunFlag = 15, ModeByte = 16;
constexpr uint16_t BlockAddresses = 256, EightsTable = 512, SpeedBytes = 576,
                   RepeatCounts = 640, EchoFlags = 704, PauseDigits = 768;
constexpr uint16_t Size = 832;
}  // namespace area

// The recording's positions start..end fall into 64 blocks: boundary k
// (0..64) is start + floor(k * (end - start) / 64), the floor towards minus
// infinity when a recording's positions run downwards. Block b spans
// boundaries b - 1 and b. The editor's block map and the player's block grid
// both come from here.
constexpr int kBlocks = 64;
constexpr int64_t BlockBoundary(int64_t start, int64_t end, int k) {
  const int64_t n = int64_t(k) * (end - start);
  return start + (n / kBlocks - (n % kBlocks != 0 && n < 0 ? 1 : 0));
}

// What the player writes past the area after each successful load (segment
// offsets, little-endian). The editor reads them, never writes them.
namespace loaded {
constexpr uint16_t PositionUnit = 832;  // 2 bytes: hundredths of a second per position
constexpr uint16_t Rate = 836;          // 4 bytes: frames per second
constexpr uint16_t Frames = 840;        // 8 bytes: the recording's length in frames
constexpr uint16_t LevelsReady = 848;   // 4 bytes: positions whose levels are written
constexpr uint16_t End = 852;
// One level per position of the recording (RecordingEnd of them) in the
// 64 KiB that follow the segment's own: position p at the segment's linear
// start + Levels + p. A level is the loudest of the position's 10 ms frames,
// round(2 dB + 255) of its mean square against full scale, 0 for silence.
// Levels [0, LevelsReady) may be read; the player writes them before the
// count, and puts the count to 0 first at every load.
constexpr uint32_t Levels = 0x10000;
constexpr uint32_t kMaxLevels = 0x10000;
}  // namespace loaded

// The image address of position p's level for the player at `segment`.
constexpr uint32_t LevelAddress(uint16_t segment, uint32_t p) {
  return (uint32_t(segment) * 16 + loaded::Levels + p) & (kImageSize - 1);
}

// The alignment of the recording's transcript, which the player starts after
// each load and which runs in the background (segment offsets,
// little-endian). The words themselves are in the cache file named at Path,
// in the format of mireldon/words.h.
namespace words {
constexpr uint16_t State = 852;     // 1 byte: a State below
constexpr uint16_t Score = 853;     // 1 byte: percent of the text's words placed
constexpr uint16_t Progress = 854;  // 2 bytes: thousandths of the recording done
constexpr uint16_t Placed = 856;    // 4 bytes: words placed
constexpr uint16_t Total = 860;     // 4 bytes: words of the text
constexpr uint16_t Unknown = 864;   // 4 bytes: words the dictionary lacks, skipped
constexpr uint16_t PathLength = 868;  // 2 bytes: the cache file's path, at Path
constexpr uint16_t FromCache = 870;   // 1 byte: 1 when the result was read from the cache
constexpr uint16_t End = 872;
constexpr uint16_t Path = 0x0440;  // above the player's name
constexpr uint16_t MaxPath = 1024;
enum State : uint8_t {
  None = 0,      // no transcript beside the recording
  Running = 1,   // Progress says how far; Path names a file of the words so
                 // far (in the same format), or is empty
  Done = 2,      // the cache file holds every word
  NoMatch = 3,   // done, but the score is below 60: the text is not the recording's
                 // (nothing moves to its words)
  Failed = 4,    // the aligner could not run or gave up; Path is empty
};
}  // namespace words

// The result of a call. A load leaves it in LoadStatus; 255 means done.
namespace status {
constexpr uint8_t Done = 255;
constexpr uint8_t NotFound = 1;       // no such file or directory
constexpr uint8_t NotReadable = 2;    // no permission, I/O error, not a regular file
constexpr uint8_t NotARecording = 3;  // no sound in it, or a sound header with bad data
constexpr uint8_t TooLong = 4;        // longer than 12 hours
constexpr uint8_t OutOfMemory = 5;
constexpr uint8_t BadName = 6;        // empty, a NUL byte, or too long a path
constexpr uint8_t BadRequest = 7;     // malformed or unknown request, bad block range
constexpr uint8_t Busy = 8;           // another call is being served
constexpr uint8_t NoAnswer = 9;       // no player listens, or it did not answer
constexpr uint8_t NotThisPlayer = 10; // the call was for another memory image or segment
constexpr uint8_t OtherUser = 11;     // the peer belongs to another user
constexpr uint8_t SoundFailed = 12;   // play: no sound output could be opened
constexpr uint8_t OutputFailed = 13;  // play: the output failed while playing (disk full, device gone)
constexpr uint8_t OutputStalled = 14; // play: the sound server took no sound for seconds
constexpr uint8_t ResamplerFailed = 15; // play: a block's speed could not be resampled
// 16..19: more sound output failures.
// 20..29: the caller's own findings (the player never sends these).
constexpr uint8_t Gone = 20;              // play: no player is resident any more
constexpr uint8_t RecordingChanged = 21;  // a restarted player found other positions
constexpr uint8_t NotReloaded = 22;       // a restarted player could not load the recording
}  // namespace status

// One line for every status, in the words the editor shows (after
// "Cannot play: ") and the player logs.
struct StatusText {
  uint8_t number;
  const char* text;
};
inline constexpr StatusText kStatusTexts[] = {
    {status::Done, "done"},
    {status::NotFound, "file not found"},
    {status::NotReadable, "file not readable"},
    {status::NotARecording, "not a recording"},
    {status::TooLong, "recording too long"},
    {status::OutOfMemory, "not enough memory"},
    {status::BadName, "bad file name"},
    {status::BadRequest, "the player did not understand the call"},
    {status::Busy, "the player is busy with another program"},
    {status::NoAnswer, "the player does not answer"},
    {status::NotThisPlayer, "the player was restarted"},
    {status::OtherUser, "the player belongs to another user"},
    {status::SoundFailed, "no sound output could be opened"},
    {status::OutputFailed, "the sound output failed"},
    {status::OutputStalled, "the sound server took no sound"},
    {status::ResamplerFailed, "a block's speed could not be made"},
    {status::Gone, "the player is not resident any more"},
    {status::RecordingChanged, "the recording has changed since it was loaded"},
    {status::NotReloaded, "the restarted player could not load the recording"},
};

inline const char* TextOfStatus(uint8_t number) {
  for (const auto& s : kStatusTexts)
    if (s.number == number) return s.text;
  return "unknown error";
}

// ---- The call socket ----------------------------------------------------
// One connection per call. The caller sends one request; the player answers
// Accepted at once when it takes the call, Progress every kProgressMs while
// it loads or plays, then Finished; an error is a Finished with the error
// status. The caller stops a play by shutting down its sending side (or by
// sending anything); the player then drops the sound and answers Finished.
// A caller that hears nothing for kSilenceMs gives the call up and hangs
// up; the player drops a call whose caller has hung up. All numbers are
// little-endian.
//
// Identify (call 3) asks who listens: the player answers it at once, during
// a load or a play too, with a Finished and no Accepted: Done when the image
// that the request names (device and inode; no segment, blocks or texts) is
// its own, else 10. The lock's holder that answers so is the player.
//
// Window (call 4) makes the 64 blocks cover only part of the loaded
// recording: its name is 8 bytes, the window's start and end in hundredths
// of a second (4 each). Positions then count from the window's start, in the
// unit that fits the window; RecordingStart and RecordingEnd give the
// window's start and end. A load sets the whole recording again.
//
// Request: "MRLD", version (1 byte), call (1 byte: 1 load, 2 play, 3 identify, 4 window),
//   segment (2), memory image device (8) and inode (8),
//   first block (2), last block (2), working directory length (2),
//   name length (2), [version 4: text length (2)], then the working
//   directory, the name and the text bytes. The text names a load's
//   transcript (empty: NAME.TXT beside the recording). Version 3 requests,
//   without a text, are still served; replies keep version 3.
// Reply: "MRLD", version, kind (1 Accepted, 2 Finished, 3 Progress), status, 0;
//   a Progress carries instead (bytes 6-7) the position being heard at the
//   sink, its output's latency taken into account, or kNothingHeard (during
//   a load, before the sound reaches the sink, into a file);
//   or kind 4 WavFile, then the length of a path (2) and the path: a play
//   that went into this WAV file because no sound server or device answered;
//   or kind 5 Notice, then the length of a text (2) and the text: why the
//   player could not record the listener's takes in this play.
//   During a pause that is recorded, a Progress carries kYourTurn instead of
//   a position, and kYourTake while that take is played back.

// How often a load or a play reports its progress: the socket's Progress
// replies, and the play loop's progress calls in every program.
constexpr uint8_t kVersion = 4;      // of the requests sent
constexpr uint8_t kOldVersion = 3;   // requests without a text, still served
constexpr uint8_t kReplyVersion = 3;
constexpr int kProgressMs = 100;
constexpr uint16_t kNothingHeard = 0xFFFF;
constexpr uint16_t kYourTurn = 0xFFFE;
constexpr uint16_t kYourTake = 0xFFFD;
constexpr int kSilenceMs = 2000;
constexpr size_t kRequestHeader = 34;
constexpr size_t kOldRequestHeader = 32;
constexpr size_t kReplySize = 8;
constexpr size_t kMaxText = 4096;  // longest working directory or name
constexpr size_t kMaxRequest = kRequestHeader + 3 * kMaxText;

enum class Call : uint8_t { Load = 1, Play = 2, Identify = 3, Window = 4 };
enum class ReplyKind : uint8_t { Accepted = 1, Finished = 2, Progress = 3, WavFile = 4, Notice = 5 };

struct Request {
  Call call = Call::Load;
  uint16_t segment = 0;
  uint64_t imageDevice = 0, imageInode = 0;  // identity of the caller's memory file
  int16_t first = 0, last = 0;               // play
  std::string cwd, name;                     // load
  std::string text;  // load: the transcript's name, as the name is given
};

struct Reply {
  ReplyKind kind = ReplyKind::Finished;
  uint8_t status = status::Done;
  size_t textLength = 0;  // WavFile, Notice: the text's bytes that follow
  uint16_t heard = kNothingHeard;  // Progress
};

namespace detail {
inline void Put(std::vector<uint8_t>& b, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline uint64_t Get(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}
constexpr uint8_t kMagic[4] = {'M', 'R', 'L', 'D'};
}  // namespace detail

inline std::vector<uint8_t> EncodeRequest(const Request& r) {
  std::vector<uint8_t> b(detail::kMagic, detail::kMagic + 4);
  b.push_back(kVersion);
  b.push_back(uint8_t(r.call));
  detail::Put(b, r.segment, 2);
  detail::Put(b, r.imageDevice, 8);
  detail::Put(b, r.imageInode, 8);
  detail::Put(b, uint16_t(r.first), 2);
  detail::Put(b, uint16_t(r.last), 2);
  detail::Put(b, r.cwd.size(), 2);
  detail::Put(b, r.name.size(), 2);
  detail::Put(b, r.text.size(), 2);
  b.insert(b.end(), r.cwd.begin(), r.cwd.end());
  b.insert(b.end(), r.name.begin(), r.name.end());
  b.insert(b.end(), r.text.begin(), r.text.end());
  return b;
}

// The window call's name: start and end in hundredths of a second.
constexpr size_t kWindowBytes = 8;
inline std::string WindowName(uint32_t from, uint32_t to) {
  std::vector<uint8_t> b;
  detail::Put(b, from, 4);
  detail::Put(b, to, 4);
  return std::string(b.begin(), b.end());
}
inline void WindowOf(const std::string& name, uint32_t& from, uint32_t& to) {
  const auto* p = reinterpret_cast<const uint8_t*>(name.data());
  from = uint32_t(detail::Get(p, 4));
  to = uint32_t(detail::Get(p + 4, 4));
}

enum class Parse { Complete, NeedMore, Malformed };

// Parses a request from the bytes received so far. A request is malformed
// when its header is wrong at any byte, its texts are too long, or a play or
// an identify carries texts, a window's are not its 8 bytes, or a call
// but a play carries blocks.
inline Parse DecodeRequest(const uint8_t* p, size_t n, Request& out) {
  size_t check = n < 4 ? n : 4;
  for (size_t i = 0; i < check; ++i)
    if (p[i] != detail::kMagic[i]) return Parse::Malformed;
  if (n >= 5 && p[4] != kVersion && p[4] != kOldVersion) return Parse::Malformed;
  if (n >= 6 && (p[5] < uint8_t(Call::Load) || p[5] > uint8_t(Call::Window)))
    return Parse::Malformed;
  const size_t header = n >= 5 && p[4] == kOldVersion ? kOldRequestHeader : kRequestHeader;
  if (n < header) return Parse::NeedMore;
  size_t cwdLength = detail::Get(p + 28, 2), nameLength = detail::Get(p + 30, 2);
  size_t textLength = header == kRequestHeader ? detail::Get(p + 32, 2) : 0;
  if (cwdLength > kMaxText || nameLength > kMaxText || textLength > kMaxText) return Parse::Malformed;
  Request r;
  r.call = Call(p[5]);
  r.segment = uint16_t(detail::Get(p + 6, 2));
  r.imageDevice = detail::Get(p + 8, 8);
  r.imageInode = detail::Get(p + 16, 8);
  r.first = int16_t(detail::Get(p + 24, 2));
  r.last = int16_t(detail::Get(p + 26, 2));
  const bool window = r.call == Call::Window;
  if (window ? cwdLength || nameLength != kWindowBytes || textLength
             : r.call != Call::Load && (cwdLength || nameLength || textLength))
    return Parse::Malformed;
  if (r.call != Call::Play && (r.first || r.last)) return Parse::Malformed;
  size_t total = header + cwdLength + nameLength + textLength;
  if (n < total) return Parse::NeedMore;
  if (n > total) return Parse::Malformed;
  const char* texts = reinterpret_cast<const char*>(p + header);
  r.cwd.assign(texts, cwdLength);
  r.name.assign(texts + cwdLength, nameLength);
  r.text.assign(texts + cwdLength + nameLength, textLength);
  out = std::move(r);
  return Parse::Complete;
}

inline std::vector<uint8_t> EncodeReply(const Reply& r) {
  std::vector<uint8_t> b(detail::kMagic, detail::kMagic + 4);
  b.push_back(kReplyVersion);
  b.push_back(uint8_t(r.kind));
  if (r.kind == ReplyKind::Progress) {
    detail::Put(b, r.heard, 2);
  } else {
    b.push_back(r.status);
    b.push_back(0);
  }
  return b;
}

inline std::vector<uint8_t> EncodeText(ReplyKind kind, std::string_view path) {
  if (path.size() > kMaxText) path = path.substr(path.size() - kMaxText);
  std::vector<uint8_t> b(detail::kMagic, detail::kMagic + 4);
  b.push_back(kReplyVersion);
  b.push_back(uint8_t(kind));
  detail::Put(b, path.size(), 2);
  b.insert(b.end(), path.begin(), path.end());
  return b;
}

inline std::vector<uint8_t> EncodeWavFile(std::string_view path) { return EncodeText(ReplyKind::WavFile, path); }
inline std::vector<uint8_t> EncodeNotice(std::string_view text) { return EncodeText(ReplyKind::Notice, text); }

// False when the eight bytes are not a reply of this version. A WavFile
// reply gives the length of the path that follows.
inline bool DecodeReply(const uint8_t* p, Reply& out) {
  for (int i = 0; i < 4; ++i)
    if (p[i] != detail::kMagic[i]) return false;
  if (p[4] != kReplyVersion || p[5] < uint8_t(ReplyKind::Accepted) || p[5] > uint8_t(ReplyKind::Notice))
    return false;
  out.kind = ReplyKind(p[5]);
  out.textLength = 0;
  if (out.kind == ReplyKind::WavFile || out.kind == ReplyKind::Notice) {
    out.status = status::Done;
    out.textLength = size_t(detail::Get(p + 6, 2));
    return out.textLength <= kMaxText;
  }
  if (out.kind == ReplyKind::Progress) {
    out.status = status::Done;
    out.heard = uint16_t(detail::Get(p + 6, 2));
    return true;
  }
  if (p[7] != 0) return false;
  out.status = p[6];
  return true;
}

}  // namespace mireldon
