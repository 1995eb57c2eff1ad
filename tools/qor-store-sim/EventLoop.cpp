/*
 * Serves HTTP connections on one thread with epoll. Run waits for socket events or the next due
 * time, and each connection moves through phases: ReadSome and Consume feed the request reader,
 * Process calls the handler, Deliver chooses how the reply goes out, and ReplySent returns to
 * reading or ends the connection. Loops can share the listening socket, settings and handler in
 * Shared, but a connection stays with the loop that accepted it. Close only marks a connection as
 * closed; Run erases it at the end of the round.
 */
#include "EventLoop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "QorError.h"

namespace storesim::http {

namespace {

// Markers for the two descriptors that are not connections.
char gListenTag, gWakeTag;

const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

// The status line and headers; the body is sent after them as it is.
std::string ReplyHead(const Reply& r, bool keepAlive, std::chrono::milliseconds idle) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  // Counted from the body even for HEAD, where Deliver then leaves the body itself out.
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (keepAlive) {
    // Whole seconds, rounded down but at least 1: 2500 ms is announced as 2, and 300 ms as 1.
    out += "Connection: Keep-Alive\r\nKeep-Alive: timeout=" +
           std::to_string(std::max<long long>(1, idle.count() / 1000)) + "\r\n\r\n";
  } else {
    out += "Connection: close\r\n\r\n";
  }
  return out;
}

double MillisecondsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

EventLoop::EventLoop(Shared& shared) : shared_(shared) {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epfd_ < 0 || wakeFd_ < 0) throw qor::QorError("cannot create the server's event queue");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &gWakeTag;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  RegisterAccept();
}

void EventLoop::RegisterAccept() {
  // Exclusive: a new connection wakes one of the threads, not all of them.
  epoll_event ev{};
  // An exclusive registration cannot be modified later, only removed and added again, so Accept
  // pauses by removing it.
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = &gListenTag;
  acceptRegistered_ = epoll_ctl(epfd_, EPOLL_CTL_ADD, shared_.listenFd, &ev) == 0;
}

EventLoop::~EventLoop() {
  // The thread uses both descriptors, so it must end before they are closed. Run ends only when
  // shared_.stopping is set, so set that before destroying a started loop.
  Join();
  if (epfd_ >= 0) ::close(epfd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void EventLoop::Start() { thread_ = std::thread([this] { Run(); }); }

void EventLoop::Wake() {
  // An eventfd adds up what is written, so several wakes before the next read count as one.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wakeFd_, &one, sizeof one);
}

void EventLoop::Join() {
  if (thread_.joinable()) thread_.join();
}

// Keeps only the earliest time. A time that no longer matters is not taken back; it just wakes the
// loop once for nothing.
void EventLoop::Schedule(Clock::time_point t) { nextDue_ = std::min(nextDue_, t); }

void EventLoop::Run() {
  epoll_event events[128];
  while (!shared_.stopping) {
    // Waits half a second at most, so that stopping is noticed even without a Wake.
    int timeout = 500;
    const auto now = Clock::now();
    if (nextDue_ <= now) {
      timeout = 0;
    } else if (nextDue_ != Clock::time_point::max()) {
      // Rounded up: 0.4 ms cut down to 0 would make the loop spin until the time is reached.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextDue_ - now).count();
      timeout = static_cast<int>(std::min<long long>(500, wait));
    }
    const int n = epoll_wait(epfd_, events, 128, timeout);
    // An interrupted wait returns -1, which counts as no events here.
    for (int i = 0; i < n && !shared_.stopping; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &gListenTag) {
        Accept();
      } else if (tag == &gWakeTag) {
        std::uint64_t value = 0;
        // Reading sets the counter back to zero; otherwise epoll would report the descriptor again
        // at once.
        [[maybe_unused]] const auto r = ::read(wakeFd_, &value, sizeof value);
      } else {
        auto& c = *static_cast<Connection*>(tag);
        if (c.fd >= 0) OnEvents(c, events[i].events);
      }
    }
    if (const auto t = Clock::now(); t >= nextDue_) Sweep(t);
    // Erased here and not in Close, because callers still hold the reference: ReadSome looks at
    // c.fd after Consume may have closed c.
    for (auto it : closed_) connections_.erase(it);
    closed_.clear();
  }
  for (auto& c : connections_) {
    // Close only notes the connection in closed_, so it does not disturb this walk through the
    // list.
    if (c.fd >= 0) Close(c);
  }
  closed_.clear();
  connections_.clear();
}

void EventLoop::Accept() {
  // One connection per wake-up, so that the threads share a burst of them.
  const int fd = accept4(shared_.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors: stop accepting for a moment instead of spinning.
      epoll_ctl(epfd_, EPOLL_CTL_DEL, shared_.listenFd, nullptr);
      acceptRegistered_ = false;
      acceptPausedUntil_ = Clock::now() + std::chrono::milliseconds(100);
      Schedule(acceptPausedUntil_);
    }
    return;
  }
  // Small replies must not wait for delayed ACKs.
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  Connection& c = connections_.emplace_back(fd, shared_.settings.limits);
  // Lets Close name this element for erasing without a search.
  c.self = std::prev(connections_.end());
  c.lastActivity = Clock::now();
  UpdateEvents(c);
  Schedule(c.lastActivity + shared_.settings.idleTimeout);
}

// Input is asked for only in the Reading and Draining phases, so what a client sends ahead during
// a reply waits in the socket instead of in memory here.
void EventLoop::UpdateEvents(Connection& c) {
  if (c.fd < 0) return;
  unsigned want = 0;
  if (c.phase == Connection::Phase::Reading || c.phase == Connection::Phase::Draining) {
    want = EPOLLIN | EPOLLRDHUP;
  } else if (!c.peerClosed) {
    // Left out once the half-close is known, since epoll would go on reporting it.
    want = EPOLLRDHUP;
  }
  if (c.phase == Connection::Phase::Writing && c.outPos < c.OutSize()) want |= EPOLLOUT;
  // events is 0 only before the first registration, which is how ADD or MOD is chosen below. An
  // empty mask is therefore stored as EPOLLERR.
  if (want == c.events && c.events != 0) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.ptr = &c;
  epoll_ctl(epfd_, c.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &ev);
  // An empty mask still reports hang-ups and errors.
  c.events = want == 0 ? EPOLLERR : want;
}

void EventLoop::OnEvents(Connection& c, unsigned events) {
  using Phase = Connection::Phase;
  if (events & EPOLLERR) return Close(c);
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) {
    if (c.phase == Phase::Reading) {
      ReadSome(c);
    } else if (c.phase == Phase::Draining) {
      Drain(c);
    } else if (c.phase == Phase::Hanging) {
      return Close(c);  // the client left
    } else {
      // Half-closed after its request: the reply still goes out.
      c.peerClosed = true;
      UpdateEvents(c);
    }
  }
  // The input branch may have closed the connection or changed its phase, so both are tested
  // again.
  if (c.fd >= 0 && (events & EPOLLOUT) && c.phase == Phase::Writing) WriteSome(c);
}

void EventLoop::ReadSome(Connection& c) {
  char buf[64 * 1024];
  // Stops when the socket is empty or when a request has moved the connection out of Reading.
  while (c.fd >= 0 && c.phase == Connection::Phase::Reading) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.lastActivity = Clock::now();
      Consume(c, buf, static_cast<std::size_t>(n));
      Pump(c);
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return Close(c);  // gone before a whole request arrived
    } else if (errno != EINTR) {
      break;
    }
  }
  UpdateEvents(c);
}

void EventLoop::Consume(Connection& c, const char* data, std::size_t size) {
  using State = RequestReader::State;
  const State before = c.reader.state();
  const std::size_t used = c.reader.Feed(data, size);
  const State now = c.reader.state();
  const auto t = Clock::now();
  // Set once, at the first bytes of a request, so a header that trickles in does not push its own
  // limit back.
  if (before == State::Empty && now != State::Empty) {
    c.headStart = t;
    Schedule(t + shared_.settings.headTimeout);
  }
  // A short request can go from Empty to Complete in a single Feed, and then both tests hold.
  if ((before == State::Empty || before == State::Head) && (now == State::Body || now == State::Complete)) {
    c.bodyStart = t;
    Schedule(t + shared_.settings.bodyTimeout);
    // Needed only while the body is still to come; if it arrived along with the head, the state is
    // already Complete.
    if (now == State::Body && c.reader.request().expectsContinue) {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      [[maybe_unused]] const auto sent = ::send(c.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
    }
  }
  if (now == State::Failed) return Refuse(c, c.reader.failureStatus(), c.reader.failureText());
  if (now == State::Complete) {
    // Bytes after the request belong to the next one: with 300 received and 200 used, 100 are
    // kept.
    c.pending.assign(data + used, size - used);
    Process(c);
  }
}

// ReplySent goes back to Reading without parsing anything, so requests queued behind each other
// are taken in this loop and do not nest calls ever deeper.
void EventLoop::Pump(Connection& c) {
  while (c.fd >= 0 && c.phase == Connection::Phase::Reading && !c.pending.empty()) {
    std::string data;
    // Swapped out first, because Consume may assign to c.pending while it still reads from data.
    data.swap(c.pending);
    Consume(c, data.data(), data.size());
  }
}

void EventLoop::Process(Connection& c) {
  const Request& req = c.reader.request();
  c.replyStart = Clock::now();
  c.keepAlive = req.keepAlive;
  c.headOnly = req.method == "HEAD";
  c.exchange = Exchange{};
  c.exchange.method = req.method;
  c.exchange.handled = true;
  c.logged = false;
  // Runs on the loop's own thread, so a slow handler holds up its other connections. A reply's
  // delay does not, as it is only a due time.
  Reply reply = shared_.handler(req);
  if (reply.delay.count() > 0) {
    c.phase = Connection::Phase::Delaying;
    // Counted from before the handler ran: with a delay of 100 ms and a handler that took 30, 70
    // remain.
    c.wakeAt = c.replyStart + reply.delay;
    c.reply = std::move(reply);
    Schedule(c.wakeAt);
    UpdateEvents(c);
    return;
  }
  Deliver(c, std::move(reply));
}

void EventLoop::Refuse(Connection& c, int status, const std::string& text) {
  c.exchange = Exchange{};
  c.exchange.method = c.reader.request().method;
  c.exchange.handled = false;
  c.logged = false;
  c.headOnly = false;
  Reply reply = shared_.errorReply(status, text);
  // After a request that could not be read, there is no telling where the next one would begin.
  reply.close = true;
  Deliver(c, std::move(reply));
}

void EventLoop::Deliver(Connection& c, Reply reply) {
  c.exchange.operation = reply.operation;
  c.exchange.note = reply.note;
  switch (reply.delivery) {
    case Reply::Delivery::Drop:
      // Close logs by itself only for the Hanging and Delaying phases, so a dropped request is
      // logged first.
      Log(c);
      return Close(c);
    case Reply::Delivery::Hang:
      c.phase = Connection::Phase::Hanging;
      return UpdateEvents(c);
    case Reply::Delivery::Normal:
    case Reply::Delivery::Slow:
      break;
  }
  c.exchange.status = reply.status;
  // Decided before the head is written, because the Connection header must announce it.
  c.closeAfter = reply.close || !c.keepAlive || shared_.stopping;
  c.out = ReplyHead(reply, !c.closeAfter, shared_.settings.idleTimeout);
  c.outBody = c.headOnly ? std::string() : std::move(reply.body);
  c.outPos = 0;
  c.stallSince = Clock::now();
  if (reply.delivery == Reply::Delivery::Slow) {
    c.phase = Connection::Phase::Dripping;
    const auto pieces = static_cast<std::size_t>(std::max(1, shared_.settings.slowPieces));
    // Rounded up so that the pieces cover everything: 1000 bytes in 3 pieces go out as 334, 334
    // and 332.
    c.dripPiece = std::max<std::size_t>(1, (c.OutSize() + pieces - 1) / pieces);
    UpdateEvents(c);
    return DripNext(c);
  }
  c.phase = Connection::Phase::Writing;
  // Tried at once; EPOLLOUT is asked for only when the socket takes no more.
  WriteSome(c);
}

// Sends up to max bytes from outPos on, treating head and body as one run without copying them
// together. With a head of 200 bytes and outPos at 250, the head is skipped and sending starts at
// byte 50 of the body.
ssize_t EventLoop::SendReply(Connection& c, std::size_t max) {
  iovec parts[2];
  int count = 0;
  std::size_t pos = c.outPos;
  for (const std::string* piece : {&c.out, &c.outBody}) {
    if (pos >= piece->size()) {
      pos -= piece->size();
      continue;
    }
    const std::size_t n = std::min(piece->size() - pos, max);
    parts[count++] = iovec{const_cast<char*>(piece->data() + pos), n};
    max -= n;
    pos = 0;
    if (max == 0) break;
  }
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = static_cast<std::size_t>(count);
  return ::sendmsg(c.fd, &msg, MSG_NOSIGNAL);
}

void EventLoop::WriteSome(Connection& c) {
  while (c.outPos < c.OutSize()) {
    const ssize_t n = SendReply(c, c.OutSize() - c.outPos);
    if (n > 0) {
      c.outPos += static_cast<std::size_t>(n);
      // Moves with every bit of progress, so a slow client that keeps reading does not count as
      // stalled.
      c.stallSince = Clock::now();
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Schedule(c.stallSince + shared_.settings.idleTimeout);
      return UpdateEvents(c);
    } else {
      Log(c);
      return Close(c);
    }
  }
  ReplySent(c);
}

void EventLoop::DripNext(Connection& c) {
  const ssize_t sent = SendReply(c, c.dripPiece);
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    Log(c);
    return Close(c);
  }
  // A full socket leaves outPos as it is, and the same piece is due again after the interval.
  if (sent > 0) c.outPos += static_cast<std::size_t>(sent);
  if (c.outPos >= c.OutSize()) return ReplySent(c);
  c.wakeAt = Clock::now() + shared_.settings.slowInterval;
  Schedule(c.wakeAt);
}

void EventLoop::ReplySent(Connection& c) {
  Log(c);
  c.out.clear();
  c.outBody.clear();
  // clear alone may keep the capacity, and an idle connection would hold on to the memory of a big
  // reply.
  c.outBody.shrink_to_fit();
  c.outPos = 0;
  c.wakeAt = Clock::time_point::max();
  if (c.closeAfter || c.peerClosed) {
    if (c.reader.state() == RequestReader::State::Failed) {
      // The client may still be sending the refused request; let it read the
      // reply before the connection goes, instead of resetting it.
      ::shutdown(c.fd, SHUT_WR);
      c.phase = Connection::Phase::Draining;
      c.lastActivity = Clock::now();
      Schedule(c.lastActivity + std::chrono::seconds(2));
      return UpdateEvents(c);
    }
    return Close(c);
  }
  c.reader.Reset();
  c.phase = Connection::Phase::Reading;
  c.lastActivity = Clock::now();
  Schedule(c.lastActivity + shared_.settings.idleTimeout);
  UpdateEvents(c);
}

// Throws away what still arrives. lastActivity is left alone, so a client that keeps sending does
// not extend its time.
void EventLoop::Drain(Connection& c) {
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    return Close(c);
  }
}

void EventLoop::Log(Connection& c) {
  // Several paths can reach Log for one exchange; the flag lets only the first one through.
  if (c.logged) return;
  c.logged = true;
  // A refused request never set replyStart, so its time is given as 0.
  c.exchange.milliseconds = c.exchange.handled ? MillisecondsSince(c.replyStart) : 0;
  if (shared_.logger) shared_.logger(c.exchange);
}

void EventLoop::Close(Connection& c) {
  if (c.fd < 0) return;
  if (c.phase == Connection::Phase::Hanging || c.phase == Connection::Phase::Delaying) Log(c);
  epoll_ctl(epfd_, EPOLL_CTL_DEL, c.fd, nullptr);
  ::close(c.fd);
  // Marks the connection as closed, so that a second Close returns early and the element is not
  // erased twice.
  c.fd = -1;
  c.pending.clear();
  c.out.clear();
  c.outBody.clear();
  closed_.push_back(c.self);
}

}  // namespace storesim::http
