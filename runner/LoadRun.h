#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "LatencyHistogram.h"
#include "Scenario.h"
#include "ScenarioRunner.h"

// Load tests from a scenario: many virtual users in one process, their
// calls made by a few threads each running one libcurl transfer loop, with
// connections kept alive. The SOAP binding, the limits, the checks and the
// masking are those of every other call.
namespace runner {

// The most users and the highest rate taken without --yes.
inline constexpr int kMaxUsers = 1000;
inline constexpr double kMaxRate = 2000;

enum class ErrorKind { Transport, Timeout, Fault, Expect };
inline constexpr std::size_t kErrorKinds = 4;
const char* ErrorKindName(ErrorKind kind);  // "transport", "time-out", "fault", "expect"

// What the calls of one step (or of all) did.
struct LoadFigures {
  std::string function;  // "total" for all
  SourcePos pos;         // the call's line; none for the total
  std::uint64_t requests = 0;
  std::array<std::uint64_t, kErrorKinds> errors{};
  LatencyHistogram latency;  // µs, every request, failed or not
  std::uint64_t bytesSent = 0, bytesReceived = 0;
  std::uint64_t Errors() const;
  void Add(const LoadFigures& other);
};

// One second of the run.
struct LoadSecond {
  std::uint64_t requests = 0, errors = 0;
  double p50 = 0, p90 = 0, p99 = 0;  // ms
};

// One request as JMeter's CSV result file records it.
struct LoadSample {
  std::int64_t startedMs = 0;  // since the epoch
  double elapsedMs = 0, firstByteMs = 0, connectMs = 0;
  std::string label;           // the function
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
  std::string Text() const;  // "p95 FindPatient < 300ms: 212.4 ms"
};

struct LoadOptions {
  int users = 0;      // closed model: this many users loop the scenario
  double rate = 0;    // open model: iterations started per second
  std::chrono::milliseconds duration{0};
  std::chrono::milliseconds ramp{0};  // users start evenly over it
  std::uint64_t maxRequests = 0;      // 0: no cap
  int threads = 2;                    // transfer loops
  // Set to end the run as at the end of its duration (users log out).
  const std::atomic<bool>* stop = nullptr;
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
  std::vector<LoadFigures> steps;
  LoadFigures total;
  std::vector<LoadSecond> series;
  std::vector<ThresholdResult> thresholds;
  bool cancelled = false;
  // 0, or 5 when a threshold was breached.
  int ExitCode() const;
};

// "" when the options make a load test, or what is wrong with them.
std::string CheckLoadOptions(const LoadOptions& options, bool confirmed);

// Runs one scenario as a load test; `run` gives the URL and templates. Each
// user logs in once (the calls up to the last Login), loops the other
// calls and logs out at the end (the closing Logout calls). Throws
// std::runtime_error when the scenario's URL is not an http or https one.
LoadSummary RunLoad(const Scenario& scenario, const RunOptions& run, const LoadOptions& load);

// Ends a load run early (Ctrl-C): no new calls, those in flight cut.
void CancelLoads();

// The summary table printed at the end.
std::string LoadTable(const LoadSummary& summary);
// Every figure and the per-second series.
std::string LoadJson(const std::vector<LoadSummary>& runs);
// One self-contained page: the figures and, drawn into the page, latency
// percentiles, throughput and errors over time.
std::string LoadHtml(const std::vector<LoadSummary>& runs);
// One testsuite per load test, one testcase per threshold.
std::string LoadJUnit(const std::vector<LoadSummary>& runs);
// JMeter's CSV result format: its standard columns in its order.
std::string JMeterCsvHeader();
std::string JMeterCsvRow(const LoadSample& sample);

}  // namespace runner
