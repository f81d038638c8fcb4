/*
 * Carries one call over a Unix stream socket: connect, check the peer, send the request, then read
 * replies until Finished. CallPlayer runs these steps in order, and each starts only when the one
 * before returned CallEnd::Finished, which between steps means just that it went well. Connecting
 * and sending share one deadline; AwaitFinished starts with what is left of it and renews it with
 * each reply. The CallResult is filled in along the way, so `peer` and `heard` can be set even
 * when the call fails later.
 */
#include "os/player_call.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace os {

namespace {

// After this side must end, a stopped call gets this long to finish.
constexpr auto kEndingTime = std::chrono::milliseconds(100);

struct Closer {
  int fd;
  ~Closer() { close(fd); }
};

// Connects `fd` to `path`; a full queue is tried again until `deadline`.
CallEnd Connect(int fd, const std::string& path, Clock::time_point deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy includes the ending zero; CallPlayer has already turned away paths that leave no room
  // for it.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  while (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    if (errno == ENOENT || errno == ECONNREFUSED) return CallEnd::NobodyListens;
    if (errno != EAGAIN) return CallEnd::Unreachable;
    if (Clock::now() >= deadline) return CallEnd::Silent;  // a player that takes no calls
    // With nothing to watch, this is a pause of 10 ms before the next try.
    poll(nullptr, 0, 10);
  }
  return CallEnd::Finished;
}

CallEnd CheckPeer(int fd, pid_t expected, pid_t& peer) {
  struct ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.uid != getuid())
    return CallEnd::OtherUser;
  peer = cred.pid;
  // An `expected` of 0 or -1, LockHolder's answer for an unknown process, skips the comparison.
  return expected > 0 && peer != expected ? CallEnd::NotTheHolder : CallEnd::Finished;
}

CallEnd SendAll(int fd, const std::vector<uint8_t>& bytes, Clock::time_point deadline, bool& heard) {
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      pollfd p{fd, POLLOUT, 0};
      // Past the deadline Left gives 0, so poll only looks, and a socket still full ends the call
      // as Silent.
      if (poll(&p, 1, Left(deadline)) == 0) return CallEnd::Silent;
    } else {
      // A peer that hung up has answered, if only by going: it is not a
      // stopped player, whose connections stay open.
      heard = n < 0 && (errno == EPIPE || errno == ECONNRESET);
      return heard ? CallEnd::HungUp : CallEnd::Unreachable;
    }
  }
  return CallEnd::Finished;
}

// The player answers Accepted, then Progress a few times a second until
// Finished.
void AwaitFinished(int fd, Clock::time_point deadline, std::chrono::milliseconds silence,
                   const CallWatch& watch, CallResult& r) {
  bool stopping = false, ending = false;
  // Once asked to stop, the call ends within `silence` whatever the player
  // says: Progress from a player stuck in a read must not hold the caller.
  Clock::time_point latest = Clock::time_point::max();
  // The first stop hangs up the sending half and fixes `latest`. A later one with `end` can still
  // shorten the wait: with a silence of 2000 ms, a stop at 0 sets the deadline to 2000, and an end
  // at 500 brings it to 600. Further ends move nothing.
  auto stop = [&](bool end) {
    if (!stopping) {
      shutdown(fd, SHUT_WR);
      latest = Clock::now() + silence;
      deadline = std::min(deadline, latest);
    }
    stopping = true;
    if (end && !ending) deadline = std::min(deadline, Clock::now() + kEndingTime);
    ending = ending || end;
  };
  std::vector<uint8_t> got;
  for (;;) {
    if (!stopping && watch.stopWaiting && watch.stopWaiting()) stop(false);
    const int timeout = Left(deadline);
    if (timeout == 0) {
      r.end = CallEnd::Silent;
      return;
    }
    // poll passes over negative descriptors. stopFd is dropped once stopping, else a key left
    // unread would wake every round at once.
    pollfd fds[3] = {{fd, POLLIN, 0},
                     {!stopping ? watch.stopFd : -1, POLLIN, 0},
                     {watch.onWake ? watch.wakeFd : -1, POLLIN, 0}};
    if (poll(fds, 3, timeout) < 0) {
      if (errno == EINTR) continue;
      r.end = CallEnd::Unreachable;
      return;
    }
    if (fds[2].revents && watch.onWake()) {
      if (watch.abandonAtWake) {
        r.end = CallEnd::Abandoned;
        return;
      }
      stop(true);
    }
    if (fds[1].revents) stop(false);
    if (!fds[0].revents) continue;
    uint8_t buffer[512];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    r.heard = true;
    // Holds for a closed connection and for an undecodable reply; a later way out overwrites it.
    r.end = CallEnd::HungUp;
    if (n <= 0) return;  // the player has gone
    got.insert(got.end(), buffer, buffer + n);
    // A stream keeps no message borders: one recv may bring half a reply or several. Whole ones
    // are taken here, and the rest waits in `got`.
    while (got.size() >= mireldon::kReplySize) {
      mireldon::Reply reply;
      if (!mireldon::DecodeReply(got.data(), reply)) return;
      const size_t size = mireldon::kReplySize + reply.textLength;
      if (got.size() < size) break;
      if (reply.kind == mireldon::ReplyKind::Finished) {
        r.end = CallEnd::Finished;
        r.status = reply.status;
        return;
      }
      if (reply.kind == mireldon::ReplyKind::Progress && watch.onHeard) watch.onHeard(reply.heard);
      if (reply.kind == mireldon::ReplyKind::WavFile)
        r.wavFile.assign(got.begin() + mireldon::kReplySize, got.begin() + long(size));
      if (reply.kind == mireldon::ReplyKind::Notice)
        r.notice.assign(got.begin() + mireldon::kReplySize, got.begin() + long(size));
      got.erase(got.begin(), got.begin() + long(size));
      // Only a whole reply renews the deadline, never past `latest`, and not at all once this side
      // is ending.
      if (!ending) deadline = std::min(Clock::now() + silence, latest);
    }
  }
}

}  // namespace

int Left(Clock::time_point deadline) {
  // Fractions are cut off, so 0.9 ms left already counts as expired.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms > 0 ? int(ms) : 0;
}

CallResult CallPlayer(const std::string& path, const mireldon::Request& request, pid_t expectedPeer,
                      std::chrono::milliseconds silence, const CallWatch& watch) {
  CallResult r;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return r;  // Unreachable
  // Nonblocking, so that a full queue or buffer comes back as EAGAIN and the deadlines can be
  // kept.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    r.end = CallEnd::NoSocket;
    return r;
  }
  Closer closer{fd};
  const auto deadline = Clock::now() + silence;
  r.end = Connect(fd, path, deadline);
  if (r.end == CallEnd::Finished) r.end = CheckPeer(fd, expectedPeer, r.peer);
  if (r.end == CallEnd::Finished)
    r.end = SendAll(fd, mireldon::EncodeRequest(request), deadline, r.heard);
  if (r.end == CallEnd::Finished) AwaitFinished(fd, deadline, silence, watch, r);
  return r;
}

CallResult Identify(const std::string& path, uint64_t device, uint64_t inode, pid_t holder,
                    std::chrono::milliseconds wait, const CallWatch& watch) {
  mireldon::Request request;
  request.call = mireldon::Call::Identify;
  request.imageDevice = device;
  request.imageInode = inode;
  return CallPlayer(path, request, holder, wait, watch);
}

}  // namespace os
