#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "service/ExchangeRecord.h"
#include "runner/format/Scenario.h"
#include "runner/check/ScenarioRunner.h"
#include "runner/format/XPathQuery.h"

namespace runner {

// "512 B", "3.4 KB", "12.0 MB".
std::string SizeText(std::uint64_t bytes);

// One user of a scenario with one data row: its variables, the secrets it
// has learnt, the arguments it sends and the checks of what comes back. How
// a call is made is the caller's: a worker for a run, a shared transfer loop
// for a load test.
class ScenarioUser {
 public:
  ScenarioUser(const Scenario& scenario, int row, const RunOptions& options);

  // The URL the calls go to: the options', the file's or the default.
  std::string Url();
  // The step's argument, filled from its template; a captured token fills
  // token.value.
  std::string Argument(const Step& step);
  // The step's own headers and authentication; its password (or token) is
  // a secret from here on.
  qor::RequestExtras Extras(const Step& step);
  // Sets result.outcome and result.failures from the expects, the captures
  // and the answer; captures found are held until KeepCaptures. Baselines
  // come last, once the step's captured secrets are known.
  void Check(const Step& step, const qor::ExchangeRecord& record, const std::string& data, StepResult& result);
  // Keeps the captures the last answer held, whether or not the step passed:
  // a token the service handed out is what the clean-up needs.
  void KeepCaptures(const Step& step);
  // Writes again every baseline this user wrote that holds a secret learnt
  // after it was written; the files that could not be, if any.
  std::vector<std::string> ResealBaselines();
  // `text` with every secret learnt so far masked.
  std::string Mask(std::string text) const;
  // From now on each step's last answer up to `most` bytes is kept with its
  // parse, which the same answer again then reuses: a load test's users get
  // the same answers over and over.
  void RememberAnswers(std::size_t most) { rememberUpTo_ = most; }
  // $user (1-based, a load test's virtual user; 1 otherwise) and $iteration
  // (1-based round of the loop; 1 otherwise); the random values follow the
  // run's seed, the row and the user.
  void SetUser(int user);
  void SetIteration(int iteration) { iteration_ = iteration; }
  // The pause a `think` before `step` asks for, in ms (0: none).
  double ThinkMs(const Step& step);
  // Whether the answer to check is a fault (a SOAP fault or an HTTP error
  // status with a body): what the step's kind and checks go by.
  static bool IsFault(const qor::ExchangeRecord& record);

 private:
  // `secret`: the value is a password's; every $env{} in it is a secret.
  std::string Resolve(const Value& value, bool secret = false);
  bool NumberHolds(const Expect& e, double actual, double limit);
  std::optional<std::string> TextProblem(const Expect& e, const std::string& actual, bool sameCode);
  std::optional<std::string> XPathProblem(const Expect& e, const ParsedAnswer& doc);
  // What a check reads of one answer.
  struct AnswerFacts {
    const qor::ExchangeRecord& record;
    const std::string& data;
    const ParsedAnswer* doc;
    const std::string& parseError;
    std::optional<long long> code;  // the answer's <code>
    bool fault;
    std::string faultCode, faultString;
    std::uint64_t bytes;
  };
  std::optional<std::string> ExpectProblem(const Expect& e, const Step& step, const AnswerFacts& a);
  std::optional<std::string> ReadCapture(const Capture& c, const ParsedAnswer* doc, const std::string& parseError);
  bool SecretEnv(const std::string& name) const;
  void LearnKnownSecrets();
  void AddSecret(const std::string& value);
  void AddOneSecret(const std::string& value);
  std::unique_ptr<ParsedAnswer> ParseAnswer(const Step& step, const std::string& data, std::string& error) const;
  std::shared_ptr<const ParsedAnswer> Parsed(const Step& step, const std::string& data, std::string& error);
  void CheckBaseline(const Expect& e, const AnswerDocument& doc, const std::string& refusal, StepResult& result);
  std::string BaselineFile(const Expect& e);

  std::string Computed(const Piece& piece);

  const Scenario& scenario_;
  const RunOptions& options_;
  int row_ = 0, user_ = 1, iteration_ = 1;
  std::mt19937_64 random_;
  std::map<std::string, std::string> vars_;
  std::map<std::string, std::string> pending_;
  std::vector<std::string> secrets_;
  // Each step's last assignments and the argument filled from them.
  std::map<const Step*, std::pair<std::vector<std::pair<std::string, std::string>>, std::string>> arguments_;
  struct KnownAnswer {
    std::string data, error;
    std::shared_ptr<const ParsedAnswer> doc;
  };
  std::size_t rememberUpTo_ = 0;
  std::map<const Step*, KnownAnswer> answers_;
  // Baselines written: the file, the answer's canonical text unmasked and
  // the text written.
  struct Written {
    std::string file, canonical, text;
  };
  std::vector<Written> written_;
};

}  // namespace runner
