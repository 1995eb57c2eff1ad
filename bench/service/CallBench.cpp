// qor-call against curl on the same bytes: one large reply from the in-process
// test server, fetched by qor-call (the console's whole path: HTTP, SOAP
// parse, text conversion, printing) and by curl (HTTP only), each a process of
// its own writing to /dev/null. Reports each one's wall time and peak memory,
// and on the curl row the ratio of qor-call's time to curl's.
//
//   call_bench [--reply_mb=50] [benchmark flags]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "SoapText.h"
#include "SyntheticReply.h"
#include "TestHost.h"
#include "TestServer.h"

extern char** environ;

namespace {

double g_replyMb = 50.0;
double g_qorCallSeconds = 0;
double g_curlSeconds = 0;

struct Run {
  double seconds = 0;
  double peakMb = 0;
  int status = -1;
};

// Runs `args` with stdout and stderr on /dev/null; wall time and peak RSS.
Run Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Run run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    // The child's own peak: its rusage would also count this process's pages,
    // which the spawned child shares until it runs the program, so its
    // VmHWM is read while it runs (every 2 ms; it only grows).
    const std::string statusFile = "/proc/" + std::to_string(pid) + "/status";
    int status = 0;
    while (true) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid || done < 0) break;
      std::ifstream in(statusFile);
      std::string line;
      while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) run.peakMb = std::max(run.peakMb, std::atof(line.c_str() + 6) / 1024.0);
      usleep(2000);
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

struct Fixture {
  qortest::TestServer server;
  std::size_t answerBytes = 0;
  Fixture() {
    std::string answer = qortest::SoapAnswer("PatientReplicate", qortest::SyntheticReplication(static_cast<std::size_t>(g_replyMb * 1e6), {.declaration = false, .escaped = true}));
    answerBytes = answer.size();
    server.Respond("/svc", {200, {}, std::move(answer)});
  }
};
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void Report(benchmark::State& state, const std::vector<std::string>& args, double& seconds) {
  Fixture& fixture = Shared();
  Run run;
  double total = 0;
  double peak = 0;
  for (auto _ : state) {
    run = Spawn(args);
    if (run.status != 0) {
      state.SkipWithError("the program failed");
      return;
    }
    state.SetIterationTime(run.seconds);
    total += run.seconds;
    peak = std::max(peak, run.peakMb);
  }
  seconds = total / static_cast<double>(state.iterations());
  state.counters["reply_mb"] = static_cast<double>(fixture.answerBytes) / 1e6;
  state.counters["peak_rss_mb"] = peak;
  state.counters["peak_per_reply"] = peak / (static_cast<double>(fixture.answerBytes) / (1 << 20));
}

void BM_QorCall(benchmark::State& state) {
  Report(state, {QOR_CALL_PROGRAM, "--url", Shared().server.Url("/svc"), "--xml", "<q/>", "PatientReplicate"},
         g_qorCallSeconds);
}

void BM_Curl(benchmark::State& state) {
  Report(state, {"curl", "-s", "-o", "/dev/null", "-H", "Content-Type: text/xml", "--data-binary", "<q/>",
                 Shared().server.Url("/svc")},
         g_curlSeconds);
  if (g_curlSeconds > 0 && g_qorCallSeconds > 0) state.counters["qor_call_per_curl"] = g_qorCallSeconds / g_curlSeconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--reply_mb=", 11) == 0) g_replyMb = std::atof(argv[i] + 11);
    else rest.push_back(argv[i]);
  }
  int restArgc = static_cast<int>(rest.size());
  qortest::BypassProxyForLoopback();
  benchmark::RegisterBenchmark("Call/QorCall", BM_QorCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("Call/Curl", BM_Curl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::Initialize(&restArgc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
