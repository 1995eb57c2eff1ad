#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/NameValueList.h"

// Writes what was explored in the console as a scenario file: kept
// exchanges become calls that qor-run can repeat.
namespace runner {

// One exchange as kept: its function, its XML argument (password masked)
// and the answer it got.
struct RecordedCall {
  std::string function;
  std::string url;
  std::string argument;
  std::string reply;
  bool replyCut = false;  // only the answer's start was kept
};

struct ScenarioWriteOptions {
  std::string name = "saved";
  // Baseline files beside the scenario, named from this stem: "NAME-2-FindPatient.xml"
  // under `baselineFolder`; none when empty.
  std::string baselineFolder;
};

struct WrittenScenario {
  std::string text;
  // Relative path (as the scenario names it), content.
  std::vector<std::pair<std::string, std::string>> baselines;
  std::size_t calls = 0;  // the calls written; none makes no scenario
};

// One call per recorded exchange, in the order given: parameter values read
// back from the argument, the password as $env{QOR_PASSWORD}, the login's
// token captured, the answer's code expected, and a capture plus $name where a
// later value equals a value of an earlier answer.
WrittenScenario WriteScenario(const std::vector<RecordedCall>& calls, const qor::NameValueList& templates,
                              const ScenarioWriteOptions& options);

// The elements of `answer` that hold text and no elements, each with a
// namespace-free XPath ("/a/b[2]/c", a position where siblings share a
// name), in document order. Nothing for an answer that is not XML.
std::vector<std::pair<std::string, std::string>> LeafValues(const std::string& answer);

// `value` as one word of a scenario line, quoted only when it must be.
std::string ScenarioWord(const std::string& value);

}  // namespace runner
