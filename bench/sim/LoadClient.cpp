#include "bench/sim/LoadClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace simbench {

namespace {

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this, small writes could be held back until earlier data is acknowledged, which would
  // distort latencies and bunch up single-byte sends.
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return fd;
}

// The offset 15 is the length of either spelling with its colon; stoul skips the space after it.
// With neither spelling present the result is 0, so the reply ends with its head.
std::size_t ContentLength(const std::string& head) {
  for (const char* name : {"Content-Length:", "content-length:"}) {
    const auto at = head.find(name);
    if (at != std::string::npos) return std::stoul(head.substr(at + 15));
  }
  return 0;
}

// Expects ascending order and rounds the index down: with 100 samples, p = 0.99 gives 98.01 and so
// picks index 98.
double Percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

}  // namespace

LoadClient::LoadClient(int port) : fd_(Connect(port)) {}

LoadClient::~LoadClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool LoadClient::Send(const std::string& bytes) {
  std::size_t at = 0;
  while (fd_ >= 0 && at < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the peer into an error instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

bool LoadClient::Exchange(const std::string& request) {
  if (!Send(request)) return false;
  char buf[65536];
  while (true) {
    const auto headEnd = buffer_.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      // The 4 is the blank line's "\r\n\r\n": a head ending at 100 with a length of 250 makes a
      // reply of 354 bytes.
      const std::size_t total = headEnd + 4 + ContentLength(buffer_.substr(0, headEnd));
      if (buffer_.size() >= total) {
        reply_ = buffer_.substr(0, total);
        // Bytes past this reply stay buffered for the next exchange.
        buffer_.erase(0, total);
        // Any other status returns false too, but the reply has been stored and the connection can
        // still be used.
        return reply_.compare(0, 12, "HTTP/1.1 200") == 0;
      }
    }
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

LoadResult RunLoad(int port, int clients, std::chrono::milliseconds duration, const std::string& request) {
  std::mutex mutex;
  std::vector<double> latencies;
  std::atomic<std::size_t> failures{0};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      LoadClient client(port);
      while (std::chrono::steady_clock::now() < end) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!client.Exchange(request)) {
          // A client stops at its first failure, a failed connect included, so failures never
          // exceeds the number of clients.
          ++failures;
          break;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
      // Latencies are merged once per thread, after its timed loop, so waiting for the lock is in
      // no measurement.
      std::lock_guard lock(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  LoadResult r;
  // Taken after the joins, because a request begun just before the end still runs to completion
  // and is counted.
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.requests = latencies.size();
  r.failures = failures;
  std::sort(latencies.begin(), latencies.end());
  r.p50Ms = Percentile(latencies, 0.50);
  r.p99Ms = Percentile(latencies, 0.99);
  return r;
}

TimedReply TimeReply(int port, const std::string& request) {
  TimedReply r;
  LoadClient client(port);
  if (!client.Send(request)) return r;
  using Clock = std::chrono::steady_clock;
  const auto sent = Clock::now();
  auto msSince = [sent] { return std::chrono::duration<double, std::milli>(Clock::now() - sent).count(); };
  // The head is parsed from what came first; the rest is counted, not kept.
  std::vector<char> buf(1 << 20);
  std::string head;
  std::size_t got = 0, total = 0;
  bool headDone = false;
  while (!headDone || got < total) {
    const ssize_t n = ::recv(client.fd(), buf.data(), buf.size(), 0);
    if (n <= 0) return TimedReply{};
    // got stays 0 until the head is complete, so the empty head is what marks the very first
    // chunk.
    if (got == 0 && head.empty()) r.firstByteMs = msSince();
    if (!headDone) {
      head.append(buf.data(), static_cast<std::size_t>(n));
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      headDone = true;
      total = end + 4 + ContentLength(head.substr(0, end));
      // The chunk that completes the head may already carry body bytes, and head holds these as
      // well.
      got = head.size();
    } else {
      got += static_cast<std::size_t>(n);
    }
  }
  r.wholeMs = msSince();
  r.bytes = total;
  return r;
}

struct SlowClients::Impl {
  std::vector<int> fds;
  // The only member both threads touch while one writes it; fds is filled before the dripper
  // starts and not changed until it is joined.
  std::atomic<bool> stop{false};
  std::thread dripper;
};

SlowClients::SlowClients(int port, int count, std::chrono::milliseconds interval) : impl_(new Impl) {
  for (int i = 0; i < count; ++i) {
    const int fd = Connect(port);
    if (fd < 0) continue;
    const std::string start = "POST /Storews/StoreSrv.asmx HTTP/1.1\r\n";
    [[maybe_unused]] auto n = ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    impl_->fds.push_back(fd);
  }
  impl_->dripper = std::thread([this, interval] {
    while (!impl_->stop) {
      // MSG_DONTWAIT keeps one connection with a full send buffer from holding up the others.
      for (int fd : impl_->fds) [[maybe_unused]] auto n = ::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      // Sleeps in 10 ms slices so that the destructor need not wait out a long interval.
      for (auto waited = std::chrono::milliseconds(0); waited < interval && !impl_->stop;
           waited += std::chrono::milliseconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  });
}

SlowClients::~SlowClients() {
  impl_->stop = true;
  // Joined before the sockets close, or the dripper could write to a descriptor number already
  // reused.
  impl_->dripper.join();
  for (int fd : impl_->fds) ::close(fd);
  delete impl_;
}

std::size_t SlowClients::open() const { return impl_->fds.size(); }

// The caller owns the descriptors returned; there are fewer than count when a connection or its
// request fails.
std::vector<int> OpenIdleConnections(int port, int count, const std::string& request) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    LoadClient client(port);
    if (!client.Exchange(request)) continue;
    // Keep the socket open beyond the client object.
    fds.push_back(::dup(client.fd()));
  }
  return fds;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

}  // namespace simbench
