// qor-store-sim: a local simulator of the clinical-data SOAP service.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>

#include <pthread.h>

#include "QorError.h"
#include "StoreSimulator.h"

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: qor-store-sim [--listen HOST:PORT] [--user NAME] [--password TEXT]\n"
               "                     [--patients N] [--session-timeout SECONDS]\n"
               "                     [--max-body BYTES] [--threads N] [--quiet]\n"
               "  --listen           address to serve on (default 127.0.0.1:8080; port 0 picks a\n"
               "                     free port); prints \"listening on HOST:PORT\" on stderr\n"
               "  --user, --password the demo account (default demo / demo)\n"
               "  --patients         number of synthetic patients (default 100, %zu to %zu)\n"
               "  --session-timeout  idle seconds before a session ends (default 1200)\n"
               "  --max-body         largest request body in bytes (default 16777216)\n"
               "  --threads          worker threads (default 16)\n"
               "  --quiet            no request log\n",
               storesim::kMinPatients, storesim::kMaxPatients);
}

bool ReadNumber(std::string_view text, unsigned long long min, unsigned long long max,
                unsigned long long& out) {
  if (text.empty() || text.size() > 19) return false;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v < min || v > max) return false;
  out = v;
  return true;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "qor-store-sim: %s\n", message.c_str());
  Usage(stderr);
  return 2;
}

constexpr int kContinue = -1;

// Reads the command line into options; kContinue to go on, else the exit code.
int ParseArguments(int argc, char** argv, storesim::SimulatorOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string_view v;
    unsigned long long n = 0;
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--listen") {
      if (!value(v) || !storesim::ParseListenAddress(v, options.host, options.port)) {
        return Fail("--listen needs HOST:PORT");
      }
    } else if (arg == "--user") {
      if (!value(v)) return Fail("--user needs a name");
      options.store.user = std::string(v);
    } else if (arg == "--password") {
      if (!value(v)) return Fail("--password needs a value");
      options.store.password = std::string(v);
    } else if (arg == "--patients") {
      if (!value(v) || !ReadNumber(v, storesim::kMinPatients, storesim::kMaxPatients, n)) {
        return Fail("--patients needs a number from " + std::to_string(storesim::kMinPatients) +
                    " to " + std::to_string(storesim::kMaxPatients));
      }
      options.store.patients = n;
    } else if (arg == "--session-timeout") {
      if (!value(v) || !ReadNumber(v, 1, 31'536'000, n)) {
        return Fail("--session-timeout needs a number of seconds from 1 to 31536000");
      }
      options.store.sessionTimeout = std::chrono::seconds(n);
    } else if (arg == "--max-body") {
      if (!value(v) || !ReadNumber(v, 1024, 1ull << 31, n)) {
        return Fail("--max-body needs a number of bytes from 1024 to 2147483648");
      }
      options.maxBodyBytes = n;
    } else if (arg == "--threads") {
      if (!value(v) || !ReadNumber(v, 1, 256, n)) return Fail("--threads needs a number from 1 to 256");
      options.threads = n;
    } else {
      return Fail("unknown argument '" + std::string(arg) + "'");
    }
  }
  return kContinue;
}

// Signals are taken by sigwait; every thread started after this inherits the
// blocked mask.
sigset_t BlockStopSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

// Serves until a stop signal arrives; the exit code.
int Serve(const storesim::SimulatorOptions& options, const sigset_t& stopSignals) {
  storesim::StoreSimulator simulator(options);
  int port = 0;
  try {
    port = simulator.Start();
  } catch (const QorError& e) {
    std::fprintf(stderr, "qor-store-sim: %s\n", e.what());
    return 1;
  }
  const bool v6 = options.host.find(':') != std::string::npos;
  std::fprintf(stderr, "listening on %s%s%s:%d\n", v6 ? "[" : "", options.host.c_str(), v6 ? "]" : "",
               port);
  std::fflush(stderr);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  // Let requests in flight finish, but do not wait long for idle connections:
  // the store holds nothing that needs saving.
  auto stopped = std::async(std::launch::async, [&simulator] { simulator.Stop(); });
  if (stopped.wait_for(std::chrono::seconds(1)) != std::future_status::ready) std::_Exit(0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  storesim::SimulatorOptions options;
  if (const int code = ParseArguments(argc, argv, options); code != kContinue) return code;
  const sigset_t stopSignals = BlockStopSignals();
  return Serve(options, stopSignals);
}
