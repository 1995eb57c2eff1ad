/*
 * Joins tests to the worker code through one shared state. A reply arrives through handOverReply,
 * where its record is filed under its sequence number and its frame is queued; a test takes the
 * frame from the queue and then the record with TakeRecord. WorkerReplies must be called before
 * the first request, since it installs the host. The rest starts the service libraries and a
 * simulator on loopback, and waits with a time limit.
 */
#include "tests/support/TestHost.h"

#include <clocale>
#include <cstdlib>
#include <map>
#include <thread>
#include <mutex>

#include "service/ServiceAccess.h"
#include "simulator/store/StoreOperations.h"
#include "service/WorkerHost.h"
#include "common/qorCommon.h"

namespace qortest {

namespace {

struct HostState {
  std::mutex mutex;
  std::map<std::uint64_t, qor::ExchangeRecord> records;
  qor::TCredentialsPrompt prompt;
};
HostState& State() {
  static HostState state;
  return state;
}

}  // namespace

qor::ReplyQueue& WorkerReplies() {
  static qor::ReplyQueue queue;
  static std::once_flag once;
  std::call_once(once, [] {
    qor::WorkerHost host;
    host.handOverReply = [](qor::WorkerReply reply) {
      {
        // The record is filed before the frame is pushed, so whoever pops the frame finds it
        // there.
        std::lock_guard lock(State().mutex);
        State().records[reply.record.sequence] = std::move(reply.record);
      }
      queue.Push(std::move(reply.frame));
    };
    host.credentialsPrompt = [](const qor::HttpAuthChallenge& challenge) -> std::optional<qor::HttpCredentials> {
      qor::TCredentialsPrompt prompt;
      {
        // The prompt is copied under the lock and called without it, so it may itself call
        // SetWorkerPrompt or TakeRecord.
        std::lock_guard lock(State().mutex);
        prompt = State().prompt;
      }
      return prompt ? prompt(challenge) : std::nullopt;
    };
    qor::InstallWorkerHost(std::move(host));
  });
  return queue;
}

std::optional<qor::ExchangeRecord> TakeRecord(std::uint64_t sequence) {
  std::lock_guard lock(State().mutex);
  const auto it = State().records.find(sequence);
  // A sequence not seen yet, or already taken, gives nullopt.
  if (it == State().records.end()) return std::nullopt;
  qor::ExchangeRecord record = std::move(it->second);
  State().records.erase(it);
  return record;
}

void SetWorkerPrompt(qor::TCredentialsPrompt prompt) {
  std::lock_guard lock(State().mutex);
  State().prompt = std::move(prompt);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Tested before the clock, so a condition that already holds succeeds even with a zero timeout.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void BypassProxyForLoopback() {
  // Both spellings are set, since programs differ in which one they read.
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
}

std::unique_ptr<storesim::StoreSimulator> StartQuietSimulator(storesim::SimulatorOptions options) {
  // These three override whatever the caller set; with port 0 the system picks one, so ask for the
  // URL only after Start.
  options.host = "127.0.0.1";
  options.port = 0;
  options.quiet = true;
  auto sim = std::make_unique<storesim::StoreSimulator>(std::move(options));
  sim->Start();
  return sim;
}

std::string ServiceUrlOf(const storesim::StoreSimulator& sim) {
  return "http://127.0.0.1:" + std::to_string(sim.Port()) + std::string(storesim::kServicePath);
}

void StartServiceLayer() {
  std::setlocale(LC_ALL, "");
  // The proxy tests set their own proxy for another host name.
  BypassProxyForLoopback();
  qor::InitServiceAccess();
  qor::InitFunctionList();
}

}  // namespace qortest
