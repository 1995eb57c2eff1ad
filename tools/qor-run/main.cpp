// qor-run: runs scenario files (.qor) against the service and reports.
//
//   qor-run [OPTIONS] FILE...
//
// Exit status: 0 all passed, 1 usage error, 2 parse error, 3 a transport or
// runtime error, 4 an assertion failed; 130 cancelled by Ctrl-C or SIGTERM.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleLogic.h"
#include "Reports.h"
#include "Scenario.h"
#include "ScenarioRunner.h"
#include "ServiceAccess.h"
#include "WorkerHost.h"
#include "qorCommon.h"
#include "qorThread.h"

namespace {

constexpr const char* kUsage =
    "usage: qor-run [--url URL] [--templates FILE] [--jobs N] [--report-junit F] [--report-tap F]\n"
    "               [--report-json F] [--report-html F] [--update-baselines] [--history] [--verbose]\n"
    "               FILE...\n";

constexpr const char* kHelp =
    "Runs scenario files (.qor) against the clinical-data service: each call is made as the\n"
    "QorTest console makes it, its answer checked by the file's expects.\n\n"
    "  --url URL            the service URL for every file (wins over a file's url)\n"
    "  --templates FILE     the templates file (default: the one beside the program)\n"
    "  --jobs N             run files and data rows N at a time (default 1)\n"
    "  --report-junit F     write a JUnit XML report to F\n"
    "  --report-tap F       write a TAP 13 report to F\n"
    "  --report-json F      write a JSON report to F\n"
    "  --report-html F      write a self-contained HTML report to F\n"
    "  --update-baselines   write the baselines the files name instead of comparing\n"
    "  --history            keep every exchange in the console's history, secrets masked\n"
    "  --verbose            show each request and answer (secrets masked)\n"
    "  --help, --version\n\n"
    "Exit status: 0 all passed, 1 a usage error, 2 a parse error, 3 a transport or runtime\n"
    "error, 4 an assertion failed, 130 cancelled.\n";

struct Options {
  runner::RunOptions run;
  std::string templates;
  std::string junit, tap, json, html;
  std::vector<std::string> files;
  bool help = false, version = false;
};

struct UsageError {
  std::string message;
};

Options ParseArguments(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw UsageError{"option " + arg + " needs a value"};
      return args[++i];
    };
    if (arg == "--help" || arg == "-h") options.help = true;
    else if (arg == "--version") options.version = true;
    else if (arg == "--url") options.run.url = value();
    else if (arg == "--templates") options.templates = value();
    else if (arg == "--jobs") {
      const std::string text = value();
      char* end = nullptr;
      const long n = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || n < 1 || n > 256) throw UsageError{"--jobs needs a number from 1 to 256"};
      options.run.jobs = static_cast<int>(n);
    } else if (arg == "--report-junit") options.junit = value();
    else if (arg == "--report-tap") options.tap = value();
    else if (arg == "--report-json") options.json = value();
    else if (arg == "--report-html") options.html = value();
    else if (arg == "--update-baselines") options.run.updateBaselines = true;
    else if (arg == "--history") options.run.history = true;
    else if (arg == "--verbose") options.run.verbose = true;
    else if (arg.starts_with("--")) throw UsageError{"unknown option " + arg};
    else options.files.push_back(arg);
  }
  if (!options.help && !options.version && options.files.empty()) throw UsageError{"no scenario file given"};
  return options;
}

std::string ProgramDir() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : exe.parent_path().string();
}

// Ctrl-C and SIGTERM end the calls in flight; a thread of its own waits for
// them, so nothing runs inside a signal handler.
std::atomic<bool> g_interrupted{false};
void CancelOnSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int signal = 0;
    if (sigwait(&signals, &signal) == 0) {
      g_interrupted = true;
      runner::CancelRuns();
    }
  }).detach();
}

bool WriteReport(const std::string& path, const std::string& text) {
  if (path.empty()) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "qor-run: cannot write the report " << path << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  Options options;
  try {
    options = ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "qor-run: " << e.message << "\n" << kUsage;
    return 1;
  }
  if (options.help) {
    std::cout << kUsage << "\n" << kHelp;
    return 0;
  }
  if (options.version) {
    std::cout << "qor-run " << QOR_VERSION << "\n";
    return 0;
  }
  qor::InitFunctionList();
  const std::string templates =
      options.templates.empty() ? ProgramDir() + "/" + console::kTemplatesFileName : options.templates;
  options.run.templates = console::LoadTemplates(templates);
  if (options.run.templates.Count() == 0) {
    std::cerr << "qor-run: no templates in " << templates << "\n";
    return 1;
  }
  options.run.defaultUrl = qor::DefaultServiceUrl();

  // Every file is read before any call is made.
  std::vector<runner::ScenarioFile> files;
  for (const std::string& path : options.files) {
    try {
      files.push_back(runner::LoadScenarioFile(path, options.run.templates));
    } catch (const runner::ParseError& e) {
      std::cerr << e.what() << "\n";
      return 2;
    }
  }

  CancelOnSignals();
  qor::InitServiceAccess();
  runner::InstallRunnerHost();
  const bool terminal = ::isatty(STDERR_FILENO);
  options.run.print = [](const std::string& text) { std::cout << text << std::flush; };
  if (terminal)
    options.run.progress = [](std::size_t done, std::size_t total) {
      if (total > 1) std::cerr << "\r[" << done << "/" << total << "]" << (done == total ? "\n" : "") << std::flush;
    };
  const runner::RunSummary summary = runner::RunScenarios(files, options.run);
  std::cout << summary.passed << " passed, " << summary.failed << " failed, " << summary.errors << " errors, "
            << summary.skipped << " skipped in " << static_cast<long long>(summary.ms + 0.5) << " ms\n";

  bool written = WriteReport(options.junit, runner::JUnitReport(summary));
  written = WriteReport(options.tap, runner::TapReport(summary)) && written;
  written = WriteReport(options.json, runner::JsonReport(summary)) && written;
  written = WriteReport(options.html, runner::HtmlReport(summary)) && written;
  qor::WaitForWorkers(std::chrono::seconds(10));
  if (g_interrupted) return 130;
  const int code = summary.ExitCode();
  return code == 0 && !written ? 3 : code;
}
