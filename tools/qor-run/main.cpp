// qor-run: runs scenario files (.qor) against the service and reports.
//
//   qor-run [OPTIONS] FILE...
//
// Exit status: the table in docs/exit-status.md (0 all passed, 1 an
// output cannot be written, 2 a usage or parse error, 3 a transport or
// runtime error, 4 an assertion failed, 5 a threshold breached, 6 the scan
// found a real value, 130 cancelled).

#include <curl/curl.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/Handles.h"
#include "core/ConsoleLogic.h"
#include "runner/format/Environment.h"
#include "runner/load/LoadRun.h"
#include "runner/locust/LocustWorker.h"
#include "core/PrivacyScan.h"
#include "runner/reports/Reports.h"
#include "runner/format/Scenario.h"
#include "runner/check/ScenarioRunner.h"
#include "service/ImportedService.h"
#include "service/ServiceAccess.h"
#include "service/TlsSettings.h"
#include "service/WorkerHost.h"
#include "common/BackgroundJobs.h"
#include "common/SignalWatch.h"
#include "common/qorCommon.h"
#include "service/qorThread.h"

namespace {

// Exit statuses: the table in docs/exit-status.md, the same for every program.
// 2: the command line or an input is wrong, and nothing was called.
constexpr int kUsageStatus = 2;

// Printed to stderr after a usage error and to stdout as the head of --help, so it holds the
// synopsis alone and no explanation. An option added to ParseArguments needs a place here and in
// kHelp, because neither text is derived from the parser.
constexpr const char* kUsage =
    "usage: qor-run [--url URL] [--templates FILE] [--jobs N] [--report-junit F] [--report-tap F]\n"
    "               [--report-json F] [--report-html F] [--update-baselines] [--history] [--verbose]\n"
    "               [--env FILE] [--events-fd N] [--seed N] [--only NAME|TAG] [--skip NAME|TAG]\n"
    "               [--rows NAME=N[,N]] [--privacy FILE] [--scan PATH]... [--scan-rules FILE]\n"
    "               [TLS options] [--list | --check] FILE...\n"
    "       qor-run --against URL_B [--ignore RULE]... [--report-differences F] [OPTIONS] FILE...\n"
    "       qor-run --load (--users N | --rate N/s) --duration D [--ramp D] [--max-requests N]\n"
    "               [--threads N] [--samples F] [--report-json F] [--report-junit F]\n"
    "               [--report-html F] [--yes] FILE...\n"
    "       qor-run --worker HOST:PORT [--duration D] [--threads N] [--yes] FILE\n";

// The marker %TLS% stands where Main puts the text of qor::TlsOptionsUsage(). It must stay in
// here, spelled exactly so: Main looks it up and replaces the five characters found, and a failed
// lookup would make std::string::replace throw.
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
    "  --update-baselines   write the baselines the files name instead of comparing; none\n"
    "                       from a step that failed or answered a code other than 0\n"
    "  --history            keep every exchange in the console's history, secrets masked\n"
    "  --verbose            show each request and answer (secrets masked)\n"
    "  --env FILE           start from an environment the console exported: its url is used\n"
    "                       when neither --url nor the scenario file names one, its username\n"
    "                       is the Login's user name when the call gives none, and each of\n"
    "                       its values is a variable ($name; data columns and captures win);\n"
    "                       nothing else is filled; a bad file is a parse error (exit 2)\n"
    "  --events-fd N        one JSON line per step event on file descriptor N as it happens:\n"
    "                       \"start\", \"step\" (outcome, ms, failure, request and answer, secrets\n"
    "                       masked) and a last \"end\"; with N = 1 the text output goes to stderr\n"
    "  --seed N             the seed of $random and $uuid: the same seed, the same values\n"
    "                       (default: a new one each run, said in the JSON report)\n"
    "  --only NAME|TAG      run only the scenarios so named or tagged (globs: smoke*,\n"
    "                       find-?); may be given again, or as a list with commas\n"
    "  --skip NAME|TAG      leave out the scenarios so named or tagged\n"
    "  --rows NAME=N[,N]    run only those data rows of scenario NAME (numbered from 1, as\n"
    "                       the reports number them); may be given again\n"
    "  --list               print the scenarios, their rows and steps; make no call\n"
    "  --check              read every file, data file, baseline and environment, print\n"
    "                       every problem as file:line:column:, exit 2 or 0; make no call\n"
    "  --privacy FILE       patient data rules: every report, event, baseline, history entry\n"
    "                       and --verbose text is written through them (keyed by $QOR_PRIVACY_KEY;\n"
    "                       a baseline is compared after the answer passes through them)\n"
    "  --scan PATH          after the run, read every file under PATH (reports, baselines, the\n"
    "                       history and its -wal) for the run's real values that the rules\n"
    "                       replace; each hit as FILE:OFFSET; exit 6 when there is one\n"
    "  --scan-rules FILE    the rules that say which values are real, for a run without\n"
    "                       --privacy (nothing is masked; the scan shows what would leak)\n"
    "%TLS%"
    "  --against URL_B      an A/B run: every step is made on the run's URL (A) and on URL_B,\n"
    "                       each with its own login and token; a step passes when its expects\n"
    "                       hold on A and the two answers agree in the baselines' canonical form\n"
    "                       (attribute order and indentation do not count, nor the token a step\n"
    "                       keeps secret or what its baselines ignore); a difference fails the\n"
    "                       step with a unified diff; not with --load or --worker\n"
    "  --ignore RULE        what the A/B comparison leaves out: an XPath, numeric-tolerance N\n"
    "                       (numbers at most N apart are the same), or order-insensitive XPATH\n"
    "                       [by NAME] (a list whose order may differ, matched by the child NAME);\n"
    "                       may be given again\n"
    "  --report-differences F  an A/B run's differences as one HTML page, grouped by path\n"
    "                       (also for --load and --worker; an --env file's tls.* lines give\n"
    "                       the paths the command line does not)\n"
    "  --help, --version\n\n"
    "Load tests (--load): each scenario of the files in turn, its users logging in once,\n"
    "looping the other calls and logging out at the end.\n"
    "  --users N            closed model: N users, each starting its next call when its reply is in\n"
    "  --rate N/s           open model: N iterations started a second, however slow the replies;\n"
    "                       one that finds no free user is counted as dropped\n"
    "  --duration D         how long calls are started (30s, 2min); required\n"
    "  --ramp D             users start evenly over D (closed model)\n"
    "  --max-requests N     start no more than N calls\n"
    "  --threads N          transfer loops (default 2)\n"
    "  --samples F          every call in JMeter's CSV result format\n"
    "  --yes                allow more than 1000 users or a rate above 2000/s\n\n"
    "A worker of a Locust master (--worker): joins the master at HOST:PORT (Locust 2.12's worker\n"
    "protocol) and runs the first scenario of FILE with as many users as the master says, on the\n"
    "URL given here; --duration bounds the worker's whole life.\n\n"
    "Exit status: 0 all passed, 1 an output cannot be written, 2 a usage or parse error (no\n"
    "call made), 3 a transport or runtime error, 4 an assertion failed, 5 a load threshold was\n"
    "breached, 6 the scan found real values, 130 cancelled.\n";

// What the command line asked for, as ParseArguments fills it. Later steps complete it:
// ReadEnvironment adds the default URL, values, rules path and TLS paths, LoadPrivacy the mask,
// Main the templates and seed, and RunLoads and RunScenarioFiles their callbacks. Hence it is
// passed around by non-const reference, and the order of those steps in Main matters.
struct Options {
  runner::RunOptions run;
  bool load = false, yes = false;
  std::string worker;  // HOST:PORT of a Locust master
  // Users, rate and duration keep their zero defaults when not given; the checks at the end of
  // ParseArguments read a nonzero value as "the option was used".
  runner::LoadOptions loadOptions;
  std::string samples;
  std::string templates;
  std::string environment;
  std::string privacy;  // the privacy rules file
  std::string scanRules;
  std::vector<std::string> scan;
  // -1 means no events. A given value lies from 1 to 1023, so the tests for "greater than 0"
  // elsewhere mean "events were asked for"; 0, the standard input, is refused.
  int eventsFd = -1;
  std::string junit, tap, json, html, differences;
  std::vector<std::string> files;
  // Glob patterns, already split at their commas. An empty only list selects every scenario, and
  // an empty skip list leaves none out.
  std::vector<std::string> only, skip;
  std::vector<std::string> rows;  // NAME=N[,N...]
  // seedGiven is kept apart from the seed itself because 0 is a seed a user may give; without the
  // flag Main could not tell it from no seed at all.
  bool list = false, check = false, seedGiven = false;
  bool help = false, version = false;
};

// "a,b" and "c" given as --only a,b --only c.
void AddPatterns(std::vector<std::string>& into, const std::string& text) {
  // Cuts the text at its commas and drops empty parts, so "a,,b" and "a,b," both add just a and b.
  // After a trailing comma, from equals the length of the text, which substr still accepts and
  // answers with an empty part. Blanks are kept: "a, b" gives "a" and " b", which ParseArguments
  // then refuses. Select uses the same splitting for row numbers.
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    const std::string part = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (!part.empty()) into.push_back(part);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
}

// Thrown by ParseArguments and its helpers for a wrong command line. Main catches it, puts the
// program's name before the message, adds the usage text and ends with kUsageStatus, so a message
// needs neither the name nor a line end.
struct UsageError {
  std::string message;
};

// Reads the whole text as a decimal number between least and most, both included, or throws a
// UsageError that names the option and its range.
long long Whole(const std::string& option, const std::string& text, long long least, long long most) {
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  // The test for empty text is needed because strtoll answers "" with 0 and leaves end at the
  // terminating zero, which would pass as a number where least is 0. A rest after the digits is
  // refused too: for "12x", end points at the x.
  if (text.empty() || *end != '\0' || n < least || n > most)
    throw UsageError{option + " needs a whole number from " + std::to_string(least) + " to " + std::to_string(most)};
  return n;
}

// "200/s" or "200".
double RateOf(const std::string& text) {
  char* end = nullptr;
  const double n = std::strtod(text.c_str(), &end);
  // Three faults are caught here: no number at all (end has not moved), a number that is not above
  // zero, and a unit other than "/s". Writing !(n > 0) instead of n <= 0 also refuses a NaN, which
  // strtod can return and which fails every comparison.
  if (end == text.c_str() || !(n > 0) || !(std::string(end).empty() || std::string(end) == "/s"))
    throw UsageError{"--rate needs a rate such as 200/s"};
  return n;
}

// "60s", "500ms", "2min", or seconds.
std::chrono::milliseconds DurationOf(const std::string& option, const std::string& text) {
  char* end = nullptr;
  const double n = std::strtod(text.c_str(), &end);
  const std::string unit(end);
  // Starts negative so that a missing number, a negative number, a NaN and an unknown unit all
  // leave it untouched and meet the single refusal below. "2min" gives 2 * 60000 = 120000, "500ms"
  // gives 500, and "60" without a unit counts as seconds and gives 60000.
  double ms = -1;
  if (end != text.c_str() && n >= 0) {
    if (unit.empty() || unit == "s") ms = n * 1000;
    else if (unit == "ms") ms = n;
    else if (unit == "min") ms = n * 60000;
  }
  // The upper bound is seven days, 604800000 ms. It also catches an infinite value, and it keeps
  // the conversion to a whole number below well within range.
  if (ms < 0 || ms > 7 * 24 * 3600e3) throw UsageError{option + " needs a duration such as 60s, 500ms or 2min"};
  // Adding one half before the cast rounds to the nearest millisecond instead of cutting the
  // fraction off.
  return std::chrono::milliseconds(static_cast<long long>(ms + 0.5));
}

// Walks the arguments once, then checks which options go together. The combinations are judged
// after the loop so that the order of options on the command line does not matter. Any fault is
// thrown as a UsageError, before a file is opened or a call made.
Options ParseArguments(const std::vector<std::string>& args) {
  Options options;
  bool hasIgnore = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the next argument as the option's value and moves the loop's index past it. The name
    // arg is a reference to the option's own element, so it still names the option in messages
    // after i has moved. The next argument is taken whatever it looks like, even when it starts
    // with "--".
    const auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw UsageError{"option " + arg + " needs a value"};
      return args[++i];
    };
    std::string tlsError;
    // The TLS options are tried first, against the settings they fill. An argument that is not one
    // of them falls through to the chain below, where any other word starting with "--" ends as an
    // unknown option.
    if (const qor::TlsOptionRead tls = qor::ReadTlsOption(args, i, options.run.tls, tlsError);
        tls != qor::TlsOptionRead::kNotTls) {
      if (tls == qor::TlsOptionRead::kBad) throw UsageError{tlsError};
    } else if (arg == "--help" || arg == "-h") options.help = true;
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
    else if (arg == "--report-differences") options.differences = value();
    else if (arg == "--against") options.run.against = value();
    else if (arg == "--ignore") {
      // A rule of several words may come as one argument or as several.
      std::vector<std::string> words{value()};
      // The rule's first word decides how many arguments follow: one for numeric-tolerance, and
      // for order-insensitive one path, then "by" and a name when the very next argument is "by".
      // So --ignore order-insensitive PATH by NAME takes four arguments. When the rule comes
      // quoted as one argument, words[0] is the whole rule, matches neither name and goes to
      // AddCompareRule as it is.
      if (words[0] == "numeric-tolerance") words.push_back(value());
      if (words[0] == "order-insensitive") {
        words.push_back(value());
        if (i + 1 < args.size() && args[i + 1] == "by") {
          words.push_back(value());
          words.push_back(value());
        }
      }
      std::string error;
      if (!runner::AddCompareRule(words, options.run.compare, error)) throw UsageError{"--" + error};
      // Remembered so that --ignore without --against can be refused after the loop, when it is
      // known whether an A/B run was asked for.
      hasIgnore = true;
    }
    else if (arg == "--load") options.load = true;
    else if (arg == "--worker") options.worker = value();
    else if (arg == "--users") options.loadOptions.users = static_cast<int>(Whole(arg, value(), 1, 1000000));
    else if (arg == "--rate") options.loadOptions.rate = RateOf(value());
    else if (arg == "--duration") options.loadOptions.duration = DurationOf(arg, value());
    else if (arg == "--ramp") options.loadOptions.ramp = DurationOf(arg, value());
    else if (arg == "--max-requests") options.loadOptions.maxRequests = static_cast<std::uint64_t>(Whole(arg, value(), 1, 1000000000000LL));
    else if (arg == "--threads") options.loadOptions.threads = static_cast<int>(Whole(arg, value(), 1, 64));
    else if (arg == "--samples") options.samples = value();
    else if (arg == "--yes") options.yes = true;
    else if (arg == "--update-baselines") options.run.updateBaselines = true;
    else if (arg == "--history") options.run.history = true;
    else if (arg == "--verbose") options.run.verbose = true;
    else if (arg == "--privacy") options.privacy = value();
    else if (arg == "--scan") options.scan.push_back(value());
    else if (arg == "--scan-rules") options.scanRules = value();
    else if (arg == "--env") options.environment = value();
    else if (arg == "--seed") {
      options.run.seed = static_cast<std::uint64_t>(Whole(arg, value(), 0, 9223372036854775807LL));
      options.seedGiven = true;
    } else if (arg == "--only") AddPatterns(options.only, value());
    else if (arg == "--rows") options.rows.push_back(value());
    else if (arg == "--skip") AddPatterns(options.skip, value());
    else if (arg == "--list") options.list = true;
    else if (arg == "--check") options.check = true;
    else if (arg == "--events-fd") options.eventsFd = static_cast<int>(Whole(arg, value(), 1, 1023));
    else if (arg.starts_with("--")) throw UsageError{"unknown option " + arg};
    else options.files.push_back(arg);
  }
  // Help and version need no file, and Main answers them before it looks at one. Every other use
  // needs at least one.
  if (!options.help && !options.version && options.files.empty()) throw UsageError{"no scenario file given"};
  if (options.list && options.check) throw UsageError{"--list and --check are two kinds of look: give one"};
  // Looks at both lists by address, so that the message can tell from the pointer which option the
  // pattern came from. A blank mostly means a list written with spaces after its commas, and it is
  // told here, before Select would call the pattern unknown.
  for (const auto* patterns : {&options.only, &options.skip})
    for (const std::string& p : *patterns)
      if (p.find_first_of(" \t") != std::string::npos)
        throw UsageError{(patterns == &options.only ? "--only " : "--skip ") + p + ": a name or tag holds no blank"};
  if (!options.run.against.empty() && (options.load || !options.worker.empty()))
    throw UsageError{"--against makes an A/B run of the scenarios; load on two services at once is not done: "
                     "run --load against each in turn"};
  if (options.run.against.empty() && (hasIgnore || !options.differences.empty()))
    throw UsageError{"--ignore and --report-differences belong to an A/B run (--against URL_B)"};
  // A worker may be given a duration, which bounds its life, but no users, rate or samples. The
  // demand for one file here, with Select's refusal of an empty selection, is what lets Main hand
  // files.front() to RunWorker.
  if (!options.worker.empty()) {
    if (options.load) throw UsageError{"--worker and --load are two kinds of run: give one"};
    if (options.loadOptions.users || options.loadOptions.rate > 0 || !options.samples.empty())
      throw UsageError{"a worker's users and rate come from the Locust master"};
    if (options.files.size() != 1) throw UsageError{"a worker runs one scenario file"};
  } else if (options.load) {
    // The load engine's own check sees the options as a whole together with --yes, since what is
    // allowed depends on their combination; an empty text means there is no problem.
    if (const std::string problem = runner::CheckLoadOptions(options.loadOptions, options.yes); !problem.empty())
      throw UsageError{problem};
  } else if (options.loadOptions.users || options.loadOptions.rate > 0 || options.loadOptions.duration.count() ||
             !options.samples.empty()) {
    // Refused instead of ignored: a plain run would otherwise make each call once and look like a
    // load test that went well.
    throw UsageError{"--users, --rate, --duration and --samples belong to --load"};
  }
  return options;
}

// The folder the running program lies in, read from Linux's /proc link, so it does not depend on
// the working directory or on how the program was called. When the link cannot be read it falls
// back to the working directory. Main looks there for the templates file when --templates is not
// given.
std::string ProgramDir() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : exe.parent_path().string();
}

// Ctrl-C and SIGTERM end the calls in flight, and the clean-up steps run
// (bounded); a second one ends the program at once. A thread of its own
// waits for them, so nothing runs inside a signal handler. Reports are
// written whole or not at all (WriteReport), so an end at once leaves none
// half written.
std::atomic<bool> g_interrupted{false};

// Whether B's host takes a connection, within 10 s: an A/B run whose B is
// not there ends before its first call, saying why. Empty: it does.
std::string Unreachable(const std::string& url) {
  qor::CurlUrlPtr parts(curl_url());
  char* hostText = nullptr;
  char* portText = nullptr;
  const bool read = parts && curl_url_set(parts.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                    curl_url_get(parts.get(), CURLUPART_HOST, &hostText, 0) == CURLUE_OK &&
                    curl_url_get(parts.get(), CURLUPART_PORT, &portText, CURLU_DEFAULT_PORT) == CURLUE_OK;
  // The owners are made before the early return, so that a host that was read is released even
  // when reading the port failed. Where nothing was read they hold null.
  const qor::CurlTextPtr host(hostText), port(portText);
  if (!read) return "not a URL";
  // A plain connection to the host and port: TLS is the run's own matter.
  const std::string target = std::string("http://") + host.get() + ":" + port.get() + "/";
  qor::CurlEasyPtr easy(curl_easy_init());
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy.get(), CURLOPT_URL, target.c_str());
  // With this option curl_easy_perform ends once the connection stands and sends no request, so
  // the service on the other side sees no call.
  curl_easy_setopt(easy.get(), CURLOPT_CONNECT_ONLY, 1L);
  // Keeps curl from using signals for its timeouts, which do not go together with a program of
  // several threads.
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, error);
  const CURLcode code = curl_easy_perform(easy.get());
  if (code == CURLE_OK) return {};
  // The error buffer holds the more exact reason, but curl does not fill it for every failure; it
  // was set to zeros, so an empty one is recognised and the general text for the code is used.
  return error[0] ? error : curl_easy_strerror(code);
}

// A whole line or nothing more: a reader that went away (EPIPE) ends the
// events, not the run.
void WriteAll(int fd, const std::string& line) {
  // write may take part of the line, so the loop goes on from where it stopped, and a call
  // interrupted by a signal is made again. For the EPIPE case to arrive here as an error, SIGPIPE
  // must be ignored, as RunScenarioFiles does before the first event; otherwise the signal would
  // end the process.
  for (std::size_t at = 0; at < line.size();) {
    const ssize_t n = ::write(fd, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// Written beside the report and renamed over it: a reader (or an end at
// once by a second Ctrl-C) sees the whole report or the one before.
bool WriteReport(const std::string& path, const std::string& text) {
  // No path means the report was not asked for, which counts as success, so the callers can pass
  // every report option without testing it first.
  if (path.empty()) return true;
  // The partial file lies in the report's own folder, because a rename replaces a file in one step
  // only within a file system. The process id keeps two runs that write the same report from
  // sharing a partial file: out.xml is first written as out.xml.part-4711 in process 4711.
  const std::string part = path + ".part-" + std::to_string(::getpid());
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  bool ok = fd >= 0;
  // Holds the reason of the first failure. errno has to be saved at once, since the later close
  // and unlink calls may change it before the message is printed.
  int reason = ok ? 0 : errno;
  for (std::size_t at = 0; ok && at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing without reporting an error leaves errno meaningless, so it is
      // told as a full disk; trying again could loop forever.
      reason = n < 0 ? errno : ENOSPC;
      ok = false;
    } else {
      at += static_cast<std::size_t>(n);
    }
  }
  // Some file systems report a failed write only at close, so its result counts as well. The file
  // is closed even after an earlier failure, but then the first reason is kept.
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    reason = errno;
    ok = false;
  }
  // The rename happens only when every byte was written and the close went well, so a failure
  // before it leaves the earlier report as it was.
  if (ok && ::rename(part.c_str(), path.c_str()) != 0) {
    reason = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(part.c_str());
    std::cerr << "qor-run: cannot write the report " << path << ": " << std::strerror(reason) << "\n";
    return false;
  }
  return true;
}

// Whether two names are one file: the same file through a link, or the same
// place once made absolute.
bool SameFile(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // When both exist, the system compares the files themselves, which also finds hard links and
  // symbolic links. A report often does not exist yet; then the names are made absolute and normal
  // and compared, so "out/../a.qor" and "a.qor" come out the same.
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// Before any call: no output may replace an input of the run, and every
// output must be writable, so that a run of an hour does not end in "cannot
// write". The message names the option and gives the system's reason.
std::string CheckOutputs(const Options& options, const std::vector<runner::ScenarioFile>& files,
                         const std::string& templates) {
  namespace fs = std::filesystem;
  // Kept as pairs with a description so that the message can say what would be lost, the scenario
  // file itself or something it reads.
  std::vector<std::pair<std::string, std::string>> inputs;  // path, what it is
  for (const runner::ScenarioFile& file : files)
    for (const std::string& path : runner::InputFiles(file))
      inputs.emplace_back(path, path == file.path ? "the scenario file" : "an input of " + file.path);
  if (!options.environment.empty()) inputs.emplace_back(options.environment, "the environment file");
  // The path is passed in because options.templates is empty when the default beside the program
  // is used; Main has worked out the real one.
  inputs.emplace_back(templates, "the templates file");
  const std::pair<const char*, const std::string*> outputs[] = {
      {"--report-junit", &options.junit}, {"--report-tap", &options.tap}, {"--report-json", &options.json},
      {"--report-html", &options.html},   {"--samples", &options.samples}};
  for (const auto& [option, path] : outputs) {
    if (path->empty()) continue;
    for (const auto& [input, what] : inputs)
      if (SameFile(*path, input)) return std::string(option) + " " + *path + " is " + what + ": it would be overwritten";
    std::error_code ec;
    const fs::path target(*path);
    // Follows links, so a link to a folder is recognised as a folder. An error, such as a file
    // that does not exist, shows in the returned status and is not thrown.
    const fs::file_status status = fs::status(target, ec);
    if (fs::is_directory(status)) return std::string(option) + " " + *path + " is a folder";
    const bool exists = fs::exists(status);
    // A bare name such as report.xml has no parent path, and an empty path would not be recognised
    // as a folder, so the working directory is named.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (!exists && !fs::is_directory(folder, ec))
      return std::string("cannot write ") + option + " " + *path + ": " +
             (fs::exists(folder, ec) ? "its folder is not a folder" : "No such file or directory (its folder is missing)");
    // For a new file the right that counts is that of its folder, where it has to be created; for
    // a file that exists its own right is tested.
    if (::access((exists ? target : folder).c_str(), W_OK) != 0)
      return std::string("cannot write ") + option + " " + *path + ": " + std::strerror(errno);
  }
  return {};
}

// The mark of a run with --insecure, red and bold on a terminal.
std::string UncheckedMark(bool terminal) {
  const std::string text = "--insecure: " + std::string(qor::kCertificateNotChecked) +
                           " (the server's certificate and name are not verified)";
  return terminal ? "\033[1;31m" + text + "\033[0m" : text;
}

// Each scenario of the files as a load test, one after another.
// After a run of any kind: the privacy rules that matched nothing, and the
// leak scan's hits; whether the scan found a real value.
bool AfterRunPrivacy(const Options& options, std::ostream& text) {
  // Unmatched rules are worth a warning only when the rules were meant to mask, that is with
  // --privacy or an environment's privacy line. With --scan-rules options.privacy is empty, and
  // nothing is said.
  if (options.run.privacy && !options.privacy.empty())
    for (const std::string& warning : options.run.privacy->UnmatchedWarnings()) std::cerr << "qor-run: " << warning << "\n";
  if (options.scan.empty()) return false;
  std::vector<std::string> errors;
  // The mask is there whenever a path to scan is given, because LoadPrivacy refuses --scan without
  // rules and ends the program when they do not load. What is searched for are the values the mask
  // learned during the run, so this must come after the run, and after the reports are written if
  // they are to be scanned too.
  const auto hits = core::ScanForLeaks(options.scan, options.run.privacy->LearnedValues(), errors);
  for (const std::string& e : errors) std::cerr << "qor-run: scan: " << e << "\n";
  for (const auto& hit : hits)
    text << hit.file << ":" << hit.offset << ": a real value in clear (the rules make it " << hit.replacement << ")\n";
  text << "scan: " << hits.size() << (hits.size() == 1 ? " real value" : " real values") << " found\n";
  return !hits.empty();
}

// Runs the scenarios in turn, prints a table after each, writes the reports over all of them, and
// makes one exit status of the results.
int RunLoads(Options& options, const std::vector<runner::ScenarioFile>& files, bool terminal) {
  std::ofstream samples;
  if (!options.samples.empty()) {
    samples.open(options.samples, std::ios::binary | std::ios::trunc);
    if (!samples) {
      std::cerr << "qor-run: cannot write the samples file " << options.samples << "\n";
      return 3;
    }
    samples << runner::JMeterCsvHeader();
    // Called by the load engine with a sample, which goes out as one CSV row. It holds a reference
    // to the local stream, so it must not be called after this function has returned.
    options.loadOptions.sample = [&](const runner::LoadSample& s) { samples << runner::JMeterCsvRow(s); };
  }
  // The carriage return writes each progress line over the last one, which makes sense on a
  // terminal only; in a log file the lines would pile up.
  if (terminal) options.loadOptions.progress = [](const std::string& line) { std::cerr << "\r" << line << std::flush; };
  std::vector<runner::LoadSummary> runs;
  for (const runner::ScenarioFile& file : files)
    for (const runner::Scenario& scenario : file.scenarios) {
      // The break leaves this file's scenarios; the next file's loop starts and meets the same
      // test at once. The summaries gathered so far are still reported below.
      if (g_interrupted) break;
      try {
        // A copy for each scenario, so that the TLS settings one scenario adds to the command
        // line's do not carry over to the next.
        runner::RunOptions run = options.run;
        run.tls = runner::ScenarioTls(options.run.tls, scenario);
        runs.push_back(runner::RunLoad(scenario, run, options.loadOptions));
      } catch (const std::exception& e) {
        std::cerr << "qor-run: " << e.what() << "\n";
        return 3;
      }
      if (terminal) std::cerr << "\n";
      std::cout << runner::LoadTable(runs.back()) << std::flush;
    }
  // Closed before its state is read, because closing flushes the buffer and a full disk may show
  // only then. Closing a stream that was never opened also sets its failure bit, so the line below
  // asks in addition whether a samples file was wanted.
  samples.close();
  bool written = samples.good() || options.samples.empty();
  if (!written) std::cerr << "qor-run: cannot write the samples file " << options.samples << "\n";
  // The call stands before "&& written" on purpose: the other way round, one failed output would
  // keep the next reports from being tried.
  written = WriteReport(options.junit, runner::LoadJUnit(runs)) && written;
  written = WriteReport(options.json, runner::LoadJson(runs)) && written;
  written = WriteReport(options.html, runner::LoadHtml(runs)) && written;
  const bool leaked = AfterRunPrivacy(options, std::cout);
  // A cancelled run answers 130 whatever its results were, since they cover only part of what was
  // asked for.
  if (g_interrupted) return 130;
  int code = 0;
  // The highest status of all runs wins: if one scenario gives 3 and another 5, the program
  // answers 5.
  for (const runner::LoadSummary& run : runs) {
    // A load test in which no call got through tested nothing.
    if (run.total.requests == 0 || run.total.Errors() == run.total.requests) code = std::max(code, 3);
    code = std::max(code, run.ExitCode());
  }
  // A leak decides the status only when nothing else went wrong; after a failed run the hits are
  // still printed, but the run's own status stays.
  if (code == 0 && leaked) code = 6;
  return code == 0 && !written ? 3 : code;
}

// A worker of a Locust master until it says quit.
int RunWorker(Options& options, const runner::ScenarioFile& file) {
  runner::WorkerOptions worker;
  // The last colon parts host and port, because an IPv6 address holds colons itself: "[::1]:5557"
  // is cut into "[::1]" and "5557".
  const auto colon = options.worker.rfind(':');
  char* end = nullptr;
  const long port = colon == std::string::npos ? 0 : std::strtol(options.worker.c_str() + colon + 1, &end, 10);
  // The test for a missing colon must come first: in that case strtol was not called and end is
  // still null. A colon at the start means an empty host. "host:" leaves no digits, so the port is
  // 0 and falls to the range test.
  if (colon == std::string::npos || colon == 0 || *end != '\0' || port < 1 || port > 65535) {
    std::cerr << "qor-run: --worker needs HOST:PORT, the Locust master's\n" << kUsage;
    return kUsageStatus;
  }
  worker.host = options.worker.substr(0, colon);
  // The brackets only part an IPv6 address from its port, so they are taken off: "[::1]" becomes
  // "::1". The size test leaves "[]" as it is, so the host does not become empty.
  if (worker.host.size() > 2 && worker.host.front() == '[' && worker.host.back() == ']')
    worker.host = worker.host.substr(1, worker.host.size() - 2);
  worker.port = static_cast<int>(port);
  // The same --duration that sets how long a load test starts calls bounds the worker's life here;
  // zero means it was not given.
  worker.duration = options.loadOptions.duration;
  worker.confirmed = options.yes;
  worker.log = [](const std::string& line) { std::cerr << line << "\n"; };
  // The list of scenarios is not empty: Select has removed the files without any, so taking the
  // first one is allowed here and below.
  if (file.scenarios.size() > 1)
    std::cerr << "qor-run: the worker runs the first scenario of " << file.path << ", " << file.scenarios[0].name << "\n";
  try {
    runner::RunOptions run = options.run;
    run.tls = runner::ScenarioTls(options.run.tls, file.scenarios.front());
    const runner::WorkerTotals totals = runner::RunLocustWorker(file.scenarios.front(), run, options.loadOptions, worker);
    std::cout << totals.requests << " requests, " << totals.failures << " failures\n";
  } catch (const std::exception& e) {
    std::cerr << "qor-run: " << e.what() << "\n";
    return 3;
  }
  const bool leaked = AfterRunPrivacy(options, std::cout);
  if (g_interrupted) return 130;
  return leaked ? 6 : 0;
}

// Whether one of the patterns fits the scenario's name or one of its tags. fnmatch compares the
// whole text, so "smoke" does not fit "smoke-login" while "smoke*" does. An empty list fits
// nothing, which is why Select asks separately whether --only was given.
bool Matches(const std::vector<std::string>& patterns, const runner::Scenario& scenario) {
  for (const std::string& p : patterns) {
    if (fnmatch(p.c_str(), scenario.name.c_str(), 0) == 0) return true;
    for (const std::string& tag : scenario.tags)
      if (fnmatch(p.c_str(), tag.c_str(), 0) == 0) return true;
  }
  return false;
}

// Keeps the scenarios --only and --skip select; a pattern that names no
// scenario or tag of the files is a mistake (a misspelt tag would run all).
std::string Select(const Options& options, std::vector<runner::ScenarioFile>& files) {
  for (const auto* patterns : {&options.only, &options.skip})
    for (const std::string& p : *patterns) {
      // Every pattern is tried against the scenarios of all files before any is removed. Were the
      // removal done first, a --skip pattern could be called unknown just because --only had
      // already left out what it names.
      bool known = false;
      // Gathers names and tags for the message; being a set, it lists them sorted and each once,
      // even when many scenarios share a tag.
      std::set<std::string> names;
      for (const runner::ScenarioFile& file : files)
        for (const runner::Scenario& s : file.scenarios) {
          known = known || Matches({p}, s);
          names.insert(s.name);
          names.insert(s.tags.begin(), s.tags.end());
        }
      if (!known) {
        std::string list;
        for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
        return std::string(patterns == &options.only ? "--only " : "--skip ") + p +
               " names no scenario or tag of the files (they have " + list + ")";
      }
    }
  for (runner::ScenarioFile& file : files)
    std::erase_if(file.scenarios, [&](const runner::Scenario& s) {
      // With --only given a scenario must fit one of its patterns; a fit with --skip removes it in
      // any case, so --skip wins where both fit.
      return (!options.only.empty() && !Matches(options.only, s)) || Matches(options.skip, s);
    });
  // --rows NAME=2,5: only those data rows of that scenario, numbered as ever.
  for (const std::string& given : options.rows) {
    // Cut at the first "=", so "Find=2,5" gives the name Find and the numbers 2 and 5. The name is
    // compared exactly and not as a pattern, and more than one file may have a scenario of that
    // name; the rows are then set in each.
    const std::size_t eq = given.find('=');
    const std::string name = given.substr(0, eq);
    std::vector<std::string> numbers;
    if (eq != std::string::npos) AddPatterns(numbers, given.substr(eq + 1));
    if (eq == std::string::npos || name.empty() || numbers.empty())
      return "--rows " + given + ": write --rows SCENARIO=N[,N...]";
    // The search runs over what --only and --skip have left, so rows asked of a scenario that was
    // left out are a mistake and not silently ignored.
    bool found = false;
    for (runner::ScenarioFile& file : files)
      for (runner::Scenario& s : file.scenarios) {
        if (s.name != name) continue;
        found = true;
        if (s.rows.empty()) return "--rows " + given + ": the scenario " + name + " has no data rows";
        for (const std::string& n : numbers) {
          char* end = nullptr;
          const long row = std::strtol(n.c_str(), &end, 10);
          // Rows are numbered from 1, so for a scenario with three rows 0 and 4 are both refused.
          // The number is also stored as counted from 1.
          if (n.empty() || *end != '\0' || row < 1 || row > static_cast<long>(s.rows.size()))
            return "--rows " + given + ": " + n + " is not a row of " + name + " (it has " +
                   std::to_string(s.rows.size()) + ")";
          s.onlyRows.insert(static_cast<int>(row));
        }
      }
    if (!found) return "--rows " + given + ": no scenario " + name + " is run";
  }
  // Files left without a scenario go too, so later code may rely on at least one file and at least
  // one scenario in each. Main's call with files.front() and the worker's scenarios.front() depend
  // on this.
  std::erase_if(files, [](const runner::ScenarioFile& f) { return f.scenarios.empty(); });
  if (files.empty()) return "--only and --skip leave no scenario to run";
  return {};
}

// Whether a file draws random values ($random, $uuid): the run then says
// its seed, so that a failure can be made again.
bool DrawsRandomValues(const std::vector<runner::ScenarioFile>& files) {
  // A value is made of pieces, and a drawn one shows as a Computed piece named random or uuid; the
  // same words as plain text or as a variable's name do not count.
  const auto draws = [](const runner::Value& v) {
    return std::any_of(v.pieces.begin(), v.pieces.end(), [](const runner::Piece& p) {
      return p.kind == runner::Piece::Kind::Computed && (p.text == "random" || p.text == "uuid");
    });
  };
  for (const runner::ScenarioFile& file : files)
    for (const runner::Scenario& s : file.scenarios)
      for (const runner::Step& step : s.steps) {
        for (const runner::Param& p : step.params)
          if (draws(p.value)) return true;
        for (const runner::Header& h : step.headers)
          if (draws(h.value)) return true;
        // An expect can hold values in three places: its operand, the upper end of a range, and
        // its list of choices. A new place for values in a step has to be added here, or the seed
        // would not be told for it.
        for (const runner::Expect& e : step.expects) {
          if (draws(e.Operand()) || draws(e.More().upper)) return true;
          for (const runner::Value& c : e.More().choices)
            if (draws(c)) return true;
        }
      }
  return false;
}

// --list: what a run would do, without a call.
void List(const std::vector<runner::ScenarioFile>& files) {
  for (const runner::ScenarioFile& file : files)
    for (const runner::Scenario& s : file.scenarios) {
      std::cout << file.path << ": " << s.name;
      // The first tag is led in by the opening bracket and the others by a blank; the bracket is
      // closed below only when there was a tag.
      for (std::size_t i = 0; i < s.tags.size(); ++i) std::cout << (i ? " " : "  [tags: ") << s.tags[i];
      if (!s.tags.empty()) std::cout << "]";
      std::cout << "\n";
      if (!s.dataFile.empty()) {
        std::cout << "  data " << s.dataFile << ": " << s.rows.size() << (s.rows.size() == 1 ? " row" : " rows");
        if (!s.columns.empty()) std::cout << " (" << s.columns[0] << ": ";
        // A preview of the first column, at most five rows, so that a large data file does not
        // fill the screen. With seven rows it shows the first five values and then the three dots.
        for (std::size_t r = 0; r < std::min<std::size_t>(s.rows.size(), 5); ++r)
          std::cout << (r ? ", " : "") << s.rows[r][0];
        if (s.rows.size() > 5) std::cout << ", ...";
        if (!s.columns.empty()) std::cout << ")";
        std::cout << "\n";
      }
      int index = 0;
      for (const runner::Step& step : s.steps) {
        // The number starts again at 1 in each scenario and counts the steps in the order of the
        // file.
        std::cout << "  " << ++index << " " << step.function << (step.name.empty() ? "" : " as " + step.name) << "  ["
                  << step.Id() << "]";
        if (step.always) std::cout << "  always";
        if (step.continueOnFailure) std::cout << "  continue on failure";
        if (step.thinkMax > 0) std::cout << "  think before";
        std::cout << "  " << step.expects.size() << (step.expects.size() == 1 ? " expect" : " expects") << "\n";
      }
    }
}

// --check's look beyond the grammar: baselines that must be there, and
// lines a run of this kind would not use.
std::vector<std::string> CheckMore(const Options& options, const std::vector<runner::ScenarioFile>& files) {
  namespace fs = std::filesystem;
  std::vector<std::string> problems;
  for (const runner::ScenarioFile& file : files)
    for (const runner::Scenario& s : file.scenarios) {
      // Nothing judges a threshold outside a load test or a worker's run. WarnOfWhatIsLeftOut
      // tells the same as a warning in a real run, whereas here it counts as a problem.
      if (!options.load && options.worker.empty())
        for (const runner::Threshold& t : s.thresholds)
          problems.push_back(t.pos.Text() + ": threshold " + t.text + " is judged only in a load test (--load)");
      // With --update-baselines the run is there to write the baselines, so a missing one is no
      // problem.
      if (options.run.updateBaselines) continue;
      for (const runner::Step& step : s.steps)
        for (const runner::Expect& e : step.expects) {
          if (e.kind != runner::ExpectKind::Baseline) continue;
          // A scenario without data is looked at once, as if it had one row; the column lookup
          // below therefore also asks whether there are rows before it reads s.rows[row].
          const std::size_t rows = std::max<std::size_t>(1, s.rows.size());
          for (std::size_t row = 0; row < rows; ++row) {
            std::string name;
            bool known = true;
            // Puts the file name together as this row would: text as it stands, and a variable by
            // its column in the row. For "base/$id.xml" and rows with id 7 and 9 this gives
            // base/7.xml and base/9.xml. Any other piece, such as a captured or computed value, is
            // known only during the run.
            for (const runner::Piece& p : e.Operand().pieces) {
              const auto column = std::find(s.columns.begin(), s.columns.end(), p.text);
              if (p.kind == runner::Piece::Kind::Text) name += p.text;
              else if (p.kind == runner::Piece::Kind::Var && column != s.columns.end() && !s.rows.empty())
                name += s.rows[row][static_cast<std::size_t>(column - s.columns.begin())];
              else known = false;
            }
            // Leaves all rows, not just this one: the same pieces make the name in each row, so
            // none of them can be worked out here.
            if (!known) break;
            // A relative name counts from the folder of the scenario's file, not from the working
            // directory.
            const fs::path path = fs::path(name).is_absolute() ? fs::path(name) : fs::path(s.file).parent_path() / name;
            std::error_code ec;
            if (!fs::is_regular_file(path, ec))
              problems.push_back(e.pos.Text() + ": no baseline " + path.lexically_normal().string() +
                                 (s.rows.empty() ? "" : " (row " + std::to_string(row + 1) + ")") +
                                 " (write it with --update-baselines)");
            // A name without variables is the same for every row; going on would tell one missing
            // file once for each row.
            if (e.Operand().IsLiteral()) break;
          }
        }
    }
  return problems;
}

}  // namespace

// The --env file: its URL, values, privacy rules and TLS paths under the
// command line's. The names of its values go to `known`. False: a fault,
// told on stderr.
bool ReadEnvironment(Options& options, std::set<std::string>& known) {
  if (options.environment.empty()) return true;
  try {
    const runner::Environment environment = runner::LoadEnvironment(options.environment);
    // Replaces the default Main has set before, the built-in one or that of an imported service.
    // It stays a default: --url and a scenario file's own url still win.
    if (!environment.url.empty()) options.run.defaultUrl = environment.url;
    options.run.values = environment.ValueMap();
    // These names go on to LoadScenarioFile, so the environment has to be read before the scenario
    // files.
    for (const auto& [name, value] : environment.values) known.insert(name);
    // The environment's privacy rules, unless the command line names some;
    // a relative path is taken from the environment file's folder.
    if (const std::string rules = environment.Value("privacy"); options.privacy.empty() && !rules.empty())
      options.privacy = std::filesystem::path(rules).is_absolute()
                            ? rules
                            : (std::filesystem::path(options.environment).parent_path() / rules).string();
    // The command line's TLS options win, one by one (a certificate with its key).
    qor::FillTlsGaps(options.run.tls, environment.tls);
  } catch (const runner::ParseError& e) {
    std::cerr << e.what() << "\n";
    return false;
  }
  return true;
}

// Every file read before any call is made, and every fault of every file
// told, not only the first; false when one had a fault.
bool ReadScenarioFiles(const Options& options, const std::set<std::string>& known,
                       std::vector<runner::ScenarioFile>& files) {
  bool read = true;
  for (const std::string& path : options.files) {
    try {
      // When loading throws, nothing is added, so files holds just the ones that were read in
      // full. The last argument says whether --url was given, because it then stands for a url of
      // the file.
      files.push_back(runner::LoadScenarioFile(path, options.run.templates, known, !options.run.url.empty()));
    } catch (const runner::ParseErrors& e) {
      // One file can bring several faults at once; each is printed on its own line, and the loop
      // then goes on with the next file.
      for (const runner::ParseError& one : e.All()) std::cerr << one.what() << "\n";
      read = false;
    } catch (const runner::ParseError& e) {
      std::cerr << e.what() << "\n";
      read = false;
    }
  }
  return read;
}

// What the files ask for that this kind of run does not do.
void WarnOfWhatIsLeftOut(const Options& options, const std::vector<runner::ScenarioFile>& files) {
  // A threshold is judged by a load test only; a run of another kind says so.
  if (!options.load && options.worker.empty())
    for (const runner::ScenarioFile& file : files)
      for (const runner::Scenario& s : file.scenarios)
        for (const runner::Threshold& t : s.thresholds)
          std::cerr << t.pos.Text() << ": warning: threshold " << t.text
                    << " is judged only in a load test (--load); ignored here\n";
  // The load engine builds its requests itself and sends no header or auth lines.
  if (options.load || !options.worker.empty())
    for (const runner::ScenarioFile& file : files)
      for (const runner::Scenario& s : file.scenarios)
        for (const runner::Step& step : s.steps)
          if (!step.headers.empty() || step.auth)
            std::cerr << step.pos.Text() << ": warning: a load test sends no header or auth lines; they are left out\n";
}

// The privacy rules (--privacy, or --scan-rules for a scan only), loaded
// before any call; the exit status when they cannot be.
std::optional<int> LoadPrivacy(Options& options) {
  // By now options.privacy may also come from the environment file, since ReadEnvironment has run.
  // Then --scan-rules on the command line is refused here as well.
  if (!options.scanRules.empty() && !options.privacy.empty()) {
    std::cerr << "qor-run: --scan-rules is for a run without --privacy (the scan uses the --privacy rules)\n" << kUsage;
    return kUsageStatus;
  }
  if (!options.scan.empty() && options.privacy.empty() && options.scanRules.empty()) {
    std::cerr << "qor-run: --scan needs --privacy or --scan-rules: the rules say which values are real\n" << kUsage;
    return kUsageStatus;
  }
  if (!options.privacy.empty() || !options.scanRules.empty()) {
    // True when only --scan-rules was given: the rules then serve to learn which values are real,
    // and nothing is masked.
    const bool learnOnly = options.privacy.empty();
    std::string notice, error;
    options.run.privacy =
        core::LoadPrivacyMask(learnOnly ? options.scanRules : options.privacy, notice, error, learnOnly);
    // A mask that does not load ends the program before the first call. Going on without it would
    // write patient data in clear into the reports.
    if (!options.run.privacy) {
      std::cerr << error << "\n";
      return 2;
    }
    if (!notice.empty()) std::cerr << "qor-run: " << notice << "\n";
  }

  // An empty answer means go on, whether a mask was loaded or none was asked for.
  return std::nullopt;
}

// Every certificate, key and passphrase tried before any call: the run's
// own, and each scenario's as its tls lines complete it. False: a fault, told.
bool CheckEveryTls(const Options& options, const std::vector<runner::ScenarioFile>& files) {
  if (const auto problem = qor::CheckTlsSettings(options.run.tls)) {
    std::cerr << "qor-run: " << *problem << "\n";
    return false;
  }
  for (const runner::ScenarioFile& file : files)
    for (const runner::Scenario& s : file.scenarios) {
      // A scenario without tls lines of its own uses the run's settings, which were tried above.
      if (!s.tls.Any()) continue;
      qor::TlsField blamed = qor::TlsField::kNone;
      if (const auto problem = qor::CheckTlsSettings(runner::ScenarioTls(options.run.tls, s), &blamed)) {
        // The check names the setting at fault. When the scenario has a line for it, the message
        // points there; when the setting came from the command line or the environment, it points
        // at the scenario.
        const auto at = s.tlsPos.find(blamed);
        std::cerr << (at != s.tlsPos.end() ? at->second.Text() : s.pos.Text()) << ": " << *problem << "\n";
        return false;
      }
    }

  return true;
}

// A run of the scenarios: its events, its text, its reports, the privacy
// scan; the exit status.
int RunScenarioFiles(Options& options, const std::vector<runner::ScenarioFile>& files, bool terminal) {
  // Step events go out as they happen; the text output moves to stderr when
  // they take stdout.
  std::ostream& text = options.eventsFd == STDOUT_FILENO ? std::cerr : std::cout;
  // Checked before any call, since WriteAll gives up without a word when a write fails, and a
  // wrong number would otherwise just lose every event.
  if (options.eventsFd > 0) {
    if (::fcntl(options.eventsFd, F_GETFD) < 0) {
      std::cerr << "qor-run: --events-fd " << options.eventsFd << " is not an open file descriptor\n" << kUsage;
      return kUsageStatus;
    }
    // Keeps a program started from here from inheriting the descriptor and holding it open, which
    // would keep the reader from seeing its end. Stdout is left as it is.
    if (options.eventsFd != STDOUT_FILENO) ::fcntl(options.eventsFd, F_SETFD, FD_CLOEXEC);
    ::signal(SIGPIPE, SIG_IGN);
    // Takes the descriptor by value, so the callback does not depend on options. Each event is one
    // finished line, given to WriteAll at once and not buffered, so a reader sees it as the step
    // happens.
    options.run.stepEvent = [fd = options.eventsFd](const runner::UnitResult& unit, const runner::StepResult& step,
                                                   bool done) { WriteAll(fd, runner::StepEventLine(unit, step, done)); };
  }
  options.run.print = [&text](const std::string& t) { text << t << std::flush; };
  if (terminal)
    options.run.progress = [](std::size_t done, std::size_t total) {
      // Nothing is shown for a single unit. The count is written over itself on one line, and the
      // last one, such as [12/12], ends that line so that the text after it starts on a new one.
      if (total > 1) std::cerr << "\r[" << done << "/" << total << "]" << (done == total ? "\n" : "") << std::flush;
    };
  if (!options.run.against.empty())
    if (const std::string problem = Unreachable(options.run.against); !problem.empty()) {
      std::cerr << "qor-run: --against " << options.run.against << ": B cannot be reached: " << problem << "\n";
      return 3;
    }
  const runner::RunSummary summary = runner::RunScenarios(files, options.run);
  // Written after RunScenarios has returned, so it is the last line on the descriptor, after a
  // cancelled run too.
  if (options.eventsFd > 0) WriteAll(options.eventsFd, runner::EndEventLine(summary));
  // The baselines --update-baselines did not write, each once.
  std::vector<std::string> unwritten;
  // Several rows can name the same baseline file, so a name already in the list is left out; the
  // order is that of the first mention.
  for (const runner::UnitResult& unit : summary.units)
    for (const runner::StepResult& step : unit.steps)
      for (const std::string& file : step.unwritten)
        if (std::find(unwritten.begin(), unwritten.end(), file) == unwritten.end()) unwritten.push_back(file);
  if (!unwritten.empty()) {
    text << unwritten.size() << (unwritten.size() == 1 ? " baseline" : " baselines")
         << " not written (from a failed step):\n";
    for (const std::string& file : unwritten) text << "  " << file << "\n";
  }
  if (summary.cancelled)
    text << "cancelled" << (summary.notStartedText.empty() ? "" : ": " + summary.notStartedText) << "\n";
  // Told for a given seed as for a drawn one, and only when the files draw values, since otherwise
  // the seed changes nothing.
  if (DrawsRandomValues(files)) text << "seed " << summary.seed << " (--seed " << summary.seed << " draws the same values)\n";
  if (summary.ab) {
    text << runner::AbSummaryLine(*summary.ab) << "\n";
    for (const std::string& line : runner::AbPathLines(*summary.ab)) text << "  " << line << "\n";
  }
  text << summary.passed << " passed, " << summary.failed << " failed, " << summary.errors << " errors, "
            << summary.skipped << " skipped in " << static_cast<long long>(summary.ms + 0.5) << " ms\n";
  if (summary.CertificateUnchecked()) text << UncheckedMark(terminal) << "\n";

  // The arguments are built before WriteReport looks at the path, so every report function is
  // called in every run. AbHtmlReport therefore has to cope with a summary that has no A/B part.
  bool written = WriteReport(options.junit, runner::JUnitReport(summary));
  written = WriteReport(options.tap, runner::TapReport(summary)) && written;
  written = WriteReport(options.json, runner::JsonReport(summary)) && written;
  written = WriteReport(options.html, runner::HtmlReport(summary)) && written;
  written = WriteReport(options.differences, runner::AbHtmlReport(summary)) && written;
  const bool leaked = AfterRunPrivacy(options, text);
  if (g_interrupted) return 130;
  // The run's own result comes first, and the tests below can only turn a 0 into something else. A
  // run with status 3 that also leaked stays 3; one that passed but left a baseline unwritten
  // gives 4, even when the scan found values as well.
  int code = summary.ExitCode();
  // A baseline that was asked for and not written is no pass.
  if (code == 0 && !unwritten.empty()) code = 4;
  if (code == 0 && leaked) code = 6;
  return code == 0 && !written ? 3 : code;
}

// Does the work in a fixed order: read the command line, templates, environment and scenario
// files, select, check privacy rules, TLS settings and outputs, and only then set up the service
// access and run. Faults found in the checks end the program before any scenario's call is made.
int Main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  Options options;
  try {
    options = ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "qor-run: " << e.message << "\n" << kUsage;
    return kUsageStatus;
  }
  if (options.help) {
    std::string help = kHelp;
    help.replace(help.find("%TLS%"), 5, qor::TlsOptionsUsage());
    std::cout << kUsage << "\n" << help;
    return 0;
  }
  if (options.version) {
    std::cout << "qor-run " << QOR_VERSION << "\n";
    return 0;
  }
  qor::InitFunctionList();
  const std::string templates =
      options.templates.empty() ? ProgramDir() + "/" + core::kTemplatesFileName : options.templates;
  options.run.templates = core::LoadTemplates(templates);
  if (options.run.templates.Count() == 0) {
    std::cerr << "qor-run: no templates in " << templates << "\n";
    return kUsageStatus;
  }
  // The lowest of the defaults, which later steps replace in turn: first an imported service's
  // endpoint, then the environment file's url.
  options.run.defaultUrl = qor::DefaultServiceUrl();
  // A service imported by qor-import: its description beside its templates file.
  if (!options.templates.empty()) {
    std::string error;
    const std::string endpoint = qor::InstallImportedServiceBeside(options.templates, error);
    if (!error.empty()) {
      std::cerr << "qor-run: " << error << "\n";
      return kUsageStatus;
    }
    if (!endpoint.empty()) options.run.defaultUrl = endpoint;
  }
  std::set<std::string> known;
  const bool environmentFailed = !ReadEnvironment(options, known);
  // With --check a faulty environment does not end the program yet, so that the problems of the
  // scenario files are told in the same go; it is then counted as a parse failure below.
  if (environmentFailed && !options.check) return 2;

  std::vector<runner::ScenarioFile> files;
  const bool parseFailed = !ReadScenarioFiles(options, known, files) || environmentFailed;
  if (options.check) {
    // Also done when a file could not be read, on those that could, so that one look tells as many
    // problems as possible.
    const std::vector<std::string> problems = CheckMore(options, files);
    for (const std::string& p : problems) std::cerr << p << "\n";
    if (!parseFailed && problems.empty()) {
      std::size_t scenarios = 0;
      for (const auto& f : files) scenarios += f.scenarios.size();
      std::cout << files.size() << (files.size() == 1 ? " file" : " files") << ", " << scenarios
                << (scenarios == 1 ? " scenario" : " scenarios") << ": no problems\n";
    }
  }
  if (parseFailed) return 2;
  // Needs the files complete: with one missing, a pattern that fits only its scenarios would
  // wrongly be called unknown.
  if (const std::string problem = Select(options, files); !problem.empty()) {
    std::cerr << "qor-run: " << problem << "\n";
    return 2;
  }
  if (options.check) return CheckMore(options, files).empty() ? 0 : 2;
  if (options.list) {
    List(files);
    return 0;
  }
  WarnOfWhatIsLeftOut(options, files);
  // The mask keeps 31 bits, so the drawn seed lies from 0 to 2147483647. That is within what
  // --seed accepts, and the value told at the end can be given again as it is.
  if (!options.seedGiven) options.run.seed = std::random_device{}() & 0x7fffffff;

  if (const auto status = LoadPrivacy(options)) return *status;

  if (!CheckEveryTls(options, files)) return 2;

  if (const std::string problem = CheckOutputs(options, files, templates); !problem.empty()) {
    std::cerr << "qor-run: " << problem << "\n";
    return 1;
  }

  // Ctrl-C and SIGTERM cancel the run (its users make their closing calls);
  // a second one ends it at once.
  const qor::SignalWatch signals([](int, int count) {
    if (count > 1) {
      // Written with a plain write and followed by _exit, which runs no destructors or exit
      // handlers and so does not wait for the calls in flight.
      static constexpr char kAtOnce[] = "qor-run: cancelled again: ending at once\n";
      (void)!::write(STDERR_FILENO, kAtOnce, sizeof kAtOnce - 1);
      ::_exit(130);
    }
    // Set before the cancel calls, so that a run they end finds the flag already true when it
    // returns: RunLoads then starts no further scenario, and the status becomes 130.
    g_interrupted = true;
    runner::CancelRuns();
    runner::CancelLoads();
    runner::CancelWorkers();
  });
  qor::InitServiceAccess();
  runner::InstallRunnerHost();
  // Asked of stderr, since that is where the progress lines go; they appear even when stdout is
  // sent to a file.
  const bool terminal = ::isatty(STDERR_FILENO);
  if (options.run.tls.insecure) std::cerr << "qor-run: " << UncheckedMark(terminal) << "\n";
  if (options.load) return RunLoads(options, files, terminal);
  if (!options.worker.empty()) return RunWorker(options, files.front());
  return RunScenarioFiles(options, files, terminal);
}

// Whatever way Main ends, the workers and other background tasks end before
// the process does.
int main(int argc, char** argv) { return qor::EndJobs(Main(argc, argv), std::chrono::seconds(10), "qor-run"); }
