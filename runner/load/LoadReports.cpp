// The figures of load tests: the table at the end, JSON, JUnit and JMeter's
// CSV samples.
#include <cstdio>
#include <sstream>

#include "runner/load/LoadRun.h"
#include "runner/reports/ReportText.h"

namespace runner {

namespace {

// Fixed decimals and no exponent, whatever the size of the value: Fixed(12.3456, 2) gives 12.35.
std::string Fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

double Ms(std::uint64_t micros) { return static_cast<double>(micros) / 1000.0; }

// The step's own name wins over the function it calls. The line number tells apart two steps that
// call the same function; figures without a position, whose line is 0, get the bare label.
std::string RowName(const LoadFigures& f) {
  const std::string& label = f.name.empty() ? f.function : f.name;
  return f.pos.line > 0 ? label + " (line " + std::to_string(f.pos.line) + ")" : label;
}

// Answered calls a second: refused or cut calls say nothing of the service.
double Rate(const LoadFigures& f, double seconds) {
  // A run of no length gives 0; the division would give inf or nan, which JSON has no way to
  // write.
  return seconds > 0 ? static_cast<double>(f.answered) / seconds : 0;
}

// One object of figures, the same for a run's total and for each of its steps. The histogram holds
// microseconds: whole values go through Ms, while the mean is already a double and is divided by
// 1000 here.
std::string FiguresJson(const LoadFigures& f, double seconds) {
  std::ostringstream out;
  const LatencyHistogram& l = f.latency;
  out << "{\"function\": " << Json(f.function) << ", \"name\": " << Json(f.name) << ", \"at\": " << Json(f.pos.line ? f.pos.Text() : "")
      << ", \"requests\": " << f.requests << ", \"answered\": " << f.answered
      << ", \"rate\": " << Fixed(Rate(f, seconds), 3)
      << ", \"errors\": {\"total\": " << f.Errors();
  // Kinds without errors are written too, as 0, so that a reader finds the same keys in each
  // object.
  for (std::size_t k = 0; k < kErrorKinds; ++k)
    out << ", " << Json(ErrorKindName(static_cast<ErrorKind>(k))) << ": " << f.errors[k];
  out << "}, \"latencyMs\": {\"min\": " << Fixed(Ms(l.Min()), 3) << ", \"mean\": " << Fixed(l.Mean() / 1000, 3)
      << ", \"p50\": " << Fixed(Ms(l.Percentile(0.5)), 3) << ", \"p90\": " << Fixed(Ms(l.Percentile(0.9)), 3)
      << ", \"p95\": " << Fixed(Ms(l.Percentile(0.95)), 3) << ", \"p99\": " << Fixed(Ms(l.Percentile(0.99)), 3)
      << ", \"max\": " << Fixed(Ms(l.Max()), 3) << "}, \"bytesSent\": " << f.bytesSent
      << ", \"bytesReceived\": " << f.bytesReceived << "}";
  return out.str();
}

// Quotes a field only if it holds a comma, a quote or a line break, and doubles the quotes inside:
// say "hi" becomes "say ""hi""". Other fields pass unchanged.
std::string Csv(const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string out = "\"";
  for (char c : field) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace

// The plain text report: a heading, one row per step, the total, then errors, schedule, warnings,
// bytes and thresholds. LoadJUnit also puts it in the body of a failed run, so a change of layout
// shows there as well.
std::string LoadTable(const LoadSummary& summary) {
  std::ostringstream out;
  char line[512];
  // The column widths here and in the row format below must agree. Header and rows share the
  // buffer `line`, so the header has to be streamed before the first row overwrites it.
  std::snprintf(line, sizeof line, "%-28s %9s %9s %8s %9s %9s %9s %9s %9s %9s\n", "call", "requests", "req/s",
                "errors", "min ms", "p50 ms", "p90 ms", "p95 ms", "p99 ms", "max ms");
  out << summary.file << ": " << summary.scenario << " - " << summary.users << " users";
  if (summary.rate > 0) out << ", " << Fixed(summary.rate, 1) << "/s";
  out << ", " << Fixed(summary.seconds, 1) << " s" << (summary.cancelled ? " (cancelled)" : "") << "\n" << line;
  const auto row = [&](const LoadFigures& f) {
    const LatencyHistogram& l = f.latency;
    // The name is cut to 28 bytes, the width of its column; a longer one would push the figures of
    // its row out of line.
    std::snprintf(line, sizeof line, "%-28s %9llu %9.1f %8llu %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f\n",
                  RowName(f).substr(0, 28).c_str(), static_cast<unsigned long long>(f.requests),
                  Rate(f, summary.seconds), static_cast<unsigned long long>(f.Errors()), Ms(l.Min()),
                  Ms(l.Percentile(0.5)), Ms(l.Percentile(0.9)), Ms(l.Percentile(0.95)), Ms(l.Percentile(0.99)),
                  Ms(l.Max()));
    out << line;
  };
  // Steps that made no call are left out, while the total is printed even when it is all zeros.
  for (const LoadFigures& f : summary.steps)
    if (f.requests) row(f);
  row(summary.total);
  const LoadFigures& t = summary.total;
  if (t.Errors()) {
    out << "errors:";
    for (std::size_t k = 0; k < kErrorKinds; ++k)
      if (t.errors[k]) out << " " << ErrorKindName(static_cast<ErrorKind>(k)) << " " << t.errors[k];
    out << "\n";
  }
  if (summary.rate > 0) out << "dropped: " << summary.dropped << " (no user free when due)\n";
  // The count is checked as well, because a histogram without values answers 0 for each percentile
  // and would look like a perfect schedule. The lag is kept in microseconds: 1500 prints as 1.50
  // ms.
  if (summary.rate > 0 && summary.scheduleLag.Count()) {
    const LatencyHistogram& lag = summary.scheduleLag;
    out << "schedule lag: p50 " << Fixed(lag.Percentile(0.5) / 1000.0, 2) << " ms, p90 "
        << Fixed(lag.Percentile(0.9) / 1000.0, 2) << " ms, p99 " << Fixed(lag.Percentile(0.99) / 1000.0, 2)
        << " ms, max " << Fixed(static_cast<double>(lag.Max()) / 1000.0, 2) << " ms (" << lag.Count()
        << " iterations started)\n";
  }
  out << LoadWarnings(summary);
  out << "bytes sent " << t.bytesSent << ", received " << t.bytesReceived << "\n";
  for (const ThresholdResult& r : summary.thresholds)
    out << (r.held ? "  held     " : "  BREACHED ") << "threshold " << r.Text() << "\n";
  return out.str();
}

// Remarks on runs whose figures could mislead, shared by the text table and the HTML page. Each
// remark ends with its own line break, so callers add none; the result is empty when there is
// nothing to say.
std::string LoadWarnings(const LoadSummary& summary) {
  std::string out;
  const LoadFigures& t = summary.total;
  if (summary.stuckUsers > 0)
    out += "stuck: " + std::to_string(summary.stuckUsers) + " calls still in flight at the end got no answer " +
           "within the 10 s grace and were cut\n";
  // The test for no calls has to come first: with 0 requests and 0 errors the second test would
  // hold too, and would report that every one of the 0 calls was an error.
  if (t.requests == 0) out += "no call was made: the run tested nothing\n";
  else if (t.Errors() == t.requests)
    out += "no call got through: every one of the " + std::to_string(t.requests) + " calls was an error\n";
  return out;
}

// Writes the runs in the order given, as one document built by hand: names and messages go through
// Json for quoting, and separators are put before an element, not after it. Without runs the array
// is empty and the document still valid.
std::string LoadJson(const std::vector<LoadSummary>& runs) {
  std::ostringstream out;
  out << "{\"loadTests\": [";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const LoadSummary& s = runs[i];
    out << (i ? ",\n" : "\n") << " {\"file\": " << Json(s.file) << ", \"scenario\": " << Json(s.scenario)
        << ", \"startedAt\": " << Json(s.startedAt) << ", \"users\": " << s.users << ", \"rate\": " << Fixed(s.rate, 3)
        << ", \"seconds\": " << Fixed(s.seconds, 3) << ", \"dropped\": " << s.dropped
        << ", \"scheduleLagMs\": {\"count\": " << s.scheduleLag.Count() << ", \"p50\": "
        << Fixed(s.scheduleLag.Percentile(0.5) / 1000.0, 3) << ", \"p90\": " << Fixed(s.scheduleLag.Percentile(0.9) / 1000.0, 3)
        << ", \"p99\": " << Fixed(s.scheduleLag.Percentile(0.99) / 1000.0, 3) << ", \"max\": "
        << Fixed(static_cast<double>(s.scheduleLag.Max()) / 1000.0, 3) << "}"
        << ", \"cancelled\": " << (s.cancelled ? "true" : "false") << ", \"usersStarted\": " << s.usersStarted
        << ", \"stuckCalls\": " << s.stuckUsers << ",\n  \"firstErrors\": {";
    // Kinds without a message are skipped, so the index cannot tell whether a comma is due. If
    // only the third kind has a message, k is 2 there and a test on k would put a comma first.
    bool firstKind = true;
    for (std::size_t k = 0; k < kErrorKinds; ++k) {
      if (s.firstErrors[k].empty()) continue;
      out << (firstKind ? "" : ", ") << Json(ErrorKindName(static_cast<ErrorKind>(k))) << ": " << Json(s.firstErrors[k]);
      firstKind = false;
    }
    out << "},\n  \"total\": " << FiguresJson(s.total, s.seconds)
        << ",\n  \"steps\": [";
    // A flag again instead of an index, since steps without calls are skipped.
    bool first = true;
    for (const LoadFigures& f : s.steps) {
      if (!f.requests) continue;
      out << (first ? "\n   " : ",\n   ") << FiguresJson(f, s.seconds);
      first = false;
    }
    out << "],\n  \"seconds_series\": [";
    for (std::size_t k = 0; k < s.series.size(); ++k) {
      // A second's number is its place in the series. Its percentiles are written as they stand,
      // in milliseconds, unlike those of the histograms above, which are divided by 1000.
      const LoadSecond& sec = s.series[k];
      out << (k ? ", " : "") << "{\"second\": " << k << ", \"requests\": " << sec.requests
          << ", \"errors\": " << sec.errors << ", \"p50\": " << Fixed(sec.p50, 3) << ", \"p90\": " << Fixed(sec.p90, 3)
          << ", \"p99\": " << Fixed(sec.p99, 3) << "}";
    }
    out << "],\n  \"thresholds\": [";
    for (std::size_t k = 0; k < s.thresholds.size(); ++k) {
      const ThresholdResult& r = s.thresholds[k];
      // A threshold that was not judged has null for its actual value, so that no number passes
      // for a measurement; whether it held is written either way.
      out << (k ? ", " : "") << "{\"threshold\": " << Json(r.threshold.text) << ", \"at\": " << Json(r.threshold.pos.Text())
          << ", \"actual\": " << (r.judged ? Fixed(r.actual, 3) : std::string("null"))
          << ", \"held\": " << (r.held ? "true" : "false") << "}";
    }
    out << "]}";
  }
  out << "\n]}\n";
  return out.str();
}

// Why the run's own testcase fails, or "" when it passes.
static std::string RunProblem(const LoadSummary& s) {
  // Being cancelled takes precedence over calls cut at the end; failed calls, or the lack of any
  // call, are then added after a semicolon. A cancelled run with 5 errors in 200 calls gives "the
  // run was cancelled; 5 of 200 calls failed (...)", with the count of each kind in the brackets.
  // A single error is enough to fail the run, even if its thresholds held.
  std::string problem;
  if (s.cancelled) problem = "the run was cancelled";
  else if (s.stuckUsers > 0) problem = std::to_string(s.stuckUsers) + " calls were cut at the end";
  const LoadFigures& t = s.total;
  if (t.Errors()) {
    std::string kinds;
    for (std::size_t k = 0; k < kErrorKinds; ++k)
      if (t.errors[k]) kinds += (kinds.empty() ? "" : ", ") + std::string(ErrorKindName(static_cast<ErrorKind>(k))) + " " + std::to_string(t.errors[k]);
    problem += (problem.empty() ? "" : "; ") + std::to_string(t.Errors()) + " of " + std::to_string(t.requests) +
               " calls failed (" + kinds + ")";
  } else if (t.requests == 0) {
    problem += (problem.empty() ? "" : "; ") + std::string("no call was made");
  }
  return problem;
}

// Makes one suite per run, with a testcase for the run itself and one for each threshold: a run
// with 3 thresholds counts as 4 tests. A run can fail while its thresholds hold, and the other way
// round.
std::string LoadJUnit(const std::vector<LoadSummary>& runs) {
  std::ostringstream out;
  std::size_t tests = 0, failures = 0;
  double seconds = 0;
  // The root element carries the sums and is written first, so the runs are walked once for
  // counting and again for writing. Both walks must count alike, or the root would contradict its
  // suites.
  for (const LoadSummary& s : runs) {
    tests += 1 + s.thresholds.size();
    failures += RunProblem(s).empty() ? 0 : 1;
    for (const ThresholdResult& r : s.thresholds) failures += r.held ? 0 : 1;
    seconds += s.seconds;
    for (const ThresholdResult& r : s.thresholds) seconds += r.seconds;
  }
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"qor-run load\" tests=\"" << tests
      << "\" failures=\"" << failures << "\" errors=\"0\" time=\"" << Fixed(seconds, 3) << "\">\n";
  for (const LoadSummary& s : runs) {
    const std::string problem = RunProblem(s);
    // The same rules as in the sums above: one failure for the run's problem and one for each
    // threshold that did not hold.
    std::size_t suiteFailures = problem.empty() ? 0 : 1;
    double suiteSeconds = s.seconds;
    for (const ThresholdResult& r : s.thresholds) {
      suiteFailures += r.held ? 0 : 1;
      suiteSeconds += r.seconds;
    }
    // Problems of the run and breached thresholds are both reported as failures, so the errors
    // attribute stays 0. Attribute values go through Xml with its default, element content with
    // false; new output should keep to that split.
    out << "  <testsuite name=\"" << Xml(s.file + ": " + s.scenario + " (load)") << "\" tests=\""
        << 1 + s.thresholds.size() << "\" failures=\"" << suiteFailures << "\" errors=\"0\" skipped=\"0\" time=\""
        << Fixed(suiteSeconds, 3) << "\" timestamp=\"" << Xml(s.startedAt) << "\">\n";
    // The run itself carries the run's time; each threshold its own
    // evaluation's, so that the testcases add up to the suite.
    out << "    <testcase classname=\"" << Xml(s.scenario) << "\" name=\"load run\" time=\"" << Fixed(s.seconds, 3)
        << "\">";
    // The message has the reason in one line, the body the full table, so that the figures can be
    // read from the test report alone. A run without a problem gets an empty testcase.
    if (!problem.empty())
      out << "\n      <failure message=\"" << Xml(problem) << "\" type=\"load\">" << Xml(LoadTable(s), false)
          << "</failure>\n    ";
    out << "</testcase>\n";
    for (const ThresholdResult& r : s.thresholds) {
      out << "    <testcase classname=\"" << Xml(s.scenario) << "\" name=\"" << Xml("threshold " + r.threshold.text)
          << "\" time=\"" << Fixed(r.seconds, 3) << "\">";
      // The body repeats the message with the threshold's position in front, which leads back to
      // the place in the scenario.
      if (!r.held)
        out << "\n      <failure message=\"" << Xml("threshold breached: " + r.Text()) << "\" type=\"threshold\">"
            << Xml(r.threshold.pos.Text() + ": threshold " + r.Text(), false) << "</failure>\n    ";
      out << "</testcase>\n";
    }
    out << "  </testsuite>\n";
  }
  out << "</testsuites>\n";
  return out.str();
}

namespace {

// A line chart as inline SVG: one line per series over the run's seconds.
// Errors are red, and red is theirs alone.
struct Line {
  std::string name;
  // The index is the second, counted from 0, and the value is in the chart's unit.
  std::vector<double> values;
  // Borrowed, not copied: the text must outlive the Chart call, as a string literal does.
  const char* colour;
};

// Scales all lines to one pair of axes: the longest line sets the width in time, the greatest
// value the height. The plot is 650 wide and 132 high, what is left of 720 by 180 after the
// margins.
std::string Chart(const std::string& title, const std::string& unit, const std::vector<Line>& lines) {
  constexpr double kWidth = 720, kHeight = 180, kLeft = 60, kBottom = 24, kTop = 24;
  std::size_t points = 0;
  double top = 0;
  for (const Line& line : lines) {
    points = std::max(points, line.values.size());
    for (double v : line.values) top = std::max(top, v);
  }
  // With no values, or only zeros, y would divide by zero; a top of 1 draws zeros along the bottom
  // axis instead.
  if (top <= 0) top = 1;
  const double plotW = kWidth - kLeft - 10, plotH = kHeight - kTop - kBottom;
  // Spreads the points evenly from edge to edge: of 11 points, number 5 is at 60 + 650 * 5 / 10 =
  // 385. A single point sits at the left edge, since points - 1 would be a divisor of 0.
  const auto x = [&](std::size_t i) { return kLeft + (points > 1 ? plotW * static_cast<double>(i) / static_cast<double>(points - 1) : 0); };
  // SVG counts y downwards, hence 1 - v / top: the greatest value is at 24, zero at 156, and half
  // the greatest at 90.
  const auto y = [&](double v) { return kTop + plotH * (1 - v / top); };
  std::ostringstream svg;
  // The axes, their end labels and the unit. The top label has two decimals below 10, since a
  // greatest value of 0.42 would otherwise be labelled 0.
  svg << "<figure><figcaption>" << Xml(title, false) << "</figcaption><svg xmlns=\"http://www.w3.org/2000/svg\" "
      << "width=\"" << kWidth << "\" height=\"" << kHeight << "\" role=\"img\" aria-label=\"" << Xml(title) << "\">"
      << "<line x1=\"" << kLeft << "\" y1=\"" << kTop + plotH << "\" x2=\"" << kLeft + plotW << "\" y2=\""
      << kTop + plotH << "\" stroke=\"#888\"/><line x1=\"" << kLeft << "\" y1=\"" << kTop << "\" x2=\"" << kLeft
      << "\" y2=\"" << kTop + plotH << "\" stroke=\"#888\"/>"
      << "<text x=\"" << kLeft - 4 << "\" y=\"" << kTop + 4 << "\" text-anchor=\"end\">" << Fixed(top, top < 10 ? 2 : 0)
      << "</text><text x=\"" << kLeft - 4 << "\" y=\"" << kTop + plotH << "\" text-anchor=\"end\">0</text>"
      << "<text x=\"" << kLeft << "\" y=\"" << kHeight - 6 << "\">0 s</text><text x=\"" << kLeft + plotW
      << "\" y=\"" << kHeight - 6 << "\" text-anchor=\"end\">" << (points ? points - 1 : 0) << " s</text>"
      << "<text x=\"" << kLeft + 4 << "\" y=\"" << kTop - 8 << "\">" << Xml(unit, false) << "</text>";
  // Each line is drawn with its name above the plot in the same colour, as the legend. The names
  // start at 120, 210, 300 and so on, which leaves 90 units for each.
  for (std::size_t l = 0; l < lines.size(); ++l) {
    const auto& [name, values, colour] = lines[l];
    svg << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"1.5\" points=\"";
    for (std::size_t i = 0; i < values.size(); ++i) svg << (i ? " " : "") << Fixed(x(i), 1) << "," << Fixed(y(values[i]), 1);
    svg << "\"><title>" << Xml(name, false) << "</title></polyline>"
        << "<text x=\"" << kLeft + 60 + 90 * static_cast<double>(l) << "\" y=\"" << kTop - 8 << "\" fill=\""
        << colour << "\">" << Xml(name, false) << "</text>";
  }
  svg << "</svg></figure>\n";
  return svg.str();
}

}  // namespace

// Builds a single page with its style and charts inline, so that it can be kept or sent as one
// file. Each run gets its heading, table, thresholds, errors, warnings and three charts, in that
// order.
std::string LoadHtml(const std::vector<LoadSummary>& runs) {
  std::ostringstream out;
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>qor-run load tests</title>\n"
      << "<style>body{font:14px sans-serif;margin:2em}table{border-collapse:collapse}"
      << "td,th{border:1px solid #ccc;padding:2px 8px;text-align:right}td:first-child,th:first-child{text-align:left}"
      << ".breached{color:#b00;font-weight:bold;white-space:pre-line}.note{color:#555}"
      << ".errors th,.errors td{text-align:left}td.message{font-family:monospace;max-width:60em;word-break:break-word}.held{color:#070}figure{margin:1em 0}"
      << "svg text{font:11px sans-serif}figcaption{font-weight:bold}</style></head><body>\n"
      << "<h1>qor-run load tests</h1>\n";
  for (const LoadSummary& s : runs) {
    out << "<h2>" << Xml(s.file + ": " + s.scenario, false) << "</h2>\n<p>" << s.users << " users"
        << (s.rate > 0 ? ", " + Fixed(s.rate, 1) + " iterations/s (" + std::to_string(s.dropped) + " dropped; schedule lag p99 " +
                             Fixed(s.scheduleLag.Percentile(0.99) / 1000.0, 2) + " ms)"
                       : "")
        << ", " << Fixed(s.seconds, 1) << " s, started " << Xml(s.startedAt, false)
        << (s.cancelled ? ", cancelled" : "") << "</p>\n<table><tr><th>call</th><th>requests</th><th>req/s</th>"
        << "<th>errors</th><th>min ms</th><th>p50 ms</th><th>p90 ms</th><th>p95 ms</th><th>p99 ms</th><th>max ms</th>"
        << "<th>sent B</th><th>received B</th></tr>\n";
    // The cells must follow the order of the header just written. As in the text table, steps
    // without calls are left out and the total comes last.
    const auto row = [&](const LoadFigures& f) {
      const LatencyHistogram& l = f.latency;
      out << "<tr><td>" << Xml(RowName(f), false) << "</td><td>" << f.requests << "</td><td>"
          << Fixed(Rate(f, s.seconds), 1) << "</td><td>" << f.Errors() << "</td>";
      for (double ms : {Ms(l.Min()), Ms(l.Percentile(0.5)), Ms(l.Percentile(0.9)), Ms(l.Percentile(0.95)),
                        Ms(l.Percentile(0.99)), Ms(l.Max())})
        out << "<td>" << Fixed(ms, 2) << "</td>";
      out << "<td>" << f.bytesSent << "</td><td>" << f.bytesReceived << "</td></tr>\n";
    };
    for (const LoadFigures& f : s.steps)
      if (f.requests) row(f);
    row(s.total);
    out << "</table>\n";
    if (!s.thresholds.empty()) {
      out << "<ul>\n";
      for (const ThresholdResult& r : s.thresholds)
        out << "<li class=\"" << (r.held ? "held" : "breached") << "\">" << (r.held ? "held: " : "BREACHED: ")
            << "threshold " << Xml(r.Text(), false) << "</li>\n";
      out << "</ul>\n";
    }
    {
      const LoadFigures& t = s.total;
      if (t.Errors()) {
        out << "<h3>Errors</h3>\n<table class=\"errors\"><tr><th>kind</th><th>calls</th><th>first message</th></tr>\n";
        // Beside each count stands the first message kept for that kind, as an example of what
        // went wrong; kinds that did not occur get no row.
        for (std::size_t k = 0; k < kErrorKinds; ++k)
          if (t.errors[k])
            out << "<tr><td>" << ErrorKindName(static_cast<ErrorKind>(k)) << "</td><td>" << t.errors[k]
                << "</td><td class=\"message\">" << Xml(s.firstErrors[k], false) << "</td></tr>\n";
        out << "</table>\n";
      }
      const std::string warnings = LoadWarnings(s);
      // The class matters beyond its colour: its pre-line style keeps the line breaks that
      // LoadWarnings puts after each remark, which HTML would otherwise fold into spaces.
      if (!warnings.empty()) out << "<p class=\"breached\">" << Xml(warnings, false) << "</p>\n";
    }
    // Whole seconds only: the last, partial one would look like a collapse.
    const auto whole = static_cast<std::size_t>(s.seconds);
    // A run of 10.4 s with 11 entries draws 10 of them. The smaller of the two is taken because
    // the series may also be shorter than the run, and the loop below must not read past its end.
    const std::size_t drawn = std::min(s.series.size(), whole);
    if (drawn < s.series.size())
      out << "<p class=\"note\">Plots show the " << drawn << " whole seconds; the last "
          << Fixed(s.seconds - static_cast<double>(whole), 1) << " s are in the figures above only.</p>\n";
    // Chart takes one list of values per line, so the records of the seconds are turned into
    // columns here; the same index means the same second in all five.
    std::vector<double> p50, p90, p99, rate, errors;
    for (std::size_t i = 0; i < drawn; ++i) {
      const LoadSecond& sec = s.series[i];
      p50.push_back(sec.p50);
      p90.push_back(sec.p90);
      p99.push_back(sec.p99);
      rate.push_back(static_cast<double>(sec.requests));
      errors.push_back(static_cast<double>(sec.errors));
    }
    // Three charts, because each has a single vertical scale: a handful of errors drawn beside
    // thousands of requests would lie flat on the axis.
    out << Chart("Latency percentiles over time (answered calls)", "ms",
                 {{"p50", p50, "#1f77b4"}, {"p90", p90, "#ff7f0e"}, {"p99", p99, "#9467bd"}})
        << Chart("Throughput over time (answered calls)", "requests/s", {{"answered", rate, "#2ca02c"}})
        << Chart("Errors over time", "errors/s", {{"errors", errors, "#d62728"}});
  }
  out << "</body></html>\n";
  return out.str();
}

// Names 17 columns, in the order in which JMeterCsvRow writes its values; a column added to one
// must be added to the other at the same place.
std::string JMeterCsvHeader() {
  return "timeStamp,elapsed,label,responseCode,responseMessage,threadName,dataType,success,failureMessage,bytes,"
         "sentBytes,grpThreads,allThreads,URL,Latency,IdleTime,Connect\n";
}

std::string JMeterCsvRow(const LoadSample& s) {
  std::ostringstream out;
  // Rounds to the nearest whole millisecond by adding a half before the cast cuts the fraction:
  // 12.4 gives 12 and 12.5 gives 13. This holds for values from 0 up, as durations are.
  const auto whole = [](double ms) { return static_cast<long long>(ms + 0.5); };
  // A status of 0 is replaced by words. A failed sample has its message in both message columns, a
  // good one has OK and an empty field. The count of active users fills both thread columns, and
  // the idle time is a constant 0.
  out << s.startedMs << "," << whole(s.elapsedMs) << "," << Csv(s.label) << ","
      << (s.httpStatus ? std::to_string(s.httpStatus) : std::string("Non HTTP response code")) << ","
      << Csv(s.success ? "OK" : s.message) << "," << Csv(s.threadName) << ",text," << (s.success ? "true" : "false")
      << "," << Csv(s.success ? "" : s.message) << "," << s.bytes << "," << s.sentBytes << "," << s.activeUsers << ","
      << s.activeUsers << "," << Csv(s.url) << "," << whole(s.firstByteMs) << ",0," << whole(s.connectMs) << "\n";
  return out.str();
}

}  // namespace runner
