/*
 * Ties curl's multi-socket interface to an epoll set. Curl says through OnSocket what it wants of
 * each descriptor and through OnTimer when it next needs a call; wanted_, watched_ and timerAt_
 * hold this between calls. Wait sleeps until a socket fires or the timer is due, passes each ready
 * socket to curl, then has RunDue serve the timer. OnOpen and OnClose follow the sockets of
 * attached handles, so that a reused descriptor number does not inherit old notes.
 */
#include "runner/load/CurlSockets.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace runner {

namespace {

constexpr std::uint8_t kIn = 1, kOut = 2;

std::uint32_t EpollMask(std::uint8_t mask) {
  return ((mask & kIn) ? EPOLLIN : 0u) | ((mask & kOut) ? EPOLLOUT : 0u);
}

}  // namespace

CurlSockets::CurlSockets(CURLM* multi) : multi_(multi) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) throw std::runtime_error("cannot watch sockets: out of descriptors");
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

CurlSockets::~CurlSockets() { ::close(epoll_); }

void CurlSockets::Attach(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OnOpen);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, OnClose);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

// Grows the table with 64 entries to spare: descriptor 100 in an empty table makes it 164 long.
// Growing moves the elements, so a reference lasts only until the next At on the same table.
std::uint8_t& CurlSockets::At(std::vector<std::uint8_t>& table, curl_socket_t fd) {
  if (static_cast<std::size_t>(fd) >= table.size()) table.resize(static_cast<std::size_t>(fd) + 64, 0);
  return table[static_cast<std::size_t>(fd)];
}

int CurlSockets::OnSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto& me = *static_cast<CurlSockets*>(self);
  if (fd < 0) return 0;
  // Only the wish is cleared and epoll keeps the descriptor. If curl soon wants the same readiness
  // again, Want returns without a system call.
  if (what == CURL_POLL_REMOVE) {
    me.At(me.wanted_, fd) = 0;
    return 0;
  }
  me.Want(fd, static_cast<std::uint8_t>(((what & CURL_POLL_IN) ? kIn : 0) | ((what & CURL_POLL_OUT) ? kOut : 0)));
  return 0;
}

void CurlSockets::Want(curl_socket_t fd, std::uint8_t mask) {
  At(wanted_, fd) = mask;
  std::uint8_t& watched = At(watched_, fd);
  if (watched == mask) return;
  epoll_event event{};
  event.events = EpollMask(mask);
  event.data.fd = fd;
  int op = watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(epoll_, op, fd, &event) != 0) {
    // Our note of the set was stale: a descriptor closed behind our back.
    op = errno == ENOENT ? EPOLL_CTL_ADD : errno == EEXIST ? EPOLL_CTL_MOD : -1;
    if (op < 0 || ::epoll_ctl(epoll_, op, fd, &event) != 0) {
      // Zero makes the next Want try again instead of relying on a registration that failed.
      watched = 0;
      return;
    }
  }
  watched = mask;
}

void CurlSockets::Forget(curl_socket_t fd) {
  if (fd < 0) return;
  std::uint8_t& watched = At(watched_, fd);
  if (watched) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  watched = 0;
  At(wanted_, fd) = 0;
}

int CurlSockets::OnTimer(CURLM*, long ms, void* self) {
  auto& me = *static_cast<CurlSockets*>(self);
  if (ms < 0) me.timerAt_.reset();
  else me.timerAt_ = Clock::now() + std::chrono::milliseconds(ms);
  return 0;
}

curl_socket_t CurlSockets::OnOpen(void* self, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  // A new socket may have the number of one that epoll still watches.
  if (fd >= 0) static_cast<CurlSockets*>(self)->Forget(fd);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int CurlSockets::OnClose(void* self, curl_socket_t fd) {
  // Comes before close: afterwards the number may already belong to another socket.
  static_cast<CurlSockets*>(self)->Forget(fd);
  return ::close(fd);
}

void CurlSockets::RunDue() {
  int running = 0;
  if (timerAt_ && Clock::now() >= *timerAt_) {
    // Cleared before the call, because curl may set a new timer through OnTimer during it, which a
    // later reset would lose.
    timerAt_.reset();
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
}

void CurlSockets::Wait(std::chrono::milliseconds most) {
  long long waitMs = most.count();
  if (timerAt_) {
    // Rounded up: with 0.4 ms left, rounding down would wait 0 ms and spin until the timer is due.
    const auto due = std::chrono::ceil<std::chrono::milliseconds>(*timerAt_ - Clock::now()).count();
    waitMs = std::clamp<long long>(due, 0, waitMs);
  }
  epoll_event events[64];
  const int n = ::epoll_wait(epoll_, events, 64, static_cast<int>(std::max<long long>(waitMs, 0)));
  int running = 0;
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;
    // Asked anew for each event, since curl may have let go of this socket while handling an
    // earlier one of the batch.
    if (!At(wanted_, fd)) {
      // An idle kept-alive connection the server closed, or a socket curl
      // let go of: out of the set until curl wants it again.
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      At(watched_, fd) = 0;
      continue;
    }
    const std::uint32_t e = events[i].events;
    int bits = 0;
    if (e & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) bits |= CURL_CSELECT_IN;
    if (e & EPOLLOUT) bits |= CURL_CSELECT_OUT;
    if (e & EPOLLERR) bits |= CURL_CSELECT_ERR;
    curl_multi_socket_action(multi_, fd, bits, &running);
  }
  RunDue();
}

}  // namespace runner
