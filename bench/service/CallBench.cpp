// qor-call against its parts on the same bytes: the simulator's
// ExtendedPatientReplicate answer of `--records` records (157,000: about
// 70 MB) is fetched once, kept in a file and served from it by a plain socket
// server, so that no server's own time hides ours. Then qor-call (the
// console's whole path: HTTP, SOAP parse, wide-text conversions, the frame,
// printing) fetches it, and so do curl (the transfer) and xmllint --noout
// (the parse of the same bytes), each a process of its own writing to
// /dev/null. Reports each one's wall time and peak memory; on the last row
// qor-call's time against curl's plus xmllint's, and its peak against the
// answer.
//
//   call_bench [--records=157000] [--serve=SECONDS] [benchmark flags]
//
// --serve keeps the answer's file and server up that long instead (their
// places on stdout), for profiling qor-call by hand.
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
#include <iostream>
#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/support/RawHttpServer.h"
#include "simulator/StoreSimulator.h"
#include "tests/support/TestHost.h"
#include "service/qorstore2.h"

extern char** environ;

namespace {

int g_records = 157000;
int g_serveSeconds = 0;
double g_qorCallSeconds = 0;
double g_curlSeconds = 0;
double g_xmllintSeconds = 0;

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

// The answer as the simulator sends it, in a file and served from memory.
struct Fixture {
  std::string file;
  std::size_t answerBytes = 0;
  qortest::RawHttpServer server;
  Fixture() {
    qortest::StartServiceLayer();
    std::string answer;
    {
      storesim::SimulatorOptions options;
      options.store.patients = std::max(g_records + 1000, 2);
      const auto sim = qortest::StartQuietSimulator(options);
      const auto proxy = NewStoreSrvProxy(qortest::ServiceUrlOf(*sim));
      const std::string login =
          proxy->CallLocal(qor::TStoreSrvOperation::Login,
                           u"<login><username>demo</username><password>demo</password></login>");
      const auto from = login.find("<token>") + 7;
      const std::string token = login.substr(from, login.find("</token>") - from);
      const std::string argument = "<extendedpatientreplicate><token>" + token +
                                   "</token><afterid></afterid><maxrecords>" + std::to_string(g_records) +
                                   "</maxrecords></extendedpatientreplicate>";
      const auto op = qor::TStoreSrvOperation::ExtendedPatientReplicate;
      answer = proxy->Exchange().Send(proxy->RequestDocument(op, std::u16string(argument.begin(), argument.end())),
                                      proxy->SoapAction(op));
    }
    answerBytes = answer.size();
    file = "/tmp/call_bench_answer_" + std::to_string(getpid()) + ".xml";
    std::ofstream(file, std::ios::binary) << answer;
    server.SetDefault(qortest::RawHttpServer::Reply(200, "OK", "text/xml; charset=utf-8", answer));
  }
  ~Fixture() { std::remove(file.c_str()); }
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
  state.counters["answer_mb"] = static_cast<double>(fixture.answerBytes) / 1e6;
  state.counters["peak_rss_mb"] = peak;
  state.counters["peak_per_answer"] = peak / (static_cast<double>(fixture.answerBytes) / (1 << 20));
}

void BM_Curl(benchmark::State& state) {
  Report(state, {"curl", "-s", "-o", "/dev/null", "-H", "Content-Type: text/xml", "--data-binary", "<q/>",
                 Shared().server.Url("/svc")},
         g_curlSeconds);
}

void BM_Xmllint(benchmark::State& state) {
  Report(state, {"xmllint", "--noout", "--huge", Shared().file}, g_xmllintSeconds);
}

void BM_QorCall(benchmark::State& state) {
  Report(state, {QOR_CALL_PROGRAM, "--url", Shared().server.Url("/svc"), "--xml", "<q/>", "ExtendedPatientReplicate"},
         g_qorCallSeconds);
  const double parts = g_curlSeconds + g_xmllintSeconds;
  if (parts > 0 && g_qorCallSeconds > 0) {
    state.counters["qor_call_per_curl"] = g_qorCallSeconds / g_curlSeconds;
    // The goal: at most 2.
    state.counters["qor_call_per_parts"] = g_qorCallSeconds / parts;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--records=", 10) == 0) g_records = std::atoi(argv[i] + 10);
    else if (std::strncmp(argv[i], "--serve=", 8) == 0) g_serveSeconds = std::atoi(argv[i] + 8);
    else rest.push_back(argv[i]);
  }
  int restArgc = static_cast<int>(rest.size());
  qortest::BypassProxyForLoopback();
  benchmark::RegisterBenchmark("Call/Curl", BM_Curl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
  benchmark::RegisterBenchmark("Call/Xmllint", BM_Xmllint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
  benchmark::RegisterBenchmark("Call/QorCall", BM_QorCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
  if (g_serveSeconds > 0) {
    std::cout << Shared().server.Url("/svc") << " " << Shared().file << std::endl;
    sleep(static_cast<unsigned>(g_serveSeconds));
    return 0;
  }
  benchmark::Initialize(&restArgc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
