#include "StoreSimulator.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "QorError.h"
#include "SoapMessages.h"
#include "XmlSafe.h"

namespace storesim {

namespace {

// Exposes the listening socket so that its backlog can be raised: the
// library's fixed backlog of 5 drops connections under a burst of clients.
class SimServer final : public httplib::Server {
 public:
  socket_t ListeningSocket() const { return svr_sock_; }
};

// Per request, on the thread that serves it: what the log line needs.
struct RequestTrace {
  bool started = false;  // false for requests the library refused before routing
  std::chrono::steady_clock::time_point start;
  std::string operation;
};
thread_local RequestTrace tTrace;

std::string LogTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms));
  return out;
}

void SetXml(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.body = std::move(body);
  res.set_header("Content-Type", std::string(kXmlContentType));
}

void SetFault(httplib::Response& res, int status, FaultCode code, std::string text) {
  SetXml(res, status, BuildSoapFault({code, std::move(text)}));
}

}  // namespace

struct StoreSimulator::Impl {
  explicit Impl(SimulatorOptions o) : options(std::move(o)), store(options.store) {}

  SimulatorOptions options;
  DemoStore store;
  SimServer server;
  std::thread thread;
  std::atomic<bool> finished{false};
  int port = 0;
  std::mutex logMutex;

  // quiet wins over the sink. The sink is called without logMutex, so it must cope with calls from
  // several threads at once.
  void Log(std::string_view line) {
    if (options.quiet) return;
    if (options.log) {
      options.log(line);
      return;
    }
    std::lock_guard lock(logMutex);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }

  void ServePost(const httplib::Request& req, httplib::Response& res) {
    tTrace.operation = "-";
    const SoapRequestReading reading =
        ReadSoapRequest(req.body, req.get_header_value("Content-Type"),
                        req.get_header_value("SOAPAction"), req.has_header("SOAPAction"));
    if (!reading.ok) {
      SetXml(res, 500, BuildSoapFault(reading.fault));
      return;
    }
    const Operation op = reading.call.operation;
    tTrace.operation = std::string(Info(op).name);
    const std::string answer = store.Answer(op, reading.call.argument);
    SetXml(res, 200, BuildSoapAnswer(op, answer));
  }

  void ServeGet(const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("wsdl") && !req.has_param("WSDL")) {
      tTrace.operation = "-";
      res.set_header("Allow", "POST");
      SetFault(res, 405, FaultCode::Client,
               "GET is only for the service description (?wsdl); calls are POSTed");
      return;
    }
    tTrace.operation = "WSDL";
    std::string host = req.get_header_value("Host");
    if (host.empty()) host = options.host + ":" + std::to_string(port);
    SetXml(res, 200, BuildWsdl("http://" + host + std::string(kServicePath)));
  }

  void Route(const httplib::Request& req, httplib::Response& res) {
    if (req.path != kServicePath) {
      SetFault(res, 404, FaultCode::Client, "no service at " + req.path);
      return;
    }
    if (req.method == "POST") {
      ServePost(req, res);
    } else if (req.method == "GET" || req.method == "HEAD") {
      ServeGet(req, res);
    } else {
      res.set_header("Allow", "GET, POST");
      SetFault(res, 405, FaultCode::Client, "method " + req.method + " is not allowed here");
    }
  }

  void Configure() {
    auto route = [this](const httplib::Request& req, httplib::Response& res) { Route(req, res); };
    server.Get(".*", route);
    server.Post(".*", route);
    server.Put(".*", route);
    server.Patch(".*", route);
    server.Delete(".*", route);
    server.Options(".*", route);
    server.set_payload_max_length(options.maxBodyBytes);
    // Small answers must not wait for delayed ACKs (about 40 ms each otherwise).
    server.set_tcp_nodelay(true);
    // An idle kept-alive connection holds a worker and delays Stop; keep it short.
    server.set_keep_alive_timeout(2);
    const std::size_t threads = options.threads == 0 ? 1 : options.threads;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // SO_REUSEADDR only: SO_REUSEPORT would let a second simulator share the port.
    server.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
      tTrace.started = true;
      tTrace.start = std::chrono::steady_clock::now();
      tTrace.operation = "-";
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Statuses the library sets by itself (413, 400 ...) still get an XML body.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
      const std::string text = res.status == 413 ? "the request body is larger than the limit"
                                                 : "the request could not be served";
      SetFault(res, res.status, FaultCode::Client, text);
      return httplib::Server::HandlerResponse::Handled;
    }));
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
          std::string text = "internal error";
          try {
            if (ep) std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            text += ": ";
            text += e.what();
          } catch (...) {
          }
          SetFault(res, 500, FaultCode::Server, text);
        });
    server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      char buf[64];
      if (tTrace.started) {
        const auto ms = std::chrono::duration<double, std::milli>(
                            std::chrono::steady_clock::now() - tTrace.start)
                            .count();
        std::snprintf(buf, sizeof buf, " %d %.1fms", res.status, ms);
      } else {
        std::snprintf(buf, sizeof buf, " %d -", res.status);
      }
      std::string line = LogTime();
      line += ' ';
      // The method comes from the client: keep only what a method can hold.
      std::string method;
      for (char c : req.method.substr(0, 16)) method += (c >= 'A' && c <= 'Z') ? c : '?';
      line += method.empty() ? "-" : method;
      line += ' ';
      line += tTrace.started && !tTrace.operation.empty() ? tTrace.operation : "-";
      line += buf;
      tTrace = RequestTrace{};
      Log(line);
    });
  }
};

StoreSimulator::StoreSimulator(SimulatorOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  InitXml();
  impl_->Configure();
}

// Stops the server before impl_ is destroyed, as its callbacks hold a reference to Impl.
StoreSimulator::~StoreSimulator() { Stop(); }

int StoreSimulator::Start() {
  Impl& d = *impl_;
  if (d.thread.joinable()) return d.port;
  if (d.options.port == 0) {
    d.port = d.server.bind_to_any_port(d.options.host);
    if (d.port <= 0) d.port = 0;
  } else if (d.server.bind_to_port(d.options.host, d.options.port)) {
    d.port = d.options.port;
  }
  if (d.port == 0) {
    throw QorError("cannot listen on " + d.options.host + ":" + std::to_string(d.options.port));
  }
  ::listen(d.server.ListeningSocket(), SOMAXCONN);
  d.finished = false;
  d.thread = std::thread([&d] {
    d.server.listen_after_bind();
    d.finished = true;
  });
  // Stop must not race the loop's start, or it would miss it.
  while (!d.server.is_running() && !d.finished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return d.port;
}

void StoreSimulator::Stop() {
  Impl& d = *impl_;
  if (!d.thread.joinable()) return;
  d.server.stop();
  d.thread.join();
}

// 0 before the first successful Start; after Stop it keeps the last bound port.
int StoreSimulator::Port() const { return impl_->port; }

const std::string& StoreSimulator::Host() const { return impl_->options.host; }

DemoStore& StoreSimulator::Store() { return impl_->store; }

// host and port are written only on success. For "[::1]:8080" the bracket closes at index 4,
// giving host "::1" and port 8080.
bool ParseListenAddress(std::string_view text, std::string& host, int& port) {
  std::string_view h, p;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    // An IPv6 host needs brackets: in "::1:80" nothing tells where the host ends.
    if (h.find(':') != std::string_view::npos) return false;
  }
  // Five digits at most keep value below 100000, so the sum cannot overflow before the range
  // check. Port 0 is accepted and means any free port.
  if (h.empty() || p.empty() || p.size() > 5) return false;
  int value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  host = std::string(h);
  port = value;
  return true;
}

}  // namespace storesim
