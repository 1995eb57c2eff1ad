#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ExchangeRecord.h"
#include "Scenario.h"
#include "ScenarioRunner.h"
#include "XPathQuery.h"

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
  // Sets result.outcome from the expects, the captures and the answer;
  // captures are held until KeepCaptures.
  void Check(const Step& step, const qor::ExchangeRecord& record, const std::string& data, StepResult& result);
  // Keeps the captures of a step that passed.
  void KeepCaptures(const Step& step);
  // `text` with every secret learnt so far masked.
  std::string Mask(std::string text) const;
  // From now on each step's last answer up to `most` bytes is kept with its
  // parse, which the same answer again then reuses: a load test's users get
  // the same answers over and over.
  void RememberAnswers(std::size_t most) { rememberUpTo_ = most; }

 private:
  std::string Resolve(const Value& value);
  void AddSecret(const std::string& value);
  void AddOneSecret(const std::string& value);
  std::unique_ptr<ParsedAnswer> ParseAnswer(const Step& step, const std::string& data, std::string& error) const;
  std::shared_ptr<const ParsedAnswer> Parsed(const Step& step, const std::string& data, std::string& error);
  void CheckBaseline(const Expect& e, const AnswerDocument& doc, StepResult& result);

  const Scenario& scenario_;
  const RunOptions& options_;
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
};

}  // namespace runner
