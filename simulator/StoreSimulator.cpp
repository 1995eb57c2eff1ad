#include "simulator/StoreSimulator.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>

#include "simulator/server/HttpServer.h"
#include "common/IsoTime.h"
#include "common/QorError.h"
#include "simulator/soap/SoapAnswerSource.h"
#include "simulator/soap/SoapMessages.h"
#include "simulator/soap/XmlSafe.h"

namespace storesim {

namespace {

std::string LogTime() { return qor::IsoTime(std::chrono::system_clock::now()); }

http::Reply Xml(int status, std::string body) {
  http::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::string(kXmlContentType));
  return r;
}

http::Reply Fault(int status, FaultCode code, std::string text) {
  return Xml(status, BuildSoapFault({code, std::move(text)}));
}

// A function that always fails (--fail): a fault with a detail naming the
// function, or an error page with the status given.
http::Reply FailedAnswer(std::string_view function, int status) {
  if (status == 0) {
    std::string body = BuildSoapFault({FaultCode::Server, std::string(function) + " failed (a drill)"});
    const std::string detail = "<detail><drill>fail</drill><function>" + std::string(function) + "</function></detail>";
    body.insert(body.find("</SOAP-ENV:Fault>"), detail);
    return Xml(500, std::move(body));
  }
  http::Reply r;
  r.status = status;
  r.body = "<html><head><title>" + std::to_string(status) + "</title></head><body><h1>" + std::to_string(status) +
           "</h1><p>" + std::string(function) + " failed (a drill)</p></body></html>\n";
  r.headers.emplace_back("Content-Type", "text/html");
  return r;
}

// The method comes from the client: keep only what a method can hold.
std::string MethodForLog(std::string_view method) {
  std::string out;
  for (char c : method.substr(0, 16)) out += (c >= 'A' && c <= 'Z') ? c : '?';
  return out.empty() ? "-" : out;
}

// What the drills chose for one call.
struct DrillDraw {
  std::chrono::milliseconds delay{0};
  bool drop = false, hang = false, fault = false, slow = false;
};

}  // namespace

struct StoreSimulator::Impl {
  explicit Impl(SimulatorOptions o)
      : options(std::move(o)),
        store(options.store),
        rng(options.drills.seed ? *options.drills.seed : std::random_device{}()) {}

  SimulatorOptions options;
  DemoStore store;
  std::unique_ptr<http::Server> server;
  int port = 0;
  std::mutex logMutex;
  std::mutex rngMutex;
  std::mt19937_64 rng;
  std::atomic<std::uint64_t> delays{0}, faults{0}, drops{0}, hangs{0}, slows{0}, replayMisses{0};

  void Log(std::string_view line) {
    if (options.quiet) return;
    if (options.log) {
      options.log(line);
      return;
    }
    std::lock_guard lock(logMutex);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }

  void LogExchange(const http::Exchange& e) {
    char buf[64];
    if (e.handled) {
      if (e.status) {
        std::snprintf(buf, sizeof buf, " %d %.1fms", e.status, e.milliseconds);
      } else {
        std::snprintf(buf, sizeof buf, " - %.1fms", e.milliseconds);
      }
    } else {
      std::snprintf(buf, sizeof buf, " %d -", e.status);
    }
    std::string line = LogTime();
    line += ' ';
    line += MethodForLog(e.method);
    line += ' ';
    line += e.handled && !e.operation.empty() ? e.operation : "-";
    line += buf;
    if (!e.note.empty()) line += " " + e.note;
    Log(line);
  }

  DrillDraw Draw() {
    const FaultDrills& d = options.drills;
    DrillDraw draw;
    if (!d.Any()) return draw;
    std::lock_guard lock(rngMutex);
    auto chance = [this](double rate) {
      return rate > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng) < rate;
    };
    if (d.delayMax.count() > 0) {
      draw.delay = std::chrono::milliseconds(
          std::uniform_int_distribution<long long>(d.delayMin.count(), d.delayMax.count())(rng));
    }
    draw.drop = chance(d.dropRate);
    draw.hang = chance(d.hangRate);
    draw.fault = chance(d.faultRate);
    draw.slow = chance(d.slowRate);
    return draw;
  }

  // Turns the reply into what the drills chose, and notes it for the log.
  void ApplyDrills(http::Reply& r, const DrillDraw& draw) {
    std::string note;
    auto add = [&note](std::string_view what, std::atomic<std::uint64_t>& counter) {
      note += note.empty() ? "drill=" : ",";
      note += what;
      ++counter;
    };
    if (draw.delay.count() > 0) {
      // On top of a replayed answer's own time.
      r.delay += draw.delay;
      add("delay:" + std::to_string(draw.delay.count()) + "ms", delays);
    }
    if (draw.drop) {
      r.delivery = http::Reply::Delivery::Drop;
      add("drop", drops);
    } else if (draw.hang) {
      r.delivery = http::Reply::Delivery::Hang;
      add("hang", hangs);
    } else if (draw.slow) {
      r.delivery = http::Reply::Delivery::Slow;
      add("slow", slows);
    }
    if (draw.fault && !draw.drop && !draw.hang) add("fault", faults);
    r.note = std::move(note);
  }

  http::Reply ServePost(const http::Request& req) {
    const std::string* contentType = req.Header("Content-Type");
    const std::string* soapAction = req.Header("SOAPAction");
    const SoapRequestReading reading = ReadSoapRequest(req.body, contentType ? *contentType : "",
                                                       soapAction ? *soapAction : "", soapAction != nullptr);
    if (!reading.ok) return Xml(500, BuildSoapFault(reading.fault));
    const Operation op = reading.call.operation;
    const DrillDraw draw = Draw();
    http::Reply r;
    const std::string_view name = Info(op).name;
    if (const auto fail = options.drills.failFunctions.find(name); fail != options.drills.failFunctions.end()) {
      r = FailedAnswer(name, fail->second);
    } else if (draw.fault) {
      r = Fault(500, FaultCode::Server, "the service failed to answer (a fault drill)");
    } else if (!draw.drop && !draw.hang && options.replay) {
      r = Replayed(name, reading.call.argument);
    } else if (!draw.drop && !draw.hang) {
      StoreAnswer answer = store.AnswerInParts(op, reading.call.argument);
      if (answer.parts) {
        r = Xml(200, std::string());
        r.source = SoapAnswerSource(op, std::move(answer.parts));
      } else {
        r = Xml(200, BuildSoapAnswer(op, answer.document));
      }
    }
    r.operation = std::string(name);
    ApplyDrills(r, draw);
    if (options.drills.failFunctions.count(name)) r.note += (r.note.empty() ? "drill=" : ",") + std::string("fail");
    return r;
  }

  // The recorded answer, or a fault naming the closest recorded request:
  // never an answer made up.
  http::Reply Replayed(std::string_view function, const std::string& argument) {
    const ReplayBook::Found found = options.replay->Find(function, argument);
    if (!found.exchange) {
      ++replayMisses;
      // Told even when the request log is off: a miss is a finding.
      std::string line = LogTime() + " replay: " + found.miss;
      if (options.log) options.log(line);
      else {
        std::lock_guard lock(logMutex);
        std::fprintf(stderr, "%s\n", XmlCharsOnly(line).c_str());
      }
      http::Reply r = Fault(500, FaultCode::Client, found.miss);
      r.note = "replay=miss";
      return r;
    }
    http::Reply r;
    r.status = found.exchange->status;
    r.body = found.exchange->answer;
    if (!found.exchange->contentType.empty()) r.headers.emplace_back("Content-Type", found.exchange->contentType);
    r.delay = found.delay;
    r.note = "replay=" + found.exchange->number;
    return r;
  }

  // --record: the real service's answer, kept as it passes.
  http::Reply Recorded(const http::Request& req) {
    const SimulatorOptions::Record& rec = *options.record;
    const Forwarded f = Forward(rec.pass, req);
    if (f.status == 0) {
      Log(LogTime() + " record: " + rec.pass.url + " did not answer: " + f.error);
      http::Reply r = Fault(502, FaultCode::Server, "the service at " + rec.pass.url + " did not answer: " + f.error);
      r.note = "record=no-answer";
      return r;
    }
    http::Reply r;
    r.status = f.status;
    r.body = f.body;
    if (!f.contentType.empty()) r.headers.emplace_back("Content-Type", f.contentType);
    if (req.method != "POST") return r;
    RecordedExchange e;
    e.argument = ArgumentOfEnvelope(req.body, e.function);
    if (!FindOperation(e.function)) {
      r.note = "record=not-a-call";
      return r;
    }
    r.operation = e.function;
    e.answer = f.body;
    e.status = f.status;
    e.contentType = f.contentType;
    e.ms = f.ms;
    if (rec.mask) {
      e.argument = rec.mask(e.argument);
      e.answer = rec.mask(e.answer);
    }
    std::string error;
    if (!rec.writer->Add(std::move(e), error)) {
      Log(LogTime() + " record: not kept: " + error);
      r.note = "record=not-kept";
    } else {
      r.note = "record";
    }
    return r;
  }

  http::Reply ServeGet(const http::Request& req) {
    if (!req.HasQueryKey("wsdl") && !req.HasQueryKey("WSDL")) {
      http::Reply r = Fault(405, FaultCode::Client,
                            "GET is only for the service description (?wsdl); calls are POSTed");
      r.headers.emplace_back("Allow", "POST");
      return r;
    }
    const std::string* hostHeader = req.Header("Host");
    std::string host = hostHeader ? *hostHeader : "";
    if (host.empty()) host = options.host + ":" + std::to_string(port);
    http::Reply r = Xml(200, BuildWsdl("http://" + host + std::string(kServicePath)));
    r.operation = "WSDL";
    return r;
  }

  http::Reply Route(const http::Request& req) {
    if (req.path != kServicePath) return Fault(404, FaultCode::Client, "no service at " + req.path);
    if (options.record && (req.method == "POST" || req.method == "GET" || req.method == "HEAD")) return Recorded(req);
    if (req.method == "POST") return ServePost(req);
    if (req.method == "GET" || req.method == "HEAD") return ServeGet(req);
    http::Reply r = Fault(405, FaultCode::Client, "method " + req.method + " is not allowed here");
    r.headers.emplace_back("Allow", "GET, POST");
    return r;
  }

  http::Reply Handle(const http::Request& req) {
    try {
      return Route(req);
    } catch (const std::exception& e) {
      return Fault(500, FaultCode::Server, std::string("internal error: ") + e.what());
    } catch (...) {
      return Fault(500, FaultCode::Server, "internal error");
    }
  }

  // Requests the server refuses before they are whole still get an XML body.
  static http::Reply Refusal(int status, const std::string& text) {
    return Fault(status, status == 503 ? FaultCode::Server : FaultCode::Client,
                 status == 413 ? "the request body is larger than the limit"
                               : "the request could not be served: " + text);
  }

  http::ServerSettings ServerSettings() const {
    http::ServerSettings s;
    s.host = options.host;
    s.port = options.port;
    s.threads = options.threads;
    s.limits.maxBodyBytes = options.maxBodyBytes;
    s.bodyBudget = options.memoryBudget;
    s.headTimeout = options.headTimeout;
    s.bodyTimeout = options.bodyTimeout;
    s.idleTimeout = options.idleTimeout;
    s.slowPieces = options.slowPieces;
    s.slowInterval = options.slowInterval;
    s.tls = {options.tls.certFile,          options.tls.keyFile,    options.tls.clientCaFile,
             options.tls.requireClientCert, options.tls.maxVersion, options.tls.ciphers};
    return s;
  }

  void LogDrillCounts() {
    if (options.replay && replayMisses > 0)
      Log("replay: " + std::to_string(replayMisses) + " requests had no recorded answer");
    if (!options.drills.Any()) return;
    Log("drills: delay " + std::to_string(delays) + ", fault " + std::to_string(faults) + ", drop " +
        std::to_string(drops) + ", hang " + std::to_string(hangs) + ", slow " + std::to_string(slows));
  }
};

StoreSimulator::StoreSimulator(SimulatorOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  InitXml();
}

StoreSimulator::~StoreSimulator() { Stop(); }

int StoreSimulator::Start() {
  Impl& d = *impl_;
  if (d.server) return d.port;
  auto server = std::make_unique<http::Server>(
      d.ServerSettings(), [&d](const http::Request& req) { return d.Handle(req); }, &Impl::Refusal,
      // Quiet: no log line is even made.
      d.options.quiet ? http::Server::Logger() : [&d](const http::Exchange& e) { d.LogExchange(e); });
  d.port = server->Start();
  d.server = std::move(server);
  return d.port;
}

void StoreSimulator::Stop() {
  Impl& d = *impl_;
  if (!d.server) return;
  d.server->Stop();
  d.server.reset();
  d.LogDrillCounts();
}

int StoreSimulator::Port() const { return impl_->port; }

std::uint64_t StoreSimulator::TlsHandshakes() const {
  return impl_->server ? impl_->server->TlsHandshakes() : 0;
}

DemoStore& StoreSimulator::Store() { return impl_->store; }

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
    if (h.find(':') != std::string_view::npos) return false;
  }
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
