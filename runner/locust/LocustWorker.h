#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "runner/load/LoadRun.h"
#include "runner/format/Scenario.h"
#include "runner/check/ScenarioRunner.h"

// A worker of a Locust master (Locust 2.12's worker protocol: ZeroMQ DEALER
// to the master's ROUTER, each message a MessagePack array of type, data
// and node id). The master says how many users to run and when to stop;
// the worker runs the scenario's users through the load engine and reports
// its figures in the master's format.
namespace runner {

// The version the worker gives the master: the protocol it speaks.
inline constexpr const char* kLocustProtocolVersion = "2.12.1";

struct WorkerOptions {
  std::string host;  // the master's
  int port = 5557;
  // The worker ends after this however the master fares; zero: when the
  // master says quit, or on Ctrl-C.
  std::chrono::milliseconds duration{0};
  bool confirmed = false;  // more than kMaxUsers users allowed
  std::function<void(const std::string&)> log;
};

struct WorkerTotals {
  std::uint64_t requests = 0, failures = 0;
};

// Runs until the master says quit, the duration ends or CancelWorkers. The
// URL is the worker's own (the master's host is not followed). Throws
// std::runtime_error when no master answers.
WorkerTotals RunLocustWorker(const Scenario& scenario, const RunOptions& run, const LoadOptions& base,
                             const WorkerOptions& options);

void CancelWorkers();

}  // namespace runner
