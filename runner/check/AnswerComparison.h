#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Two services' answers to the same request, compared in the baselines'
// canonical form: what an A/B run checks each step by.
namespace runner {

struct CompareRules {
  std::vector<std::string> ignore;  // XPaths whose nodes do not count
  double tolerance = 0;             // numbers this close are the same
  // Lists whose order may differ: the elements an XPath selects, matched by
  // the text of a child (the key; empty: by their whole form).
  std::vector<std::pair<std::string, std::string>> unordered;
};

// Reads one `ignore` rule: an XPath, "numeric-tolerance 0.001" or
// "order-insensitive //patient [by patientid]" (the words as one text or as
// `words`, taken from the front). False and `error` when it is not one.
bool AddCompareRule(std::vector<std::string>& words, CompareRules& rules, std::string& error);

struct AnswerComparison {
  bool same = true;
  std::string diff;                // unified, A before B; empty when the same
  std::vector<std::string> paths;  // where they differ ("//patient/nhsnumber"), each once
  std::vector<std::string> seen;   // every path either answer holds, each once
  std::string error;               // a rule that could not be applied
};

// `volatilePaths` are ignored besides the rules' own (the token, a step's
// secret captures). An answer that is not XML is compared as text.
AnswerComparison CompareAnswerPair(const std::string& a, const std::string& b, const CompareRules& rules,
                                   const std::vector<std::string>& volatilePaths, const std::string& nameA,
                                   const std::string& nameB);

// Whether two lines are equal but for numbers at most `tolerance` apart.
bool CloseEnough(std::string_view a, std::string_view b, double tolerance);

}  // namespace runner
