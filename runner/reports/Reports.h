#pragma once

#include <string>
#include <vector>

#include "runner/check/ScenarioRunner.h"

// The run's reports, each a complete text to write to a file.
namespace runner {

// JUnit XML as Jenkins, GitLab and GitHub read it: one testsuite per
// scenario run (per data row), one testcase per step.
std::string JUnitReport(const RunSummary& run);
// TAP version 13, one test per step, failures with a YAML block.
std::string TapReport(const RunSummary& run);
// Every figure of the run.
std::string JsonReport(const RunSummary& run);
// One self-contained page: the steps on a timeline, failures with diffs.
std::string HtmlReport(const RunSummary& run);

// An A/B run's summary line ("A/B: 40 the same, 2 different, ..."), its
// differing paths ("//patient/nhsnumber differs in 412 of 420 answers",
// most first), and a page of the differences grouped by path.
std::string AbSummaryLine(const AbSummary& ab);
std::vector<std::string> AbPathLines(const AbSummary& ab);
std::string AbHtmlReport(const RunSummary& run);

// One line of JSON for a step as it starts ("event": "start") or ends
// ("event": "step", with its outcome, time, failure and the request and
// answer, each cut at kEventTextLimit bytes with "requestCut"/"answerCut").
inline constexpr std::size_t kEventTextLimit = 2 * 1024 * 1024;
std::string StepEventLine(const UnitResult& unit, const StepResult& step, bool done);
// The last line: the run's totals ("event": "end").
std::string EndEventLine(const RunSummary& run);

}  // namespace runner
