#include "ScenarioUser.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <unordered_set>

#include "ConsoleLogic.h"
#include "InputFile.h"
#include "Environment.h"
#include "Pattern.h"
#include "StreamedAnswer.h"
#include "StringManip.h"
#include "TextDiff.h"
#include "XPathQuery.h"
#include "qorCommon.h"

namespace fs = std::filesystem;

namespace runner {

namespace {

std::string Trimmed(const std::string& s) { return StringManip::Trim(s); }

// The whole trimmed text must be a number: " 12 " gives 12, while "12 ms" and an empty text give
// false. `out` may be written even then, so use it only after true.
bool AsNumber(const std::string& text, double& out) {
  const std::string t = Trimmed(text);
  if (t.empty()) return false;
  char* end = nullptr;
  out = std::strtod(t.c_str(), &end);
  return *end == '\0';
}

}  // namespace

// Units are powers of 1024: 1023 stays "1023 B", and 1536 becomes 1536 / 1024 = "1.5 KB".
std::string SizeText(std::uint64_t bytes) {
  char buffer[32];
  if (bytes < 1024) return std::to_string(bytes) + " B";
  if (bytes < 1024 * 1024) std::snprintf(buffer, sizeof buffer, "%.1f KB", bytes / 1024.0);
  else std::snprintf(buffer, sizeof buffer, "%.1f MB", bytes / (1024.0 * 1024.0));
  return buffer;
}

ScenarioUser::ScenarioUser(const Scenario& scenario, int row, const RunOptions& options)
    : scenario_(scenario), options_(options), vars_(options.values) {
  if (row > 0)
    for (std::size_t c = 0; c < scenario.columns.size(); ++c) vars_[scenario.columns[c]] = scenario.rows[row - 1][c];
  LearnKnownSecrets();
}

bool ScenarioUser::SecretEnv(const std::string& name) const {
  return ReadsAsSecret(name) || scenario_.secretEnv.count(name) > 0;
}

// The secrets that are known before any call: the secret environment
// variables the file names and the passwords it gives (written out or from
// the row). So an early step's baseline or output never holds one that a
// later step sends.
void ScenarioUser::LearnKnownSecrets() {
  const auto learn = [&](const Value& value, bool password) {
    bool known = true;
    for (const Piece& p : value.pieces) {
      if (p.kind == Piece::Kind::Env && (password || SecretEnv(p.text)))
        if (const char* v = std::getenv(p.text.c_str())) AddSecret(v);
      if (p.kind == Piece::Kind::Var && !vars_.count(p.text)) known = false;
    }
    if (password && known) AddSecret(Resolve(value, true));
  };
  if (scenario_.url && options_.url.empty()) learn(*scenario_.url, false);
  for (const Step& step : scenario_.steps) {
    for (const Param& p : step.params) learn(p.value, LooksLikePassword(p.name));
    for (const Expect& e : step.expects) learn(e.Operand(), false);
  }
}

std::string ScenarioUser::Resolve(const Value& value, bool secret) {
  std::string out;
  for (const Piece& p : value.pieces) {
    switch (p.kind) {
      case Piece::Kind::Text: out += p.text; break;
      case Piece::Kind::Var: {
        const auto at = vars_.find(p.text);
        if (at != vars_.end()) out += at->second;
        break;
      }
      case Piece::Kind::Env: {
        const char* v = std::getenv(p.text.c_str());
        const std::string text = v ? v : "";
        // Only a secret is masked: a URL or a ward's name from the
        // environment reads as itself.
        if (secret || SecretEnv(p.text)) AddSecret(text);
        out += text;
        break;
      }
    }
  }
  if (secret) AddSecret(out);
  return out;
}

void ScenarioUser::AddSecret(const std::string& value) {
  // It may stand escaped: once in the argument, twice in the SOAP body
  // that carries the argument as text.
  const std::string once = StringManip::EscapeMarkup(value);
  if (once != value) {
    AddOneSecret(StringManip::EscapeMarkup(once));
    AddOneSecret(once);
  }
  AddOneSecret(value);
}
void ScenarioUser::AddOneSecret(const std::string& value) {
  if (!value.empty() && std::find(secrets_.begin(), secrets_.end(), value) == secrets_.end()) {
    secrets_.push_back(value);
    // Longer first, so that a secret holding another is masked whole.
    std::sort(secrets_.begin(), secrets_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  }
}
std::string ScenarioUser::Mask(std::string text) const {
  text = MaskSecrets(std::move(text), secrets_);
  return options_.privacy ? options_.privacy->Scrub(std::move(text)) : text;
}

std::string ScenarioUser::Url() {
  if (!options_.url.empty()) return options_.url;
  // Resolved at each call, so the file's URL may use variables captured by earlier steps.
  if (scenario_.url) return Resolve(*scenario_.url);
  return options_.defaultUrl;
}

std::string ScenarioUser::Argument(const Step& step) {
  std::vector<std::pair<std::string, std::string>> assignments;
  bool tokenGiven = false;
  // An environment's values fill only what names them, and the Login's user
  // name: a parameter of the same name elsewhere keeps its template's value.
  if (step.function == "Login") {
    const auto user = options_.values.find("username");
    const bool given = std::any_of(step.params.begin(), step.params.end(),
                                   [](const Param& p) { return p.name == "username"; });
    if (user != options_.values.end() && !given) assignments.emplace_back("username", user->second);
  }
  for (const Param& p : step.params) {
    std::string value = Resolve(p.value, LooksLikePassword(p.name));
    // Login escapes its two values itself.
    if (!p.markup && step.function != "Login") value = StringManip::EscapeMarkup(value);
    tokenGiven = tokenGiven || p.name == "token";
    assignments.emplace_back(p.name, std::move(value));
  }
  // The captured token fills token.value as the console's session token does.
  if (!tokenGiven && vars_.count("token")) assignments.emplace_back("token", StringManip::EscapeMarkup(vars_["token"]));
  // A load test makes the same call over and over: filling the template
  // again is the larger part of its cost when nothing changed.
  auto& [lastAssignments, argument] = arguments_[&step];
  if (argument.empty() || assignments != lastAssignments) {
    argument = console::ComposeArgument(options_.templates, step.function, assignments);
    lastAssignments = std::move(assignments);
  }
  return argument;
}

std::unique_ptr<ParsedAnswer> ScenarioUser::ParseAnswer(const Step& step, const std::string& data, std::string& error) const {
  std::vector<std::string> paths;
  // Each expression once, however many expects ask it.
  std::unordered_set<std::string_view> asked;
  const auto ask = [&](const std::string& xpath) {
    if (!xpath.empty() && asked.insert(xpath).second) paths.push_back(xpath);
  };
  bool needDocument = false;
  for (const Expect& e : step.expects) {
    needDocument = needDocument || e.kind == ExpectKind::Baseline;
    ask(e.XPath());
  }
  for (const Capture& c : step.captures) ask(c.xpath);
  return ReadAnswer(data, paths, scenario_.namespaces, needDocument, error);
}

// Returns the step's parsed answer, from memory when the same bytes came last time. Shared
// ownership keeps a result usable after its entry has been replaced.
std::shared_ptr<const ParsedAnswer> ScenarioUser::Parsed(const Step& step, const std::string& data,
                                                         std::string& error) {
  // With the limit at 0 nothing is remembered. A larger answer is parsed without touching the
  // entry already held.
  if (rememberUpTo_ == 0 || data.size() > rememberUpTo_) return ParseAnswer(step, data, error);
  KnownAnswer& known = answers_[&step];
  // A new entry holds empty data, which would equal an empty answer. Having neither a document nor
  // an error shows that it was never parsed. Failed parses are remembered too, with their error.
  if (known.data != data || (!known.doc && known.error.empty())) {
    known.error.clear();
    known.doc = ParseAnswer(step, data, known.error);
    known.data = data;
  }
  error = known.error;
  return known.doc;
}

// Sets result.outcome and result.failures from the expects, the captures
// and the answer.
void ScenarioUser::Check(const Step& step, const qor::ExchangeRecord& record, const std::string& data,
                         StepResult& result) {
  result.outcome = Outcome::Passed;
  result.failures.clear();
  result.unwritten.clear();
  pending_.clear();
  // The answer's patient values are known before any piece of it is masked.
  if (options_.privacy) options_.privacy->Learn(data);
  std::string parseError;
  const std::shared_ptr<const ParsedAnswer> doc = Parsed(step, data, parseError);
  // The answer's code: the first element's <code> child.
  std::optional<long long> code;
  if (doc) {
    double n = 0;
    if (const auto text = doc->CodeText(); text && AsNumber(*text, n)) code = static_cast<long long>(n);
  }
  const auto codeText = [&] {
    const std::string desc = Trimmed(doc->DescText());
    return "code " + std::to_string(*code) + (desc.empty() ? "" : " (" + desc + ")");
  };
  // What the first failure says, for a reader that shows one; the others
  // follow it in file order.
  const auto finish = [&] {
    std::stable_sort(result.failures.begin(), result.failures.end(), [](const StepFailure& a, const StepFailure& b) {
      return a.pos.line != b.pos.line ? a.pos.line < b.pos.line : a.pos.column < b.pos.column;
    });
    if (result.failures.empty()) return;
    const StepFailure& first = result.failures.front();
    if (first.pos.line > 0) result.pos = first.pos;
    result.expectation = first.expectation;
    result.actual = first.actual;
    result.diff = first.diff;
  };
  const auto unwritten = [&](const std::string& why) {
    if (!options_.updateBaselines) return;
    for (const Expect& e : step.expects)
      if (e.kind == ExpectKind::Baseline) {
        const std::string file = BaselineFile(e);
        result.unwritten.push_back(file);
        result.note += (result.note.empty() ? "" : "\n") + ("baseline not written: " + file + " (" + why + ")");
      }
  };
  // A transport failure is an error of the run, not a failed expectation.
  if (record.state != qor::ExchangeState::Done && (code == 1008 || code == 1009 || !code)) {
    result.outcome = Outcome::Error;
    result.failures.push_back({result.pos, "the call", !record.failure.empty() ? record.failure : Trimmed(data), {}});
    unwritten("the call failed");
    finish();
    return;
  }
  const auto failAt = [&](const SourcePos& pos, std::string expectation, std::string actual) {
    result.outcome = Outcome::Failed;
    result.failures.push_back({pos, std::move(expectation), std::move(actual), {}});
  };
  const auto fail = [&](const Expect& e, std::string actual) { failAt(e.pos, "expect " + e.text, std::move(actual)); };
  const auto needDoc = [&](const Expect& e) {
    if (doc) return true;
    fail(e, parseError);
    return false;
  };
  bool codeExpected = false;
  for (const Expect& e : step.expects) {
    std::string error;
    switch (e.kind) {
      case ExpectKind::Code:
        codeExpected = true;
        if (!code) {
          fail(e, doc ? "the answer has no code element" : parseError);
        } else if (*code != e.number) {
          fail(e, codeText());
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
        const auto r = doc->Evaluate(e.XPath(), error);
        if (!r) {
          fail(e, "the XPath failed: " + error);
          break;
        }
        std::size_t count = r->Count();
        if (!r->nodeSet) {
          if (e.kind == ExpectKind::Count) {
            fail(e, e.XPath() + " selects no nodes but the value " + r->values[0]);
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
        const auto r = doc->Evaluate(e.XPath(), error);
        if (!r) {
          fail(e, "the XPath failed: " + error);
          break;
        }
        if (r->values.empty()) {
          fail(e, "nothing found");
          break;
        }
        const std::string& actual = r->values[0];
        const std::string expected = Resolve(e.Operand());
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
        break;  // below, once the captures are known
    }
  }
  // A call that says nothing of its code expects 0: an answer "no session"
  // (12) is not a pass.
  if (!codeExpected && code && *code != 0) failAt(step.pos, "expect code = 0 (the step has no expect on code)", codeText());
  // Captures are read from every answer that has them, a failed step's too.
  for (const Capture& c : step.captures) {
    const std::string what = "capture " + c.name + " = " + c.xpath;
    if (!doc) {
      failAt(c.pos, what, parseError);
      continue;
    }
    std::string error;
    const auto r = doc->Evaluate(c.xpath, error);
    if (!r || r->values.empty()) {
      failAt(c.pos, what, r ? "nothing found" : "the XPath failed: " + error);
      continue;
    }
    pending_[c.name] = r->values[0];
    if (c.secret) AddSecret(r->values[0]);
  }
  // A baseline is written from a good answer only: code 0 and every other
  // expect and capture of the step held.
  std::string refusal;
  if (code && *code != 0) refusal = "the answer's code is " + std::to_string(*code);
  else if (result.outcome != Outcome::Passed) refusal = "another expect of the step failed";
  for (const Expect& e : step.expects)
    if (e.kind == ExpectKind::Baseline) {
      // A step with a baseline always has the whole document.
      if (needDoc(e)) CheckBaseline(e, static_cast<const AnswerDocument&>(*doc), refusal, result);
      else if (options_.updateBaselines) result.unwritten.push_back(BaselineFile(e));
    }
  finish();
}

std::string ScenarioUser::BaselineFile(const Expect& e) {
  const fs::path name = Resolve(e.Operand());
  return (name.is_absolute() ? name : fs::path(scenario_.file).parent_path() / name).lexically_normal().string();
}

void ScenarioUser::CheckBaseline(const Expect& e, const AnswerDocument& doc, const std::string& refusal,
                                 StepResult& result) {
  const std::string file = BaselineFile(e);
  const auto fail = [&](Outcome outcome, std::string actual, std::string diff = {}) {
    if (result.outcome != Outcome::Error) result.outcome = outcome;
    result.failures.push_back({e.pos, "expect " + e.text, std::move(actual), std::move(diff)});
  };
  std::string error;
  const std::string canonical = doc.Canonical(e.Ignore(), error);
  // Secrets never reach a baseline: they would be committed with it.
  std::string actual = Mask(canonical);
  // Patient data rules rewrite the document: back to the form compared.
  if (options_.privacy && actual != canonical) {
    std::string parseError, ignoredError;
    if (auto masked = AnswerDocument::Parse(actual, scenario_.namespaces, parseError))
      actual = masked->Canonical({}, ignoredError);
  }
  if (!error.empty()) {
    fail(Outcome::Failed, error);
    if (options_.updateBaselines) result.unwritten.push_back(file);
    return;
  }
  if (options_.updateBaselines) {
    if (!refusal.empty()) {
      result.unwritten.push_back(file);
      fail(Outcome::Failed, "not written (" + refusal + ")");
      return;
    }
    std::error_code ec;
    if (fs::path(file).has_parent_path()) fs::create_directories(fs::path(file).parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << actual;
    out.close();
    if (!out) {
      result.unwritten.push_back(file);
      fail(Outcome::Error, "cannot write the baseline " + file);
      return;
    }
    written_.push_back({file, canonical, actual});
    result.note += (result.note.empty() ? "" : "\n") + ("baseline written: " + file);
    return;
  }
  std::string expected, readError;
  if (!qor::ReadInputFile(file, kMaxBaselineBytes, expected, readError)) {
    std::error_code ec;
    fail(Outcome::Failed, !fs::exists(file, ec) ? "no baseline " + file + " (write it with --update-baselines)"
                                                : "cannot read the baseline " + file + ": " + readError);
    return;
  }
  // Kept by hand too: compared in the same form, whatever its indentation
  // or attribute order.
  std::string parseError;
  if (auto baseline = AnswerDocument::Parse(expected, scenario_.namespaces, parseError)) {
    std::string ignoredError;
    expected = baseline->Canonical({}, ignoredError);
  }
  if (expected != actual)
    fail(Outcome::Failed, "the answer differs from the baseline", UnifiedDiff(expected, actual, file, "answer"));
}

void ScenarioUser::KeepCaptures(const Step& step) {
  for (const Capture& c : step.captures) {
    const auto found = pending_.find(c.name);
    if (found == pending_.end()) continue;
    vars_[c.name] = found->second;
    if (c.secret) AddSecret(found->second);
  }
}

std::vector<std::string> ScenarioUser::ResealBaselines() {
  std::vector<std::string> failed;
  for (Written& w : written_) {
    std::string text = Mask(w.canonical);
    if (text == w.text) continue;
    std::ofstream out(w.file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      // Better no baseline than one with a secret in it.
      std::error_code ec;
      fs::remove(w.file, ec);
      failed.push_back(w.file);
    }
    w.text = std::move(text);
  }
  return failed;
}

}  // namespace runner
