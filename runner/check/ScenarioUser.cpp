#include "runner/check/ScenarioUser.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <sstream>
#include <string_view>
#include <unordered_set>

#include "core/ConsoleLogic.h"
#include "core/SchemaValidator.h"
#include "common/InputFile.h"
#include "runner/format/Environment.h"
#include "runner/format/Pattern.h"
#include "runner/check/StreamedAnswer.h"
#include "common/StringManip.h"
#include "runner/check/TextDiff.h"
#include "runner/format/XPathQuery.h"
#include "common/qorCommon.h"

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

// The value of the last header NAME in a header block (any case), trimmed.
bool HasHeader(const std::string& block, const std::string& name) {
  std::istringstream in(block);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && StringManip::SameTextAscii(Trimmed(line.substr(0, colon)), name)) return true;
  }
  return false;
}
std::string HeaderValue(const std::string& block, const std::string& name) {
  std::istringstream in(block);
  std::string line, value;
  while (std::getline(in, line)) {
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && StringManip::SameTextAscii(Trimmed(line.substr(0, colon)), name))
      value = Trimmed(line.substr(colon + 1));
  }
  return value;
}

// An ISO 8601 date, YYYY-MM-DD, with a time after it or not
// (THH:MM[:SS[.fff]][Z|+hh:mm]); a day the month has.
bool IsDate(const std::string& text) {
  int y = 0, m = 0, d = 0, used = 0;
  if (text.size() < 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &m, &d, &used) != 3 || used != 10) return false;
  if (!std::isdigit(static_cast<unsigned char>(text[0])) || text[4] != '-' || text[7] != '-') return false;
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1 || d > days[m - 1]) return false;
  if (m == 2 && d == 29 && !((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return false;
  if (text.size() == 10) return true;
  static const std::optional<Pattern> time = [] {
    std::string error;
    return Pattern::Compile("^[T ][0-2][0-9]:[0-5][0-9](:[0-6][0-9](\\.[0-9]+)?)?(Z|[+-][0-2][0-9]:?[0-5][0-9])?$", error);
  }();
  return time && time->Search(text.substr(10));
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
  row_ = row;
  SetUser(1);
  if (row > 0)
    for (std::size_t c = 0; c < scenario.columns.size(); ++c) vars_[scenario.columns[c]] = scenario.rows[row - 1][c];
  LearnKnownSecrets();
}

void ScenarioUser::SetUser(int user) {
  user_ = user;
  // One stream per scenario, row and user, all from the run's seed: a run
  // with the same seed draws the same values whatever the order of its units.
  std::seed_seq seq{static_cast<std::uint32_t>(options_.seed), static_cast<std::uint32_t>(options_.seed >> 32),
                    static_cast<std::uint32_t>(std::hash<std::string>{}(scenario_.file + "\n" + scenario_.name)),
                    static_cast<std::uint32_t>(row_), static_cast<std::uint32_t>(user)};
  random_.seed(seq);
}

double ScenarioUser::ThinkMs(const Step& step) {
  if (step.thinkMax <= 0) return 0;
  if (step.thinkMax <= step.thinkMin) return step.thinkMin;
  return std::uniform_real_distribution<double>(step.thinkMin, step.thinkMax)(random_);
}

bool ScenarioUser::IsFault(const qor::ExchangeRecord& record) {
  if (record.state == qor::ExchangeState::TimedOut || record.state == qor::ExchangeState::Cancelled) return false;
  return record.soapFault || (record.httpStatus >= 400 && !record.errorReplyBody.empty());
}

std::string ScenarioUser::Computed(const Piece& piece) {
  const std::string& name = piece.text;
  if (name == "row") return std::to_string(row_);
  if (name == "user") return std::to_string(user_);
  if (name == "iteration") return std::to_string(iteration_);
  if (name == "uuid") {
    // A version 4 UUID from the run's seeded stream.
    const std::uint64_t hi = random_(), lo = random_();
    unsigned char b[16];
    for (int i = 0; i < 8; ++i) {
      b[i] = static_cast<unsigned char>(hi >> (56 - 8 * i));
      b[8 + i] = static_cast<unsigned char>(lo >> (56 - 8 * i));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
  }
  if (name == "random") {
    std::int64_t low = 0, high = 0;
    (void)ParseRandomArgument(piece.arg, low, high);
    return std::to_string(std::uniform_int_distribution<std::int64_t>(low, high)(random_));
  }
  // $now and $today, in UTC.
  std::int64_t offset = 0;
  std::string format;
  (void)ParseNowArgument(piece.arg, offset, format);
  if (name == "today" && piece.arg.empty()) format = "%Y-%m-%d";
  const std::time_t now = std::time(nullptr) + static_cast<std::time_t>(offset);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char out[256];
  const std::size_t n = std::strftime(out, sizeof out, format.c_str(), &tm);
  return std::string(out, n);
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
      // A computed value is drawn when the call is made, and learnt then.
      if ((p.kind == Piece::Kind::Var && !vars_.count(p.text)) || p.kind == Piece::Kind::Computed) known = false;
    }
    if (password && known) AddSecret(Resolve(value, true));
  };
  if (scenario_.url && options_.url.empty()) learn(*scenario_.url, false);
  for (const Step& step : scenario_.steps) {
    for (const Param& p : step.params) learn(p.value, LooksLikePassword(p.name));
    for (const Expect& e : step.expects) learn(e.Operand(), false);
    for (const Header& h : step.headers) learn(h.value, false);
    if (step.auth) learn(step.auth->password, true);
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
      case Piece::Kind::Computed: out += Computed(p); break;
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
  if (scenario_.url) return Resolve(*scenario_.url);
  return options_.defaultUrl;
}

qor::RequestExtras ScenarioUser::Extras(const Step& step) {
  qor::RequestExtras extras;
  for (const Header& h : step.headers) extras.headers.push_back(h.name + ": " + Resolve(h.value));
  if (step.auth) {
    extras.auth = step.auth->scheme;
    extras.user = Resolve(step.auth->user);
    extras.password = Resolve(step.auth->password, true);
  }
  return extras;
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
    argument = core::ComposeArgument(options_.templates, step.function, assignments);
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
  // The step's schemas check the answer in this same reading.
  std::vector<std::shared_ptr<const core::CompiledSchema>> schemas;
  for (const Expect& e : step.expects)
    if (e.kind == ExpectKind::Schema && e.More().schema) schemas.push_back(e.More().schema);
  if (schemas.empty()) return ReadAnswer(data, paths, scenario_.namespaces, needDocument, error);
  core::SchemaPlugs plugs(std::move(schemas));
  return ReadAnswer(data, paths, scenario_.namespaces, needDocument, error, &plugs);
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

// Sets result.outcome and result.failures from the expects, the captures
// and the answer.
namespace {
// The failures in file order, and what the first says, for a reader that
// shows one.
void PutFailuresInFileOrder(StepResult& result) {
  std::stable_sort(result.failures.begin(), result.failures.end(), [](const StepFailure& a, const StepFailure& b) {
    return a.pos.line != b.pos.line ? a.pos.line < b.pos.line : a.pos.column < b.pos.column;
  });
  if (result.failures.empty()) return;
  const StepFailure& first = result.failures.front();
  if (first.pos.line > 0) result.pos = first.pos;
  result.expectation = first.expectation;
  result.actual = first.actual;
  result.diff = first.diff;
}
// The fault's code and text: a SOAP fault's own (SOAP 1.1's faultstring or
// 1.2's Reason), or the HTTP status's.
std::pair<std::string, std::string> FaultOf(const qor::ExchangeRecord& record, const ParsedAnswer* doc) {
  std::string code = record.soapFault ? record.answerCode : std::to_string(record.httpStatus);
  std::string text = record.statusLine;
  if (doc && record.soapFault) {
    std::string ignored;
    if (const auto r = doc->Evaluate("string(//*[local-name()='Fault']/*[local-name()='faultstring' or "
                                     "local-name()='Reason'])",
                                     ignored);
        r && !r->values.empty())
      text = r->values[0];
  }
  return {std::move(code), std::move(text)};
}

}  // namespace

// A number against the expect's limit, bounds or choices.
bool ScenarioUser::NumberHolds(const Expect& e, double actual, double limit) {
  if (e.op == CompareOp::OneOf) {
    for (const Value& choice : e.More().choices) {
      double b = 0;
      if (AsNumber(Resolve(choice), b) && b == actual) return true;
    }
    return false;
  }
  return CompareNumbers(e.op, actual, limit, e.More().upperLimit);
}

// A text (a node's value, a fault's, a header's) against the expect; empty
// when it holds, else what was found. `sameCode`: a faultcode is also
// matched by its local name.
std::optional<std::string> ScenarioUser::TextProblem(const Expect& e, const std::string& actual, bool sameCode) {
  // A SOAP 1.2 fault's code is its Code value and its Subcode value after a
  // space: either matches, as written or by its local name.
  const auto sameAs = [&](const std::string& code, const std::string& expected) {
    if (code == expected) return true;
    if (!sameCode || expected.find(':') != std::string::npos) return false;
    const std::size_t colon = code.find(':');
    return colon != std::string::npos && code.substr(colon + 1) == expected;
  };
  const auto equal = [&](const std::string& expected) {
    if (sameAs(actual, expected)) return true;
    const std::size_t space = sameCode ? actual.find(' ') : std::string::npos;
    return space != std::string::npos &&
           (sameAs(actual.substr(0, space), expected) || sameAs(actual.substr(space + 1), expected));
  };
  const std::string shown = "\"" + actual + "\"";
  std::string error;
  double a = 0, b = 0, c = 0;
  switch (e.op) {
    case CompareOp::Eq: return equal(Resolve(e.Operand())) ? std::nullopt : std::optional(shown);
    case CompareOp::Ne: return !equal(Resolve(e.Operand())) ? std::nullopt : std::optional(shown);
    case CompareOp::Contains:
      return actual.find(Resolve(e.Operand())) != std::string::npos ? std::nullopt : std::optional(shown);
    case CompareOp::Matches:
      if (const auto pattern = Pattern::Compile(Resolve(e.Operand()), error))
        return pattern->Search(actual) ? std::nullopt : std::optional(shown);
      return "the pattern failed: " + error;
    case CompareOp::OneOf:
      for (const Value& choice : e.More().choices)
        if (equal(Resolve(choice))) return std::nullopt;
      return shown;
    case CompareOp::Between: {
      const std::string low = Resolve(e.Operand()), high = Resolve(e.More().upper);
      if (!AsNumber(actual, a) || !AsNumber(low, b) || !AsNumber(high, c))
        return shown + " (to compare with " + low + " and " + high + ", all must be numbers)";
      return a >= b && a <= c ? std::nullopt : std::optional(shown);
    }
    default: {
      const std::string expected = Resolve(e.Operand());
      if (!AsNumber(actual, a) || !AsNumber(expected, b))
        return shown + " (to compare with " + expected + ", both must be numbers)";
      return CompareNumbers(e.op, a, b, 0) ? std::nullopt : std::optional(shown);
    }
  }
}

// What an XPath expect (count, exists, not exists, compare, is, length)
// found instead of what it expects; nothing when it holds.
std::optional<std::string> ScenarioUser::XPathProblem(const Expect& e, const ParsedAnswer& doc) {
  std::string error;
  const auto r = doc.Evaluate(e.XPath(), error);
  if (!r) return "the XPath failed: " + error;
  if (e.kind == ExpectKind::Count || e.kind == ExpectKind::Exists || e.kind == ExpectKind::NotExists) {
    std::size_t count = r->Count();
    if (!r->nodeSet) {
      if (e.kind == ExpectKind::Count) return e.XPath() + " selects no nodes but the value " + r->values[0];
      count = r->values[0] == "true" ? 1 : 0;
    }
    if (e.kind == ExpectKind::Count && !NumberHolds(e, static_cast<double>(count), static_cast<double>(e.number)))
      return "count " + std::to_string(count);
    if (e.kind == ExpectKind::Exists && count == 0) return "nothing found";
    if (e.kind == ExpectKind::NotExists && count > 0) return std::to_string(count) + " found";
    return std::nullopt;
  }
  if (r->values.empty()) return "nothing found";
  const std::string& actual = r->values[0];
  if (e.kind == ExpectKind::Compare) return TextProblem(e, actual, false);
  if (e.kind == ExpectKind::Length) {
    std::size_t length = 0;
    for (const char c : actual) length += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (!NumberHolds(e, static_cast<double>(length), static_cast<double>(e.number)))
      return "length " + std::to_string(length) + " of \"" + actual + "\"";
    return std::nullopt;
  }
  const std::string& type = e.More().name;
  double n = 0;
  const bool ok = type == "number" ? AsNumber(actual, n) : type == "date" ? IsDate(Trimmed(actual)) : Trimmed(actual).empty();
  if (!ok) return "\"" + actual + "\"";
  return std::nullopt;
}

// Reads a capture from the answer into the values pending for the next
// steps; what went wrong when it cannot.
std::optional<std::string> ScenarioUser::ReadCapture(const Capture& c, const ParsedAnswer* doc,
                                                     const std::string& parseError) {
  if (!doc) return parseError;
  std::string error;
  const auto r = doc->Evaluate(c.xpath, error);
  if (!r || r->values.empty()) return r ? "nothing found" : "the XPath failed: " + error;
  pending_[c.name] = r->values[0];
  if (c.secret) AddSecret(r->values[0]);
  return std::nullopt;
}

// What one expect (other than a baseline) found instead of what it
// expects; nothing when it holds.
std::optional<std::string> ScenarioUser::ExpectProblem(const Expect& e, const Step& step, const AnswerFacts& a) {
  const auto codeText = [&] {
    const std::string desc = Trimmed(a.doc->DescText());
    return "code " + std::to_string(*a.code) + (desc.empty() ? "" : " (" + desc + ")");
  };
  const auto noFault = [&] { return a.code ? "no fault: " + codeText() : std::string("no fault: an answer"); };
  switch (e.kind) {
    case ExpectKind::Code:
      if (!a.code)
        return a.fault ? "the answer is a fault: " + a.faultCode + " " + a.faultString
               : a.doc ? std::string("the answer has no code element")
                       : a.parseError;
      if (!NumberHolds(e, static_cast<double>(*a.code), static_cast<double>(e.number))) return codeText();
      return std::nullopt;
    case ExpectKind::Status:
      if (!NumberHolds(e, a.record.httpStatus, static_cast<double>(e.number)))
        return "HTTP status " + std::to_string(a.record.httpStatus);
      return std::nullopt;
    case ExpectKind::Fault:
      if (!a.fault) return noFault();
      return std::nullopt;
    case ExpectKind::FaultCode:
    case ExpectKind::FaultString:
      if (!a.fault) return noFault();
      return TextProblem(e, e.kind == ExpectKind::FaultCode ? a.faultCode : a.faultString,
                         e.kind == ExpectKind::FaultCode);
    case ExpectKind::Header:
      if (!HasHeader(a.record.replyHeaders, e.More().name)) return "no header " + e.More().name;
      return TextProblem(e, HeaderValue(a.record.replyHeaders, e.More().name), false);
    case ExpectKind::Time:
      if (!NumberHolds(e, a.record.elapsedMs, e.limit))
        return std::to_string(static_cast<long long>(a.record.elapsedMs)) + " ms";
      return std::nullopt;
    case ExpectKind::Size:
      if (!NumberHolds(e, static_cast<double>(a.bytes), e.limit)) return SizeText(a.bytes);
      return std::nullopt;
    case ExpectKind::Count:
    case ExpectKind::Exists:
    case ExpectKind::NotExists:
    case ExpectKind::Compare:
    case ExpectKind::IsType:
    case ExpectKind::Length:
      if (!a.doc) return a.parseError;
      return XPathProblem(e, *a.doc);
    case ExpectKind::Schema: {
      if (a.fault) return "the answer is a fault: " + a.faultCode + " " + a.faultString;
      const auto& schema = e.More().schema;
      if (!schema) return std::nullopt;
      // Checked in the one reading of the answer (ParseAnswer), every issue
      // up to the limit; an answer that is not XML has no verdict.
      if (!a.doc) return a.parseError;
      std::size_t k = 0;
      for (const Expect& other : step.expects) {
        if (&other == &e) break;
        if (other.kind == ExpectKind::Schema && other.More().schema) ++k;
      }
      const core::SchemaVerdict verdict =
          k < a.doc->schemaVerdicts.size() ? a.doc->schemaVerdicts[k] : schema->Validate(a.data);
      if (verdict.valid) return std::nullopt;
      std::string text = verdict.Text();
      while (!text.empty() && text.back() == '\n') text.pop_back();
      return std::to_string(verdict.total) + (verdict.total == 1 ? " issue" : " issues") + " against " +
             schema->Path() + ":\n" + text;
    }
    case ExpectKind::Baseline:
      return std::nullopt;  // once the captures are known
  }
  return std::nullopt;
}

void ScenarioUser::Check(const Step& step, const qor::ExchangeRecord& record, const std::string& data,
                         StepResult& result) {
  result.outcome = Outcome::Passed;
  result.failures.clear();
  result.unwritten.clear();
  pending_.clear();
  // The answer's patient values are known before any piece of it is masked.
  if (options_.privacy) options_.privacy->Learn(data);
  std::string parseError;
  // A fault's expects read the fault itself (its faultcode, faultstring and
  // detail), not the error text the binding made of it.
  const std::shared_ptr<const ParsedAnswer> doc = Parsed(step, IsFault(record) ? record.errorReplyBody : data, parseError);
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
  const auto finish = [&] { PutFailuresInFileOrder(result); };
  const auto unwritten = [&](const std::string& why) {
    if (!options_.updateBaselines) return;
    for (const Expect& e : step.expects)
      if (e.kind == ExpectKind::Baseline) {
        const std::string file = BaselineFile(e);
        result.unwritten.push_back(file);
        result.note += (result.note.empty() ? "" : "\n") + ("baseline not written: " + file + " (" + why + ")");
      }
  };
  const bool fault = IsFault(record);
  // A transport failure is an error of the run, not a failed expectation.
  if (!fault && record.state != qor::ExchangeState::Done && (code == 1008 || code == 1009 || !code)) {
    result.outcome = Outcome::Error;
    result.kind = "error";
    result.failures.push_back({result.pos, "the call", !record.failure.empty() ? record.failure : Trimmed(data), {}});
    unwritten("the call failed");
    finish();
    return;
  }
  result.kind = fault ? "fault" : "answer";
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
  std::string faultCode, faultString;
  if (fault) std::tie(faultCode, faultString) = FaultOf(record, doc.get());
  const AnswerFacts facts{record, data, doc.get(), parseError, code, fault, faultCode, faultString, result.bytes};
  bool codeExpected = false, faultExpected = false;
  for (const Expect& e : step.expects) {
    codeExpected = codeExpected || e.kind == ExpectKind::Code;
    faultExpected = faultExpected || e.kind == ExpectKind::Status || e.kind == ExpectKind::Fault ||
                    e.kind == ExpectKind::FaultCode || e.kind == ExpectKind::FaultString;
    if (const auto problem = ExpectProblem(e, step, facts)) fail(e, *problem);
  }
  // A fault is an answer, but a step fails on it unless it expects one.
  if (fault && !faultExpected)
    failAt(step.pos, "expect no fault (the step has no expect on a fault or status)",
           (record.soapFault ? "SOAP fault " + faultCode + ": " + faultString
                             : "HTTP status " + std::to_string(record.httpStatus)));
  // A call that says nothing of its code expects 0: an answer "no session"
  // (12) is not a pass.
  if (!codeExpected && code && *code != 0) failAt(step.pos, "expect code = 0 (the step has no expect on code)", codeText());
  // Captures are read from every answer that has them, a failed step's too.
  for (const Capture& c : step.captures)
    if (const auto problem = ReadCapture(c, doc.get(), parseError)) failAt(c.pos, "capture " + c.name + " = " + c.xpath, *problem);
  // A baseline is written from a good answer only: code 0 and every other
  // expect and capture of the step held.
  std::string refusal;
  if (fault) refusal = "the answer is a fault";
  else if (code && *code != 0) refusal = "the answer's code is " + std::to_string(*code);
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
