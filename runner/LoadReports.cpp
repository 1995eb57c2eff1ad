// The figures of load tests: the table at the end, JSON, JUnit and JMeter's
// CSV samples.
#include <cstdio>
#include <sstream>

#include "LoadRun.h"
#include "ReportText.h"

namespace runner {

namespace {

// The text is built in 64 bytes with its terminator, so a number longer than 63 characters is cut
// short, not overrun.
std::string Fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// Latencies are held in whole microseconds and divided as a double, so the fraction survives:
// 212400 gives 212.4.
double Ms(std::uint64_t micros) { return static_cast<double>(micros) / 1000.0; }

// A line of 0 means the figures belong to no single call, as with the total, and the name then
// stands alone.
std::string RowName(const LoadFigures& f) {
  return f.pos.line > 0 ? f.function + " (line " + std::to_string(f.pos.line) + ")" : f.function;
}

// A run that lasted no time has rate 0. Dividing would give infinity or NaN, which JSON cannot
// hold.
double Rate(const LoadFigures& f, double seconds) {
  return seconds > 0 ? static_cast<double>(f.requests) / seconds : 0;
}

// Makes one JSON object, used alike for a step and for the total. Times are converted from
// microseconds to milliseconds here, and the rate is worked out from `seconds`, the length of the
// whole run.
std::string FiguresJson(const LoadFigures& f, double seconds) {
  std::ostringstream out;
  const LatencyHistogram& l = f.latency;
  out << "{\"function\": " << Json(f.function) << ", \"at\": " << Json(f.pos.line ? f.pos.Text() : "")
      << ", \"requests\": " << f.requests << ", \"rate\": " << Fixed(Rate(f, seconds), 3)
      << ", \"errors\": {\"total\": " << f.Errors();
  // The index doubles as the enum value, so kErrorKinds must match the number of ErrorKind entries
  // and these must count up from 0.
  for (std::size_t k = 0; k < kErrorKinds; ++k)
    out << ", " << Json(ErrorKindName(static_cast<ErrorKind>(k))) << ": " << f.errors[k];
  out << "}, \"latencyMs\": {\"min\": " << Fixed(Ms(l.Min()), 3) << ", \"mean\": " << Fixed(l.Mean() / 1000, 3)
      << ", \"p50\": " << Fixed(Ms(l.Percentile(0.5)), 3) << ", \"p90\": " << Fixed(Ms(l.Percentile(0.9)), 3)
      << ", \"p95\": " << Fixed(Ms(l.Percentile(0.95)), 3) << ", \"p99\": " << Fixed(Ms(l.Percentile(0.99)), 3)
      << ", \"max\": " << Fixed(Ms(l.Max()), 3) << "}, \"bytesSent\": " << f.bytesSent
      << ", \"bytesReceived\": " << f.bytesReceived << "}";
  return out.str();
}

// A field is quoted only when it holds a comma, a quote or a line break, and quotes inside it are
// doubled: a,"b" becomes "a,""b""".
std::string Csv(const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string out = "\"";
  for (char c : field) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace

std::string LoadTable(const LoadSummary& summary) {
  std::ostringstream out;
  // Shared by the heading and the rows: the heading must be written out before the first call of
  // `row` overwrites it.
  char line[512];
  // The column widths repeat those of the format in `row`; change both together or the columns no
  // longer line up.
  std::snprintf(line, sizeof line, "%-28s %9s %9s %8s %9s %9s %9s %9s %9s %9s\n", "call", "requests", "req/s",
                "errors", "min ms", "p50 ms", "p90 ms", "p95 ms", "p99 ms", "max ms");
  out << summary.file << ": " << summary.scenario << " - " << summary.users << " users";
  if (summary.rate > 0) out << ", " << Fixed(summary.rate, 1) << "/s";
  out << ", " << Fixed(summary.seconds, 1) << " s" << (summary.cancelled ? " (cancelled)" : "") << "\n" << line;
  // %-28s pads a short name but does not cut a long one, so the name is cut to 28 characters first
  // to keep the numbers in their columns.
  const auto row = [&](const LoadFigures& f) {
    const LatencyHistogram& l = f.latency;
    std::snprintf(line, sizeof line, "%-28s %9llu %9.1f %8llu %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f\n",
                  RowName(f).substr(0, 28).c_str(), static_cast<unsigned long long>(f.requests),
                  Rate(f, summary.seconds), static_cast<unsigned long long>(f.Errors()), Ms(l.Min()),
                  Ms(l.Percentile(0.5)), Ms(l.Percentile(0.9)), Ms(l.Percentile(0.95)), Ms(l.Percentile(0.99)),
                  Ms(l.Max()));
    out << line;
  };
  // Steps that made no request are left out, but the total is printed even when it is all zeros.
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
  // Iterations are dropped only when they start at a set rate, so a run without one has no such
  // line.
  if (summary.rate > 0) out << "dropped: " << summary.dropped << " (no user free when due)\n";
  out << "bytes sent " << t.bytesSent << ", received " << t.bytesReceived << "\n";
  for (const ThresholdResult& r : summary.thresholds)
    out << (r.held ? "  held     " : "  BREACHED ") << "threshold " << r.Text() << "\n";
  return out.str();
}

std::string LoadJson(const std::vector<LoadSummary>& runs) {
  std::ostringstream out;
  out << "{\"loadTests\": [";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const LoadSummary& s = runs[i];
    out << (i ? ",\n" : "\n") << " {\"file\": " << Json(s.file) << ", \"scenario\": " << Json(s.scenario)
        << ", \"startedAt\": " << Json(s.startedAt) << ", \"users\": " << s.users << ", \"rate\": " << Fixed(s.rate, 3)
        << ", \"seconds\": " << Fixed(s.seconds, 3) << ", \"dropped\": " << s.dropped
        << ", \"cancelled\": " << (s.cancelled ? "true" : "false") << ",\n  \"total\": " << FiguresJson(s.total, s.seconds)
        << ",\n  \"steps\": [";
    // The index cannot tell where a comma goes, since steps without requests are skipped: if step
    // 0 is skipped, step 1 must still open the list without one.
    bool first = true;
    for (const LoadFigures& f : s.steps) {
      if (!f.requests) continue;
      out << (first ? "\n   " : ",\n   ") << FiguresJson(f, s.seconds);
      first = false;
    }
    out << "],\n  \"seconds_series\": [";
    for (std::size_t k = 0; k < s.series.size(); ++k) {
      // These percentiles are in milliseconds already, unlike the histogram's, so they do not go
      // through Ms.
      const LoadSecond& sec = s.series[k];
      out << (k ? ", " : "") << "{\"second\": " << k << ", \"requests\": " << sec.requests
          << ", \"errors\": " << sec.errors << ", \"p50\": " << Fixed(sec.p50, 3) << ", \"p90\": " << Fixed(sec.p90, 3)
          << ", \"p99\": " << Fixed(sec.p99, 3) << "}";
    }
    out << "],\n  \"thresholds\": [";
    for (std::size_t k = 0; k < s.thresholds.size(); ++k) {
      const ThresholdResult& r = s.thresholds[k];
      out << (k ? ", " : "") << "{\"threshold\": " << Json(r.threshold.text) << ", \"at\": " << Json(r.threshold.pos.Text())
          << ", \"actual\": " << Fixed(r.actual, 3) << ", \"held\": " << (r.held ? "true" : "false") << "}";
    }
    out << "]}";
  }
  // With no runs this still closes a valid document, holding an empty list.
  out << "\n]}\n";
  return out.str();
}

// Goes over the runs twice, because the opening testsuites tag carries the counts of all suites. A
// breached threshold counts as a failure, never as an error, so errors is written as 0.
std::string LoadJUnit(const std::vector<LoadSummary>& runs) {
  std::ostringstream out;
  int tests = 0, failures = 0;
  for (const LoadSummary& s : runs)
    for (const ThresholdResult& r : s.thresholds) {
      ++tests;
      failures += r.held ? 0 : 1;
    }
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"qor-run load\" tests=\"" << tests
      << "\" failures=\"" << failures << "\" errors=\"0\">\n";
  for (const LoadSummary& s : runs) {
    int suiteFailures = 0;
    for (const ThresholdResult& r : s.thresholds) suiteFailures += r.held ? 0 : 1;
    // A run without thresholds still gets its suite, with tests 0.
    out << "  <testsuite name=\"" << Xml(s.file + ": " + s.scenario + " (load)") << "\" tests=\"" << s.thresholds.size()
        << "\" failures=\"" << suiteFailures << "\" errors=\"0\" skipped=\"0\" time=\"" << Fixed(s.seconds, 3)
        << "\" timestamp=\"" << Xml(s.startedAt) << "\">\n";
    // A threshold has no duration of its own, so each testcase carries the time of the whole run.
    for (const ThresholdResult& r : s.thresholds) {
      out << "    <testcase classname=\"" << Xml(s.scenario) << "\" name=\"" << Xml("threshold " + r.threshold.text)
          << "\" file=\"" << Xml(s.file) << "\" line=\"" << r.threshold.pos.line << "\" time=\""
          << Fixed(s.seconds, 3) << "\">";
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

std::string JMeterCsvHeader() {
  return "timeStamp,elapsed,label,responseCode,responseMessage,threadName,dataType,success,failureMessage,bytes,"
         "sentBytes,grpThreads,allThreads,URL,Latency,IdleTime,Connect\n";
}

// The values must stay in the order of JMeterCsvHeader, 17 in all; a column added to one has to be
// added to the other.
std::string JMeterCsvRow(const LoadSample& s) {
  std::ostringstream out;
  // Rounds to the nearest whole millisecond by adding a half and cutting: 212.4 gives 212 and
  // 212.5 gives 213. This holds for values of zero or more.
  const auto whole = [](double ms) { return static_cast<long long>(ms + 0.5); };
  // Status 0 means no HTTP answer came, and words take the code's place. A success writes OK and
  // an empty failure message whatever s.message holds; a failure puts s.message in both columns.
  // The active users fill both the group and the overall thread count, and idle time is written as
  // 0.
  out << s.startedMs << "," << whole(s.elapsedMs) << "," << Csv(s.label) << ","
      << (s.httpStatus ? std::to_string(s.httpStatus) : std::string("Non HTTP response code")) << ","
      << Csv(s.success ? "OK" : s.message) << "," << Csv(s.threadName) << ",text," << (s.success ? "true" : "false")
      << "," << Csv(s.success ? "" : s.message) << "," << s.bytes << "," << s.sentBytes << "," << s.activeUsers << ","
      << s.activeUsers << "," << Csv(s.url) << "," << whole(s.firstByteMs) << ",0," << whole(s.connectMs) << "\n";
  return out.str();
}

}  // namespace runner
