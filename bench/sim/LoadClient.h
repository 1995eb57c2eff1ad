#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

// Load on the simulator from keep-alive clients on raw sockets, each with a
// thread of its own: one request in flight per client, as a console sends.
namespace simbench {

class LoadClient final {
 public:
  explicit LoadClient(int port);
  ~LoadClient();
  LoadClient(const LoadClient&) = delete;
  LoadClient& operator=(const LoadClient&) = delete;
  bool Connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Sends the request and reads its whole reply (Content-Length framing).
  bool Exchange(const std::string& request);
  const std::string& lastReply() const { return reply_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string reply_;
  std::string buffer_;
};

struct LoadResult {
  std::size_t requests = 0, failures = 0;
  double seconds = 0;
  double p50Ms = 0, p99Ms = 0;
  double RequestsPerSecond() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
};

// `clients` clients send the request back to back for the duration.
LoadResult RunLoad(int port, int clients, std::chrono::milliseconds duration, const std::string& request);

// One reply timed from the request's last byte sent: to its first byte, and
// to its last. bytes is 0 when the exchange failed.
struct TimedReply {
  double firstByteMs = 0, wholeMs = 0;
  std::size_t bytes = 0;
};
TimedReply TimeReply(int port, const std::string& request);

// Connections that send the start of a request and then one byte every
// `interval`, until destroyed; the server should hold them without harm.
class SlowClients final {
 public:
  SlowClients(int port, int count, std::chrono::milliseconds interval);
  ~SlowClients();
  std::size_t open() const;

 private:
  struct Impl;
  Impl* impl_;
};

// Keep-alive connections that made one request and then stay idle.
std::vector<int> OpenIdleConnections(int port, int count, const std::string& request);
void CloseAll(std::vector<int>& fds);

}  // namespace simbench
