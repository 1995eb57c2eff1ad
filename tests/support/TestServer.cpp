/*
 * Runs cpp-httplib on a background thread and answers requests from a script that the test may
 * change meanwhile. The constructor binds, widens the backlog, starts the thread and waits until
 * the server runs, so a test can send at once. Each request reaches Impl::Handle on a pool thread,
 * which records it and picks the answer under the mutex that guards the script. The destructor
 * stops the server and joins the thread before Impl goes away.
 */
#include "tests/support/TestServer.h"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>

#include <httplib.h>

#include "tests/support/SelfSignedCertificate.h"

namespace qortest {

namespace {

// cpp-httplib listens with a backlog of 5, which drops connection attempts
// when many requests arrive at once and leaves clients waiting for SYN
// retransmits; listening again on the same socket widens the backlog.
template <class Base>
class WideBacklog final : public Base {
 public:
  using Base::Base;
  // Needs a bound socket, so it comes after bind_to_any_port; the subclass exists to reach the
  // protected svr_sock_.
  void Widen() { ::listen(this->svr_sock_, 512); }
};

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // tolower is undefined for negative values, which a plain char may hold, hence the casts.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// An absent header and an empty one both give an empty string; HasHeader tells them apart.
std::string Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (SameText(n, name)) return v;
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (SameText(n, name)) return true;
  return false;
}

struct TestServer::Impl {
  // Declared before `server` so that it is destroyed after it: the SSL server is built from its
  // certificate and key.
  std::unique_ptr<SelfSignedCertificate> certificate;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  std::string scheme;

  // Guards the four members below; port and scheme are fixed before the server thread starts.
  mutable std::mutex mutex;
  std::deque<Response> queue;
  std::map<std::string, Response> byPath;
  std::function<Response(const Request&)> handler;
  std::vector<Request> requests;

  void Handle(const httplib::Request& req, httplib::Response& res) {
    Request recorded{req.method, req.path, req.version, {}, req.body};
    for (const auto& [n, v] : req.headers) {
      // cpp-httplib adds the peer's and its own address as pseudo headers.
      if (n == "REMOTE_ADDR" || n == "REMOTE_PORT" || n == "LOCAL_ADDR" || n == "LOCAL_PORT") continue;
      recorded.headers.emplace_back(n, v);
    }
    Response answer{404, {}, "", ""};
    std::function<Response(const Request&)> call;
    {
      // Recording and choosing happen under one lock, so the recorded order is also the order in
      // which queued answers were handed out.
      std::lock_guard lock(mutex);
      requests.push_back(recorded);
      if (!queue.empty()) {
        answer = std::move(queue.front());
        queue.pop_front();
      } else if (auto it = byPath.find(req.path); it != byPath.end()) {
        // Copied, not moved, because it answers this path again next time.
        answer = it->second;
      } else if (handler) {
        call = handler;
      }
    }
    // Called without the lock, so a handler may use Requests or Enqueue; several pool threads can
    // be in it at once, so it must guard its own state.
    if (call) answer = call(recorded);
    res.status = answer.status;
    for (const auto& [n, v] : answer.headers) res.set_header(n, v);
    // set_content would add a Content-Type header, so with an empty type the body is assigned
    // directly.
    if (answer.contentType.empty())
      res.body = answer.body;
    else
      res.set_content(answer.body, answer.contentType.c_str());
  }
};

TestServer::TestServer(Transport transport) : impl_(std::make_unique<Impl>()) {
  if (transport == Transport::Https) {
    impl_->certificate = std::make_unique<SelfSignedCertificate>();
    impl_->server = std::make_unique<WideBacklog<httplib::SSLServer>>(
        impl_->certificate->Certificate(), impl_->certificate->Key());
    impl_->scheme = "https";
  } else {
    impl_->server = std::make_unique<WideBacklog<httplib::Server>>();
    impl_->scheme = "http";
  }
  httplib::Server& s = *impl_->server;
  // Enough threads for many requests in flight at once.
  s.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Holds the raw Impl pointer, which stays valid because the destructor joins before impl_ is
  // released.
  const auto handle = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->Handle(req, res);
  };
  s.Post(".*", handle);
  s.Get(".*", handle);
  s.Put(".*", handle);
  s.Delete(".*", handle);
  s.Patch(".*", handle);
  s.Options(".*", handle);
  impl_->port = s.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("test server cannot bind 127.0.0.1");
  // The cast is unchecked and must name the very type built above for this transport.
  if (transport == Transport::Https)
    static_cast<WideBacklog<httplib::SSLServer>&>(s).Widen();
  else
    static_cast<WideBacklog<httplib::Server>&>(s).Widen();
  impl_->thread = std::thread([&s] { s.listen_after_bind(); });
  while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int TestServer::Port() const { return impl_->port; }

// `path` is appended as it is, so it must begin with a slash.
std::string TestServer::Url(std::string_view path) const {
  return impl_->scheme + "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void TestServer::Respond(const std::string& path, Response response) {
  std::lock_guard lock(impl_->mutex);
  impl_->byPath[path] = std::move(response);
}

void TestServer::Enqueue(Response response) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(response));
}

void TestServer::SetHandler(std::function<Response(const Request&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::vector<Request> TestServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t TestServer::RequestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

Request TestServer::LastRequest() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.empty() ? Request{} : impl_->requests.back();
}

void TestServer::ClearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace qortest
