#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace runner {

// Drives a curl multi handle by its sockets' readiness (epoll) and curl's
// own timer: a reply wakes only the transfer it belongs to, where
// curl_multi_perform would look at every transfer of the loop in turn.
// A socket curl lets go of stays in the epoll set until it fires or is
// closed, since the next call on a kept-alive connection wants it again.
// It outlives the multi handle's cleanup, which closes the kept connections
// through it.
class CurlSockets {
 public:
  explicit CurlSockets(CURLM* multi);
  ~CurlSockets();
  CurlSockets(const CurlSockets&) = delete;
  CurlSockets& operator=(const CurlSockets&) = delete;

  // Every easy handle of the multi handle goes through here once, so that
  // the sockets it opens and closes are known.
  void Attach(CURL* easy);
  // Lets curl run the transfers whose time has come (a call just added
  // starts here), without waiting.
  void RunDue();
  // Waits up to `most` for a socket or curl's timer and lets curl act.
  void Wait(std::chrono::milliseconds most);

 private:
  using Clock = std::chrono::steady_clock;
  static int OnSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketData);
  static int OnTimer(CURLM* multi, long ms, void* self);
  static curl_socket_t OnOpen(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int OnClose(void* self, curl_socket_t fd);
  void Want(curl_socket_t fd, std::uint8_t mask);
  void Forget(curl_socket_t fd);
  std::uint8_t& At(std::vector<std::uint8_t>& table, curl_socket_t fd);

  CURLM* multi_;
  int epoll_ = -1;
  // Per descriptor: what epoll watches, and what curl wants (1 in, 2 out).
  std::vector<std::uint8_t> watched_, wanted_;
  std::optional<Clock::time_point> timerAt_;
};

}  // namespace runner
