#pragma once

#include <mutex>

#include <condition_variable>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runner/load/LatencyHistogram.h"
#include "runner/format/Scenario.h"
#include "runner/check/ScenarioRunner.h"

// Load tests from a scenario: many virtual users in one process, their
// calls made by a few threads each running one libcurl transfer loop, with
// connections kept alive. The SOAP binding, the limits, the checks and the
// masking are those of every other call.
namespace runner {

// The most users and the highest rate taken without --yes.
inline constexpr int kMaxUsers = 1000;
inline constexpr double kMaxRate = 2000;
// The open model starts each iteration on a steady clock of its own loop;
// above this the gap between two would be under a microsecond, which no
// loop keeps, with --yes or without.
inline constexpr double kMaxScheduledRate = 1e6;

// Cut: still in flight when the run ended and its grace was over (or on
// Ctrl-C), so it has no answer and no latency of its own.
enum class ErrorKind { Transport, Timeout, Fault, Expect, Cut };
inline constexpr std::size_t kErrorKinds = 5;
const char* ErrorKindName(ErrorKind kind);  // "transport", "time-out", "fault", "expect", "cut"

// What the calls of one step (or of all) did.
struct LoadFigures {
  std::string function;  // "total" for all
  std::string name;      // `call ... as NAME`: the row's name in the tables
  SourcePos pos;         // the call's line; none for the total
  std::uint64_t requests = 0;  // every call made, answered or not
  // Calls that got a whole reply (a fault or a failed expect among them):
  // the rate and the latencies are theirs, since a refused or cut call says
  // nothing of the service's speed.
  std::uint64_t answered = 0;
  std::array<std::uint64_t, kErrorKinds> errors{};
  LatencyHistogram latency;  // µs, answered calls only
  std::uint64_t bytesSent = 0, bytesReceived = 0;
  std::uint64_t Errors() const;
  void Add(const LoadFigures& other);
};

// One second of the run.
struct LoadSecond {
  std::uint64_t requests = 0, errors = 0;  // answered calls; errors of every kind
  double p50 = 0, p90 = 0, p99 = 0;  // ms
};

// One request as JMeter's CSV result file records it.
struct LoadSample {
  std::int64_t startedMs = 0;  // since the epoch
  double elapsedMs = 0, firstByteMs = 0, connectMs = 0;
  std::string label;           // the function, or the step's name
  int httpStatus = 0;
  std::string message;         // "OK" or the failure, secrets masked
  bool success = false;
  std::string threadName;      // "user 3"
  std::uint64_t bytes = 0, sentBytes = 0;
  int activeUsers = 0;
  std::string url;
};

struct ThresholdResult {
  Threshold threshold;
  bool held = false;
  double actual = 0;  // in the threshold's unit
  bool judged = true;  // false: a latency with no answered call to judge it by
  double seconds = 0;  // the time its evaluation took
  std::string Text() const;  // "p95 FindPatient < 300ms: 212.4 ms"
};

// A number of users a run follows, set from another thread (a Locust
// master's spawn messages). Each change, and each transfer loop that ends,
// wakes the run at once: it waits on this, never polls.
class UserTarget {
 public:
  void Set(int users) const;
  int Get() const { return users_.load(); }
  // Counts the changes and the ends, for WaitForChange.
  std::uint64_t Changes() const;
  // Something the run waits for has happened.
  void Touch() const;
  // Returns when Changes() is no longer `seen`, or at `until`.
  void WaitForChange(std::uint64_t seen, std::chrono::steady_clock::time_point until) const;

 private:
  mutable std::atomic<int> users_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::uint64_t changes_ = 0;
};

struct LoadOptions {
  int users = 0;      // closed model: this many users loop the scenario
  double rate = 0;    // open model: iterations started per second
  std::chrono::milliseconds duration{0};
  std::chrono::milliseconds ramp{0};  // users start evenly over it
  // 0: no cap; else at most this many calls of the users' logins and loops
  // start in the whole run. The closing calls come on top: once for every
  // user that made a call.
  std::uint64_t maxRequests = 0;
  int threads = 2;                    // transfer loops
  // Set to end the run as at the end of its duration (users log out).
  const std::atomic<bool>* stop = nullptr;
  // Set: the number of users follows it while the run lasts (missing users
  // start, the surplus make their closing calls and end, the rest go on),
  // and `users` is ignored.
  const UserTarget* targetUsers = nullptr;
  // Told about every second: the live progress line.
  std::function<void(const std::string&)> progress;
  // Told about every request (JMeter samples); called on one thread at a time.
  std::function<void(const LoadSample&)> sample;
};

struct LoadSummary {
  std::string scenario, file, startedAt;
  int users = 0;
  double rate = 0;
  double seconds = 0;          // from the first call to the last reply
  std::uint64_t dropped = 0;   // open model: iterations with no free user
  // Open model: how late each iteration started after its scheduled time
  // (the loop's own delay; a slow reply never holds back the next start).
  LatencyHistogram scheduleLag;
  int usersStarted = 0;        // users that made a call
  std::uint64_t closingCalls = 0;  // the calls of the users' closing steps
  int stuckUsers = 0;          // users whose call was cut at the end
  // The first message of each kind of error, masked.
  std::array<std::string, kErrorKinds> firstErrors;
  std::vector<LoadFigures> steps;
  LoadFigures total;
  std::vector<LoadSecond> series;
  std::vector<ThresholdResult> thresholds;
  bool cancelled = false;
  bool Cut() const { return cancelled || stuckUsers > 0; }
  // 0, or 5 when a threshold was breached.
  int ExitCode() const;
};

// "" when the options make a load test, or what is wrong with them.
std::string CheckLoadOptions(const LoadOptions& options, bool confirmed);

// "" when this process may open enough descriptors for `users` users (the
// soft limit raised toward the hard one where needed), or why it may not.
std::string CheckDescriptors(int users, int threads);

// Runs one scenario as a load test; `run` gives the URL and templates. Each
// user logs in once (the calls up to the last Login), loops the other
// calls and logs out at the end (the closing Logout calls). Throws
// std::runtime_error when the scenario's URL is not an http or https one.
LoadSummary RunLoad(const Scenario& scenario, const RunOptions& run, const LoadOptions& load);

// Ends a load run early (Ctrl-C): no new calls, those in flight cut.
void CancelLoads();

// The summary table printed at the end.
std::string LoadTable(const LoadSummary& summary);
// Why a run is not to be trusted, one line each: stuck users, no answer.
std::string LoadWarnings(const LoadSummary& summary);
// Every figure and the per-second series.
std::string LoadJson(const std::vector<LoadSummary>& runs);
// One self-contained page: the figures and, drawn into the page, latency
// percentiles, throughput and errors over time.
std::string LoadHtml(const std::vector<LoadSummary>& runs);
// One testsuite per load test: a testcase for the run (failed by errors or
// a cut run) and one per threshold.
std::string LoadJUnit(const std::vector<LoadSummary>& runs);
// JMeter's CSV result format: its standard columns in its order.
std::string JMeterCsvHeader();
std::string JMeterCsvRow(const LoadSample& sample);

}  // namespace runner
