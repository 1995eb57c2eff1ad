/*
 * Serves scripted bytes over a loopback socket and records what clients send. One background
 * thread accepts a connection, reads a request, stores it, picks the next queued answer or the
 * default, and closes the connection before accepting another. Tests add answers and read requests
 * from their own threads, so the queue, the default and the record share one mutex. The destructor
 * shuts the listener down to end the thread, then joins it.
 */
#include "tests/support/RawHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qortest {

namespace {

std::size_t ContentLength(std::string_view head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The leading line break ties the match to the start of a header line, so "X-Content-Length" is
  // not taken for it. The pattern is 17 characters long, which is the offset used below.
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // strtoull skips the space after the colon and gives 0 when no number follows.
  return static_cast<std::size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

struct RawHttpServer::Impl {
  int listener = -1;
  int port = 0;
  std::thread thread;
  // Mutable so that the const Requests can lock it.
  mutable std::mutex mutex;
  std::deque<std::string> queue;
  // Shared, not copied per connection: a benchmark serves a big answer
  // many times, and a copy would count as the client's time.
  std::shared_ptr<const std::string> fallback = std::make_shared<const std::string>(Reply(200, "OK", "text/xml", ""));
  std::vector<std::string> requests;

  void Serve() {
    while (true) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;  // the listener was shut down
      // The five seconds apply to each single recv or send, not to the whole connection.
      timeval timeout{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      std::string received;
      char buffer[16384];
      // npos stands for a head that is not complete yet. Once the blank line arrives this becomes
      // the full request size: a 60-byte head with Content-Length 5 gives 60 + 4 + 5 = 69.
      std::size_t wanted = std::string::npos;
      while (wanted == std::string::npos || received.size() < wanted) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A client that closes or stalls ends the reading, but what came in is still recorded and
        // an answer is still used up, even when nothing arrived.
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
        if (wanted == std::string::npos) {
          const std::size_t end = received.find("\r\n\r\n");
          if (end != std::string::npos) wanted = end + 4 + ContentLength(received.substr(0, end));
        }
      }
      // Picked under the lock and sent after it is released, so a slow client does not block
      // Enqueue or Requests. The shared pointer keeps the bytes alive if SetDefault replaces them
      // meanwhile.
      std::shared_ptr<const std::string> answer;
      {
        std::lock_guard lock(mutex);
        requests.push_back(received);
        if (!queue.empty()) {
          answer = std::make_shared<const std::string>(std::move(queue.front()));
          queue.pop_front();
        } else {
          answer = fallback;
        }
      }
      WriteAll(fd, *answer);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
};

RawHttpServer::RawHttpServer() : impl_(std::make_unique<Impl>()) {
  impl_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (impl_->listener < 0 ||
      ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listener, 64) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The destructor does not run when the constructor throws, so the socket is closed here.
    if (impl_->listener >= 0) ::close(impl_->listener);
    throw std::runtime_error("raw test server cannot listen on 127.0.0.1");
  }
  impl_->port = ntohs(address.sin_port);
  // Started last, when the listener is ready and the port is known.
  impl_->thread = std::thread([impl = impl_.get()] { impl->Serve(); });
}

RawHttpServer::~RawHttpServer() {
  ::shutdown(impl_->listener, SHUT_RDWR);
  // The shutdown above makes the blocked accept fail, which ends Serve. A connection in progress
  // is finished first, so this join may wait for its time-outs. The descriptor is closed only
  // after the thread has stopped using it.
  if (impl_->thread.joinable()) impl_->thread.join();
  ::close(impl_->listener);
}

int RawHttpServer::Port() const { return impl_->port; }

std::string RawHttpServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void RawHttpServer::Enqueue(std::string rawResponse) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(rawResponse));
}

void RawHttpServer::SetDefault(std::string rawResponse) {
  std::lock_guard lock(impl_->mutex);
  // Swaps the pointer and leaves the old string untouched, as an answer being sent may still refer
  // to it.
  impl_->fallback = std::make_shared<const std::string>(std::move(rawResponse));
}

std::vector<std::string> RawHttpServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so the caller can go through it while the server keeps recording.
  return impl_->requests;
}

std::string RawHttpServer::Reply(int status, std::string_view reason, std::string_view contentType,
                                 std::string_view body,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
  // Text is inserted as given, without escaping or checks. Extra headers come between Content-Type
  // and Content-Length, in the order passed.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (!contentType.empty()) out += "Content-Type: " + std::string(contentType) + "\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace qortest
