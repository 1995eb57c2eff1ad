#include "TestHost.h"

#include <cstdlib>
#include <mutex>

#include "WorkerHost.h"

namespace qortest {

ReplyQueue& WorkerReplies() {
  static ReplyQueue queue;
  static std::once_flag once;
  std::call_once(once, [] {
    qor::InstallWorkerHost({[](qor::WorkerReply reply) { queue.Push(std::move(reply.frame)); }, nullptr});
  });
  return queue;
}

void BypassProxyForLoopback() {
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
}

std::unique_ptr<storesim::StoreSimulator> StartQuietSimulator(storesim::SimulatorOptions options) {
  options.host = "127.0.0.1";
  options.port = 0;
  options.quiet = true;
  auto sim = std::make_unique<storesim::StoreSimulator>(std::move(options));
  sim->Start();
  return sim;
}

std::string ServiceUrlOf(const storesim::StoreSimulator& sim) {
  return "http://127.0.0.1:" + std::to_string(sim.Port()) + "/Storews/StoreSrv.asmx";
}

}  // namespace qortest
