#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "ReplyQueue.h"
#include "StoreSimulator.h"

// The host side of tests and benchmarks: workers' replies, the loopback, the
// in-process simulator.
namespace qortest {

// Installs (once per process) a worker host that pushes every reply frame
// into this queue and cancels credentials prompts; returns the queue.
ReplyQueue& WorkerReplies();

// Test servers are on loopback: a proxy set for the machine must not get in
// between. Programs started by tests inherit it.
void BypassProxyForLoopback();

// A simulator on 127.0.0.1, any free port, no request log, started.
std::unique_ptr<storesim::StoreSimulator> StartQuietSimulator(storesim::SimulatorOptions options = {});
// The service URL of a started simulator.
std::string ServiceUrlOf(const storesim::StoreSimulator& sim);

}  // namespace qortest
