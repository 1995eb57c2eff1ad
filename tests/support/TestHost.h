#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/ExchangeRecord.h"
#include "service/HttpExchange.h"
#include "common/ReplyQueue.h"
#include "simulator/StoreSimulator.h"

// The host side of tests and benchmarks: workers' replies, the loopback, the
// in-process simulator.
namespace qortest {

// Installs (once per process) a worker host that pushes every reply frame
// into this queue and keeps its exchange record; returns the queue.
qor::ReplyQueue& WorkerReplies();
// The record that came with the reply of request `sequence`, taken out.
std::optional<qor::ExchangeRecord> TakeRecord(std::uint64_t sequence);
// What the host answers to a 401/407 from now on; unset cancels.
void SetWorkerPrompt(qor::TCredentialsPrompt prompt);

// Test servers are on loopback: a proxy set for the machine must not get in
// between. Programs started by tests inherit it.
void BypassProxyForLoopback();

// What a program of service tests or benchmarks does first: the user's
// locale, loopback past any proxy, libcurl and libxml2 set up, the function
// list read.
void StartServiceLayer();

// Polls `condition` until it holds or `timeout` passes; whether it held. A
// test waits for another thread with this, never without a bound.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A simulator on 127.0.0.1, any free port, no request log, started.
std::unique_ptr<storesim::StoreSimulator> StartQuietSimulator(storesim::SimulatorOptions options = {});
// The service URL of a started simulator.
std::string ServiceUrlOf(const storesim::StoreSimulator& sim);

}  // namespace qortest
