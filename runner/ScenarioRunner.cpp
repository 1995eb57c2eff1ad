#include "ScenarioRunner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "ConsoleLogic.h"
#include "HistoryStore.h"
#include "IsoTime.h"
#include "Pattern.h"
#include "StreamedAnswer.h"
#include "StringManip.h"
#include "TextDiff.h"
#include "WorkerHost.h"
#include "XPathQuery.h"
#include "qorCommon.h"
#include "qorThread.h"

namespace fs = std::filesystem;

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

  void Deliver(qor::WorkerReply reply) {
    std::lock_guard lock(mutex_);
    const std::uint64_t sequence = reply.record.sequence;
    arrived_[sequence] = std::move(reply);
    changed_.notify_all();
  }

  qor::WorkerReply Call(const std::string& frame, const qor::ExchangeLimits& limits) {
    auto cancel = std::make_shared<qor::CancelSignal>();
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) cancel->Cancel();
      inFlight_.insert(cancel);
    }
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
    return !changed_.wait_for(lock, span, [&] { return cancelled_; });
  }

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

std::string Trimmed(const std::string& s) { return StringManip::Trim(s); }

bool AsNumber(const std::string& text, double& out) {
  const std::string t = Trimmed(text);
  if (t.empty()) return false;
  char* end = nullptr;
  out = std::strtod(t.c_str(), &end);
  return *end == '\0';
}

std::string SizeText(std::uint64_t bytes) {
  char buffer[32];
  if (bytes < 1024) return std::to_string(bytes) + " B";
  if (bytes < 1024 * 1024) std::snprintf(buffer, sizeof buffer, "%.1f KB", bytes / 1024.0);
  else std::snprintf(buffer, sizeof buffer, "%.1f MB", bytes / (1024.0 * 1024.0));
  return buffer;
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
  UnitRun(const Scenario& scenario, int row, const RunOptions& options, std::mutex& historyLock,
          history::HistoryStore* history)
      : scenario_(scenario), row_(row), options_(options), historyLock_(historyLock), history_(history) {
    if (row > 0)
      for (std::size_t c = 0; c < scenario.columns.size(); ++c) vars_[scenario.columns[c]] = scenario.rows[row - 1][c];
  }

  UnitResult Run() {
    UnitResult unit;
    unit.file = scenario_.file;
    unit.scenario = scenario_.name;
    unit.row = row_;
    unit.name = scenario_.name + (row_ > 0 ? " [row " + std::to_string(row_) + "]" : "");
    unit.startedAt = qor::IsoTime(std::chrono::system_clock::now());
    const auto start = std::chrono::steady_clock::now();
    url_ = ResolveUrl();
    bool stopped = false;
    int index = 0;
    for (const Step& step : scenario_.steps) {
      StepResult result;
      result.index = ++index;
      result.function = step.function;
      result.pos = step.pos;
      if ((stopped && !step.always) || Channel::Instance().Cancelled()) {
        result.outcome = Outcome::Skipped;
        if (Channel::Instance().Cancelled()) result.actual = "the run was cancelled";
      } else {
        RunStep(step, result);
        if (result.outcome != Outcome::Passed) stopped = true;
      }
      unit.steps.push_back(std::move(result));
    }
    unit.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Secrets learnt late (a token captured after an earlier step's text was
    // kept) leave no trace either.
    for (StepResult& s : unit.steps) {
      s.actual = Mask(s.actual);
      s.expectation = Mask(s.expectation);
      s.diff = Mask(s.diff);
      s.request = Mask(s.request);
      s.answer = Mask(s.answer);
    }
    return unit;
  }

 private:
  std::string Resolve(const Value& value) {
    std::string out;
    for (const Piece& p : value.pieces) {
      switch (p.kind) {
        case Piece::Kind::Text: out += p.text; break;
        case Piece::Kind::Var: out += vars_[p.text]; break;
        case Piece::Kind::Env: {
          const char* v = std::getenv(p.text.c_str());
          const std::string text = v ? v : "";
          AddSecret(text);
          out += text;
          break;
        }
      }
    }
    return out;
  }

  void AddSecret(const std::string& value) {
    // It may stand escaped: once in the argument, twice in the SOAP body
    // that carries the argument as text.
    const std::string once = StringManip::EscapeMarkup(value);
    if (once != value) {
      AddOneSecret(StringManip::EscapeMarkup(once));
      AddOneSecret(once);
    }
    AddOneSecret(value);
  }
  void AddOneSecret(const std::string& value) {
    if (!value.empty() && std::find(secrets_.begin(), secrets_.end(), value) == secrets_.end()) {
      secrets_.push_back(value);
      // Longer first, so that a secret holding another is masked whole.
      std::sort(secrets_.begin(), secrets_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    }
  }
  std::string Mask(std::string text) const { return MaskSecrets(std::move(text), secrets_); }

  std::string ResolveUrl() {
    if (!options_.url.empty()) return options_.url;
    if (scenario_.url) return Resolve(*scenario_.url);
    return options_.defaultUrl;
  }

  std::string Argument(const Step& step) {
    std::vector<std::pair<std::string, std::string>> assignments;
    bool tokenGiven = false;
    for (const Param& p : step.params) {
      std::string value = Resolve(p.value);
      // Login escapes its two values itself.
      if (!p.markup && step.function != "Login") value = StringManip::EscapeMarkup(value);
      tokenGiven = tokenGiven || p.name == "token";
      assignments.emplace_back(p.name, std::move(value));
    }
    // The captured token fills token.value as the console's session token does.
    if (!tokenGiven && vars_.count("token")) assignments.emplace_back("token", StringManip::EscapeMarkup(vars_["token"]));
    return console::ComposeArgument(options_.templates, step.function, assignments);
  }

  void RunStep(const Step& step, StepResult& result) {
    const std::string argument = Argument(step);
    const std::string frame = qor::BuildRequestFrame(StringManip::Trim(url_), step.function, argument);
    const int attempts = 1 + step.retries;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      result.attempts = attempt;
      result.expectation.clear();
      result.actual.clear();
      result.diff.clear();
      result.note.clear();
      result.startedAt = qor::IsoTime(std::chrono::system_clock::now());
      qor::WorkerReply reply;
      try {
        reply = Channel::Instance().Call(frame, step.limits.value_or(qor::ExchangeLimits{}));
      } catch (const std::exception& e) {
        result.outcome = Outcome::Error;
        result.actual = e.what();
        return;
      }
      const std::string data = qor::ReplyDataOf(reply.frame);
      std::string().swap(reply.frame);  // a big answer is held once
      result.ms = reply.record.elapsedMs;
      result.bytes = reply.record.replyBodyBytes ? reply.record.replyBodyBytes : data.size();
      result.httpStatus = reply.record.httpStatus;
      if (options_.verbose) {
        result.request = reply.record.requestBody;
        result.answer = data;
      }
      Check(step, reply.record, data, result);
      KeepInHistory(reply.record, data);
      if (result.outcome == Outcome::Passed || Channel::Instance().Cancelled()) break;
      if (attempt < attempts && !Channel::Instance().Pause(step.retryEvery)) break;
    }
    if (result.outcome == Outcome::Passed) {
      for (const Capture& c : step.captures) {
        // Captures were read into pending_ by Check on the passing attempt.
        vars_[c.name] = pending_[c.name];
        if (c.secret) AddSecret(pending_[c.name]);
      }
    }
  }

  void KeepInHistory(const qor::ExchangeRecord& record, const std::string& data) {
    if (!history_) return;
    qor::ExchangeRecord masked = record;
    masked.url = Mask(masked.url);
    masked.argument = Mask(masked.argument);
    masked.requestBody = Mask(masked.requestBody);
    masked.requestHeaders = Mask(masked.requestHeaders);
    masked.replyHeaders = Mask(masked.replyHeaders);
    masked.failure = Mask(masked.failure);
    std::lock_guard lock(historyLock_);
    try {
      history_->Add(masked, Mask(data));
    } catch (const std::exception& e) {
      if (options_.print) options_.print(std::string("qor-run: ") + e.what() + "\n");
    }
  }

  std::unique_ptr<ParsedAnswer> ParseAnswer(const Step& step, const std::string& data, std::string& error) const {
    std::vector<std::string> paths;
    bool needDocument = false;
    for (const Expect& e : step.expects) {
      needDocument = needDocument || e.kind == ExpectKind::Baseline;
      if (!e.xpath.empty()) paths.push_back(e.xpath);
    }
    for (const Capture& c : step.captures) paths.push_back(c.xpath);
    return ReadAnswer(data, paths, scenario_.namespaces, needDocument, error);
  }

  // Sets result.outcome from the expects, the captures and the answer.
  void Check(const Step& step, const qor::ExchangeRecord& record, const std::string& data, StepResult& result) {
    result.outcome = Outcome::Passed;
    std::string parseError;
    std::unique_ptr<ParsedAnswer> doc = ParseAnswer(step, data, parseError);
    // The answer's code: the first element's <code> child.
    std::optional<long long> code;
    if (doc) {
      double n = 0;
      if (const auto text = doc->CodeText(); text && AsNumber(*text, n)) code = static_cast<long long>(n);
    }
    // A transport failure is an error of the run, not a failed expectation.
    if (record.state != qor::ExchangeState::Done && (code == 1008 || code == 1009 || !code)) {
      result.outcome = Outcome::Error;
      result.expectation = "the call";
      result.actual = !record.failure.empty() ? record.failure : Trimmed(data);
      return;
    }
    const auto fail = [&](const Expect& e, std::string actual) {
      result.outcome = Outcome::Failed;
      result.pos = e.pos;
      result.expectation = "expect " + e.text;
      result.actual = std::move(actual);
    };
    const auto needDoc = [&](const Expect& e) {
      if (doc) return true;
      fail(e, parseError);
      return false;
    };
    for (const Expect& e : step.expects) {
      std::string error;
      switch (e.kind) {
        case ExpectKind::Code:
          if (!code) {
            fail(e, doc ? "the answer has no code element" : parseError);
          } else if (*code != e.number) {
            const std::string desc = Trimmed(doc->DescText());
            fail(e, "code " + std::to_string(*code) + (desc.empty() ? "" : " (" + desc + ")"));
          }
          break;
        case ExpectKind::Status:
          if (record.httpStatus != e.number) fail(e, "HTTP status " + std::to_string(record.httpStatus));
          break;
        case ExpectKind::Time:
          if (!(record.elapsedMs < e.limit)) fail(e, std::to_string(static_cast<long long>(record.elapsedMs)) + " ms");
          break;
        case ExpectKind::Size:
          if (!(static_cast<double>(result.bytes) < e.limit)) fail(e, SizeText(result.bytes));
          break;
        case ExpectKind::Count:
        case ExpectKind::Exists:
        case ExpectKind::NotExists: {
          if (!needDoc(e)) break;
          const auto r = doc->Evaluate(e.xpath, error);
          if (!r) {
            fail(e, "the XPath failed: " + error);
            break;
          }
          std::size_t count = r->Count();
          if (!r->nodeSet) {
            if (e.kind == ExpectKind::Count) {
              fail(e, e.xpath + " selects no nodes but the value " + r->values[0]);
              break;
            }
            count = r->values[0] == "true" ? 1 : 0;
          }
          if (e.kind == ExpectKind::Count && count != static_cast<std::size_t>(e.number))
            fail(e, "count " + std::to_string(count));
          if (e.kind == ExpectKind::Exists && count == 0) fail(e, "nothing found");
          if (e.kind == ExpectKind::NotExists && count > 0) fail(e, std::to_string(count) + " found");
          break;
        }
        case ExpectKind::Compare: {
          if (!needDoc(e)) break;
          const auto r = doc->Evaluate(e.xpath, error);
          if (!r) {
            fail(e, "the XPath failed: " + error);
            break;
          }
          if (r->values.empty()) {
            fail(e, "nothing found");
            break;
          }
          const std::string& actual = r->values[0];
          const std::string expected = Resolve(e.value);
          bool ok = false;
          double a = 0, b = 0;
          switch (e.op) {
            case CompareOp::Eq: ok = actual == expected; break;
            case CompareOp::Ne: ok = actual != expected; break;
            case CompareOp::Contains: ok = actual.find(expected) != std::string::npos; break;
            case CompareOp::Matches:
              if (const auto pattern = Pattern::Compile(expected, error)) {
                ok = pattern->Search(actual);
              } else {
                fail(e, "the pattern failed: " + error);
                continue;
              }
              break;
            case CompareOp::Lt:
            case CompareOp::Gt:
              if (!AsNumber(actual, a) || !AsNumber(expected, b)) {
                fail(e, "\"" + actual + "\" (to compare with " + expected + ", both must be numbers)");
                continue;
              }
              ok = e.op == CompareOp::Lt ? a < b : a > b;
              break;
          }
          if (!ok) fail(e, "\"" + actual + "\"");
          break;
        }
        case ExpectKind::Baseline:
          // A step with a baseline always has the whole document.
          if (needDoc(e)) CheckBaseline(e, static_cast<const AnswerDocument&>(*doc), result);
          break;
      }
    }
    // Captures are read now and kept only if the step passes.
    pending_.clear();
    for (const Capture& c : step.captures) {
      if (!doc) {
        result.outcome = Outcome::Failed;
        result.pos = c.pos;
        result.expectation = "capture " + c.name + " = " + c.xpath;
        result.actual = parseError;
        break;
      }
      std::string error;
      const auto r = doc->Evaluate(c.xpath, error);
      if (!r || r->values.empty()) {
        result.outcome = Outcome::Failed;
        result.pos = c.pos;
        result.expectation = "capture " + c.name + " = " + c.xpath;
        result.actual = r ? "nothing found" : "the XPath failed: " + error;
        break;
      }
      pending_[c.name] = r->values[0];
      if (c.secret) AddSecret(r->values[0]);
    }
  }

  void CheckBaseline(const Expect& e, const AnswerDocument& doc, StepResult& result) {
    const fs::path name = Resolve(e.value);
    const std::string file =
        (name.is_absolute() ? name : fs::path(scenario_.file).parent_path() / name).lexically_normal().string();
    std::string error;
    // Secrets never reach a baseline: they would be committed with it.
    const std::string actual = Mask(doc.Canonical(e.ignore, error));
    if (!error.empty()) {
      result.outcome = Outcome::Failed;
      result.pos = e.pos;
      result.expectation = "expect " + e.text;
      result.actual = error;
      return;
    }
    if (options_.updateBaselines) {
      std::error_code ec;
      if (fs::path(file).has_parent_path()) fs::create_directories(fs::path(file).parent_path(), ec);
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << actual;
      out.close();
      if (!out) {
        result.outcome = Outcome::Error;
        result.expectation = "expect " + e.text;
        result.actual = "cannot write the baseline " + file;
        return;
      }
      result.note = "baseline written: " + file;
      return;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      result.outcome = Outcome::Failed;
      result.pos = e.pos;
      result.expectation = "expect " + e.text;
      result.actual = "no baseline " + file + " (write it with --update-baselines)";
      return;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // Kept by hand too: compared in the same form, whatever its indentation
    // or attribute order.
    std::string expected = text.str();
    std::string parseError;
    if (auto baseline = AnswerDocument::Parse(expected, scenario_.namespaces, parseError)) {
      std::string ignoredError;
      expected = baseline->Canonical({}, ignoredError);
    }
    if (expected != actual) {
      result.outcome = Outcome::Failed;
      result.pos = e.pos;
      result.expectation = "expect " + e.text;
      result.actual = "the answer differs from the baseline";
      result.diff = UnifiedDiff(expected, actual, file, "answer");
    }
  }

  const Scenario& scenario_;
  int row_;
  const RunOptions& options_;
  std::mutex& historyLock_;
  history::HistoryStore* history_;
  std::string url_;
  std::map<std::string, std::string> vars_;
  std::map<std::string, std::string> pending_;
  std::vector<std::string> secrets_;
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
    out << "  " << Mark(s.outcome) << " " << s.function;
    if (s.outcome != Outcome::Skipped) {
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

qor::WorkerReply CallOnce(const std::string& frame, const qor::ExchangeLimits& limits) {
  return Channel::Instance().Call(frame, limits);
}

void InstallRunnerHost() {
  qor::InstallWorkerHost({[](qor::WorkerReply reply) { Channel::Instance().Deliver(std::move(reply)); }, nullptr});
}

void CancelRuns() { Channel::Instance().CancelAll(); }

RunSummary RunScenarios(const std::vector<ScenarioFile>& files, const RunOptions& options) {
  struct Job {
    const Scenario* scenario;
    int row;
  };
  std::vector<Job> jobs;
  for (const ScenarioFile& file : files)
    for (const Scenario& s : file.scenarios) {
      if (s.dataFile.empty()) jobs.push_back({&s, 0});
      for (std::size_t r = 0; r < s.rows.size(); ++r) jobs.push_back({&s, static_cast<int>(r) + 1});
    }
  RunSummary summary;
  summary.startedAt = qor::IsoTime(std::chrono::system_clock::now());
  const auto start = std::chrono::steady_clock::now();
  summary.units.resize(jobs.size());

  std::unique_ptr<history::HistoryStore> history;
  if (options.history) {
    try {
      history = std::make_unique<history::HistoryStore>(history::DefaultHistoryPath());
    } catch (const std::exception& e) {
      if (options.print) options.print(std::string("qor-run: ") + e.what() + "\n");
    }
  }
  std::mutex historyLock, printLock;
  std::atomic<std::size_t> next{0}, done{0};
  const auto work = [&] {
    for (std::size_t i; (i = next++) < jobs.size();) {
      UnitResult unit = UnitRun(*jobs[i].scenario, jobs[i].row, options, historyLock, history.get()).Run();
      {
        std::lock_guard lock(printLock);
        if (options.print) options.print(Describe(unit, options.verbose));
        if (options.progress) options.progress(++done, jobs.size());
      }
      summary.units[i] = std::move(unit);
    }
  };
  const int threads = std::max(1, std::min<int>(options.jobs, static_cast<int>(jobs.size())));
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();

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
