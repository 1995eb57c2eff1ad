#include "service/WorkerHost.h"

#include <atomic>
#include <stdexcept>

namespace qor {

namespace {

WorkerHost g_host;
std::atomic<bool> g_installed{false};

}  // namespace

void InstallWorkerHost(WorkerHost host) {
  if (g_installed.exchange(true)) throw std::logic_error("the worker host is installed already");
  // This write is unguarded, so it must finish before any worker starts.
  g_host = std::move(host);
}

const WorkerHost& InstalledWorkerHost() { return g_host; }

}  // namespace qor
