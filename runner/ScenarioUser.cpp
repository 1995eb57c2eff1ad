#include "ScenarioUser.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ConsoleLogic.h"
#include "InputFile.h"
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

bool AsNumber(const std::string& text, double& out) {
  const std::string t = Trimmed(text);
  if (t.empty()) return false;
  char* end = nullptr;
  out = std::strtod(t.c_str(), &end);
  return *end == '\0';
}

}  // namespace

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
}

std::string ScenarioUser::Resolve(const Value& value) {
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
std::string ScenarioUser::Mask(std::string text) const { return MaskSecrets(std::move(text), secrets_); }

std::string ScenarioUser::Url() {
  if (!options_.url.empty()) return options_.url;
  if (scenario_.url) return Resolve(*scenario_.url);
  return options_.defaultUrl;
}

std::string ScenarioUser::Argument(const Step& step) {
  std::vector<std::pair<std::string, std::string>> assignments;
  bool tokenGiven = false;
  // The known values first: a parameter the call gives comes later and wins.
  for (const auto& [name, value] : options_.values)
    if (name != "token" && name != "password")
      assignments.emplace_back(name, step.function == "Login" ? value : StringManip::EscapeMarkup(value));
  for (const Param& p : step.params) {
    std::string value = Resolve(p.value);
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
  bool needDocument = false;
  for (const Expect& e : step.expects) {
    needDocument = needDocument || e.kind == ExpectKind::Baseline;
    if (!e.XPath().empty()) paths.push_back(e.XPath());
  }
  for (const Capture& c : step.captures) paths.push_back(c.xpath);
  return ReadAnswer(data, paths, scenario_.namespaces, needDocument, error);
}

std::shared_ptr<const ParsedAnswer> ScenarioUser::Parsed(const Step& step, const std::string& data,
                                                         std::string& error) {
  if (rememberUpTo_ == 0 || data.size() > rememberUpTo_) return ParseAnswer(step, data, error);
  KnownAnswer& known = answers_[&step];
  if (known.data != data || (!known.doc && known.error.empty())) {
    known.error.clear();
    known.doc = ParseAnswer(step, data, known.error);
    known.data = data;
  }
  error = known.error;
  return known.doc;
}

// Sets result.outcome from the expects, the captures and the answer.
void ScenarioUser::Check(const Step& step, const qor::ExchangeRecord& record, const std::string& data,
                         StepResult& result) {
  result.outcome = Outcome::Passed;
  std::string parseError;
  const std::shared_ptr<const ParsedAnswer> doc = Parsed(step, data, parseError);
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

void ScenarioUser::CheckBaseline(const Expect& e, const AnswerDocument& doc, StepResult& result) {
  const fs::path name = Resolve(e.Operand());
  const std::string file =
      (name.is_absolute() ? name : fs::path(scenario_.file).parent_path() / name).lexically_normal().string();
  std::string error;
  // Secrets never reach a baseline: they would be committed with it.
  const std::string actual = Mask(doc.Canonical(e.Ignore(), error));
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
  std::string expected, readError;
  if (!qor::ReadInputFile(file, kMaxBaselineBytes, expected, readError)) {
    result.outcome = Outcome::Failed;
    result.pos = e.pos;
    result.expectation = "expect " + e.text;
    std::error_code ec;
    result.actual = !fs::exists(file, ec) ? "no baseline " + file + " (write it with --update-baselines)"
                                          : "cannot read the baseline " + file + ": " + readError;
    return;
  }
  // Kept by hand too: compared in the same form, whatever its indentation
  // or attribute order.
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

void ScenarioUser::KeepCaptures(const Step& step) {
  for (const Capture& c : step.captures) {
    // Captures were read into pending_ by Check on the passing attempt.
    vars_[c.name] = pending_[c.name];
    if (c.secret) AddSecret(pending_[c.name]);
  }
}

}  // namespace runner
