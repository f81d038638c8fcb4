#include "mireldon/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>
#include <new>

#include "mireldon/image.h"
#include "mireldon/play.h"
#include "contract/dos_names.h"
#include "mireldon/tables.h"

namespace mireldon {

namespace {

constexpr int kRequestMilliseconds = 2000;  // a caller must send its request at once

bool SameUser(int fd) {
  struct ucred cred{};
  socklen_t length = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == getuid();
}

void Send(int fd, ReplyKind kind, uint8_t result) {
  std::vector<uint8_t> b = EncodeReply(Reply{kind, result});
  // Eight bytes into an empty socket buffer; a caller that has gone is no error.
  (void)!send(fd, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void PutPosition(uint8_t* area, uint16_t offset, uint32_t value) {
  area[offset] = uint8_t(value & 0xFF);
  area[offset + 1] = uint8_t(value >> 8);
}

}  // namespace

void Server::Run() {
  while (!stop_) {
    pollfd p{in_.listenFd, POLLIN, 0};
    int n = ppoll(&p, 1, nullptr, &waitMask_);
    if (n < 0 && errno != EINTR) {
      Log("waiting for calls: %s", std::strerror(errno));
      return;
    }
    if (n <= 0 || stop_) continue;
    int client = accept4(in_.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) continue;
    Serve(client);
    close(client);
  }
}

void Server::Serve(int client) {
  if (!SameUser(client)) {
    Send(client, ReplyKind::Finished, status::OtherUser);
    return;
  }
  Request request;
  uint8_t result = ReadRequest(client, request);
  if (result == status::Done) result = Check(request);
  if (result != status::Done) {
    // The caller writes the status: the call may not even be for this image.
    Send(client, ReplyKind::Finished, result);
    return;
  }
  Send(client, ReplyKind::Accepted, status::Done);
  result = request.call == Call::Load ? Load(request) : Play(client, request);
  Send(client, ReplyKind::Finished, result);
}

uint8_t Server::ReadRequest(int client, Request& request) {
  std::vector<uint8_t> bytes;
  uint8_t buffer[kMaxRequest + 1];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestMilliseconds);
  for (;;) {
    Parse parse = DecodeRequest(bytes.data(), bytes.size(), request);
    if (parse == Parse::Complete) return status::Done;
    if (parse == Parse::Malformed) return status::BadRequest;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return status::BadRequest;
    pollfd p{client, POLLIN, 0};
    int n = poll(&p, 1, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return status::BadRequest;
    ssize_t got = recv(client, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return status::BadRequest;  // the caller went before its request was whole
    bytes.insert(bytes.end(), buffer, buffer + got);
    if (bytes.size() > kMaxRequest) return status::BadRequest;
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

uint8_t Server::Load(const Request& request) {
  uint8_t* area = AreaOf(in_.image);
  uint8_t result;
  if (request.name.empty() || request.name.find('\0') != std::string::npos) {
    result = status::BadName;
  } else {
    Recording fresh;
    result = DecodeRecording(WithFoldedCase(ResolveName(request.cwd, request.name)), fresh);
    if (result == status::Done) {
      try {
        if (snapToPauses_) fresh.pauses = FindPauses(fresh.samples.data(), fresh.samples.size(), fresh.rate);
      } catch (const std::bad_alloc&) {
        result = status::OutOfMemory;
      }
    }
    if (result == status::Done) {
      recording_ = std::move(fresh);
      PutPosition(area, area::RecordingStart, 0);
      PutPosition(area, area::RecordingEnd,
                  uint32_t(EndPosition(recording_.samples.size(), recording_.rate)));
    }
  }
  area[area::LoadStatus] = result;
  return result;
}

uint8_t Server::Play(int client, const Request& request) {
  if (recording_.Empty()) return status::NotARecording;
  // The tables as they stand when the call comes; the caller waits meanwhile.
  uint8_t tables[area::Size];
  std::memcpy(tables, AreaOf(in_.image), sizeof tables);
  return PlayBlocks(out_, renderer_, recording_, tables, request.first, request.last,
                    {nullptr, [&] { return KeepPlaying(client); }, nullptr})
      .status;
}

// Between two chunks: stop when told to or when the caller has gone, and
// turn away whoever calls meanwhile.
bool Server::KeepPlaying(int client) {
  pollfd p[2] = {{client, POLLIN | POLLRDHUP, 0}, {in_.listenFd, POLLIN, 0}};
  timespec now{0, 0};
  if (ppoll(p, 2, &now, &waitMask_) > 0) {
    if (p[1].revents & POLLIN) TurnAwayCallers();
    if (p[0].revents) return false;
  }
  return !stop_;
}

void Server::TurnAwayCallers() {
  for (int caller; (caller = accept4(in_.listenFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    Send(caller, ReplyKind::Finished, SameUser(caller) ? status::Busy : status::OtherUser);
    close(caller);
  }
}

}  // namespace mireldon
