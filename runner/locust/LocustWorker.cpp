#include "runner/locust/LocustWorker.h"

#include <unistd.h>

#include <zmq.hpp>

#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>

#include "runner/locust/MsgPack.h"

namespace runner {

namespace {

using MsgValue = msgpack::Value;
using Clock = std::chrono::steady_clock;

std::atomic<bool> g_cancelled{false};

// The master's own timings: a heartbeat a second (three missed and the
// worker is missing), stats every three seconds, five seconds for an ack.
constexpr std::chrono::seconds kHeartbeatEvery{1};
constexpr std::chrono::seconds kStatsEvery{3};
constexpr std::chrono::seconds kAckWithin{5};
constexpr int kLiveness = 3;
constexpr std::chrono::seconds kRejoinEvery{2};
constexpr int kConnectTries = 3;

double EpochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Locust's response-time keys: 147 -> 150, 3432 -> 3400, 58760 -> 59000.
std::int64_t Rounded(double ms) {
  const auto round = [](double x, double unit) { return static_cast<std::int64_t>(std::nearbyint(x / unit) * unit); };
  if (ms < 100) return static_cast<std::int64_t>(std::nearbyint(ms));
  if (ms < 1000) return round(ms, 10);
  if (ms < 10000) return round(ms, 100);
  return round(ms, 1000);
}

// One of the master's stats entries (name and method), between reports.
struct Entry {
  std::string name, method;
  double startTime = EpochSeconds();
  std::optional<double> lastRequest;
  std::int64_t requests = 0, failures = 0, contentLength = 0;
  double totalMs = 0, maxMs = 0;
  std::optional<double> minMs;
  std::map<std::int64_t, std::int64_t> responseTimes, perSecond, failPerSecond;

  void Log(double ms, std::uint64_t bytes, bool failed) {
    const double now = EpochSeconds();
    const auto second = static_cast<std::int64_t>(now);
    ++requests;
    ++perSecond[second];
    lastRequest = now;
    totalMs += ms;
    minMs = minMs ? std::min(*minMs, ms) : ms;
    maxMs = std::max(maxMs, ms);
    ++responseTimes[Rounded(ms)];
    contentLength += static_cast<std::int64_t>(bytes);
    if (failed) {
      ++failures;
      ++failPerSecond[second];
    }
  }

  static MsgValue Counts(const std::map<std::int64_t, std::int64_t>& counts) {
    std::vector<std::pair<MsgValue, MsgValue>> pairs;
    for (const auto& [k, n] : counts) pairs.emplace_back(MsgValue::Int(k), MsgValue::Int(n));
    return MsgValue::Map(std::move(pairs));
  }

  MsgValue Serialize() const {
    return MsgValue::Map({{MsgValue::String("name"), MsgValue::String(name)},
                       {MsgValue::String("method"), MsgValue::String(method)},
                       {MsgValue::String("last_request_timestamp"), lastRequest ? MsgValue::Float(*lastRequest) : MsgValue::Nil()},
                       {MsgValue::String("start_time"), MsgValue::Float(startTime)},
                       {MsgValue::String("num_requests"), MsgValue::Int(requests)},
                       {MsgValue::String("num_none_requests"), MsgValue::Int(0)},
                       {MsgValue::String("num_failures"), MsgValue::Int(failures)},
                       {MsgValue::String("total_response_time"), MsgValue::Float(totalMs)},
                       {MsgValue::String("max_response_time"), MsgValue::Float(maxMs)},
                       {MsgValue::String("min_response_time"), minMs ? MsgValue::Float(*minMs) : MsgValue::Nil()},
                       {MsgValue::String("total_content_length"), MsgValue::Int(contentLength)},
                       {MsgValue::String("response_times"), Counts(responseTimes)},
                       {MsgValue::String("num_reqs_per_sec"), Counts(perSecond)},
                       {MsgValue::String("num_fail_per_sec"), Counts(failPerSecond)}});
  }
};

// What the load engine reports, gathered between two reports to the master.
class Stats {
 public:
  void Log(const LoadSample& s) {
    std::lock_guard lock(mutex_);
    auto& e = entries_[s.label];
    if (e.name.empty()) {
      e.name = s.label;
      e.method = "SOAP";
    }
    e.Log(s.elapsedMs, s.bytes, !s.success);
    total_.Log(s.elapsedMs, s.bytes, !s.success);
    ++totals_.requests;
    if (!s.success) {
      ++totals_.failures;
      auto& error = errors_[s.label + "\n" + s.message];
      if (error.name.empty()) {
        error.name = s.label;
        error.message = s.message;
      }
      ++error.occurrences;
    }
  }

  // The report, after which the figures start again from nothing.
  MsgValue Take(const MsgValue& userClasses, std::int64_t users) {
    std::lock_guard lock(mutex_);
    std::vector<MsgValue> stats;
    for (const auto& [name, e] : entries_)
      if (e.requests) stats.push_back(e.Serialize());
    std::vector<std::pair<MsgValue, MsgValue>> errors;
    for (const auto& [key, e] : errors_)
      errors.emplace_back(MsgValue::String(key),
                          MsgValue::Map({{MsgValue::String("name"), MsgValue::String(e.name)},
                                      {MsgValue::String("method"), MsgValue::String("SOAP")},
                                      {MsgValue::String("error"), MsgValue::String(e.message)},
                                      {MsgValue::String("occurrences"), MsgValue::Int(e.occurrences)}}));
    total_.name = "Aggregated";
    MsgValue report = MsgValue::Map({{MsgValue::String("stats"), MsgValue::Array(std::move(stats))},
                               {MsgValue::String("stats_total"), total_.Serialize()},
                               {MsgValue::String("errors"), MsgValue::Map(std::move(errors))},
                               {MsgValue::String("user_classes_count"), userClasses},
                               {MsgValue::String("user_count"), MsgValue::Int(users)}});
    entries_.clear();
    errors_.clear();
    total_ = Entry();
    return report;
  }

  WorkerTotals Totals() {
    std::lock_guard lock(mutex_);
    return totals_;
  }

 private:
  struct Error {
    std::string name, message;
    std::int64_t occurrences = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, Error> errors_;
  Entry total_;
  WorkerTotals totals_;
};

// The scenario's users on a thread of their own. The first share the
// master deals starts them; later ones move the target, so that only the
// missing users start and only the surplus end.
class Users {
 public:
  Users(const Scenario& scenario, const RunOptions& run, LoadOptions load, Stats& stats)
      : scenario_(scenario), run_(run), load_(std::move(load)), stats_(stats) {}
  ~Users() { StopAndWait(); }

  void Target(int count) {
    // A run that is still ending is let end first.
    if (thread_.joinable() && stop_) StopAndWait();
    target_.Set(count);
    if (thread_.joinable() || count <= 0) return;
    stop_ = false;
    finished_ = false;
    LoadOptions load = load_;
    load.users = 0;
    load.rate = 0;
    load.ramp = std::chrono::milliseconds(0);
    // Until the master stops it; a week bounds it in any case.
    load.duration = std::chrono::hours(24 * 7);
    load.stop = &stop_;
    load.targetUsers = &target_;
    load.progress = nullptr;
    load.sample = [this](const LoadSample& s) { stats_.Log(s); };
    thread_ = std::thread([this, load] {
      try {
        LoadSummary summary = RunLoad(scenario_, run_, load);
        std::lock_guard lock(errorLock_);
        last_ = std::move(summary);
      } catch (const std::exception& e) {
        std::lock_guard lock(errorLock_);
        error_ = e.what();
      }
      finished_ = true;
    });
  }

  // Every user makes its closing calls and ends; returns at once.
  void RequestStop() { stop_ = true; }
  // Whether no run is going on (one that ended is joined here).
  bool Idle() {
    if (thread_.joinable() && finished_) thread_.join();
    return !thread_.joinable();
  }
  void StopAndWait() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  int Count() const { return thread_.joinable() && !stop_ ? target_.Get() : 0; }
  // The last run that ended.
  LoadSummary Last() {
    std::lock_guard lock(errorLock_);
    return last_;
  }
  std::string Error() {
    std::lock_guard lock(errorLock_);
    return error_;
  }

 private:
  const Scenario& scenario_;
  const RunOptions& run_;
  LoadOptions load_;
  Stats& stats_;
  std::atomic<bool> stop_{false}, finished_{false};
  UserTarget target_;
  std::thread thread_;
  std::mutex errorLock_;
  std::string error_;
  LoadSummary last_;
};

// The users a spawn message asks for, or why it cannot be followed: every
// count a whole number from 0 up, their sum within what an int holds.
std::variant<int, std::string> SpawnCount(const MsgValue& classes) {
  constexpr std::int64_t kMost = 1'000'000'000;
  std::int64_t sum = 0;
  for (std::size_t i = 0; i + 1 < classes.items.size(); i += 2) {
    const MsgValue& key = classes.items[i];
    const MsgValue& value = classes.items[i + 1];
    const std::string name = key.kind == MsgValue::Kind::String ? key.text : "?";
    std::int64_t n = 0;
    if (value.kind == MsgValue::Kind::Int) {
      n = value.integer;
    } else if (value.kind == MsgValue::Kind::Float) {
      const double d = value.number;
      if (!std::isfinite(d)) return "the user count of " + name + " is not a finite number";
      if (d < 0) return "the user count of " + name + " is negative";
      if (d > static_cast<double>(kMost)) return "the user count of " + name + " is more than " + std::to_string(kMost);
      if (d != std::floor(d)) return "the user count of " + name + " is not a whole number";
      n = static_cast<std::int64_t>(d);
    } else {
      return "the user count of " + name + " is not a number";
    }
    if (n < 0) return "the user count of " + name + " is negative (" + std::to_string(n) + ")";
    if (n > kMost || sum > kMost - n) return "the user counts add up to more than " + std::to_string(kMost);
    sum += n;
  }
  return static_cast<int>(sum);
}

// The process's processor use since the last call, in percent of one core.
class CpuMeter {
 public:
  double Percent() {
    const double cpu = static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
    const auto now = Clock::now();
    const double wall = std::chrono::duration<double>(now - last_).count();
    // Too short a span says nothing but the start-up's cost.
    const double percent = wall >= 0.5 ? 100.0 * (cpu - lastCpu_) / wall : 0;
    if (wall >= 0.5) {
      lastCpu_ = cpu;
      last_ = now;
    }
    return percent;
  }

 private:
  double lastCpu_ = static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
  Clock::time_point last_ = Clock::now();
};

std::int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<std::int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

std::string NodeId() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::random_device random;
  std::string id = std::string(host) + "_";
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) id += hex[random() % 16];
  return id;
}

class Connection {
 public:
  Connection(zmq::context_t& context, const WorkerOptions& options, std::string node)
      : context_(context), options_(options), node_(std::move(node)) {
    Open();
  }

  // A new connection with the same identity; the old one goes at once, so
  // that the master's router does not refuse the new one as a duplicate.
  void Open(std::string node = {}) {
    if (!node.empty()) node_ = std::move(node);
    if (socket_) {
      socket_.set(zmq::sockopt::linger, 0);
      socket_.close();
    }
    if (monitor_) monitor_.close();
    socket_ = zmq::socket_t(context_, zmq::socket_type::dealer);
    socket_.set(zmq::sockopt::routing_id, node_);
    // Closing waits this long for the last messages to leave.
    socket_.set(zmq::sockopt::linger, 1000);
    socket_.set(zmq::sockopt::tcp_keepalive, 1);
    socket_.set(zmq::sockopt::tcp_keepalive_idle, 30);
    // ZeroMQ's own pings, which the master's socket answers by itself: a
    // master that stops answering three of them (Locust's own liveness:
    // three heartbeats a second apart) is gone.
    socket_.set(zmq::sockopt::heartbeat_ivl, static_cast<int>(kHeartbeatEvery.count() * 1000));
    socket_.set(zmq::sockopt::heartbeat_timeout, static_cast<int>(kHeartbeatEvery.count() * 1000 * kLiveness));
    const std::string endpoint = "inproc://qor-run-master-" + std::to_string(++generation_);
    if (zmq_socket_monitor(socket_.handle(), endpoint.c_str(), ZMQ_EVENT_DISCONNECTED) != 0)
      throw std::runtime_error("cannot watch the connection to the Locust master");
    monitor_ = zmq::socket_t(context_, zmq::socket_type::pair);
    monitor_.connect(endpoint);
    socket_.connect("tcp://" + (options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host) +
                    ":" + std::to_string(options_.port));
  }

  void Send(const std::string& type, MsgValue data) {
    const std::string bytes =
        msgpack::Encode(MsgValue::Array({MsgValue::String(type), std::move(data), MsgValue::String(node_)}));
    // A full queue (the master gone) drops the message rather than blocks.
    (void)socket_.send(zmq::buffer(bytes), zmq::send_flags::dontwait);
  }

  // The next message within `wait`; nothing when none came or it was not a
  // message of the protocol.
  std::optional<std::pair<std::string, MsgValue>> Receive(std::chrono::milliseconds wait) {
    zmq::pollitem_t items[] = {{socket_.handle(), 0, ZMQ_POLLIN, 0}, {monitor_.handle(), 0, ZMQ_POLLIN, 0}};
    zmq::poll(items, 2, wait);
    if (items[1].revents & ZMQ_POLLIN) ReadEvents();
    if (!(items[0].revents & ZMQ_POLLIN)) return std::nullopt;
    zmq::message_t message;
    if (!socket_.recv(message, zmq::recv_flags::dontwait)) return std::nullopt;
    try {
      MsgValue v = msgpack::Decode(std::string_view(static_cast<const char*>(message.data()), message.size()));
      if (v.kind != MsgValue::Kind::Array || v.items.size() != 3 || v.items[0].kind != MsgValue::Kind::String)
        return std::nullopt;
      return std::make_pair(v.items[0].text, std::move(v.items[1]));
    } catch (const msgpack::DecodeError& e) {
      if (options_.log) options_.log(std::string("qor-run: a message from the master is not readable: ") + e.what());
      return std::nullopt;
    }
  }

  const std::string& Node() const { return node_; }

  // Whether the connection dropped since last asked.
  bool TakeLost() { return std::exchange(lost_, false); }

 private:
  void ReadEvents() {
    for (;;) {
      zmq::message_t event, address;
      if (!monitor_.recv(event, zmq::recv_flags::dontwait)) return;
      if (event.more()) (void)monitor_.recv(address, zmq::recv_flags::dontwait);
      if (event.size() < 2) continue;
      std::uint16_t what = 0;
      std::memcpy(&what, event.data(), sizeof what);
      if (what == ZMQ_EVENT_DISCONNECTED) lost_ = true;
    }
  }

  zmq::context_t& context_;
  const WorkerOptions& options_;
  std::string node_;
  zmq::socket_t socket_, monitor_;
  int generation_ = 0;
  bool lost_ = false;
};

}  // namespace

void CancelWorkers() { g_cancelled = true; }

namespace {

// One worker's life with its master: joining, then the message loop, each
// kind of message and each timed duty (heartbeat, statistics, rejoining) a
// method of its own.
class WorkerSession {
 public:
  WorkerSession(zmq::context_t& context, const Scenario& scenario, const RunOptions& run, const LoadOptions& base,
                const WorkerOptions& options)
      : options_(options),
        base_(base),
        master_(context, options, NodeId()),
        users_(scenario, run, base, stats_),
        where_(options.host + ":" + std::to_string(options.port)) {}

  WorkerTotals Run() {
    if (!Join()) {
      if (g_cancelled) return {};
      throw std::runtime_error("no Locust master answered at " + where_);
    }
    Log("qor-run: joined the Locust master at " + where_);
    started_ = Clock::now();
    nextHeartbeat_ = Clock::now();
    nextStats_ = Clock::now() + kStatsEvery;
    while (!quit_ && !g_cancelled) {
      if (options_.duration.count() > 0 && Clock::now() >= started_ + options_.duration) {
        Log("qor-run: the worker's duration is over");
        break;
      }
      if (!Duties(Clock::now())) break;
      auto message = master_.Receive(std::chrono::milliseconds(100));
      if (master_.TakeLost()) MasterLost();
      if (message) OnMessage(message->first, message->second);
    }
    users_.StopAndWait();
    Report();
    if (!quit_) master_.Send("quit", MsgValue::Nil());
    return stats_.Totals();
  }

 private:
  void Log(const std::string& line) const {
    if (options_.log) options_.log(line);
  }
  void Ready() { master_.Send("client_ready", MsgValue::String(kLocustProtocolVersion)); }
  void Report() { master_.Send("stats", stats_.Take(userClasses_, users_.Count())); }
  // Not joined (a reconnect, or the master gone): say ready again until it
  // acknowledges.
  void Rejoin() {
    joined_ = false;
    nextReady_ = Clock::now();
    readies_ = 0;
  }

  // The master acknowledges a worker that says it is ready.
  bool Join() {
    bool acknowledged = false;
    for (int attempt = 0; attempt < kConnectTries && !acknowledged && !g_cancelled; ++attempt) {
      Ready();
      const auto until = Clock::now() + kAckWithin;
      while (!acknowledged && !g_cancelled && Clock::now() < until)
        if (auto m = master_.Receive(std::chrono::milliseconds(100)); m && m->first == "ack") acknowledged = true;
    }
    return acknowledged;
  }

  // What is due at `now`, whatever the master says; false: the worker ends.
  bool Duties(Clock::time_point now) {
    // The heartbeat keeps its own time, whatever the users are doing.
    if (now >= nextHeartbeat_) {
      master_.Send("heartbeat", MsgValue::Map({{MsgValue::String("state"), MsgValue::String(state_)},
                                             {MsgValue::String("current_cpu_usage"), MsgValue::Float(cpu_.Percent())},
                                             {MsgValue::String("current_memory_usage"), MsgValue::Int(ResidentBytes())}}));
      nextHeartbeat_ = now + kHeartbeatEvery;
    }
    if (now >= nextStats_) {
      if (joined_) Report();
      nextStats_ = now + kStatsEvery;
    }
    if (const std::string error = users_.Error(); !error.empty()) {
      master_.Send("exception", MsgValue::Map({{MsgValue::String("msg"), MsgValue::String(error)},
                                             {MsgValue::String("traceback"), MsgValue::String("")}}));
      Log("qor-run: " + error);
      return false;
    }
    // A stop's users have made their closing calls: tell the master.
    if (stopping_ && users_.Idle()) {
      stopping_ = false;
      state_ = "stopped";
      Report();
      master_.Send("client_stopped", MsgValue::Nil());
      Ready();
      state_ = "ready";
    }
    if (lostUsers_ && users_.Idle()) {
      lostUsers_ = false;
      const LoadSummary last = users_.Last();
      Log("qor-run: the users have stopped: " + std::to_string(last.usersStarted) + " users made " +
          std::to_string(last.closingCalls) + " closing calls");
    }
    if (!joined_ && now >= nextReady_) SayReadyAgain(now);
    return true;
  }

  void SayReadyAgain(Clock::time_point now) {
    // A router ignores a connection whose identity it still holds for an
    // old one (without ZMQ_ROUTER_HANDOVER), for good: when the worker
    // came back before the router let go of the old connection, or while
    // messages were queued for it. Unanswered, the worker connects once
    // more under the same identity (the old connection is surely gone by
    // then), and then under a new one.
    const int tries = readies_++;
    if (tries == 1) {
      master_.Open();
    } else if (tries == 3) {
      master_.Open(NodeId());
      Log("qor-run: the Locust master does not answer this worker's connection; rejoining as " + master_.Node());
    }
    Ready();
    nextReady_ = now + kRejoinEvery;
  }

  void MasterLost() {
    if (!joined_) return;
    Log("qor-run: lost the Locust master at " + where_ + "; the users stop and the worker waits to rejoin");
    users_.RequestStop();
    lostUsers_ = !users_.Idle();
    stopping_ = false;
    state_ = "ready";
    userClasses_ = MsgValue::Map({});
    Rejoin();
  }

  void OnMessage(const std::string& type, const MsgValue& data) {
    if (type == "ack") {
      if (!joined_) {
        joined_ = true;
        nextReady_ = Clock::time_point::max();
        Log("qor-run: rejoined the Locust master at " + where_);
      }
    } else if (type == "spawn") {
      OnSpawn(data);
    } else if (type == "stop") {
      users_.RequestStop();
      stopping_ = true;
      state_ = "stopping";
    } else if (type == "quit") {
      quit_ = true;
    } else if (type == "reconnect") {
      // As Locust's own workers: a new connection, then ready until acknowledged.
      master_.Open();
      Rejoin();
    }
  }

  void OnSpawn(const MsgValue& data) {
    master_.Send("spawning", MsgValue::Nil());
    const MsgValue* timestamp = data.Find("timestamp");
    const MsgValue* classes = data.Find("user_classes_count");
    if (!timestamp || !classes || classes->kind != MsgValue::Kind::Map ||
        (timestamp->kind != MsgValue::Kind::Int && timestamp->kind != MsgValue::Kind::Float) ||
        !std::isfinite(timestamp->AsNumber())) {
      Log("qor-run: protocol error: a spawn message without a timestamp and user counts is not followed");
      return;
    }
    // The master sends each spawn once; an older one that comes late is not followed.
    if (timestamp->AsNumber() <= lastSpawn_) return;
    lastSpawn_ = timestamp->AsNumber();
    const auto counted = SpawnCount(*classes);
    if (const auto* problem = std::get_if<std::string>(&counted)) {
      Log("qor-run: protocol error: the master's spawn message is not followed: " + *problem);
      master_.Send("exception", MsgValue::Map({{MsgValue::String("msg"),
                                              MsgValue::String("qor-run refused a spawn message: " + *problem)},
                                             {MsgValue::String("traceback"), MsgValue::String("")}}));
      return;
    }
    int count = std::get<int>(counted);
    if (count > kMaxUsers && !options_.confirmed) {
      Log("qor-run: the master asked for " + std::to_string(count) + " users; more than " +
          std::to_string(kMaxUsers) + " needs --yes");
      count = 0;
    }
    if (const std::string problem = CheckDescriptors(count, base_.threads); !problem.empty()) {
      Log("qor-run: " + problem);
      count = 0;
    }
    state_ = "spawning";
    userClasses_ = *classes;
    users_.Target(count);
    master_.Send("spawning_complete", MsgValue::Map({{MsgValue::String("user_classes_count"), userClasses_},
                                                   {MsgValue::String("user_count"), MsgValue::Int(count)}}));
    state_ = "running";
  }

  const WorkerOptions& options_;
  const LoadOptions& base_;
  Connection master_;
  Stats stats_;
  Users users_;
  const std::string where_;
  MsgValue userClasses_ = MsgValue::Map({});
  std::string state_ = "ready";
  double lastSpawn_ = 0;
  CpuMeter cpu_;
  Clock::time_point started_{}, nextHeartbeat_{}, nextStats_{};
  // Joined: the master has acknowledged us.
  bool joined_ = true, stopping_ = false, lostUsers_ = false, quit_ = false;
  Clock::time_point nextReady_ = Clock::time_point::max();
  int readies_ = 0;
};

}  // namespace

WorkerTotals RunLocustWorker(const Scenario& scenario, const RunOptions& run, const LoadOptions& base,
                             const WorkerOptions& options) {
  zmq::context_t context;
  return WorkerSession(context, scenario, run, base, options).Run();
}

}  // namespace runner
