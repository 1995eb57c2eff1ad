/*
 * Runs a loopback HTTP server whose replies are late, cut off, endless or missing. The constructor
 * listens and starts an acceptor thread, which hands each connection to a worker; the worker reads
 * the request head and then acts out the chosen behaviour. When connections are to be left
 * waiting, no acceptor is started and the constructor fills the backlog itself. The threads share
 * one Impl, whose stopping flag they check between waits. Stop sets that flag, joins the acceptor
 * before the workers, and closes the sockets last.
 */
#include "tests/support/MisbehavingServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qortest {

namespace {

// The frame takes 93 bytes here and 42 in kTail, so no body is shorter than 135 bytes.
constexpr std::string_view kHead = "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><R><RResult>";
constexpr std::string_view kTail = "</RResult></R></soap:Body></soap:Envelope>";

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop drops what went out and goes on.
    // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that would
    // end the test program.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

struct MisbehavingServer::Impl {
  MisbehaviourOptions options;
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> connections{0};
  std::thread acceptor;
  std::mutex mutex;
  std::condition_variable stopped;
  std::vector<std::thread> workers;
  // Workers only shut their sockets down; closing is left to Stop. A descriptor closed earlier
  // could be reused by the system, and Stop would then close somebody else's.
  std::vector<int> sockets;

  // Waits `d` unless the server stops first; false when it stops.
  bool Sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value, so the negation gives true after a full wait and
    // false once stopping is set.
    return !stopped.wait_for(lock, d, [&] { return stopping.load(); });
  }

  void ReadRequest(int fd) {
    std::string received;
    char buffer[16384];
    while (received.find("\r\n\r\n") == std::string::npos) {
      // Polling in 100 ms steps keeps a client that sends nothing from holding the worker past
      // Stop. Reading ends at the blank line, without looking for a request body.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) == 0) {
        if (stopping) return;
        continue;
      }
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void Serve(int fd) {
    ReadRequest(fd);
    const std::string body = Body(options.bodyBytes);
    // The length comes from the built body, not from bodyBytes, which may be smaller than the SOAP
    // frame.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    switch (options.behaviour) {
      case Misbehaviour::Silent:
      case Misbehaviour::Unaccepting:
        while (Sleep(std::chrono::milliseconds(50))) {
          char c;
          // Zero means the client closed its end; with nothing to read the call returns -1 and the
          // wait goes on.
          if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0) break;  // the client left
        }
        break;
      case Misbehaviour::Drip:
        if (!WriteAll(fd, head)) break;
        // The wait comes before each byte: 135 bytes at 100 ms take about 13.5 seconds.
        for (char c : body)
          if (!Sleep(options.interval) || !WriteAll(fd, std::string_view(&c, 1))) break;
        break;
      case Misbehaviour::CloseMidBody:
        WriteAll(fd, head);
        // Ten bytes are fewer than the shortest body, so the promised Content-Length is never met.
        WriteAll(fd, std::string_view(body).substr(0, 10));
        break;
      case Misbehaviour::SlowLarge:
        if (!WriteAll(fd, head)) break;
        // The last piece may be short: 200000 bytes go out as three pieces of 65536 and one of
        // 3392.
        for (std::size_t at = 0; at < body.size(); at += 65536)
          if (!Sleep(options.interval) || !WriteAll(fd, std::string_view(body).substr(at, 65536))) break;
        break;
      case Misbehaviour::EndlessChunked: {
        // Chunk sizes are hexadecimal, and 10000 is 65536. The zero-sized chunk that would end the
        // body is never sent.
        const std::string chunk = "10000\r\n" + std::string(65536, 'x') + "\r\n";
        if (!WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n")) break;
        while (!stopping && WriteAll(fd, chunk)) {
        }
        break;
      }
      case Misbehaviour::HugeLength:
        if (WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 1000000000000\r\n\r\n"))
          WriteAll(fd, body);
        break;
      case Misbehaviour::HugeHeader:
        WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nX-Padding: " + std::string(options.bodyBytes, 'h') +
                         "\r\nContent-Length: 0\r\n\r\n");
        break;
    }
    ::shutdown(fd, SHUT_RDWR);
  }
};

MisbehavingServer::MisbehavingServer(MisbehaviourOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (impl_->listener < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port was left at zero, so the system picks a free one at bind and getsockname reads it
  // back into addr.
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener, options.behaviour == Misbehaviour::Unaccepting ? 0 : 64) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("listen");
  impl_->port = ntohs(addr.sin_port);
  if (options.behaviour == Misbehaviour::Unaccepting) {
    // Fill the backlog, so that further connects wait for a SYN answer.
    for (int i = 0; i < 8; ++i) {
      // Non-blocking, because a connect that finds the backlog full would otherwise hold up the
      // constructor. The descriptors stay open until Stop, which keeps the backlog occupied.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      impl_->sockets.push_back(fd);
    }
    return;
  }
  // The raw pointer stays valid because the destructor calls Stop, which joins this thread before
  // impl_ is released.
  impl_->acceptor = std::thread([impl = impl_.get()] {
    while (!impl->stopping) {
      pollfd p{impl->listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(impl->listener, nullptr, nullptr);
      if (fd < 0) continue;
      ++impl->connections;
      std::lock_guard lock(impl->mutex);
      impl->sockets.push_back(fd);
      impl->workers.emplace_back([impl, fd] { impl->Serve(fd); });
    }
  });
}

MisbehavingServer::~MisbehavingServer() { Stop(); }

void MisbehavingServer::Stop() {
  // Only the first call does the work, so the destructor may follow an explicit Stop without
  // closing descriptors twice.
  if (impl_->stopping.exchange(true)) return;
  impl_->stopped.notify_all();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    // The threads are taken out under the lock but joined without it: a worker in Sleep must
    // regain the mutex to return, and would deadlock with a join that held it.
    workers.swap(impl_->workers);
  }
  for (std::thread& t : workers) t.join();
  for (int fd : impl_->sockets) ::close(fd);
  ::close(impl_->listener);
}

int MisbehavingServer::Port() const { return impl_->port; }

std::string MisbehavingServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

int MisbehavingServer::Connections() const { return impl_->connections.load(); }

std::string MisbehavingServer::Body(std::size_t bytes) {
  std::string body(kHead);
  // Padding fills up to the requested size: 200 bytes get 65 'x' characters, while 135 or fewer
  // get none.
  if (bytes > kHead.size() + kTail.size()) body.append(bytes - kHead.size() - kTail.size(), 'x');
  body += kTail;
  return body;
}

}  // namespace qortest
