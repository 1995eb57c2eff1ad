/*
 * Runs each scenario once per data row on a pool of threads and gathers the results in a summary.
 * A UnitRun takes one scenario and row through its steps: it builds the request, sends it through
 * the shared Channel, has the reply checked, retries if asked and keeps captures when the step
 * passed. The Channel pairs each worker's reply with the thread waiting for it and carries
 * cancellation to all of them. InstallRunnerHost must have run before the first call, as replies
 * reach the Channel only through it. Text is masked before it goes to history, step events or the
 * finished unit.
 */
#include "ScenarioRunner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "HistoryStore.h"
#include "IsoTime.h"
#include "ScenarioUser.h"
#include "StringManip.h"
#include "WorkerHost.h"
#include "qorCommon.h"
#include "qorThread.h"

namespace runner {

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Passed: return "passed";
    case Outcome::Failed: return "failed";
    case Outcome::Error: return "error";
    case Outcome::Skipped: return "skipped";
  }
  return "?";
}

// One error outweighs any number of failures, so it returns at once, while a failure is only
// noted. Skipped steps count as neither, so a unit with nothing but skipped steps is passed.
Outcome UnitResult::Overall() const {
  bool failed = false;
  for (const StepResult& s : steps) {
    if (s.outcome == Outcome::Error) return Outcome::Error;
    failed = failed || s.outcome == Outcome::Failed;
  }
  return failed ? Outcome::Failed : Outcome::Passed;
}

// Errors win over failures here too: 3 if there was any error, 4 if there were only failures, 0
// otherwise.
int RunSummary::ExitCode() const {
  if (errors > 0) return 3;
  if (failed > 0) return 4;
  return 0;
}

// Replaces the secrets one after another in its own copy of the text. Empty ones are passed over,
// as there is nothing to hide.
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets)
    if (!secret.empty()) text = StringManip::ReplaceAll(text, secret, std::string(qor::kMask));
  return text;
}

namespace {

// Replies reach the call that waits for them by the worker's sequence number.
class Channel {
 public:
  static Channel& Instance() {
    static Channel channel;
    return channel;
  }

  // May run before the caller has begun to wait; the reply then stays in arrived_ until it is
  // picked up. All waiters are woken because they share one condition, and each looks for its own
  // number.
  void Deliver(qor::WorkerReply reply) {
    std::lock_guard lock(mutex_);
    const std::uint64_t sequence = reply.record.sequence;
    arrived_[sequence] = std::move(reply);
    changed_.notify_all();
  }

  // Sends one frame and blocks the calling thread until its reply is there.
  qor::WorkerReply Call(const std::string& frame, const qor::ExchangeLimits& limits) {
    auto cancel = std::make_shared<qor::CancelSignal>();
    {
      std::lock_guard lock(mutex_);
      // The flag is read and the signal registered under one lock. CancelAll therefore either
      // finds the signal in the set or has set the flag before, and no call slips between the two.
      if (cancelled_) cancel->Cancel();
      inFlight_.insert(cancel);
    }
    // Started without the lock, so that other threads can deliver and cancel meanwhile.
    const qor::WorkerTicket ticket = qor::StartWorker(frame, {limits, cancel});
    std::unique_lock lock(mutex_);
    // Every worker ends in exactly one reply, within its limits or when
    // cancelled, so this wait ends.
    changed_.wait(lock, [&] { return arrived_.count(ticket.sequence) > 0; });
    qor::WorkerReply reply = std::move(arrived_[ticket.sequence]);
    arrived_.erase(ticket.sequence);
    inFlight_.erase(cancel);
    return reply;
  }

  // A pause between attempts that Ctrl-C ends; false when cancelled.
  bool Pause(std::chrono::milliseconds span) {
    std::unique_lock lock(mutex_);
    // Replies of other threads also wake this wait, but the condition sends it back to sleep until
    // the time is up or the run is cancelled.
    return !changed_.wait_for(lock, span, [&] { return cancelled_; });
  }

  // The flag is never cleared, so calls made afterwards start out cancelled as well.
  void CancelAll() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (const auto& c : inFlight_) c->Cancel();
    changed_.notify_all();
  }
  bool Cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, qor::WorkerReply> arrived_;
  std::set<std::shared_ptr<qor::CancelSignal>> inFlight_;
  bool cancelled_ = false;
};

// Every line of the result ends in a line break, even if the last one of the text had none. Empty
// text gives an empty result.
std::string Indent(const std::string& text, const std::string& prefix) {
  std::string out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out += prefix + line + "\n";
  return out;
}

// One scenario run with one data row: its variables, secrets and token.
class UnitRun {
 public:
  // Keeps references to the scenario, the options and both locks, so these must outlive it.
  // history may be null, and then nothing is stored.
  UnitRun(const Scenario& scenario, int row, const RunOptions& options, std::mutex& historyLock,
          history::HistoryStore* history, std::mutex& eventLock)
      : scenario_(scenario),
        row_(row),
        options_(options),
        historyLock_(historyLock),
        eventLock_(eventLock),
        history_(history),
        user_(scenario, row, options) {}

  UnitResult Run() {
    UnitResult unit;
    unit.file = scenario_.file;
    unit.scenario = scenario_.name;
    unit.row = row_;
    // Rows count from 1; 0 means the scenario has no data, and the name then gets no suffix.
    unit.name = scenario_.name + (row_ > 0 ? " [row " + std::to_string(row_) + "]" : "");
    unit.startedAt = qor::IsoTime(std::chrono::system_clock::now());
    const auto start = std::chrono::steady_clock::now();
    url_ = user_.Url();
    bool stopped = false;
    int index = 0;
    for (const Step& step : scenario_.steps) {
      StepResult result;
      result.index = ++index;
      result.function = step.function;
      result.pos = step.pos;
      // After a step that did not pass, only steps marked always still run. A cancelled run skips
      // those too.
      if ((stopped && !step.always) || Channel::Instance().Cancelled()) {
        result.outcome = Outcome::Skipped;
        if (Channel::Instance().Cancelled()) result.actual = "the run was cancelled";
      } else {
        Tell(unit, result, false);
        RunStep(step, result);
        if (result.outcome != Outcome::Passed) stopped = true;
      }
      // The step is added to unit.steps only further down, so the callback sees the earlier steps
      // in unit and the current one on its own.
      Tell(unit, result, true);
      if (!options_.verbose) {
        // Swapping with an empty string gives the memory back, which clear need not do. It matters
        // when many rows have big answers.
        std::string().swap(result.request);
        std::string().swap(result.answer);
      }
      unit.steps.push_back(std::move(result));
    }
    unit.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Secrets learnt late (a token captured after an earlier step's text was
    // kept) leave no trace either.
    for (StepResult& s : unit.steps) {
      s.actual = user_.Mask(s.actual);
      s.expectation = user_.Mask(s.expectation);
      s.diff = user_.Mask(s.diff);
      s.request = user_.Mask(s.request);
      s.answer = user_.Mask(s.answer);
    }
    return unit;
  }

 private:
  // The step as it stands, masked with the secrets known now: a token is
  // captured (and known) before its step is told as done.
  void Tell(const UnitResult& unit, const StepResult& result, bool done) {
    if (!options_.stepEvent) return;
    StepResult masked = result;
    masked.actual = user_.Mask(masked.actual);
    masked.expectation = user_.Mask(masked.expectation);
    masked.diff = user_.Mask(masked.diff);
    masked.request = user_.Mask(masked.request);
    masked.answer = user_.Mask(masked.answer);
    std::lock_guard lock(eventLock_);
    options_.stepEvent(unit, masked, done);
  }

  // Makes up to 1 + retries attempts with the same frame and stops at the first that passes. The
  // result describes the last attempt made.
  void RunStep(const Step& step, StepResult& result) {
    const std::string argument = user_.Argument(step);
    const std::string frame = qor::BuildRequestFrame(StringManip::Trim(url_), step.function, argument);
    const int attempts = 1 + step.retries;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      result.attempts = attempt;
      // Cleared each time, so that a pass after a failure does not carry the earlier failure's
      // text.
      result.expectation.clear();
      result.actual.clear();
      result.diff.clear();
      result.note.clear();
      result.startedAt = qor::IsoTime(std::chrono::system_clock::now());
      qor::WorkerReply reply;
      try {
        reply = Channel::Instance().Call(frame, step.limits.value_or(qor::ExchangeLimits{}));
      } catch (const std::exception& e) {
        // A call that could not be made is an error and is not retried.
        result.outcome = Outcome::Error;
        result.actual = e.what();
        return;
      }
      // The frame becomes the answer in place: a big answer is held once.
      std::string data = std::move(reply.frame);
      qor::TakeReplyData(data);
      result.ms = reply.record.elapsedMs;
      // Falls back to the length of the extracted data when the record gives no size.
      result.bytes = reply.record.replyBodyBytes ? reply.record.replyBodyBytes : data.size();
      result.httpStatus = reply.record.httpStatus;
      if (options_.verbose || options_.stepEvent) {
        result.request = reply.record.requestBody;
        result.answer = data;
      }
      user_.Check(step, reply.record, data, result);
      // Each attempt is stored, not just the last.
      KeepInHistory(reply.record, data);
      if (result.outcome == Outcome::Passed || Channel::Instance().Cancelled()) break;
      // Pauses only between attempts, so three attempts have two pauses. A pause that was
      // cancelled ends the loop with the last outcome kept.
      if (attempt < attempts && !Channel::Instance().Pause(step.retryEvery)) break;
    }
    if (result.outcome == Outcome::Passed) user_.KeepCaptures(step);
  }

  // Masking is done before taking the lock, so other threads wait only while the record is added.
  // A failure to store is printed and leaves the step's outcome alone.
  void KeepInHistory(const qor::ExchangeRecord& record, const std::string& data) {
    if (!history_) return;
    qor::ExchangeRecord masked = record;
    masked.url = user_.Mask(masked.url);
    masked.argument = user_.Mask(masked.argument);
    masked.requestBody = user_.Mask(masked.requestBody);
    masked.requestHeaders = user_.Mask(masked.requestHeaders);
    masked.replyHeaders = user_.Mask(masked.replyHeaders);
    masked.failure = user_.Mask(masked.failure);
    std::lock_guard lock(historyLock_);
    try {
      history_->Add(masked, user_.Mask(data));
    } catch (const std::exception& e) {
      if (options_.print) options_.print(std::string("qor-run: ") + e.what() + "\n");
    }
  }

  const Scenario& scenario_;
  int row_;
  const RunOptions& options_;
  std::mutex& historyLock_;
  std::mutex& eventLock_;
  history::HistoryStore* history_;
  ScenarioUser user_;
  std::string url_;
};

// All marks are five characters wide, so the function names line up.
std::string Mark(Outcome o) {
  switch (o) {
    case Outcome::Passed: return "PASS ";
    case Outcome::Failed: return "FAIL ";
    case Outcome::Error: return "ERROR";
    case Outcome::Skipped: return "SKIP ";
  }
  return "?";
}

// Builds the whole report of a unit as one string, so it can be printed in one go and units
// running side by side do not mix their lines.
std::string Describe(const UnitResult& unit, bool verbose) {
  std::ostringstream out;
  out << unit.file << ": " << unit.name << "\n";
  for (const StepResult& s : unit.steps) {
    out << "  " << Mark(s.outcome) << " " << s.function;
    if (s.outcome != Outcome::Skipped) {
      // Adding 0.5 before the cast rounds to the nearest millisecond: 12.6 is shown as 13.
      out << "  " << static_cast<long long>(s.ms + 0.5) << " ms  " << SizeText(s.bytes);
      if (s.attempts > 1) out << "  (" << s.attempts << " attempts)";
    }
    out << "\n";
    if (!s.note.empty()) out << "        " << s.note << "\n";
    if (s.outcome == Outcome::Failed || s.outcome == Outcome::Error) {
      out << "        " << s.pos.Text() << ": " << s.expectation << "\n";
      out << "        actual: " << s.actual << "\n";
      if (!s.diff.empty()) out << Indent(s.diff, "        ");
    }
    if (verbose && s.outcome != Outcome::Skipped) {
      out << Indent(s.request, "        > ");
      out << Indent(s.answer, "        < ");
    }
  }
  return out.str();
}

}  // namespace

// Makes a single call outside any scenario. It uses the same Channel, so CancelRuns ends it too.
qor::WorkerReply CallOnce(const std::string& frame, const qor::ExchangeLimits& limits) {
  return Channel::Instance().Call(frame, limits);
}

void InstallRunnerHost() {
  qor::InstallWorkerHost({[](qor::WorkerReply reply) { Channel::Instance().Deliver(std::move(reply)); }, nullptr});
}

void CancelRuns() { Channel::Instance().CancelAll(); }

// Lists all jobs first, then lets the threads take them one by one. The jobs point into files,
// which must stay unchanged until the pool has been joined.
RunSummary RunScenarios(const std::vector<ScenarioFile>& files, const RunOptions& options) {
  struct Job {
    const Scenario* scenario;
    int row;
  };
  std::vector<Job> jobs;
  for (const ScenarioFile& file : files)
    for (const Scenario& s : file.scenarios) {
      // A scenario without data is one job with row 0; one with three rows gives three jobs,
      // numbered 1 to 3.
      if (s.dataFile.empty()) jobs.push_back({&s, 0});
      for (std::size_t r = 0; r < s.rows.size(); ++r) jobs.push_back({&s, static_cast<int>(r) + 1});
    }
  RunSummary summary;
  summary.startedAt = qor::IsoTime(std::chrono::system_clock::now());
  const auto start = std::chrono::steady_clock::now();
  // Sized before the threads start, so each writes its own element without a lock, and the results
  // keep the order of the files whichever unit ends first.
  summary.units.resize(jobs.size());

  std::unique_ptr<history::HistoryStore> history;
  if (options.history) {
    try {
      history = std::make_unique<history::HistoryStore>(history::DefaultHistoryPath());
    } catch (const std::exception& e) {
      // The run goes on without history, as the pointer stays null.
      if (options.print) options.print(std::string("qor-run: ") + e.what() + "\n");
    }
  }
  std::mutex historyLock, printLock, eventLock;
  std::atomic<std::size_t> next{0}, done{0};
  const auto work = [&] {
    // The atomic increment hands each index to one thread only; a thread ends when the index
    // passes the last job.
    for (std::size_t i; (i = next++) < jobs.size();) {
      UnitResult unit = UnitRun(*jobs[i].scenario, jobs[i].row, options, historyLock, history.get(), eventLock).Run();
      {
        std::lock_guard lock(printLock);
        if (options.print) options.print(Describe(unit, options.verbose));
        // Counted inside the lock, so the numbers reported go up one at a time.
        if (options.progress) options.progress(++done, jobs.size());
      }
      summary.units[i] = std::move(unit);
    }
  };
  // No more threads than jobs, and at least one: 8 asked for with 3 jobs gives 3. With no jobs at
  // all, work returns at once.
  const int threads = std::max(1, std::min<int>(options.jobs, static_cast<int>(jobs.size())));
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread does a share of the work itself.
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();

  // Counts steps, not units, and only after the join, when no thread writes to the units any more.
  for (const UnitResult& unit : summary.units)
    for (const StepResult& s : unit.steps) {
      switch (s.outcome) {
        case Outcome::Passed: ++summary.passed; break;
        case Outcome::Failed: ++summary.failed; break;
        case Outcome::Error: ++summary.errors; break;
        case Outcome::Skipped: ++summary.skipped; break;
      }
    }
  summary.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return summary;
}

}  // namespace runner
