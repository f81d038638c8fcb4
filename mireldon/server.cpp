#include "mireldon/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <thread>

#include "mireldon/play.h"
#include "contract/dos_names.h"
#include "mireldon/image.h"
#include "mireldon/log.h"
#include "mireldon/prepare.h"
#include "mireldon/tables.h"
#include "mireldon/words.h"
#include "os/image_guard.h"

namespace mireldon {

namespace {

constexpr auto kRequestTime = std::chrono::milliseconds(2000);  // a caller must send its request at once
constexpr int kLevelsMs = 100;  // how often the levels of a recording being measured are written
constexpr int kHeardMs = 10;    // how often a play looks whether the block heard has changed

bool SameUser(int fd) {
  struct ucred cred{};
  socklen_t length = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == getuid();
}

void SendBytes(int fd, const std::vector<uint8_t>& b) {
  // A few bytes into a socket buffer that the caller keeps reading; a caller
  // that has gone is no error.
  (void)!send(fd, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void Send(int fd, ReplyKind kind, uint8_t result) { SendBytes(fd, EncodeReply(Reply{kind, result})); }

// The caller has closed its end: nobody waits for the call any more.
bool CallerGone(int fd) {
  pollfd p{fd, 0, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
}

void Put(uint8_t* area, uint16_t offset, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) area[offset + i] = uint8_t(value >> (8 * i));
}

// The positions of a loaded recording's window, and past the area its unit,
// rate and length.
void PutLoaded(uint8_t* area, const Recording& r) {
  const uint64_t frames = r.Frames();
  Put(area, area::RecordingStart, 0, 2);
  Put(area, area::RecordingEnd, EndPosition(r.WindowFrames(), r.rate, r.unit), 2);
  Put(area, loaded::PositionUnit, r.unit, 2);
  Put(area, loaded::Rate, uint32_t(r.rate), 4);
  Put(area, loaded::Frames, frames, 8);
}

const char* CallName(Call c) {
  return c == Call::Load ? "load" : c == Call::Window ? "window" : "play";
}

}  // namespace

Server::Server(Installation& in, Output& out, const volatile sig_atomic_t& stop,
               const sigset_t& waitMask, bool wavIsFallback, SoundOptions sound,
               TakeSettings takes)
    : in_(in),
      out_(out),
      wavIsFallback_(wavIsFallback),
      snapToPauses_(sound.snapToPauses || sound.snapToWords),
      snapToWords_(sound.snapToWords),
      sound_(sound),
      stop_(stop),
      waitMask_(waitMask),
      takes_(std::move(takes)) {
  os::GuardImage(in_.image, kImageSize);
  renderer_.KeepPitch(sound.keepPitch);
  renderer_.SlowPauses(sound.slowPauses);
  renderer_.TurnPauses(sound.turnPauses);
  // Whatever happens to the files of the directory (the image cut short,
  // replaced, removed) wakes the idle server, which then looks at the image.
  changes_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (changes_ >= 0 &&
      inotify_add_watch(changes_, in_.directory.c_str(),
                        IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
    close(changes_);
    changes_ = -1;
  }
}

// The image stays guarded: Uninstall still writes to it.
Server::~Server() {
  if (changes_ >= 0) close(changes_);
  for (auto& c : connections_) close(c.fd);
  if (whole_) close(whole_->fd);
}

void Server::Run() {
  while (!stop_) {
    if (!KeepImage()) return;
    if (whole_) {
      Whole call = std::move(*whole_);
      whole_.reset();
      Serve(call);
      close(call.fd);
      continue;
    }
    pollfd extra[2] = {{changes_, POLLIN, 0}, {aligner_.Fd(), POLLIN, 0}};
    int timeout = NextDeadlineMs();
    if (!levels_.Done() || preparing_) timeout = timeout < 0 ? kLevelsMs : std::min(timeout, kLevelsMs);
    Pump(timeout, false, extra, 2);
    levels_.Write(in_.image, kSegment, recording_);
    if (preparing_ && !Preparing(recording_)) {
      preparing_ = false;
      PutStatusLine(in_, "preparing", "");
    }
    if (extra[0].revents) {
      char events[4096];
      while (read(changes_, events, sizeof events) > 0) {
      }
    }
    if (extra[1].revents && aligner_.Read()) {
      PutWords();
      const AlignerReport& r = aligner_.Report();
      if (aligner_.Fd() < 0 && r.state == words::Failed)
        Log("the transcript could not be aligned: %s", r.failure.c_str());
      if (aligner_.Fd() < 0 && r.state == words::NoMatch)
        Log("the text does not match the recording: %d %% of its words placed", r.score);
    }
  }
}

// ---- Connections --------------------------------------------------------

void Server::Pump(int timeoutMs, bool serving, pollfd* extra, size_t extraCount) {
  std::vector<pollfd> fds;
  fds.reserve(1 + connections_.size() + extraCount);
  fds.push_back({in_.listenFd, POLLIN, 0});
  for (const auto& c : connections_) fds.push_back({c.fd, POLLIN, 0});
  for (size_t i = 0; i < extraCount; ++i) fds.push_back(extra[i]);
  timespec limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
  int n = ppoll(fds.data(), fds.size(), timeoutMs < 0 ? nullptr : &limit, &waitMask_);
  if (n < 0 && errno != EINTR) Log("waiting for calls: %s", std::strerror(errno));
  const size_t held = connections_.size();
  for (size_t i = 0; i < extraCount; ++i) extra[i].revents = n > 0 ? fds[1 + held + i].revents : 0;
  if (n > 0) {
    // In the order they came, so that of requests that become whole
    // together the earliest is the one served.
    for (size_t i = 0, at = 0; i < held; ++i)
      if (!fds[1 + i].revents || Receive(at, serving)) ++at;
    if (fds[0].revents & POLLIN) AcceptAll();
  }
  ExpireRequests();
}

void Server::AcceptAll() {
  for (int fd; (fd = accept4(in_.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
    if (!SameUser(fd)) {
      Send(fd, ReplyKind::Finished, status::OtherUser);
      close(fd);
      continue;
    }
    // Whoever holds connections open without sending makes room for newcomers.
    if (connections_.size() >= kMaxConnections) Close(0);
    connections_.push_back({fd, {}, Clock::now() + kRequestTime});
  }
}

bool Server::Receive(size_t index, bool serving) {
  Connection& c = connections_[index];
  uint8_t buffer[kMaxRequest + 1];
  bool ended = false;  // the caller has sent all it will
  for (;;) {
    ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (got <= 0) {
      ended = true;
      break;
    }
    c.bytes.insert(c.bytes.end(), buffer, buffer + got);
    if (c.bytes.size() > kMaxRequest) break;
  }
  Request request;
  switch (DecodeRequest(c.bytes.data(), c.bytes.size(), request)) {
    case Parse::NeedMore:
      if (!ended && c.bytes.size() <= kMaxRequest) return true;
      [[fallthrough]];
    case Parse::Malformed:
      Send(c.fd, ReplyKind::Finished, status::BadRequest);
      break;
    case Parse::Complete:
      if (request.call == Call::Identify) {  // whatever runs
        bool own = request.imageDevice == in_.imageDevice && request.imageInode == in_.imageInode;
        Send(c.fd, ReplyKind::Finished, own ? status::Done : status::NotThisPlayer);
        break;
      }
      // One call at a time, and one waiting to be served next at most: one
      // that would wait longer is told now, while its caller still listens.
      // A waiting one whose caller has gone holds nobody up.
      if (whole_ && CallerGone(whole_->fd)) {
        Log("dropped a %s call: its caller had hung up", CallName(whole_->request.call));
        close(whole_->fd);
        whole_.reset();
      }
      if (serving || whole_) {
        Send(c.fd, ReplyKind::Finished, status::Busy);
        break;
      }
      whole_ = Whole{c.fd, std::move(request)};
      connections_.erase(connections_.begin() + long(index));
      return false;
  }
  Close(index);
  return false;
}

void Server::Close(size_t index) {
  close(connections_[index].fd);
  connections_.erase(connections_.begin() + long(index));
}

void Server::ExpireRequests() {
  const auto now = Clock::now();
  for (size_t i = connections_.size(); i-- > 0;)
    if (connections_[i].deadline <= now) {
      Send(connections_[i].fd, ReplyKind::Finished, status::BadRequest);
      Close(i);
    }
}

int Server::NextDeadlineMs() const {
  if (connections_.empty()) return -1;
  auto first = std::min_element(connections_.begin(), connections_.end(),
                                [](const auto& a, const auto& b) { return a.deadline < b.deadline; });
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(first->deadline - Clock::now());
  return int(std::clamp<long>(ms.count() + 1, 0, 60000));
}

// ---- Calls --------------------------------------------------------------

void Server::Serve(const Whole& call) {
  uint8_t result = Check(call.request);
  if (result != status::Done) {
    // The caller writes the status: the call may not even be for this image.
    Send(call.fd, ReplyKind::Finished, result);
    return;
  }
  if (CallerGone(call.fd)) {
    Log("dropped a %s call: its caller had hung up", CallName(call.request.call));
    return;
  }
  Send(call.fd, ReplyKind::Accepted, status::Done);
  Watch watch;
  watch.client = call.fd;
  watch.play = call.request.call == Call::Play;
  watch.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread watcher;
  if (watch.wake >= 0) watcher = std::thread([&] { Watcher(watch); });
  switch (call.request.call) {
    case Call::Load: result = Load(call.request, watch); break;
    case Call::Window: result = SetWindow(call.request); break;
    default: result = Play(call.request, watch); break;
  }
  if (watcher.joinable()) {
    uint64_t one = 1;
    (void)!write(watch.wake, &one, sizeof one);
    watcher.join();
  }
  if (watch.wake >= 0) close(watch.wake);
  // A play logs its own failures, with their causes.
  if (result != status::Done && call.request.call == Call::Load)
    Log("load of %s: %s", call.request.name.c_str(), TextOfStatus(result));
  if (!watch.hungUp) Send(call.fd, ReplyKind::Finished, result);
}

namespace {

// Reads of recordings, counted: a load moves while they come back, and so
// does a play of a recording read from its file.
std::atomic<uint64_t> reads{0};

ssize_t CountedRead(int fd, void* buffer, size_t n, off_t at) {
  ssize_t got = pread(fd, buffer, n, at);
  reads.fetch_add(1, std::memory_order_relaxed);
  return got;
}

}  // namespace

uint64_t Server::Moved(const Watch& watch) {
  return watch.moved.load(std::memory_order_relaxed) + reads.load(std::memory_order_relaxed);
}

// While a call runs: progress to the caller, its stop or hang-up noted, and
// everybody else answered.
void Server::Watcher(Watch& watch) {
  auto last = Clock::now(), movedAt = last;
  uint64_t seen = Moved(watch);
  int toldBlock = 0;
  for (;;) {
    pollfd extra[2] = {{watch.wake, POLLIN, 0}, {watch.client, POLLIN | POLLRDHUP, 0}};
    if (watch.stopAsked) extra[1].events = 0;  // hang-ups are still reported
    if (watch.hungUp) extra[1].fd = -1;
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last).count();
    long wait = std::max<long>(0, kProgressMs - since);
    Pump(int(watch.play ? std::min<long>(wait, kHeardMs) : wait), true, extra, 2);
    if (extra[0].revents) return;
    if (extra[1].revents & (POLLHUP | POLLERR)) watch.hungUp = true;
    if (extra[1].revents) watch.stopAsked = true;
    if (stop_) watch.stopAsked = true;  // being unloaded
    const auto now = Clock::now();
    if (uint64_t m = Moved(watch); m != seen) seen = m, movedAt = now;
    // The play does not change the recording: its levels may go on meanwhile.
    if (watch.play) levels_.Write(in_.image, kSegment, recording_);
    // A new block heard is told at once, so that the editor's marker follows the sound.
    const uint32_t heard = watch.heard.load();
    const int heardBlock = int(heard >> 16);
    const bool newBlock = heardBlock != 0 && heardBlock != toldBlock;
    if ((newBlock || now - last >= std::chrono::milliseconds(kProgressMs)) && !watch.hungUp) {
      // A call whose work has not moved for 750 ms (a read that blocks on
      // a file system that stopped answering) sends nothing: its caller's
      // limit gives it up with "does not answer".
      if (now - movedAt < kStillMoving) {
        Reply progress{ReplyKind::Progress};
        progress.heard = heardBlock ? uint16_t(heard) : kNothingHeard;
        if (const int turn = watch.turn.load()) progress.heard = turn == 1 ? kYourTurn : kYourTake;
        SendBytes(watch.client, EncodeReply(progress));
        toldBlock = heardBlock;
      }
      last = now;
    }
  }
}

// The caller's names are DOS names, which ignore letter case: when the name
// does not exist as given, the one entry of its directory that differs only
// in case is loaded instead.
std::string Server::WithFoldedCase(const std::string& path) {
  std::error_code error;
  if (path.empty() || std::filesystem::exists(std::filesystem::symlink_status(path, error)))
    return path;
  std::vector<std::string> names;
  const auto parent = std::filesystem::path(path).parent_path();
  for (std::filesystem::directory_iterator it(parent, error), end; !error && it != end;
       it.increment(error))
    names.push_back(it->path().filename().string());
  return platform::CaseFoldedPath(path, names).value_or(path);
}

uint8_t Server::Check(const Request& request) const {
  if (request.segment != kSegment || request.imageDevice != in_.imageDevice ||
      request.imageInode != in_.imageInode)
    return status::NotThisPlayer;
  if (request.call == Call::Play &&
      !(1 <= request.first && request.first <= request.last && request.last <= 64))
    return status::BadRequest;
  return status::Done;
}

uint8_t Server::Load(const Request& request, Watch& watch) {
  uint8_t result;
  Recording fresh;
  std::string path;
  if (request.name.empty() || request.name.find('\0') != std::string::npos ||
      request.text.find('\0') != std::string::npos) {
    result = status::BadName;
  } else {
    try {
      path = WithFoldedCase(ResolveName(request.cwd, request.name));
      result = DecodeRecording(path, fresh, kMaxHeldBytes, CountedRead);
      if (result == status::Done) PrepareSound(fresh, sound_);
      if (result == status::Done) FollowBlocks(fresh, snapToPauses_);
    } catch (const std::bad_alloc&) {
      result = status::OutOfMemory;
    }
  }
  // Nobody waits for this load any more: the caller has reported it failed,
  // so the image stays as the caller believes it is.
  if (watch.hungUp || CallerGone(watch.client)) {
    watch.hungUp = true;
    Log("dropped the load of %s: its caller had hung up", request.name.c_str());
    return result;
  }
  uint8_t* area = AreaOf(in_.image);
  if (result == status::Done) {
    recording_ = std::move(fresh);
    PutLoaded(area, recording_);
    PutStatusLine(in_, "recording", path);
    PutStatusLine(in_, "window", "");
    preparing_ = Preparing(recording_);
    PutStatusLine(in_, "preparing", preparing_ ? "yes" : "");
    levels_.Restart(in_.image, kSegment);
    levels_.Write(in_.image, kSegment, recording_);
    StartAligning(request, path);
  }
  area[area::LoadStatus] = result;
  return result;
}

uint8_t Server::SetWindow(const Request& request) {
  if (recording_.Empty()) return status::NotARecording;
  uint32_t from, to;
  WindowOf(request.name, from, to);
  const uint8_t result = mireldon::SetWindow(recording_, from, to);
  if (result != status::Done) return result;
  wordsSnapped_ = false;
  FollowBlocks(recording_, snapToPauses_);
  auto time = [](uint64_t hundredths) {
    char t[32];
    std::snprintf(t, sizeof t, "%llu:%02llu:%02llu.%02llu", (unsigned long long)(hundredths / 360000),
                  (unsigned long long)(hundredths / 6000 % 60), (unsigned long long)(hundredths / 100 % 60),
                  (unsigned long long)(hundredths % 100));
    return std::string(t);
  };
  const uint64_t end = uint64_t(from) + recording_.WindowFrames() * 100 / uint64_t(recording_.rate);
  PutStatusLine(in_, "window", time(from) + " - " + time(end));
  uint8_t* area = AreaOf(in_.image);
  PutLoaded(area, recording_);
  levels_.Restart(in_.image, kSegment);
  levels_.Write(in_.image, kSegment, recording_);
  return result;
}

uint8_t Server::Play(const Request& request, Watch& watch) {
  if (recording_.Empty()) return status::NotARecording;
  // A streamed recording's envelope (and with the options, its cleaned
  // frames and its loudness) comes in the background: until then its
  // boundaries stay on the grid and it plays as it is. Once the words are
  // in, the boundaries go between them.
  if (snapToWords_) SnapToWords();
  FollowBlocks(recording_, snapToPauses_ && !wordsSnapped_);
  // The tables as they stand when the call comes; the caller waits meanwhile.
  uint8_t tables[area::Size];
  std::memcpy(tables, AreaOf(in_.image), sizeof tables);
  // A play that went into a WAV file only because nothing else answered
  // tells its caller where.
  const std::string before = out_.LastFile();
  PlayControl control;
  control.stop = &watch.stopAsked;
  control.keepGoing = [&] { return !stop_; };
  control.moved = &watch.moved;
  auto heard = [&](int block, uint16_t position) { watch.heard = uint32_t(block) << 16 | position; };
  if (takes_.record) {
    control.takes = &takes_;
    control.turn = [&](TakeSession::Turn t) { watch.turn = int(t); };
    control.notice = [&](const std::string& why) {
      Log("%s", why.c_str());
      if (!watch.hungUp) SendBytes(watch.client, EncodeNotice(why));
    };
  }
  const uint8_t result =
      PlayBlocks(out_, renderer_, recording_, tables, request.first, request.last, control, heard).status;
  if (wavIsFallback_ && !watch.hungUp && out_.LastFile() != before && !out_.LastFile().empty())
    SendBytes(watch.client, EncodeWavFile(out_.LastFile()));
  return result;
}

// A truncated, replaced or removed image is put back fresh, as a restart
// would; callers then find the new one. False when that fails too.
bool Server::KeepImage() {
  const bool lost = os::ImageLost(in_.image);
  if (!lost && ImageInPlace(in_)) return true;
  Log("the memory image %s; putting a fresh one in place",
      lost ? "was cut short under the player" : "was changed or removed");
  std::string error;
  void* old = in_.image;
  if (!RenewImage(in_, error)) {
    Log("%s; unloading", error.c_str());
    return false;
  }
  os::UnguardImage(old);
  os::GuardImage(in_.image, kImageSize);
  if (!recording_.Empty()) {
    uint8_t* area = AreaOf(in_.image);
    PutLoaded(area, recording_);
    levels_.Restart(in_.image, kSegment);
    levels_.Write(in_.image, kSegment, recording_);
    area[area::LoadStatus] = status::Done;
    PutWords();
  }
  return true;
}

// ---- The transcript -----------------------------------------------------

// The text the load names, else NAME.TXT beside the recording, letter case
// found as for the recording; nothing to align when there is neither.
void Server::StartAligning(const Request& request, const std::string& recording) {
  aligner_.Stop();
  wordsSnapped_ = false;
  std::string text;
  if (!request.text.empty()) {
    text = WithFoldedCase(ResolveName(request.cwd, request.text));
  } else {
    text = WithFoldedCase(TranscriptBeside(recording));
    std::error_code error;
    if (!std::filesystem::is_regular_file(text, error)) text.clear();
  }
  if (!text.empty() && !aligner_.Start(AlignerProgram(), recording, text))
    Log("aligning %s: %s", text.c_str(), aligner_.Report().failure.c_str());
  PutWords();
}

void Server::PutWords() {
  const AlignerReport& r = aligner_.Report();
  uint8_t* area = AreaOf(in_.image);
  const std::string path = r.state == words::Done || r.state == words::NoMatch ? r.cache
                           : r.state == words::Running                        ? r.partial
                                                                               : "";
  const size_t length = path.size() <= words::MaxPath ? path.size() : 0;
  area[words::State] = r.state;
  area[words::Score] = uint8_t(r.score);
  Put(area, words::Progress, uint16_t(r.permille), 2);
  Put(area, words::Placed, r.placed, 4);
  Put(area, words::Total, r.total, 4);
  Put(area, words::Unknown, r.unknown, 4);
  Put(area, words::PathLength, length, 2);
  area[words::FromCache] = r.cached;
  std::memcpy(area + words::Path, path.data(), length);
}

// Once the words are in, the boundaries go between them; until then, and
// for a text that does not match, they snap to pauses.
void Server::SnapToWords() {
  const AlignerReport& r = aligner_.Report();
  if (wordsSnapped_ || r.state != words::Done) return;
  if (auto a = ReadCache(r.cache)) {
    recording_.pauses = WordSnap(recording_, a->words);
    wordsSnapped_ = true;
  }
}

}  // namespace mireldon
