#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/ExchangeRecord.h"
#include "common/NameValueList.h"
#include "service/TlsSettings.h"

// A scenario file (.qor) as read: scenarios of calls, each with what it
// expects of its answer and what it captures for later calls.
namespace core {
class CompiledSchema;
}

namespace runner {

// A place in a file. The file's name is held once per name for the whole
// process: a scenario file of millions of lines must not keep a copy of its
// path on every line.
struct SourcePos {
  SourcePos() = default;
  SourcePos(const std::string& file, int line, int column);
  const std::string& File() const;
  std::string Text() const;  // "file:line:column"
  int line = 0, column = 0;

 private:
  const std::string* file_ = nullptr;
};

// A fault in a scenario file, found before any call is made.
class ParseError : public std::runtime_error {
 public:
  ParseError(const SourcePos& pos, const std::string& message)
      : std::runtime_error(pos.Text() + ": " + message), pos_(pos) {}
  const SourcePos& Pos() const { return pos_; }

 private:
  SourcePos pos_;
};

// A value as written: literal text and references, resolved when the call is
// made ($name: a data column or an earlier capture; $env{NAME}: the
// environment, a secret when its name reads as one or the file says so).
// $now, $today, $uuid, $random{A..B}, $row, $user, $iteration: computed
// when the call is made (Kind::Computed, `text` the name, `arg` what the
// braces held).
struct Piece {
  enum class Kind { Text, Var, Env, Computed } kind = Kind::Text;
  std::string text;  // the literal, or the name referred to
  std::string arg;   // Computed: "+1d, %Y-%m-%d" for $now{+1d, %Y-%m-%d}, "1..100" for $random
};
struct Value {
  std::vector<Piece> pieces;
  SourcePos pos;
  bool IsLiteral() const;
};

struct Param {
  std::string name;
  Value value;
  bool markup = false;  // NAME:=VALUE sends VALUE as XML, unescaped
};

enum class ExpectKind {
  Code, Status, Compare, Count, Exists, NotExists, Time, Size, Baseline,
  Fault,        // the answer is a SOAP fault or an HTTP error status with a body
  FaultCode,    // the fault's faultcode (as written, or its local name)
  FaultString,  // the fault's faultstring
  Header,       // a reply header (Operands::name)
  IsType,       // XPATH is number | date | empty (Operands::type)
  Length,       // XPATH length OP N: the first node's text in characters
  Schema        // the answer is valid against a schema (Operands::schema)
};
enum class CompareOp { Eq, Ne, Contains, Matches, Lt, Gt, Le, Ge, Between, OneOf };
const char* OpText(CompareOp op);
// $now, $today, $uuid, $random, $row, $user, $iteration.
bool IsComputedName(const std::string& name);
// Reads $now{...}'s braces: an offset in seconds and a strftime format; a
// problem's text, or empty.
std::string ParseNowArgument(const std::string& arg, std::int64_t& offsetSeconds, std::string& format);
// Reads $random{LOW..HIGH}'s braces; a problem's text, or empty.
std::string ParseRandomArgument(const std::string& arg, std::int64_t& low, std::int64_t& high);
// Whether `actual` stands in `op` to `limit` (and `upper` for Between).
bool CompareNumbers(CompareOp op, double actual, double limit, double upper);

struct Expect {
  ExpectKind kind = ExpectKind::Code;
  CompareOp op = CompareOp::Eq;
  union {
    std::int64_t number = 0;  // Code, Status, Count
    double limit;             // Time (ms), Size (bytes)
  };
  std::string text;  // as written after "expect", for messages
  SourcePos pos;

  // What only some kinds have, kept apart (and shared between copies): most
  // lines of a large file are code, time or size checks that need none of it.
  struct Operands {
    std::string xpath;                // Compare, Count, Exists, NotExists, IsType, Length
    Value value;                      // Compare; Baseline: the file, relative to the scenario's folder
    std::vector<std::string> ignore;  // Baseline
    std::vector<Value> choices;       // OneOf
    Value upper;                      // Between of a node's value
    double upperLimit = 0;            // Between of a number, time or size
    std::string name;                 // Header: its name; IsType: number, date or empty
    std::shared_ptr<const core::CompiledSchema> schema;  // Schema: compiled when the file is read
  };
  const std::string& XPath() const { return operands_ ? operands_->xpath : None().xpath; }
  const Value& Operand() const { return operands_ ? operands_->value : None().value; }
  const std::vector<std::string>& Ignore() const { return operands_ ? operands_->ignore : None().ignore; }
  const Operands& More() const { return operands_ ? *operands_ : None(); }
  // For the parser, while the expect is made.
  Operands& SetOperands() {
    if (!operands_) operands_ = std::make_shared<Operands>();
    else if (operands_.use_count() > 1) operands_ = std::make_shared<Operands>(*operands_);
    return *operands_;
  }
  bool HasOperands() const { return operands_ != nullptr; }
  // Takes the operands of an expect written the same way: a generated file
  // repeats the same lines thousands of times.
  void ShareOperandsOf(const Expect& same) { operands_ = same.operands_; }

 private:
  static const Operands& None();
  std::shared_ptr<Operands> operands_;
};

struct Capture {
  std::string name;
  std::string xpath;
  bool secret = false;
  SourcePos pos;
};

// `auth basic USER PASSWORD` (digest, ntlm, any) or `auth bearer TOKEN`.
struct Auth {
  std::string scheme;
  Value user, password;  // bearer: the token in password
  SourcePos pos;
};
// `header NAME: VALUE`.
struct Header {
  std::string name;
  Value value;
};

struct Step {
  std::string function;
  std::string name;  // `call F ... as NAME`; empty: none given
  std::vector<Param> params;
  std::deque<Expect> expects;  // no doubling of a vector: a step may hold millions
  std::vector<Capture> captures;
  int retries = 0;
  std::chrono::milliseconds retryEvery{1000};
  std::optional<qor::ExchangeLimits> limits;
  bool always = false;  // runs even after a failed step (clean-up)
  bool continueOnFailure = false;  // the scenario goes on after this step fails
  std::vector<Header> headers;     // the scenario's, then the step's own
  std::optional<Auth> auth;
  // `think 500ms` or `think 200ms..2s` before this step: a pause drawn from
  // the range (ms); none when the upper bound is 0.
  double thinkMin = 0, thinkMax = 0;
  SourcePos pos;
  // "file:line" as the file was named: the same in every run and report.
  std::string Id() const { return pos.File() + ":" + std::to_string(pos.line); }
  // The name the step goes by in tables: the one given, or the function's.
  const std::string& Label() const { return name.empty() ? function : name; }
};

// A figure of a load test that must hold, or the run fails (exit 5):
// "threshold p95 FindPatient < 300ms", "threshold errors < 1%",
// "threshold rate > 500/s".
struct Threshold {
  enum class Metric { Latency, Errors, Rate } metric = Metric::Latency;
  // Latency: 0..1 for a percentile ("p95" 0.95, "min" 0, "max" 1), or -1
  // for the mean ("mean").
  double quantile = 0;
  std::string function;  // empty: every call together
  bool below = true;     // "<"; ">" otherwise
  double limit = 0;      // ms, percent or requests per second
  std::string text;      // as written after "threshold"
  SourcePos pos;
};

struct Scenario {
  std::string name;
  std::string file;       // the scenario file's path
  std::optional<Value> url;
  std::string dataFile;   // as resolved; empty: one run without data
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  std::set<int> onlyRows;  // the data rows that run (from 1, as numbered in reports); empty: all
  std::map<std::string, std::string> namespaces;  // prefix -> URI; any: strict matching
  std::vector<Step> steps;
  std::vector<Threshold> thresholds;  // load tests only
  // Environment variables the file declares secret ("secret NAME ..."),
  // besides those whose names read as secrets.
  std::set<std::string> secretEnv;
  std::vector<std::string> tags;  // `tag smoke slow`
  bool continueOnFailure = false;  // every step goes on after a failure
  std::vector<Header> headers;     // sent with every call
  std::optional<Auth> auth;
  // `tls cacert FILE`, `tls cert FILE` ...: paths (as resolved beside the
  // file) and names only; what the run's options and environment leave open.
  qor::TlsSettings tls;
  std::map<qor::TlsField, SourcePos> tlsPos;  // the line of each
  SourcePos pos;  // where it starts
};

// The most of each input the runner reads: more is refused, not read.
inline constexpr std::size_t kMaxScenarioFileBytes = std::size_t{256} << 20;
inline constexpr std::size_t kMaxDataFileBytes = std::size_t{256} << 20;
inline constexpr std::size_t kMaxBaselineBytes = std::size_t{512} << 20;

struct ScenarioFile {
  std::string path;
  std::vector<Scenario> scenarios;
};

// Every fault of a file found while reading it: the first is the exception's
// message, `All` gives each, in file order.
class ParseErrors : public ParseError {
 public:
  explicit ParseErrors(std::vector<ParseError> all) : ParseError(all.front()), all_(std::move(all)) {}
  const std::vector<ParseError>& All() const { return all_; }

 private:
  std::vector<ParseError> all_;
};

// Reads `text` as the scenario file at `path` (data and baseline files are
// found beside it). `templates` names the functions and their parameters.
// `known` names the values given before any call ($name of an environment).
// With `urlGiven` (--url) a file's url line is kept but not checked: what the
// override replaces is never evaluated. Throws ParseError at the first fault.
ScenarioFile ParseScenarioFile(const std::string& path, const std::string& text,
                               const qor::NameValueList& templates, const std::set<std::string>& known = {},
                               bool urlGiven = false);
ScenarioFile LoadScenarioFile(const std::string& path, const qor::NameValueList& templates,
                              const std::set<std::string>& known = {}, bool urlGiven = false);

// Every file a parsed scenario file reads when it runs: itself, its data files
// and its baselines (a baseline named by data columns once per row; one named
// by a capture cannot be known before the run and is left out).
std::vector<std::string> InputFiles(const ScenarioFile& file);

// Rows of a CSV file (RFC 4180: quoted fields, doubled quotes, CRLF or LF).
// The first row names the columns. Throws ParseError for a malformed file.
struct CsvTable {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
};
CsvTable ParseCsv(const std::string& path, const std::string& text);

}  // namespace runner
