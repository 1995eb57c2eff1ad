#include "runner/load/LoadRun.h"

#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "runner/load/CurlSockets.h"
#include "service/CurlTls.h"
#include "service/TlsPeer.h"
#include "common/IsoTime.h"
#include "runner/check/ScenarioUser.h"
#include "service/WideText.h"
#include "service/qorstore2.h"
#include "common/Handles.h"

namespace runner {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_cancelled{false};

// In-flight calls get this long after the run's end, then they are cut.
constexpr std::chrono::seconds kGrace{10};
// A user whose login failed tries again after this; one whose call got no
// answer (refused, dropped, timed out) waits as long before its next round,
// so that a dead service is not called as fast as the loop can fail.
constexpr std::chrono::seconds kLoginPause{1};

enum class Phase { Waiting, Setup, Loop, Idle, Paused, Teardown, Done };

// The scenario's calls split as each user makes them.
struct Plan {
  std::vector<const Step*> setup, loop, teardown;
  const Scenario* scenario = nullptr;
  std::size_t IndexOf(const Step* step) const { return static_cast<std::size_t>(step - scenario->steps.data()); }
};

Plan PlanOf(const Scenario& scenario) {
  Plan plan;
  plan.scenario = &scenario;
  const auto& steps = scenario.steps;
  std::size_t lastLogin = 0, firstLogout = steps.size();
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps[i].function == "Login") lastLogin = i + 1;
  // The closing calls: the Logouts and `always` calls at the end.
  while (firstLogout > lastLogin &&
         (steps[firstLogout - 1].function == "Logout" || steps[firstLogout - 1].always))
    --firstLogout;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto& into = i < lastLogin ? plan.setup : i < firstLogout ? plan.loop : plan.teardown;
    into.push_back(&steps[i]);
  }
  // Nothing to loop but the login or the logout itself: that is the load.
  if (plan.loop.empty()) std::swap(plan.loop, plan.setup);
  if (plan.loop.empty()) std::swap(plan.loop, plan.teardown);
  return plan;
}

// The proxy and the no-proxy list curl would take from the environment for
// a URL of `scheme`, read once: curl looks them up again for every call.
// As curl does: an empty variable is none, and HTTP_PROXY in capitals is not
// read (in a CGI program it comes from the request's Proxy header).
std::pair<std::string, std::string> ProxyFromEnvironment(std::string scheme) {
  const auto get = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value || !*value) return std::nullopt;
    return std::string(value);
  };
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  auto proxy = get(scheme + "_proxy");
  if (!proxy && scheme != "http") {
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::toupper(c); });
    proxy = get(scheme + "_PROXY");
  }
  if (!proxy) proxy = get("all_proxy");
  if (!proxy) proxy = get("ALL_PROXY");
  auto noProxy = get("no_proxy");
  if (!noProxy) noProxy = get("NO_PROXY");
  return {proxy.value_or(""), noProxy.value_or("")};
}


// A reply no larger than this is remembered with what it read as.
constexpr std::size_t kRememberedReply = 16 * 1024;

// A call's last reply and what the SOAP reading made of it: the result, or
// the error's text. The reading depends on the bytes alone, and a load test
// gets the same bytes again and again.
struct ReadReply {
  bool known = false;
  bool failed = false;
  std::string reply, read;
};

struct User {
  int id = 0;
  std::unique_ptr<ScenarioUser> scenario;
  qor::CurlEasyPtr easy;
  Phase phase = Phase::Waiting;
  std::size_t next = 0;  // within the phase's calls
  Clock::time_point startAt;
  bool busy = false;
  // A think before a call: the call it waits for and till when. The user
  // waits in the loop's schedule, holding no thread.
  const Step* thinkFor = nullptr;
  Clock::time_point thinkUntil;
  int iteration = 0;
  bool started = false;        // made a call: its closing calls run once at its end
  bool stopRequested = false;  // one too many for the target: it ends
  // The call in flight.
  const Step* step = nullptr;
  std::string reply;
  // Each call's last argument and the request built from it: a request is
  // built again only when a capture changed its argument.
  std::map<const Step*, std::pair<std::string, std::string>> requests;
  std::map<const Step*, ReadReply> reads;
  const std::string* body = nullptr;
  std::uint64_t maxReply = 0;
  bool configured = false;
  bool tooBig = false;
  Clock::time_point sentAt;
  std::int64_t sentEpochMs = 0;
  char error[CURL_ERROR_SIZE] = {};
  qor::TlsPeerSeen tlsSeen;  // what its last handshake showed
};

std::size_t OnReply(char* data, std::size_t size, std::size_t count, void* user) {
  User& u = *static_cast<User*>(user);
  const std::size_t n = size * count;
  if (u.maxReply != 0 && u.reply.size() + n > u.maxReply) {
    u.tooBig = true;
    return 0;
  }
  u.reply.append(data, n);
  return n;
}

// What all loops share: the figures, the series, the samples.
class Tally {
 public:
  Tally(const Plan& plan, Clock::time_point start, const LoadOptions& options)
      : start_(start), options_(options) {
    for (const Step& s : plan.scenario->steps) {
      LoadFigures f;
      f.function = s.function;
      f.name = s.name;
      f.pos = s.pos;
      steps_.push_back(std::move(f));
    }
    total_.function = "total";
  }

  void Add(std::size_t step, std::uint64_t micros, std::optional<ErrorKind> error, bool answered, std::uint64_t sent,
           std::uint64_t received, const LoadSample* sample) {
    std::lock_guard lock(mutex_);
    for (LoadFigures* f : {&steps_[step], &total_}) {
      ++f->requests;
      if (error) ++f->errors[static_cast<std::size_t>(*error)];
      if (answered) {
        ++f->answered;
        f->latency.Record(micros);
      }
      f->bytesSent += sent;
      f->bytesReceived += received;
    }
    const auto second = static_cast<std::size_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count());
    while (series_.size() <= second) Roll();
    if (answered) {
      ++series_.back().requests;
      secondLatency_.Record(micros);
    }
    if (error) ++series_.back().errors;
    if (sample && options_.sample) options_.sample(*sample);
  }

  // Whether the first message of an error of `kind` is still wanted.
  bool WantsFirst(ErrorKind kind) const { return !haveFirst_[static_cast<std::size_t>(kind)].load(); }
  void First(ErrorKind kind, const std::string& message) {
    std::lock_guard lock(mutex_);
    const auto k = static_cast<std::size_t>(kind);
    if (firstErrors_[k].empty()) firstErrors_[k] = message.empty() ? std::string("(no message)") : message;
    haveFirst_[k] = true;
  }

  void Dropped(std::uint64_t n = 1) {
    std::lock_guard lock(mutex_);
    dropped_ += n;
  }
  void Lag(std::uint64_t micros) {
    std::lock_guard lock(mutex_);
    lag_.Record(micros);
  }

  std::string ProgressLine(int activeUsers) {
    std::lock_guard lock(mutex_);
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    char line[200];
    std::snprintf(line, sizeof line, "%5.0f s  %llu requests  %.0f/s  %llu errors  p95 %.1f ms  %d users", seconds,
                  static_cast<unsigned long long>(total_.requests),
                  seconds > 0 ? static_cast<double>(total_.answered) / seconds : 0.0,
                  static_cast<unsigned long long>(total_.Errors()), total_.latency.Percentile(0.95) / 1000.0,
                  activeUsers);
    return line;
  }

  void Finish(LoadSummary& summary) {
    std::lock_guard lock(mutex_);
    if (!series_.empty()) {
      Roll();
      series_.pop_back();
    }
    summary.steps = steps_;
    summary.total = total_;
    summary.series = series_;
    summary.dropped = dropped_;
    summary.scheduleLag = lag_;
    summary.firstErrors = firstErrors_;
  }

 private:
  // Closes the current second's latencies and opens the next second.
  void Roll() {
    if (!series_.empty()) {
      series_.back().p50 = secondLatency_.Percentile(0.5) / 1000.0;
      series_.back().p90 = secondLatency_.Percentile(0.9) / 1000.0;
      series_.back().p99 = secondLatency_.Percentile(0.99) / 1000.0;
      secondLatency_.Clear();
    }
    series_.emplace_back();
  }

  std::mutex mutex_;
  Clock::time_point start_;
  const LoadOptions& options_;
  std::vector<LoadFigures> steps_;
  LoadFigures total_;
  std::vector<LoadSecond> series_;
  LatencyHistogram secondLatency_;
  LatencyHistogram lag_;
  std::uint64_t dropped_ = 0;
  std::array<std::string, kErrorKinds> firstErrors_;
  std::array<std::atomic<bool>, kErrorKinds> haveFirst_{};
};

// One transfer loop and the users it drives.
class Loop {
 public:
  Loop(const Plan& plan, const RunOptions& run, const LoadOptions& load, Tally& tally, std::string url,
       std::atomic<std::uint64_t>& started, std::atomic<int>& active, std::atomic<int>& startedUsers,
       std::atomic<int>& stuck)
      : plan_(plan), run_(run), load_(load), tally_(tally), url_(std::move(url)), started_(started), active_(active),
        startedUsers_(startedUsers), stuck_(stuck) {
    proxy_ = NewStoreSrvProxy(url_);
    // Parsed once for all calls, rather than by curl for each.
    parsedUrl_.reset(curl_url());
    if (!parsedUrl_ || curl_url_set(parsedUrl_.get(), CURLUPART_URL, url_.c_str(), 0) != CURLUE_OK)
      throw std::runtime_error("the URL is not valid: " + url_);
    char* scheme = nullptr;
    if (curl_url_get(parsedUrl_.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      std::tie(httpProxy_, noProxy_) = ProxyFromEnvironment(scheme);
      curl_free(scheme);
    }
    multi_ = curl_multi_init();
    if (!multi_) throw std::runtime_error("out of memory");
    try {
      sockets_ = std::make_unique<CurlSockets>(multi_);
    } catch (...) {
      curl_multi_cleanup(multi_);
      throw;
    }
  }
  ~Loop() {
    for (User& u : users_)
      if (u.busy) curl_multi_remove_handle(multi_, u.easy.get());
    users_.clear();
    curl_multi_cleanup(multi_);
  }

  void AddUser(int id, int row, Clock::time_point startAt) {
    User& u = users_.emplace_back();
    u.id = id;
    u.scenario = std::make_unique<ScenarioUser>(*plan_.scenario, row, run_);
    u.scenario->RememberAnswers(kRememberedReply);
    u.scenario->SetUser(id);
    u.easy.reset(curl_easy_init());
    if (!u.easy) throw std::runtime_error("out of memory");
    sockets_->Attach(u.easy.get());
    u.startAt = startAt;
  }

  // From another thread, while the loop runs: a user to start, or one to end.
  void PostAdd(int id, int row) {
    std::lock_guard lock(postLock_);
    adds_.emplace_back(id, row);
  }
  void PostStop(int id) {
    std::lock_guard lock(postLock_);
    stops_.push_back(id);
  }

  // Runs until every user is done. Open model: `arrivalsPerSecond` > 0.
  void Run(Clock::time_point start, double arrivalsPerSecond) {
    const bool open = arrivalsPerSecond > 0;
    const bool following = load_.targetUsers != nullptr;
    std::optional<Clock::time_point> arrivalsFrom, endAt, cutAt, lastAt;
    if (!open) endAt = start + load_.duration;
    Clock::time_point nextArrival{};
    // The options refuse rates above kMaxScheduledRate; a gap is never zero.
    const auto interval =
        open ? std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(1.0 / arrivalsPerSecond)),
                                          std::chrono::microseconds(1))
             : Clock::duration::zero();
    active_ += static_cast<int>(users_.size());
    while (!g_cancelled) {
      const Clock::time_point now = Clock::now();
      if (following) TakePosts(now);
      // The open model's clock starts once every user here has logged in,
      // or after the logins' grace if some cannot.
      if (open && !arrivalsFrom &&
          (now >= start + kGrace ||
           std::all_of(users_.begin(), users_.end(), [](const User& u) { return u.phase == Phase::Idle; }))) {
        arrivalsFrom = now;
        nextArrival = now;
        endAt = now + load_.duration;
      }
      // Told to stop: the run ends here as at the end of its duration.
      if (load_.stop && load_.stop->load() && (!endAt || *endAt > now)) endAt = now;
      const bool capped = load_.maxRequests && started_.load() >= load_.maxRequests;
      if (capped && (!endAt || *endAt > now)) endAt = now;
      const bool stopping = endAt && now >= *endAt;
      // Calls still in flight a grace after the end are cut, and their users
      // make their closing calls, which get a grace of their own.
      if (stopping && !cutAt) cutAt = *endAt + kGrace;
      if (cutAt && !lastAt && now >= *cutAt) {
        CutInFlight(false);
        lastAt = now + kGrace;
      }
      if (lastAt && now >= *lastAt) break;
      for (User& u : users_) {
        if (u.busy || u.phase == Phase::Done) continue;
        if (stopping || u.stopRequested) Stop(u);
        else if (u.phase == Phase::Waiting && now >= u.startAt) Begin(u, now);
        else if (u.phase == Phase::Paused && now >= u.startAt) {
          u.phase = open ? Phase::Idle : Phase::Loop;
          u.next = 0;
        }
        if (!u.busy && u.phase != Phase::Done && u.phase != Phase::Idle && u.phase != Phase::Waiting &&
            u.phase != Phase::Paused)
          Next(u);
      }
      if (open && arrivalsFrom && !stopping) {
        while (nextArrival <= now && !g_cancelled) {
          auto idle = std::find_if(users_.begin(), users_.end(), [](const User& u) { return u.phase == Phase::Idle; });
          if (idle == users_.end()) {
            // No user free: every iteration due by now is dropped at once,
            // however far behind the loop is.
            const auto due = static_cast<std::uint64_t>((now - nextArrival) / interval) + 1;
            tally_.Dropped(due);
            nextArrival += interval * static_cast<Clock::rep>(due);
            break;
          }
          tally_.Lag(static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(now - nextArrival).count()));
          nextArrival += interval;
          idle->phase = Phase::Loop;
          idle->next = 0;
          Next(*idle);
        }
      }
      if ((!following || stopping) &&
          std::all_of(users_.begin(), users_.end(), [](const User& u) { return u.phase == Phase::Done; }))
        break;
      int running = 0;
      bool completed = false;
      sockets_->RunDue();
      while (CURLMsg* message = curl_multi_info_read(multi_, &running)) {
        if (message->msg != CURLMSG_DONE) continue;
        User* user = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &user);
        const CURLcode result = message->data.result;
        curl_multi_remove_handle(multi_, message->easy_handle);
        Complete(*user, result);
        completed = true;
      }
      // A user whose reply came in sends its next call at once.
      if (completed) continue;
      // Wake for the next start, arrival or ramp step, or a reply.
      Clock::time_point wake = now + std::chrono::milliseconds(50);
      if (open && arrivalsFrom && !stopping) wake = std::min(wake, nextArrival);
      for (const User& u : users_)
        if (u.phase == Phase::Waiting || u.phase == Phase::Paused) wake = std::min(wake, u.startAt);
        else if (u.thinkFor && !u.busy) wake = std::min(wake, u.thinkUntil);
      const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
      sockets_->Wait(std::chrono::milliseconds(std::clamp<long long>(waitMs, 0, 50)));
    }
    // Ctrl-C, or the closing calls' grace over: what is left in flight is cut.
    CutInFlight(true);
    for (User& u : users_) {
      if (u.phase != Phase::Done) active_ -= 1;
      u.phase = Phase::Done;
    }
  }

 private:
  void TakePosts(Clock::time_point now) {
    std::vector<std::pair<int, int>> adds;
    std::vector<int> stops;
    {
      std::lock_guard lock(postLock_);
      adds.swap(adds_);
      stops.swap(stops_);
    }
    for (const auto& [id, row] : adds) {
      AddUser(id, row, now);
      active_ += 1;
    }
    for (int id : stops)
      for (User& u : users_)
        if (u.id == id) u.stopRequested = true;
  }

  // Every call in flight (but the closing ones, unless `all`) ends here as
  // cut: counted, and its user makes its closing calls.
  void CutInFlight(bool all) {
    for (User& u : users_) {
      if (!u.busy || (!all && u.phase == Phase::Teardown)) continue;
      curl_multi_remove_handle(multi_, u.easy.get());
      u.busy = false;
      ++stuck_;
      const double elapsedMs = std::chrono::duration<double, std::milli>(Clock::now() - u.sentAt).count();
      if (tally_.WantsFirst(ErrorKind::Cut))
        tally_.First(ErrorKind::Cut, u.step->function + ": no answer within " +
                                         std::to_string(static_cast<long long>(elapsedMs)) + " ms, cut at the end");
      LoadSample sample;
      const bool sampling = static_cast<bool>(load_.sample);
      if (sampling) {
        sample.startedMs = u.sentEpochMs;
        sample.elapsedMs = elapsedMs;
        sample.label = u.step->function;
        sample.message = "cut at the end of the run, still in flight";
        sample.threadName = "qor-run 1-" + std::to_string(u.id);
        sample.activeUsers = active_.load();
        sample.url = url_;
      }
      tally_.Add(plan_.IndexOf(u.step), static_cast<std::uint64_t>(elapsedMs * 1000), ErrorKind::Cut, false, 0, 0,
                 sampling ? &sample : nullptr);
      if (all) Done(u);
      else Stop(u);
    }
  }

  void Begin(User& u, Clock::time_point) {
    u.phase = plan_.setup.empty() ? Phase::Loop : Phase::Setup;
    u.next = 0;
    if (u.phase == Phase::Loop && load_.rate > 0) u.phase = Phase::Idle;
  }

  void Done(User& u) {
    if (u.phase != Phase::Done) active_ -= 1;
    u.phase = Phase::Done;
    // A user that followed a ramp down is gone for good: its room goes back.
    if (load_.targetUsers && !u.busy) {
      u.requests.clear();
      u.reads.clear();
      std::string().swap(u.reply);
      u.easy.reset();
      u.scenario.reset();
    }
  }

  // The run is ending, or the user is one too many: it makes its closing
  // calls once if it made any call, or is done.
  void Stop(User& u) {
    if (u.phase == Phase::Teardown || u.phase == Phase::Done) {
      if (u.phase == Phase::Teardown && g_cancelled) Done(u);
      return;
    }
    if (u.started && !plan_.teardown.empty() && !g_cancelled) {
      u.phase = Phase::Teardown;
      u.next = 0;
    } else {
      Done(u);
    }
  }

  const std::vector<const Step*>& CallsOf(Phase phase) const {
    static const std::vector<const Step*> none;
    switch (phase) {
      case Phase::Setup: return plan_.setup;
      case Phase::Loop: return plan_.loop;
      case Phase::Teardown: return plan_.teardown;
      default: return none;
    }
  }

  // Starts the user's next call, or moves it on when its calls are through.
  void Next(User& u) {
    const auto& calls = CallsOf(u.phase);
    if (u.next >= calls.size()) {
      switch (u.phase) {
        case Phase::Setup:
          u.phase = load_.rate > 0 ? Phase::Idle : Phase::Loop;
          u.next = 0;
          if (u.phase == Phase::Loop) Next(u);
          return;
        case Phase::Loop:
          u.next = 0;
          if (load_.rate > 0) {
            u.phase = Phase::Idle;
            return;
          }
          break;
        case Phase::Teardown: Done(u); return;
        default: return;
      }
    }
    if (u.phase == Phase::Loop && u.next == 0 && u.thinkFor != calls[0]) u.scenario->SetIteration(++u.iteration);
    // A think before the call: the user waits, the loop goes on (closing
    // calls do not wait).
    if (u.phase != Phase::Teardown && calls[u.next]->thinkMax > 0) {
      const Clock::time_point now = Clock::now();
      if (u.thinkFor != calls[u.next]) {
        u.thinkFor = calls[u.next];
        u.thinkUntil = now + std::chrono::microseconds(static_cast<std::int64_t>(u.scenario->ThinkMs(*calls[u.next]) * 1000));
      }
      if (now < u.thinkUntil) return;
    }
    u.thinkFor = nullptr;
    // The cap counts the logins and the loops; the closing calls of a user
    // that made a call come on top, once.
    if (u.phase != Phase::Teardown && load_.maxRequests && started_.fetch_add(1) >= load_.maxRequests) {
      Stop(u);
      if (u.phase == Phase::Teardown) Next(u);
      return;
    }
    if (!u.started) {
      u.started = true;
      ++startedUsers_;
    }
    Send(u, *calls[u.next]);
  }

  void Send(User& u, const Step& step) {
    u.step = &step;
    u.reply.clear();
    u.tooBig = false;
    const auto operation = qor::FindStoreSrvOperation(step.function);
    if (!operation) {
      u.error[0] = '\0';
      std::snprintf(u.error, sizeof u.error, "Interface not supported");
      Complete(u, CURLE_UNSUPPORTED_PROTOCOL);
      return;
    }
    std::string argument = u.scenario->Argument(step);
    auto& [lastArgument, request] = u.requests[&step];
    if (request.empty() || argument != lastArgument) {
      request = proxy_->RequestDocument(*operation, qor::ToWide(argument));
      lastArgument = std::move(argument);
    }
    u.body = &request;
    auto& headers = headers_[&step];
    if (!headers) {
      curl_slist* list = nullptr;
      for (const std::string& line : {"SOAPAction: \"" + proxy_->SoapAction(*operation) + "\"",
                                      std::string("Content-Type: text/xml"), std::string("Accept:"),
                                      std::string("Expect:")})
        list = curl_slist_append(list, line.c_str());
      headers.reset(list);
    }
    const qor::ExchangeLimits limits = step.limits.value_or(qor::ExchangeLimits{});
    u.maxReply = limits.maxReplyBytes;
    CURL* h = u.easy.get();
    if (!u.configured) {
      // What every call of the user shares, set once.
      curl_easy_setopt(h, CURLOPT_CURLU, parsedUrl_.get());
      // Set, even when empty, so that curl does not read the environment.
      curl_easy_setopt(h, CURLOPT_PROXY, httpProxy_.c_str());
      curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy_.c_str());
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, u.error);
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      curl_easy_setopt(h, CURLOPT_USERAGENT, qor::HttpExchange::AgentName);
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnReply);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &u);
      curl_easy_setopt(h, CURLOPT_PRIVATE, &u);
      qor::ApplyTlsOptions(h, run_.tls);
      qor::WatchTls(h, &u.tlsSeen);
      u.configured = true;
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, u.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(u.body->size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     limits.connect.count() > 0 ? static_cast<long>(limits.connect.count()) : 0x7fffffffL);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    // The idle limit: less than a byte a second for that long.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.idle.count() > 0 ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<long long>(1, (limits.idle.count() + 999) / 1000)));
    u.error[0] = '\0';
    u.tlsSeen.Clear();
    u.sentAt = Clock::now();
    u.sentEpochMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    u.busy = true;
    if (curl_multi_add_handle(multi_, h) != CURLM_OK) {
      u.busy = false;
      Complete(u, CURLE_OUT_OF_MEMORY);
    }
  }

  // What the transfer came to: the failure, if any, in the record (timed
  // out, too big, a transport or TLS failure, a reply that cannot be read or
  // an HTTP error), else the answer read from the reply.
  std::optional<ErrorKind> ReadOutcome(User& u, const Step& step, CURLcode result, long status, double elapsedMs,
                                       qor::ExchangeRecord& record, std::string& answer) {
    std::optional<ErrorKind> kind;
    if (result == CURLE_OPERATION_TIMEDOUT) {
      kind = ErrorKind::Timeout;
      record.state = qor::ExchangeState::TimedOut;
      record.failure = "the call timed out after " + std::to_string(static_cast<long long>(elapsedMs)) + " ms";
    } else if (u.tooBig) {
      kind = ErrorKind::Transport;
      record.failure = "the reply is larger than the limit of " + std::to_string(u.maxReply) + " bytes";
    } else if (result != CURLE_OK) {
      kind = ErrorKind::Transport;
      record.failure = u.error[0] ? u.error : curl_easy_strerror(result);
      // A TLS failure in words, as a single call tells it.
      char* host = nullptr;
      if (curl_url_get(parsedUrl_.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        if (const std::string why = qor::ExplainTlsFailure(result, record.failure, u.tlsSeen, host, run_.tls);
            !why.empty())
          record.failure = why + " [" + record.failure + "]";
        curl_free(host);
      }
    } else {
      ReadReply& last = u.reads[&step];
      if (!last.known || last.reply != u.reply) {
        last.known = false;
        try {
          last.read = qor::LocalFromUtf8(StoreSrvSoap::ReadReplyUtf8(u.reply));
          last.failed = false;
        } catch (const std::exception& e) {
          last.read = e.what();
          last.failed = true;
        }
        if (u.reply.size() <= kRememberedReply) {
          last.reply = u.reply;
          last.known = true;
        }
      }
      if (last.failed) {
        kind = ErrorKind::Fault;
        record.failure = last.read;
      } else if (status != 200) {
        kind = ErrorKind::Fault;
        record.failure = "HTTP status " + std::to_string(status);
      } else {
        answer = last.known ? last.read : std::move(last.read);
        record.state = qor::ExchangeState::Done;
      }
      // A big reading is not kept beside the next reply.
      if (!last.known) std::string().swap(last.read);
    }
    if (kind && record.state == qor::ExchangeState::InFlight) record.state = qor::ExchangeState::Failed;
    return kind;
  }

  void Complete(User& u, CURLcode result) {
    u.busy = false;
    const Step& step = *u.step;
    const double elapsedMs = std::chrono::duration<double, std::milli>(Clock::now() - u.sentAt).count();
    CURL* h = u.easy.get();
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    long requestHead = 0, replyHead = 0;
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &requestHead);
    curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &replyHead);
    double firstByte = 0, connect = 0;
    curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME, &firstByte);
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME, &connect);

    qor::ExchangeRecord record;
    record.function = step.function;
    record.httpStatus = static_cast<int>(status);
    record.elapsedMs = elapsedMs;
    record.replyBodyBytes = u.reply.size();
    std::string answer;
    std::optional<ErrorKind> kind = ReadOutcome(u, step, result, status, elapsedMs, record, answer);

    StepResult checked;
    checked.bytes = u.reply.size();
    u.scenario->Check(step, record, kind ? record.failure : answer, checked);
    if (!kind && checked.outcome != Outcome::Passed) kind = ErrorKind::Expect;
    if (!kind) u.scenario->KeepCaptures(step);

    // CURLINFO_REQUEST_SIZE counts the body too.
    const std::uint64_t sent = static_cast<std::uint64_t>(requestHead);
    const std::uint64_t received = static_cast<std::uint64_t>(replyHead) + u.reply.size();
    LoadSample sample;
    const bool sampling = static_cast<bool>(load_.sample);
    if (sampling) {
      sample.startedMs = u.sentEpochMs;
      sample.elapsedMs = elapsedMs;
      sample.firstByteMs = firstByte * 1000;
      sample.connectMs = connect * 1000;
      sample.label = step.Label();
      sample.httpStatus = static_cast<int>(status);
      sample.success = !kind;
      sample.message = kind ? u.scenario->Mask(kind == ErrorKind::Expect ? checked.expectation + ": " + checked.actual
                                                                         : record.failure)
                            : "OK";
      sample.threadName = "qor-run 1-" + std::to_string(u.id);
      sample.bytes = received;
      sample.sentBytes = sent;
      sample.activeUsers = active_.load();
      sample.url = url_;
    }
    // A whole reply came, whatever it said.
    const bool answered = result == CURLE_OK && !u.tooBig;
    if (kind && tally_.WantsFirst(*kind))
      tally_.First(*kind, step.function + ": " +
                              (sampling ? sample.message
                                        : u.scenario->Mask(kind == ErrorKind::Expect
                                                               ? checked.expectation + ": " + checked.actual
                                                               : record.failure)));
    tally_.Add(plan_.IndexOf(&step), static_cast<std::uint64_t>(elapsedMs * 1000), kind, answered, sent, received,
               sampling ? &sample : nullptr);
    // A small reply's room serves the next call; a big one's is given back.
    if (u.reply.capacity() > (std::size_t{1} << 20)) std::string().swap(u.reply);
    else u.reply.clear();

    if (kind) {
      if (u.phase == Phase::Setup) {
        // Logs in again after a pause; what it captured so far is kept.
        u.phase = Phase::Waiting;
        u.startAt = Clock::now() + kLoginPause;
        return;
      }
      if (u.phase == Phase::Loop) {
        u.next = CallsOf(u.phase).size();  // the iteration ends here
        if (!answered) {
          u.phase = Phase::Paused;
          u.startAt = Clock::now() + kLoginPause;
        }
        return;
      }
    }
    ++u.next;
  }

  const Plan& plan_;
  const RunOptions& run_;
  const LoadOptions& load_;
  Tally& tally_;
  std::string url_;
  std::atomic<std::uint64_t>& started_;
  std::atomic<int>& active_;
  std::atomic<int>& startedUsers_;
  std::atomic<int>& stuck_;
  qor::CurlUrlPtr parsedUrl_;
  std::string httpProxy_, noProxy_;  // as the environment gives them
  CURLM* multi_ = nullptr;
  std::unique_ptr<CurlSockets> sockets_;  // outlives the multi handle's cleanup
  std::shared_ptr<StoreSrvSoap> proxy_;
  std::map<const Step*, qor::CurlSlistPtr> headers_;  // each call's, shared by the users
  // A deque: a user added while the loop runs leaves the others in place
  // (curl holds their addresses).
  std::deque<User> users_;
  std::mutex postLock_;
  std::vector<std::pair<int, int>> adds_;  // id, data row
  std::vector<int> stops_;
};

std::string Number(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

double ThresholdActual(const Threshold& t, const LoadSummary& summary) {
  const LoadFigures* f = &summary.total;
  LoadFigures merged;
  if (!t.function.empty()) {
    merged.function = t.function;
    for (const LoadFigures& s : summary.steps)
      if (s.function == t.function) merged.Add(s);
    f = &merged;
  }
  switch (t.metric) {
    case Threshold::Metric::Errors:
      return f->requests ? 100.0 * static_cast<double>(f->Errors()) / static_cast<double>(f->requests) : 0;
    case Threshold::Metric::Rate:
      return summary.seconds > 0 ? static_cast<double>(f->answered) / summary.seconds : 0;
    case Threshold::Metric::Latency:
      return (t.quantile < 0 ? f->latency.Mean() : static_cast<double>(f->latency.Percentile(t.quantile))) / 1000.0;
  }
  return 0;
}

}  // namespace

const char* ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Transport: return "transport";
    case ErrorKind::Timeout: return "time-out";
    case ErrorKind::Fault: return "fault";
    case ErrorKind::Expect: return "expect";
    case ErrorKind::Cut: return "cut";
  }
  return "?";
}

std::uint64_t LoadFigures::Errors() const {
  std::uint64_t n = 0;
  for (std::uint64_t e : errors) n += e;
  return n;
}

void LoadFigures::Add(const LoadFigures& other) {
  requests += other.requests;
  answered += other.answered;
  for (std::size_t i = 0; i < kErrorKinds; ++i) errors[i] += other.errors[i];
  latency.Merge(other.latency);
  bytesSent += other.bytesSent;
  bytesReceived += other.bytesReceived;
}

std::string ThresholdResult::Text() const {
  const Threshold& t = threshold;
  if (!judged) return t.text + ": no answered call";
  std::string unit = t.metric == Threshold::Metric::Errors ? " %" : t.metric == Threshold::Metric::Rate ? "/s" : " ms";
  return t.text + ": " + Number(actual, t.metric == Threshold::Metric::Rate ? 1 : 2) + unit;
}

int LoadSummary::ExitCode() const {
  for (const ThresholdResult& t : thresholds)
    if (!t.held) return 5;
  return 0;
}

std::string CheckLoadOptions(const LoadOptions& options, bool confirmed) {
  if ((options.users > 0) == (options.rate > 0) && options.users <= 0)
    return "a load test needs --users N or --rate N/s";
  if (options.duration.count() <= 0) return "a load test needs --duration";
  if (options.ramp > options.duration) return "--ramp is longer than --duration";
  if (options.threads < 1 || options.threads > 64) return "--threads takes 1 to 64";
  if (!confirmed && options.users > kMaxUsers)
    return "more than " + std::to_string(kMaxUsers) + " users needs --yes";
  if (options.rate > kMaxScheduledRate)
    return "a rate above " + Number(kMaxScheduledRate, 0) + "/s cannot be scheduled (an iteration under a microsecond)";
  if (!confirmed && options.rate > kMaxRate)
    return "a rate above " + Number(kMaxRate, 0) + "/s needs --yes";
  return {};
}

void CancelLoads() { g_cancelled = true; }

std::string CheckDescriptors(int users, int threads) {
  // A connection per user, an epoll set and a few of curl's per loop, and
  // room for the reports, the samples and the libraries' own.
  const rlim_t needed = static_cast<rlim_t>(users) + 8 * static_cast<rlim_t>(threads) + 64;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed) return {};
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= needed) {
    rlimit raised = limit;
    raised.rlim_cur = needed;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return {};
  }
  return std::to_string(users) + " users need about " + std::to_string(needed) +
         " open files, but this process may open only " + std::to_string(limit.rlim_cur) +
         " (ulimit -n; the hard limit is " +
         (limit.rlim_max == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit.rlim_max)) +
         "): raise it, or run fewer users";
}

void UserTarget::Set(int users) const {
  users_ = users;
  Touch();
}

std::uint64_t UserTarget::Changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

void UserTarget::Touch() const {
  {
    std::lock_guard lock(mutex_);
    ++changes_;
  }
  changed_.notify_all();
}

void UserTarget::WaitForChange(std::uint64_t seen, std::chrono::steady_clock::time_point until) const {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, until, [&] { return changes_ != seen; });
}

LoadSummary RunLoad(const Scenario& scenario, const RunOptions& run, const LoadOptions& load) {
  const Plan plan = PlanOf(scenario);
  LoadSummary summary;
  summary.scenario = scenario.name;
  summary.file = scenario.file;
  summary.rate = load.rate;
  summary.startedAt = qor::IsoTime(std::chrono::system_clock::now());
  // Open model: enough users that replies as slow as a second still keep
  // up with the rate, unless the caller says how many. A run that follows
  // a target starts with none and adds them as it goes.
  const bool following = load.targetUsers != nullptr;
  const int users = following      ? 0
                    : load.users > 0 ? load.users
                                     : std::max(1, static_cast<int>(std::ceil(std::min(load.rate, kMaxScheduledRate))));
  summary.users = users;
  const int threads = following ? load.threads : std::min(load.threads, users);
  if (!following)
    if (const std::string problem = CheckDescriptors(users, threads); !problem.empty())
      throw std::runtime_error(problem);

  // The URL as a first user resolves it: the options', the file's or the default.
  const std::string url = ScenarioUser(scenario, 0, run).Url();
  const Clock::time_point start = Clock::now();
  Tally tally(plan, start, load);
  std::atomic<std::uint64_t> started{0};
  std::atomic<int> active{0}, startedUsers{0}, stuck{0};
  std::vector<std::unique_ptr<Loop>> loops;
  try {
    for (int t = 0; t < threads; ++t)
      loops.push_back(std::make_unique<Loop>(plan, run, load, tally, url, started, active, startedUsers, stuck));
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
  const std::size_t rows = scenario.rows.size();
  for (int i = 0; i < users; ++i) {
    const auto offset = load.rate > 0 || users == 1
                            ? Clock::duration::zero()
                            : std::chrono::duration_cast<Clock::duration>(load.ramp * i / users);
    loops[static_cast<std::size_t>(i % threads)]->AddUser(i + 1, rows ? static_cast<int>(i % rows) + 1 : 0,
                                                          start + offset);
  }
  const double perLoopRate = load.rate / threads;
  std::vector<std::thread> pool;
  std::atomic<int> running{threads};
  // What this thread waits on: the loops' ends and, when following, the target.
  const UserTarget ownSignal;
  const UserTarget& wake = following ? *load.targetUsers : ownSignal;
  for (auto& loop : loops)
    pool.emplace_back([&, l = loop.get()] {
      l->Run(start, perLoopRate);
      --running;
      wake.Touch();
    });
  // Following a target: the users live, newest last; the surplus ended
  // are the newest, as Locust's workers end theirs.
  std::vector<std::pair<int, std::size_t>> live;  // id, loop
  int nextId = 0;
  const auto follow = [&] {
    const int target = std::max(0, load.targetUsers->Get());
    while (static_cast<int>(live.size()) < target) {
      const int id = ++nextId;
      const std::size_t loop = static_cast<std::size_t>(id - 1) % loops.size();
      loops[loop]->PostAdd(id, rows ? static_cast<int>(static_cast<std::size_t>(id - 1) % rows) + 1 : 0);
      live.emplace_back(id, loop);
    }
    while (static_cast<int>(live.size()) > target) {
      loops[live.back().second]->PostStop(live.back().first);
      live.pop_back();
    }
    summary.users = std::max(summary.users, static_cast<int>(live.size()));
  };
  auto nextProgress = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    const std::uint64_t seen = wake.Changes();
    if (following) follow();
    if (running == 0) break;
    if (Clock::now() >= nextProgress) {
      if (load.progress) load.progress(tally.ProgressLine(active.load()));
      nextProgress += std::chrono::seconds(1);
    }
    wake.WaitForChange(seen, nextProgress);
  }
  for (std::thread& t : pool) t.join();
  loops.clear();
  summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  summary.cancelled = g_cancelled;
  summary.usersStarted = startedUsers.load();
  summary.stuckUsers = stuck.load();
  tally.Finish(summary);
  for (const Step* step : plan.teardown) summary.closingCalls += summary.steps[plan.IndexOf(step)].requests;
  for (const Threshold& t : scenario.thresholds) {
    const auto from = Clock::now();
    ThresholdResult r;
    r.threshold = t;
    r.actual = ThresholdActual(t, summary);
    r.held = t.below ? r.actual < t.limit : r.actual > t.limit;
    if (t.metric == Threshold::Metric::Latency) {
      // No answered call: no latency to hold a limit against.
      const LoadFigures* f = &summary.total;
      std::uint64_t answered = f->answered;
      if (!t.function.empty()) {
        answered = 0;
        for (const LoadFigures& s : summary.steps)
          if (s.function == t.function) answered += s.answered;
      }
      if (answered == 0) {
        r.judged = false;
        r.held = false;
      }
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - from).count();
    summary.thresholds.push_back(std::move(r));
  }
  return summary;
}

}  // namespace runner
