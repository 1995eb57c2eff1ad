#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner/check/AnswerComparison.h"
#include "service/ExchangeRecord.h"
#include "service/TlsSettings.h"
#include "common/NameValueList.h"
#include "core/PrivacyMask.h"
#include "runner/format/Scenario.h"
#include "service/WorkerHost.h"

// Runs scenarios: each call through the console's worker path (request frame,
// TQORThread, HTTP exchange, SOAP binding), its answer checked and captured.
namespace runner {

enum class Outcome { Passed, Failed, Error, Skipped };
const char* OutcomeName(Outcome outcome);

// One expect (or capture) of a step that did not hold.
struct StepFailure {
  SourcePos pos;
  std::string expectation;  // "expect count //patient = 1"
  std::string actual;       // what was found instead, or the error
  std::string diff;         // a failed baseline's unified diff
};

// A step of an A/B run (--against): the same call made on B, and how the
// two answers compare.
struct AbStep {
  // "same", "different", "one side" (the expects hold on one side only) or
  // "error" (no answer from B); empty: not compared (skipped).
  std::string verdict;
  Outcome outcomeB = Outcome::Skipped;
  std::string actualB;             // B's first failed expect and what it found
  std::vector<std::string> paths;  // where the answers differ, each once
  std::vector<std::string> seen;   // every path the two answers hold
  double msB = 0;
  int httpStatusB = 0;
  std::string answerB;  // B's answer, secrets masked (kept as `answer` is)
};

struct StepResult {
  int index = 0;  // 1-based within its scenario
  std::string function;
  std::string id;    // "file:line" of the call, as the file was named
  std::string name;  // `call ... as NAME`; empty: none given
  // What came back: "answer" (the service's answer document), "fault" (a
  // SOAP fault or an HTTP error status with a body), "error" (no answer: a
  // transport failure) or "request" (not called: skipped).
  std::string kind = "request";
  double thinkMs = 0;  // the pause before the call, apart from `ms`
  SourcePos pos;
  Outcome outcome = Outcome::Skipped;
  std::string startedAt;  // ISO 8601, UTC
  double ms = 0;          // the last attempt's exchange
  std::uint64_t bytes = 0;         // the reply's body as received (what `expect size` checks)
  std::uint64_t decodedBytes = 0;  // the answer document it carried, as decoded
  int httpStatus = 0;
  int attempts = 0;
  // The first of `failures` (pos too), for a reader that shows one.
  std::string expectation;  // what failed: "expect count //patient = 1"
  std::string actual;       // what was found instead, or the error
  std::string diff;         // a failed baseline's unified diff
  // Every expect and capture that did not hold, in file order.
  std::vector<StepFailure> failures;
  std::string note;         // e.g. "baseline written"
  std::vector<std::string> unwritten;  // baselines --update-baselines did not write
  std::string request;      // the request body, secrets masked
  std::string answer;       // the answer, secrets masked
  AbStep ab;                // an A/B run's comparison
};

// Every text of a step that may carry a secret or a patient's detail, for a
// mask to go over before the step is told or reported: one list, as for an
// exchange record (qor::MaskRecordTexts).
template <class Mask>
void MaskStepTexts(StepResult& step, Mask&& mask) {
  for (std::string* text : {&step.actual, &step.expectation, &step.diff, &step.request, &step.answer, &step.ab.answerB,
                            &step.ab.actualB})
    *text = mask(std::move(*text));
  for (StepFailure& f : step.failures)
    for (std::string* text : {&f.expectation, &f.actual, &f.diff}) *text = mask(std::move(*text));
}

// One scenario run once, or once per data row.
struct UnitResult {
  std::string file;
  std::string scenario;
  int row = 0;  // 1-based data row; 0 without data
  std::string firstValue;  // the row's first column's value, secrets masked
  std::string name;  // unique within a run: "file: scenario [row 2]"
  std::string startedAt;
  double ms = 0;
  std::vector<StepResult> steps;
  Outcome Overall() const;
};

struct RunOptions {
  std::string url;  // wins over the file's url; empty: the file's or the default
  std::string defaultUrl;
  qor::NameValueList templates;
  bool updateBaselines = false;
  bool history = false;
  bool verbose = false;
  // The patient-data rules every written text goes through (reports,
  // events, baselines, history, --verbose); none: texts as they are.
  std::shared_ptr<const core::PrivacyMask> privacy;
  int jobs = 1;
  // Values known before any call (an environment's): each is a variable
  // ($name) that data columns and captures of the same name override;
  // "username" is also the Login's user name when the call gives none.
  // Nothing else: a parameter a call leaves out stays as its template has it.
  std::map<std::string, std::string> values;
  // The seed of $random and $uuid: the same seed gives the same values.
  std::uint64_t seed = 0;
  // Each step as it starts (`done` false) and as it ends, its texts masked as
  // the reports mask them; the request and answer are filled for it. Called
  // from the run's threads, one call at a time.
  std::function<void(const UnitResult&, const StepResult&, bool done)> stepEvent;
  // Where the console output goes, a unit at a time (lines kept together).
  std::function<void(const std::string&)> print;
  // Called as units finish: done, total.
  std::function<void(std::size_t, std::size_t)> progress;
  // Trust and client certificate of every call of the run (and of load).
  qor::TlsSettings tls;
  // A/B: every step made on this URL too (with its own login and token), the
  // answers compared by `compare`; empty: no second service.
  std::string against;
  CompareRules compare;
};

// An A/B run's figures: steps by verdict, and each path that differed in how
// many of the answer pairs that held it.
struct AbSummary {
  std::string urlA, urlB;
  int same = 0, different = 0, oneSide = 0, errors = 0, notCompared = 0;
  struct PathFigure {
    int differs = 0, answers = 0;
  };
  std::map<std::string, PathFigure> paths;
};

struct RunSummary {
  std::vector<UnitResult> units;  // the units that ran, in the order given
  int passed = 0, failed = 0, errors = 0, skipped = 0;
  double ms = 0;
  std::string startedAt;
  std::uint64_t seed = 0;  // of the run's random values
  // Ctrl-C: the units started ran their clean-up; the rest did not start,
  // counted here and said in one line.
  bool cancelled = false;
  std::size_t notStarted = 0;
  std::string notStartedText;  // "3 runs not started: rows.qor: rows rows 8 to 10"
  std::optional<AbSummary> ab;  // an A/B run's
  // 0 all passed, 3 a transport or runtime error, 4 an assertion failed,
  // 130 cancelled.
  int ExitCode() const;
};

// Installs the worker host that routes each reply to the call waiting for
// it. Once per process, before any worker exists.
void InstallRunnerHost();

// One request frame through a worker, waited for: the bare call each step
// makes before its answer is checked.
qor::WorkerReply CallOnce(const std::string& frame, const qor::ExchangeLimits& limits = {});

// Ctrl-C: ends every call in flight and every wait; no unit starts and no
// step but the `always` ones of the units started, which still run within
// kWindDown of the cancel (each call bounded by what is left of it).
inline constexpr std::chrono::milliseconds kWindDown{10000};
void CancelRuns();

RunSummary RunScenarios(const std::vector<ScenarioFile>& files, const RunOptions& options);

// Replaces every secret value in `text` with ********.
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace runner
