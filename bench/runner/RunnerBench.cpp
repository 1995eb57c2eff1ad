// qor-run's runner measured against what it is built on, in one run:
//  - Overhead: steps of a scenario (InterfaceStatus, two expects each)
//    against the same calls made straight through the worker path (filled
//    from the template and framed as qor-call does); counter overhead_pct is
//    the runner's extra time per step, overhead_cpu_pct its extra processor
//    time (steadier on a busy machine).
//  - StepVsKeepAlive: a scenario's steps (InterfaceStatus, its code
//    expected) against a Python http.client loop posting the same request
//    over one kept-alive connection to the same simulator; counter
//    step_vs_python, the runner's time per step over Python's (goal at most
//    1.2).
//  - BigCount: `expect count //patient = N` over a 50 MB
//    ExtendedPatientReplicate answer (about 157,000 records) against
//    libxml2's own parse of the same answer; counters count_vs_parse (goal
//    at most 2) and peak_x, the step's peak memory over the answer's size
//    with the answer itself (goal at most 6).
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ConsoleLogic.h"
#include "core/RequestEnvelope.h"
#include "runner/format/Scenario.h"
#include "runner/check/ScenarioRunner.h"
#include "service/ServiceAccess.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/TestHost.h"
#include "service/qorstore2.h"
#include "runner/check/StreamedAnswer.h"
#include "common/qorCommon.h"

namespace {

std::unique_ptr<storesim::StoreSimulator> g_sim;
std::string g_url;
qor::NameValueList g_templates;

void Setup() {
  if (g_sim) return;
  qor::InitFunctionList();
  qor::InitServiceAccess();
  runner::InstallRunnerHost();
  storesim::SimulatorOptions options;
  options.store.patients = 160000;
  g_sim = qortest::StartQuietSimulator(options);
  g_url = qortest::ServiceUrlOf(*g_sim);
  g_templates = core::LoadTemplates(QOR_TEMPLATES_FILE);
}

std::string Token() {
  const auto reply = runner::CallOnce(
      qor::BuildRequestFrame(g_url, "Login", core::ComposeArgument(g_templates, "Login", {{"username", "demo"}, {"password", "demo"}})));
  const std::string data = qor::ReplyDataOf(reply.frame);
  const auto from = data.find("<token>") + 7;
  return data.substr(from, data.find("</token>") - from);
}

double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

long RssKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The highest resident size while `work` runs, sampled every millisecond.
template <class F>
long PeakKbDuring(F&& work) {
  std::atomic<bool> done{false};
  std::atomic<long> peak{RssKb()};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), RssKb());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  work();
  peak = std::max(peak.load(), RssKb());
  done = true;
  sampler.join();
  return peak;
}

constexpr int kSteps = 200;

void BM_Overhead(benchmark::State& state) {
  Setup();
  const std::string token = Token();
  std::string body = "call Login username=demo password=demo\n  capture token = //token\n";
  for (int i = 0; i < kSteps; ++i) body += "call InterfaceStatus\n  expect code = 0\n  expect //status = running\n";
  const runner::ScenarioFile file = runner::ParseScenarioFile("bench.qor", body, g_templates);
  runner::RunOptions options;
  options.url = g_url;
  options.templates = g_templates;
  double straightMs = 0, runnerMs = 0;
  std::vector<double> straightRuns, runnerRuns, straightCpuRuns, runnerCpuRuns;
  const auto straight = [&] {
    const double cpuStart = ProcessCpuMs();
    const auto start = std::chrono::steady_clock::now();
    // The scenario's calls, each filled from its template, framed and its
    // answer taken from the reply frame, as qor-call makes it.
    benchmark::DoNotOptimize(qor::ReplyDataOf(
        runner::CallOnce(qor::BuildRequestFrame(
                             g_url, "Login",
                             core::ComposeArgument(g_templates, "Login", {{"username", "demo"}, {"password", "demo"}})))
            .frame));
    for (int i = 0; i < kSteps; ++i)
      benchmark::DoNotOptimize(qor::ReplyDataOf(
          runner::CallOnce(qor::BuildRequestFrame(g_url, "InterfaceStatus",
                                                  core::ComposeArgument(g_templates, "InterfaceStatus",
                                                                           {{"token", token}})))
              .frame));
    straightRuns.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    straightMs += straightRuns.back();
    straightCpuRuns.push_back(ProcessCpuMs() - cpuStart);
  };
  const auto scenario = [&] {
    const double cpuStart = ProcessCpuMs();
    const auto start = std::chrono::steady_clock::now();
    const runner::RunSummary run = runner::RunScenarios({file}, options);
    runnerRuns.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    runnerMs += runnerRuns.back();
    runnerCpuRuns.push_back(ProcessCpuMs() - cpuStart);
    if (run.passed != kSteps + 1) state.SkipWithError("the scenario did not pass");
  };
  // In turns, each first as often as second, so that neither gains from
  // what the other left warm or busy.
  bool straightFirst = true;
  for (auto _ : state) {
    if (straightFirst) {
      straight();
      scenario();
    } else {
      scenario();
      straight();
    }
    straightFirst = !straightFirst;
  }
  const double n = static_cast<double>(state.iterations()) * (kSteps + 1);
  state.counters["straight_ms_per_step"] = straightMs / n;
  state.counters["runner_ms_per_step"] = runnerMs / n;
  // The median of each pair's ratio: the two of a pair run one after the
  // other, so a burst of other work on the machine lands in few pairs, and
  // a slow stretch of the machine slows both of a pair alike.
  const auto medianOverhead = [](const std::vector<double>& runner, const std::vector<double>& straight) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < runner.size() && i < straight.size(); ++i) ratios.push_back(runner[i] / straight[i]);
    std::sort(ratios.begin(), ratios.end());
    return ratios.empty() ? 0.0 : 100.0 * (ratios[ratios.size() / 2] - 1.0);
  };
  state.counters["overhead_pct"] = medianOverhead(runnerRuns, straightRuns);
  // The processor time of the whole process (runner, workers, simulator):
  // what the runner adds to a step's work, which other programs on the
  // machine do not blur as they blur the elapsed time.
  state.counters["overhead_cpu_pct"] = medianOverhead(runnerCpuRuns, straightCpuRuns);
}
BENCHMARK(BM_Overhead)->Unit(benchmark::kMillisecond)->Iterations(60);

// Posts the request of FILE N times over one connection; prints the
// milliseconds per request.
constexpr const char* kKeepAliveLoop = R"py(
import http.client, sys, time
host, port, path, action, body, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], open(sys.argv[5], 'rb').read(), int(sys.argv[6])
c = http.client.HTTPConnection(host, port)
headers = {'SOAPAction': '"' + action + '"', 'Content-Type': 'text/xml; charset=utf-8'}
start = time.perf_counter()
for _ in range(n):
    c.request('POST', path, body, headers)
    r = c.getresponse()
    answer = r.read()
    if r.status != 200: sys.exit("HTTP %d: %s" % (r.status, answer[:900]))
print((time.perf_counter() - start) * 1000 / n)
)py";

void BM_StepVsKeepAlive(benchmark::State& state) {
  Setup();
  constexpr int kCalls = 1000;
  std::string text = "call Login username=demo password=demo\n  capture token = //token\n";
  for (int i = 0; i < kCalls; ++i) text += "call InterfaceStatus\n  expect code = 0\n";
  const runner::ScenarioFile file = runner::ParseScenarioFile("bench.qor", text, g_templates);
  runner::RunOptions options;
  options.url = g_url;
  options.templates = g_templates;
  // The same request the runner sends, for Python to send.
  const auto operation = qor::FindStoreSrvOperation("InterfaceStatus");
  const auto soap = NewStoreSrvProxy(g_url);
  const std::string body = core::RequestEnvelope("InterfaceStatus", core::ComposeArgument(g_templates, "InterfaceStatus", {}));
  const std::string bodyFile = "/tmp/qor-keepalive-" + std::to_string(::getpid()) + ".xml";
  std::ofstream(bodyFile, std::ios::binary) << body;
  const std::string path = g_url.substr(g_url.find('/', g_url.find("//") + 2));
  std::vector<double> ratios;
  double runnerMs = 0, pythonMs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const runner::RunSummary run = runner::RunScenarios({file}, options);
    const double perStep =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / (kCalls + 1);
    if (run.passed != kCalls + 1) state.SkipWithError("the scenario did not pass");
    const auto python = qortest::RunProgram("/usr/bin/python3", {"-c", kKeepAliveLoop, "127.0.0.1",
                                                                 std::to_string(g_sim->Port()), path,
                                                                 soap->SoapAction(*operation), bodyFile,
                                                                 std::to_string(kCalls)});
    if (python.exitStatus != 0) {
      state.SkipWithError(("python: " + python.err).c_str());
      break;
    }
    const double pythonPerCall = std::stod(python.out);
    runnerMs += perStep;
    pythonMs += pythonPerCall;
    ratios.push_back(perStep / pythonPerCall);
  }
  std::remove(bodyFile.c_str());
  std::sort(ratios.begin(), ratios.end());
  const double n = static_cast<double>(state.iterations());
  state.counters["runner_ms_per_step"] = runnerMs / n;
  state.counters["python_ms_per_call"] = pythonMs / n;
  state.counters["step_vs_python"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
}
BENCHMARK(BM_StepVsKeepAlive)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BigCount(benchmark::State& state) {
  Setup();
  const std::string token = Token();
  // 157,000 records of ExtendedPatientReplicate are about 50 MB.
  const auto reply = runner::CallOnce(qor::BuildRequestFrame(
      g_url, "ExtendedPatientReplicate",
      core::ComposeArgument(g_templates, "ExtendedPatientReplicate", {{"token", token}, {"maxrecords", "157000"}})));
  const std::string data = qor::ReplyDataOf(reply.frame);
  double parseMs = 0, countMs = 0;
  long peakKb = 0;
  std::size_t count = 0;
  for (auto _ : state) {
    // Both start from a heap that holds nothing freed.
    malloc_trim(0);
    auto start = std::chrono::steady_clock::now();
    xmlFreeDoc(xmlReadMemory(data.data(), static_cast<int>(data.size()), "answer", nullptr, XML_PARSE_NONET | XML_PARSE_HUGE));
    parseMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    malloc_trim(0);
    const long before = RssKb();
    start = std::chrono::steady_clock::now();
    const long peak = PeakKbDuring([&] {
      std::string error;
      // As the runner reads it for `expect count //patient = N`.
      const auto doc = runner::ReadAnswer(data, {"//patient"}, {}, false, error);
      if (!doc) return;
      const auto r = doc->Evaluate("//patient", error);
      count = r ? r->Count() : 0;
    });
    countMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    peakKb = std::max(peakKb, peak - before);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["records"] = static_cast<double>(count);
  state.counters["reply_mb"] = static_cast<double>(data.size()) / (1 << 20);
  state.counters["libxml2_parse_ms"] = parseMs / n;
  state.counters["count_ms"] = countMs / n;
  state.counters["count_vs_parse"] = countMs / parseMs;
  // The answer held, plus what the step adds at its peak.
  state.counters["peak_x"] = (static_cast<double>(peakKb) * 1024 + static_cast<double>(data.size())) / data.size();
}
BENCHMARK(BM_BigCount)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
