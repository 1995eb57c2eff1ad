#include "runner/check/ScenarioRunner.h"

#include "service/ConnectionCache.h"

#include "core/ExchangeLog.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "history/HistoryStore.h"
#include "common/IsoTime.h"
#include "runner/check/ScenarioUser.h"
#include "common/StringManip.h"
#include "service/WorkerHost.h"
#include "common/qorCommon.h"
#include "service/qorThread.h"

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

Outcome UnitResult::Overall() const {
  bool failed = false;
  for (const StepResult& s : steps) {
    if (s.outcome == Outcome::Error) return Outcome::Error;
    failed = failed || s.outcome == Outcome::Failed;
  }
  return failed ? Outcome::Failed : Outcome::Passed;
}

int RunSummary::ExitCode() const {
  if (cancelled) return 130;
  if (errors > 0) return 3;
  if (failed > 0) return 4;
  return 0;
}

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

  // The run's TLS, set as it starts.
  void SetTls(qor::TlsSettings tls) {
    std::lock_guard lock(mutex_);
    tls_ = std::move(tls);
  }
  qor::TlsSettings Tls() {
    std::lock_guard lock(mutex_);
    return tls_;
  }

  void Deliver(qor::WorkerReply reply) {
    std::lock_guard lock(mutex_);
    const std::uint64_t sequence = reply.record.sequence;
    arrived_[sequence] = std::move(reply);
    changed_.notify_all();
  }

  // A clean-up call (an `always` step) is not ended by Ctrl-C but bounded
  // by what is left of the wind-down after it.
  qor::WorkerReply Call(const std::string& frame, qor::ExchangeLimits limits, bool cleanup = false,
                        qor::RequestExtras extras = {}, std::shared_ptr<qor::ConnectionCache> connections = {}) {
    auto cancel = std::make_shared<qor::CancelSignal>();
    {
      std::lock_guard lock(mutex_);
      if (cancelled_ && cleanup) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(windDownEnd_ -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) cancel->Cancel();
        else if (limits.total.count() == 0 || limits.total > left) limits.total = left;
      } else if (cancelled_) {
        cancel->Cancel();
      }
      if (!cleanup) inFlight_.insert(cancel);
    }
    qor::WorkerOptions start;
    start.limits = limits;
    start.cancel = cancel;
    start.extras = std::move(extras);
    start.tls = Tls();
    start.connections = std::move(connections);
    // The user waits for its reply in any case: no thread of its own.
    start.onCallingThread = true;
    const qor::WorkerTicket ticket = qor::StartWorker(frame, start);
    std::unique_lock lock(mutex_);
    // Every worker ends in exactly one reply, within its limits or when
    // cancelled, so this wait ends. A clean-up call under way when Ctrl-C
    // comes gets what is left of the wind-down, then is cancelled too.
    const auto arrived = [&] { return arrived_.count(ticket.sequence) > 0; };
    changed_.wait(lock, [&] { return arrived() || (cleanup && cancelled_); });
    if (!arrived() && !changed_.wait_until(lock, windDownEnd_, arrived)) {
      cancel->Cancel();
      changed_.wait(lock, arrived);
    }
    qor::WorkerReply reply = std::move(arrived_[ticket.sequence]);
    arrived_.erase(ticket.sequence);
    inFlight_.erase(cancel);
    return reply;
  }

  // A pause between attempts that Ctrl-C ends; false when cancelled.
  bool Pause(std::chrono::milliseconds span) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, span, [&] { return cancelled_; });
  }

  void CancelAll() {
    std::lock_guard lock(mutex_);
    if (!cancelled_) windDownEnd_ = std::chrono::steady_clock::now() + kWindDown;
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
  qor::TlsSettings tls_;
  std::condition_variable changed_;
  std::map<std::uint64_t, qor::WorkerReply> arrived_;
  std::set<std::shared_ptr<qor::CancelSignal>> inFlight_;
  bool cancelled_ = false;
  std::chrono::steady_clock::time_point windDownEnd_;
};

// A failed step's request or answer kept for the reports: 64 KB at most,
// and 64 MB for the whole run, so a run of a million failing rows stays in
// memory.
constexpr std::size_t kEvidenceLimit = 64 * 1024;
constexpr std::int64_t kEvidenceBudget = 64 << 20;
std::atomic<std::int64_t> g_evidenceLeft{kEvidenceBudget};
void CutEvidence(std::string& text) {
  if (g_evidenceLeft.fetch_sub(static_cast<std::int64_t>(std::min(text.size(), kEvidenceLimit))) <= 0) {
    text = "[not kept: the run's room for the evidence of failures (64 MB) is used]";
    return;
  }
  if (text.size() <= kEvidenceLimit) return;
  std::size_t cut = kEvidenceLimit;
  // Not inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  const std::size_t whole = text.size();
  text.resize(cut);
  text += "\n[cut at 64 KB of " + std::to_string(whole) + " bytes]\n";
  text.shrink_to_fit();
}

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
  // `optionsB`: an A/B run's second service (its url the against one); null
  // for a run on one service.
  UnitRun(const Scenario& scenario, int row, const RunOptions& options, std::mutex& historyLock,
          history::HistoryStore* history, std::mutex& eventLock, const RunOptions* optionsB = nullptr)
      : scenario_(scenario),
        row_(row),
        options_(options),
        historyLock_(historyLock),
        eventLock_(eventLock),
        history_(history),
        user_(scenario, row, options) {
    if (optionsB) userB_ = std::make_unique<ScenarioUser>(scenario, row, *optionsB);
  }

  UnitResult Run() {
    UnitResult unit;
    unit.file = scenario_.file;
    unit.scenario = scenario_.name;
    unit.row = row_;
    if (row_ > 0 && !scenario_.columns.empty()) unit.firstValue = scenario_.rows[row_ - 1][0];
    unit.name = scenario_.name + (row_ > 0 ? " [row " + std::to_string(row_) + "]" : "");
    unit.startedAt = qor::IsoTime(std::chrono::system_clock::now());
    const auto start = std::chrono::steady_clock::now();
    url_ = user_.Url();
    if (userB_) urlB_ = userB_->Url();
    bool stopped = false;
    int index = 0;
    for (const Step& step : scenario_.steps) {
      StepResult result;
      result.index = ++index;
      result.function = step.function;
      result.id = step.Id();
      result.name = step.name;
      result.pos = step.pos;
      // After Ctrl-C only the clean-up runs.
      const bool cancelled = Channel::Instance().Cancelled();
      if ((stopped || cancelled) && !step.always) {
        result.outcome = Outcome::Skipped;
        if (cancelled) result.actual = "the run was cancelled";
      } else {
        // A think is a real wait, told apart from the call's own time.
        if (const double think = user_.ThinkMs(step); think > 0 && !stopped) {
          const auto from = std::chrono::steady_clock::now();
          Channel::Instance().Pause(std::chrono::milliseconds(static_cast<std::int64_t>(think + 0.5)));
          result.thinkMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
        }
        Tell(unit, result, false);
        RunStep(step, result);
        // `continue on failure` goes on after a failed expect, never after
        // a call that got no answer.
        if (result.outcome == Outcome::Error || (result.outcome == Outcome::Failed && !step.continueOnFailure))
          stopped = true;
      }
      Tell(unit, result, true);
      // A failure's evidence stays for the reports, cut; a pass's only with
      // --verbose.
      if (!options_.verbose) {
        if (result.outcome == Outcome::Failed || result.outcome == Outcome::Error) {
          CutEvidence(result.request);
          CutEvidence(result.answer);
          if (!result.ab.answerB.empty()) CutEvidence(result.ab.answerB);
        } else {
          std::string().swap(result.request);
          std::string().swap(result.answer);
          std::string().swap(result.ab.answerB);
        }
      }
      unit.steps.push_back(std::move(result));
    }
    unit.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // A baseline written before a later step learnt a secret it holds is
    // written again, masked.
    for (const std::string& file : user_.ResealBaselines())
      for (StepResult& s : unit.steps)
        if (s.note.find(file) != std::string::npos) {
          s.outcome = Outcome::Error;
          s.failures.push_back({s.pos, "baseline " + file, "it held a secret and could not be written again: removed", {}});
          s.unwritten.push_back(file);
          if (s.expectation.empty()) {
            s.expectation = s.failures.back().expectation;
            s.actual = s.failures.back().actual;
          }
        }
    // Secrets learnt late (a token captured after an earlier step's text was
    // kept) leave no trace either.
    for (StepResult& s : unit.steps) MaskStep(s);
    unit.firstValue = user_.Mask(unit.firstValue);
    return unit;
  }

 private:
  // The step as it stands, masked with the secrets known now: a token is
  // captured (and known) before its step is told as done.
  void MaskStep(StepResult& s) const {
    MaskStepTexts(s, [&](std::string text) { return user_.Mask(std::move(text)); });
    // An A/B run's texts hold B's secrets too.
    if (userB_) MaskStepTexts(s, [&](std::string text) { return userB_->Mask(std::move(text)); });
  }

  void Tell(const UnitResult& unit, const StepResult& result, bool done) {
    if (!options_.stepEvent) return;
    StepResult masked = result;
    MaskStep(masked);
    std::lock_guard lock(eventLock_);
    options_.stepEvent(unit, masked, done);
  }

  void RunStep(const Step& step, StepResult& result) {
    const std::string argument = user_.Argument(step);
    const std::string frame = qor::BuildRequestFrame(StringManip::Trim(url_), step.function, argument);
    const int attempts = 1 + step.retries;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      result.attempts = attempt;
      result.pos = step.pos;
      result.expectation.clear();
      result.actual.clear();
      result.diff.clear();
      result.note.clear();
      result.failures.clear();
      result.startedAt = qor::IsoTime(std::chrono::system_clock::now());
      qor::WorkerReply reply;
      try {
        reply = Channel::Instance().Call(frame, step.limits.value_or(qor::ExchangeLimits{}), step.always,
                                         user_.Extras(step), connections_);
      } catch (const std::exception& e) {
        result.outcome = Outcome::Error;
        result.kind = "error";
        result.actual = e.what();
        result.failures.push_back({result.pos, "the call", result.actual, {}});
        return;
      }
      // The frame becomes the answer in place: a big answer is held once.
      std::string data = std::move(reply.frame);
      qor::TakeReplyData(data);
      result.ms = reply.record.elapsedMs;
      result.bytes = reply.record.replyBodyBytes ? reply.record.replyBodyBytes : data.size();
      result.decodedBytes = data.size();
      result.httpStatus = reply.record.httpStatus;
      result.request = reply.record.requestBody;
      // A fault's evidence is what the service said, not the error text.
      result.answer = ScenarioUser::IsFault(reply.record) ? reply.record.errorReplyBody : data;
      user_.Check(step, reply.record, data, result);
      KeepInHistory(reply.record, data);
      if (result.outcome == Outcome::Passed || Channel::Instance().Cancelled()) break;
      if (attempt < attempts && !Channel::Instance().Pause(step.retryEvery)) break;
    }
    // The last answer's captures, the step passed or not: a Login whose
    // expect failed still opened a session, and its Logout needs the token.
    user_.KeepCaptures(step);
    if (userB_ && !Channel::Instance().Cancelled()) RunOnB(step, result);
  }

  // The same step on B, with B's own variables and token, and the two
  // answers compared: a difference fails the step, an answer B's expects
  // refuse where A's hold (or the other way round) is told.
  void RunOnB(const Step& step, StepResult& result) {
    StepResult b;
    b.pos = step.pos;
    const std::string frame = qor::BuildRequestFrame(StringManip::Trim(urlB_), step.function, userB_->Argument(step));
    qor::WorkerReply reply;
    try {
      reply = Channel::Instance().Call(frame, step.limits.value_or(qor::ExchangeLimits{}), step.always,
                                       userB_->Extras(step), connectionsB_);
    } catch (const std::exception& e) {
      reply.record.failure = e.what();
      b.kind = "error";
    }
    std::string data = std::move(reply.frame);
    qor::TakeReplyData(data);
    b.bytes = reply.record.replyBodyBytes ? reply.record.replyBodyBytes : data.size();
    userB_->Check(step, reply.record, data, b);
    userB_->KeepCaptures(step);
    KeepInHistory(reply.record, data, *userB_);
    AbStep& ab = result.ab;
    ab.outcomeB = b.outcome;
    ab.msB = reply.record.elapsedMs;
    ab.httpStatusB = reply.record.httpStatus;
    if (b.outcome != Outcome::Passed && !b.failures.empty())
      ab.actualB = userB_->Mask(b.failures.front().expectation + ": " + b.failures.front().actual);
    const auto fail = [&](Outcome outcome, std::string expectation, std::string actual, std::string diff) {
      if (result.outcome != Outcome::Error) result.outcome = outcome;
      result.failures.push_back({step.pos, std::move(expectation), userB_->Mask(std::move(actual)), userB_->Mask(std::move(diff))});
      if (result.expectation.empty()) {
        result.expectation = result.failures.back().expectation;
        result.actual = result.failures.back().actual;
        result.diff = result.failures.back().diff;
      }
    };
    if (b.kind == "error") {
      ab.verdict = "error";
      fail(Outcome::Error, "an answer from B (" + urlB_ + ")", "B: " + (b.failures.empty() ? reply.record.failure : b.failures.front().actual), {});
      return;
    }
    if (result.kind == "error") {
      ab.verdict = "one side";
      return;
    }
    // What differs between any two services' answers by nature: the token
    // the step keeps secret and the parts its baselines ignore.
    std::vector<std::string> volatilePaths;
    for (const Capture& c : step.captures)
      if (c.secret) volatilePaths.push_back(c.xpath);
    for (const Expect& e : step.expects)
      if (e.kind == ExpectKind::Baseline)
        volatilePaths.insert(volatilePaths.end(), e.Ignore().begin(), e.Ignore().end());
    const std::string answerB = ScenarioUser::IsFault(reply.record) ? reply.record.errorReplyBody : data;
    ab.answerB = answerB;
    const AnswerComparison compared =
        CompareAnswerPair(result.answer, answerB, options_.compare, volatilePaths, "A " + url_, "B " + urlB_);
    ab.paths = compared.paths;
    ab.seen = compared.seen;
    const bool holdsA = result.outcome == Outcome::Passed, holdsB = b.outcome == Outcome::Passed;
    ab.verdict = holdsA != holdsB ? "one side" : compared.same ? "same" : "different";
    if (!compared.error.empty()) {
      fail(Outcome::Failed, "the answers of A and B compared", compared.error, {});
    } else if (!compared.same) {
      std::string where;
      for (std::size_t i = 0; i < compared.paths.size() && i < 8; ++i) where += (i ? ", " : "") + compared.paths[i];
      if (compared.paths.size() > 8) where += ", and " + std::to_string(compared.paths.size() - 8) + " more";
      fail(Outcome::Failed, "the answers of A and B agree", "they differ at " + where, compared.diff);
    }
    if (!holdsB && holdsA) result.note += (result.note.empty() ? "" : "\n") + ("on B only: " + ab.actualB);
  }

  void KeepInHistory(const qor::ExchangeRecord& record, const std::string& data) { KeepInHistory(record, data, user_); }
  void KeepInHistory(const qor::ExchangeRecord& record, const std::string& data, const ScenarioUser& user_) {
    if (!history_) return;
    qor::ExchangeRecord masked = record;
    qor::MaskRecordTexts(masked, [&](std::string text) { return user_.Mask(std::move(text)); });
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
  std::unique_ptr<ScenarioUser> userB_;
  std::string url_, urlB_;
  // The user's connections, kept from step to step as a browser keeps them;
  // B's apart.
  std::shared_ptr<qor::ConnectionCache> connections_ = std::make_shared<qor::ConnectionCache>();
  std::shared_ptr<qor::ConnectionCache> connectionsB_ = std::make_shared<qor::ConnectionCache>();
};

std::string Mark(Outcome o) {
  switch (o) {
    case Outcome::Passed: return "PASS ";
    case Outcome::Failed: return "FAIL ";
    case Outcome::Error: return "ERROR";
    case Outcome::Skipped: return "SKIP ";
  }
  return "?";
}

std::string Describe(const UnitResult& unit, bool verbose) {
  std::ostringstream out;
  out << unit.file << ": " << unit.name << "\n";
  for (const StepResult& s : unit.steps) {
    out << "  " << Mark(s.outcome) << " " << s.function << (s.name.empty() ? "" : " as " + s.name) << "  [" << s.id << "]";
    if (s.outcome != Outcome::Skipped) {
      out << "  " << static_cast<long long>(s.ms + 0.5) << " ms  " << core::SizesText(s.bytes, s.decodedBytes);
      if (s.kind == "fault") out << "  fault";
      if (s.thinkMs > 0) out << "  (think " << static_cast<long long>(s.thinkMs + 0.5) << " ms)";
      if (s.attempts > 1) out << "  (" << s.attempts << " attempts)";
      if (!s.ab.verdict.empty()) out << "  A/B " << s.ab.verdict;
    }
    out << "\n";
    if (!s.note.empty()) out << Indent(s.note, "        ");
    if (s.outcome == Outcome::Failed || s.outcome == Outcome::Error) {
      for (const StepFailure& f : s.failures) {
        out << "        " << f.pos.Text() << ": " << f.expectation << "\n";
        out << "        actual: " << f.actual << "\n";
        if (!f.diff.empty()) out << Indent(f.diff, "        ");
      }
    }
    if (verbose && s.outcome != Outcome::Skipped) {
      out << Indent(s.request, "        > ");
      out << Indent(s.answer, "        < ");
    }
  }
  return out.str();
}

}  // namespace

qor::WorkerReply CallOnce(const std::string& frame, const qor::ExchangeLimits& limits) {
  return Channel::Instance().Call(frame, limits);
}

void InstallRunnerHost() {
  qor::InstallWorkerHost({[](qor::WorkerReply reply) { Channel::Instance().Deliver(std::move(reply)); }, nullptr});
}

void CancelRuns() { Channel::Instance().CancelAll(); }

RunSummary RunScenarios(const std::vector<ScenarioFile>& files, const RunOptions& options) {
  Channel::Instance().SetTls(options.tls);
  struct Job {
    const Scenario* scenario;
    int row;
  };
  std::vector<Job> jobs;
  for (const ScenarioFile& file : files)
    for (const Scenario& s : file.scenarios) {
      if (s.dataFile.empty()) jobs.push_back({&s, 0});
      for (std::size_t r = 0; r < s.rows.size(); ++r)
        if (s.onlyRows.empty() || s.onlyRows.count(static_cast<int>(r) + 1)) jobs.push_back({&s, static_cast<int>(r) + 1});
    }
  RunSummary summary;
  summary.seed = options.seed;
  summary.startedAt = qor::IsoTime(std::chrono::system_clock::now());
  const auto start = std::chrono::steady_clock::now();
  // Only the units that ran are kept: a cancelled run of a million rows
  // holds the few it ran, not a million skipped ones.
  std::map<std::size_t, UnitResult> ran;
  g_evidenceLeft = kEvidenceBudget;

  std::unique_ptr<history::HistoryStore> history;
  if (options.history) {
    try {
      history = std::make_unique<history::HistoryStore>(history::DefaultHistoryPath());
    } catch (const std::exception& e) {
      if (options.print) options.print(std::string("qor-run: ") + e.what() + "\n");
    }
  }
  std::optional<RunOptions> optionsB;
  if (!options.against.empty()) {
    optionsB = options;
    optionsB->url = options.against;
    // B is compared with A, never the source of a baseline.
    optionsB->updateBaselines = false;
    optionsB->stepEvent = nullptr;
  }
  std::mutex historyLock, printLock, eventLock;
  std::atomic<std::size_t> next{0}, done{0};
  const auto work = [&] {
    for (std::size_t i; (i = next++) < jobs.size();) {
      if (Channel::Instance().Cancelled()) break;
      UnitResult unit = UnitRun(*jobs[i].scenario, jobs[i].row, options, historyLock, history.get(), eventLock,
                                optionsB ? &*optionsB : nullptr).Run();
      std::lock_guard lock(printLock);
      if (options.print) options.print(Describe(unit, options.verbose));
      if (options.progress) options.progress(++done, jobs.size());
      ran.emplace(i, std::move(unit));
    }
  };
  const int threads = std::max(1, std::min<int>(options.jobs, static_cast<int>(jobs.size())));
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();

  summary.cancelled = Channel::Instance().Cancelled();
  summary.units.reserve(ran.size());
  // The units not started, one stretch of rows of a scenario at a time.
  std::string stretches;
  int shown = 0, more = 0;
  for (std::size_t i = 0; i < jobs.size();) {
    if (const auto at = ran.find(i); at != ran.end()) {
      summary.units.push_back(std::move(at->second));
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j + 1 < jobs.size() && jobs[j + 1].scenario == jobs[i].scenario && !ran.count(j + 1)) ++j;
    summary.notStarted += j - i + 1;
    if (shown < 5) {
      const Job& first = jobs[i];
      stretches += std::string(shown++ ? "; " : "") + first.scenario->file + ": " + first.scenario->name;
      if (first.row > 0)
        stretches += j > i ? " rows " + std::to_string(first.row) + " to " + std::to_string(jobs[j].row)
                           : " row " + std::to_string(first.row);
    } else {
      ++more;
    }
    i = j + 1;
  }
  if (summary.notStarted > 0)
    summary.notStartedText = std::to_string(summary.notStarted) + (summary.notStarted == 1 ? " run" : " runs") +
                             " not started (cancelled): " + stretches +
                             (more ? "; and " + std::to_string(more) + " more" : "");

  for (const UnitResult& unit : summary.units)
    for (const StepResult& s : unit.steps) {
      switch (s.outcome) {
        case Outcome::Passed: ++summary.passed; break;
        case Outcome::Failed: ++summary.failed; break;
        case Outcome::Error: ++summary.errors; break;
        case Outcome::Skipped: ++summary.skipped; break;
      }
    }
  if (optionsB) {
    AbSummary ab;
    ab.urlB = options.against;
    for (const UnitResult& unit : summary.units)
      for (const StepResult& s : unit.steps) {
        const std::string& v = s.ab.verdict;
        if (v == "same") ++ab.same;
        else if (v == "different") ++ab.different;
        else if (v == "one side") ++ab.oneSide;
        else if (v == "error") ++ab.errors;
        else ++ab.notCompared;
        for (const std::string& p : s.ab.seen) ++ab.paths[p].answers;
        for (const std::string& p : s.ab.paths) ++ab.paths[p].differs;
      }
    ab.urlA = options.url.empty() ? options.defaultUrl : options.url;
    summary.ab = std::move(ab);
  }
  summary.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return summary;
}

}  // namespace runner
