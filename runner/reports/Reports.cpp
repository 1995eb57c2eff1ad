/*
 * Turns the results of a run into text: JUnit XML, TAP, JSON and two HTML pages, besides single
 * JSON lines for progress events. Each report function walks the units of a RunSummary and the
 * steps in them, and returns the finished string; nothing is written to disk here. The helpers in
 * the unnamed namespace shape step names, failure texts and certificate lines so that the formats
 * agree with each other. A step refers to its TLS peer by index into the run's tlsPeers, with a
 * negative index for none, so a step can only be reported together with the run it came from. Text
 * from scenarios and servers passes through Xml, Html or Json on its way into those formats.
 */
#include "runner/reports/Reports.h"

#include "core/ExchangeLog.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "runner/reports/ReportText.h"

namespace runner {

// Escapes byte by byte. Bytes from 0x80 up are copied as they are, so UTF-8 text stays intact; the
// loop variable is unsigned because a signed char would make those bytes negative and send them
// into the control character branch.
std::string Xml(const std::string& text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      // An XML parser turns a raw line end or tab inside an attribute into a space, so there they
      // are written as character references. In element text they survive as they are.
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      // Escaped in element text too, since an XML parser reads a raw carriage return as a line
      // feed.
      case '\r': out += "&#13;"; break;
      case '\t': out += attribute ? "&#9;" : "\t"; break;
      default:
        // Control characters are not XML, whatever the escaping.
        if (c < 0x20) out += "?";
        else out += static_cast<char>(c);
    }
  }
  return out;
}

// Builds the quoted string byte by byte and leaves UTF-8 sequences alone. Line ends are escaped,
// so the result is always a single line; the event lines and the TAP blocks depend on that.
std::string Json(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {

// Takes milliseconds and gives seconds with three decimals, the unit of JUnit's time attributes:
// 1500 becomes "1.500".
std::string Seconds(double ms) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", ms / 1000.0);
  return buffer;
}


// Fixed notation with three decimals, never an exponent, so that figures look alike in all the
// reports that use it.
std::string Number(double n) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", n);
  return buffer;
}

// Index 3, function "get" and name "login" give "3 get as login"; without a name it is "3 get".
// The index keeps two calls of one function apart within a unit.
std::string StepName(const StepResult& s) {
  return std::to_string(s.index) + " " + s.function + (s.name.empty() ? "" : " as " + s.name);
}

// Every failing expect of the step, in file order.
std::string FailureText(const StepResult& s) {
  // A step without a list of failures is described by its own position, expectation and actual
  // value instead. FailureMessage and HtmlReport fall back in the same way.
  if (s.failures.empty()) {
    std::string text = s.pos.Text() + ": " + s.expectation + "\nactual: " + s.actual + "\n";
    if (!s.diff.empty()) text += s.diff;
    return text;
  }
  std::string text;
  for (const StepFailure& f : s.failures) {
    text += f.pos.Text() + ": " + f.expectation + "\nactual: " + f.actual + "\n";
    // Ends each diff with a line end, so that the next failure starts on a line of its own.
    if (!f.diff.empty()) text += f.diff + (f.diff.ends_with("\n") ? "" : "\n");
  }
  return text;
}

// Gives a JSON array on one line, "[]" when the step has no failures. Once the text is longer than
// the opening bracket an entry is already there, and the next one needs a comma.
std::string FailuresJson(const StepResult& s) {
  std::string out = "[";
  for (const StepFailure& f : s.failures)
    out += (out.size() > 1 ? ", " : "") + std::string("{\"at\": ") + Json(f.pos.Text()) + ", \"expectation\": " +
           Json(f.expectation) + ", \"actual\": " + Json(f.actual) + ", \"diff\": " + Json(f.diff) + "}";
  return out + "]";
}

// Escapes for element text only: quotes and line ends stay as they are, which keeps the lines of a
// <pre> readable.
std::string Html(const std::string& text) { return Xml(text, false); }


// A testcase's (classname, name), unique within the report and the same in
// every run of the same files: CI servers key their history on it and merge
// or drop testcases that share one.
class CaseNames {
 public:
  // Builds the name from scenario, row, first value and step, then numbers repeats. The count is
  // kept under the name without its suffix, so a second equal case gets " (2)" and a third " (3)".
  // The numbers follow the order of the calls, so one CaseNames must serve the whole report and
  // the steps must come in a fixed order.
  std::pair<std::string, std::string> Of(const UnitResult& u, const StepResult& s) {
    std::string classname = u.file;
    // Drops the four characters of the file extension; other file names are used whole.
    if (classname.ends_with(".qor")) classname.resize(classname.size() - 4);
    std::string name = u.scenario;
    // A row of 0 adds nothing to the name. Row 2 with first value "anna" gives "[row 2: anna]".
    if (u.row > 0) {
      name += " [row " + std::to_string(u.row);
      if (!u.firstValue.empty()) name += ": " + ShortValue(u.firstValue);
      name += "]";
    }
    name += " / " + StepName(s);
    const int n = ++seen_[{classname, name}];
    if (n > 1) name += " (" + std::to_string(n) + ")";
    return {classname, name};
  }

 private:
  // Shortens a value to about 40 bytes without splitting a UTF-8 character.
  static std::string ShortValue(const std::string& value) {
    std::string out;
    for (unsigned char c : value) {
      // Bytes of the form 10xxxxxx continue a character, so the cut waits for the next byte that
      // starts one. After 39 ASCII letters and a two-byte character, 41 bytes are kept before the
      // dots. A value of exactly 40 bytes ends the loop first and gets no dots.
      if (out.size() >= 40 && (c & 0xC0) != 0x80) {
        out += "...";
        break;
      }
      // Control characters become spaces, which keeps the name on one line.
      out += c < 0x20 ? ' ' : static_cast<char>(c);
    }
    return out;
  }
  std::map<std::pair<std::string, std::string>, int> seen_;
};

// Joins the failures with "; " into one short line for the message attribute. Positions and diffs
// are left to FailureText, which fills the element's body.
std::string FailureMessage(const StepResult& s) {
  std::string message;
  for (const StepFailure& f : s.failures)
    message += (message.empty() ? "" : "; ") + f.expectation + ": " + f.actual;
  return message.empty() ? s.expectation + ": " + s.actual : message;
}

// The request and the answer as one text block, each ending in a line end. Empty when the step has
// neither, which the JUnit report takes as a sign to leave out the system-out element.
std::string Evidence(const StepResult& s) {
  if (s.request.empty() && s.answer.empty()) return {};
  return "request:\n" + s.request + (s.request.ends_with("\n") ? "" : "\n") + "answer:\n" + s.answer +
         (s.answer.ends_with("\n") ? "" : "\n");
}

// One line for a certificate; the names part is left out when there are none.
std::string CertificateLine(const qor::CertificateSummary& c) {
  return "subject " + c.subject + ", issuer " + c.issuer + ", valid " + c.notBefore + " to " + c.notAfter +
         (c.names.empty() ? std::string() : ", names " + c.names) + ", SHA-256 " + c.sha256;
}

// The peer's lines as the trace gives them: "server certificate: ...",
// "chain 1: ...", "client certificate: subject ...", "certificate not checked".
std::vector<std::pair<std::string, std::string>> PeerLines(const TlsPeerUsed& p) {
  // Gives pairs of label and text. The first certificate of the chain is the server's own, and the
  // later ones are numbered from 1. HtmlReport looks for the label "insecure" to highlight that
  // line, so the two must change together.
  std::vector<std::pair<std::string, std::string>> lines;
  for (std::size_t i = 0; i < p.chain.size(); ++i)
    lines.emplace_back(i == 0 ? "server certificate" : "chain " + std::to_string(i), CertificateLine(p.chain[i]));
  if (!p.clientCertificate.empty()) lines.emplace_back("client certificate", "subject " + p.clientCertificate);
  if (p.unchecked) lines.emplace_back("insecure", std::string(qor::kCertificateNotChecked));
  return lines;
}

// The peers a unit's steps met, in the order first met.
std::vector<int> PeersOf(const UnitResult& u) {
  std::vector<int> peers;
  for (const StepResult& s : u.steps)
    if (s.tlsPeer >= 0 && std::find(peers.begin(), peers.end(), s.tlsPeer) == peers.end()) peers.push_back(s.tlsPeer);
  return peers;
}

// Writes the peers in the order of run.tlsPeers, without skipping any, because the steps in the
// JSON report refer to them by position. "certificateChecked" is the opposite of the `unchecked`
// flag.
std::string PeersJson(const RunSummary& run) {
  std::string out = "[";
  for (std::size_t i = 0; i < run.tlsPeers.size(); ++i) {
    const TlsPeerUsed& p = run.tlsPeers[i];
    out += std::string(i ? ",\n" : "\n") + "    {\"host\": " + Json(p.host) + ", \"serverChain\": [";
    for (std::size_t c = 0; c < p.chain.size(); ++c) {
      const qor::CertificateSummary& k = p.chain[c];
      out += std::string(c ? ", " : "") + "{\"subject\": " + Json(k.subject) + ", \"issuer\": " + Json(k.issuer) +
             ", \"notBefore\": " + Json(k.notBefore) + ", \"notAfter\": " + Json(k.notAfter) +
             ", \"sha256\": " + Json(k.sha256) + ", \"names\": " + Json(k.names) + "}";
    }
    out += "], \"clientCertificate\": " + Json(p.clientCertificate) +
           ", \"certificateChecked\": " + (p.unchecked ? "false" : "true") + "}";
  }
  return out + (run.tlsPeers.empty() ? "]" : "\n  ]");
}

}  // namespace

// Writes one testsuite for each unit and one testcase for each step. A cancelled run gets an extra
// suite with a single error, so that a CI server does not take the shortened run for a passing
// one.
std::string JUnitReport(const RunSummary& run) {
  std::ostringstream out;
  // Starts at 1 for a cancelled run to count the extra testcase written at the end; the errors
  // total in the root element gets the same addition.
  int tests = run.cancelled ? 1 : 0;
  for (const UnitResult& u : run.units) tests += static_cast<int>(u.steps.size());
  // The attributes every published form of the JUnit schema CI servers
  // validate with allows (skipped only on testsuite).
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out << "<testsuites name=\"qor-run\" tests=\"" << tests << "\" failures=\"" << run.failed << "\" errors=\""
      << run.errors + (run.cancelled ? 1 : 0) << "\" time=\"" << Seconds(run.ms) << "\">\n";
  // Suite names are unique: a name that comes back (two files with one
  // scenario name) gets its file in front.
  std::map<std::string, int> seen;
  // The names are counted in a pass of their own, since the first suite must already know whether
  // its name comes back later.
  for (const UnitResult& u : run.units) ++seen[u.name];
  CaseNames names;
  for (const UnitResult& u : run.units) {
    int failures = 0, errors = 0, skipped = 0;
    for (const StepResult& s : u.steps) {
      // Each comparison adds 0 or 1. Passed steps have no counter, as the schema derives them from
      // the total.
      failures += s.outcome == Outcome::Failed;
      errors += s.outcome == Outcome::Error;
      skipped += s.outcome == Outcome::Skipped;
    }
    const std::string name = seen[u.name] > 1 ? u.file + ": " + u.name : u.name;
    out << "  <testsuite name=\"" << Xml(name) << "\" tests=\"" << u.steps.size() << "\" failures=\"" << failures
        << "\" errors=\"" << errors << "\" skipped=\"" << skipped << "\" time=\"" << Seconds(u.ms)
        << "\" timestamp=\"" << Xml(u.startedAt.substr(0, 19)) << "\">\n";
    // Each step's id (file:line of its call), by the step's testcase name;
    // then the TLS peers its calls met ("tls server certificate", ...).
    if (!u.steps.empty()) {
      out << "    <properties>\n";
      for (const StepResult& s : u.steps)
        out << "      <property name=\"" << Xml(StepName(s)) << "\" value=\"" << Xml(s.id) << "\"/>\n";
      for (const int peer : PeersOf(u))
        for (const auto& [what, line] : PeerLines(run.tlsPeers[static_cast<std::size_t>(peer)]))
          out << "      <property name=\"" << Xml("tls " + what) << "\" value=\""
              << Xml(run.tlsPeers[static_cast<std::size_t>(peer)].host + ": " + line) << "\"/>\n";
      out << "    </properties>\n";
    }
    for (const StepResult& s : u.steps) {
      // Called exactly once for each step: another call for the same step would count as a repeat
      // and change its name.
      const auto [classname, caseName] = names.Of(u, s);
      out << "    <testcase name=\"" << Xml(caseName) << "\" classname=\"" << Xml(classname) << "\" time=\""
          << Seconds(s.ms) << "\"";
      // The start tag is still open here. A passed step closes it at once, and the other outcomes
      // add a child element and an end tag.
      switch (s.outcome) {
        case Outcome::Passed: out << "/>\n"; break;
        case Outcome::Skipped:
          out << ">\n      <skipped message=\"" << Xml(s.actual.empty() ? "an earlier step failed" : s.actual)
              << "\"/>\n    </testcase>\n";
          break;
        case Outcome::Failed:
        case Outcome::Error: {
          // JUnit keeps an unmet expectation (failure) apart from a step that could not be carried
          // out (error); the type attribute says the same in words.
          const char* tag = s.outcome == Outcome::Failed ? "failure" : "error";
          out << ">\n      <" << tag << " message=\"" << Xml(FailureMessage(s)) << "\" type=\""
              << (s.outcome == Outcome::Failed ? "assertion" : "transport") << "\">" << Xml(FailureText(s), false)
              << "</" << tag << ">\n";
          // The request and answer are attached only to steps that failed or had an error, which
          // keeps reports of passing runs small.
          if (const std::string evidence = Evidence(s); !evidence.empty())
            out << "      <system-out>" << Xml(evidence, false) << "</system-out>\n";
          out << "    </testcase>\n";
          break;
        }
      }
    }
    out << "  </testsuite>\n";
  }
  if (run.cancelled) {
    const std::string message =
        "the run was cancelled (Ctrl-C)" + (run.notStartedText.empty() ? std::string() : ": " + run.notStartedText);
    out << "  <testsuite name=\"qor-run: cancelled\" tests=\"1\" failures=\"0\" errors=\"1\" skipped=\"0\" time=\"0.000\">\n"
        << "    <testcase name=\"cancelled\" classname=\"qor-run\" time=\"0.000\">\n      <error message=\""
        << Xml(message) << "\" type=\"cancelled\">" << Xml(message, false) << "</error>\n    </testcase>\n"
        << "  </testsuite>\n";
  }
  out << "</testsuites>\n";
  return out.str();
}

// Writes one numbered test line for each step, numbered through all the units. The plan "1..N"
// stands at the top, so the steps are counted before any is written.
std::string TapReport(const RunSummary& run) {
  std::ostringstream out;
  int total = 0;
  for (const UnitResult& u : run.units) total += static_cast<int>(u.steps.size());
  out << "TAP version 13\n1.." << total << "\n";
  int n = 0;
  for (const UnitResult& u : run.units) {
    for (const StepResult& s : u.steps) {
      ++n;
      // In TAP a skipped test is an "ok" line with a SKIP directive, so skipped steps do not fail
      // the run.
      const bool ok = s.outcome == Outcome::Passed || s.outcome == Outcome::Skipped;
      std::string description = u.name + " / " + StepName(s);
      // '#' starts a directive in TAP.
      for (char& c : description)
        if (c == '#' || c == '\n' || c == '\r') c = ' ';
      out << (ok ? "ok " : "not ok ") << n << " - " << description;
      if (s.outcome == Outcome::Skipped) out << " # SKIP " << (s.actual.empty() ? "an earlier step failed" : s.actual);
      out << "\n";
      // The peer index must be tested before it is used, as steps without TLS have a negative one.
      const bool unchecked = s.tlsPeer >= 0 && run.tlsPeers[static_cast<std::size_t>(s.tlsPeer)].unchecked;
      // The indented block between "---" and "..." is YAML. Quoted values are written with Json,
      // because a JSON string is also a valid YAML one. Skipped steps get no block.
      if (ok && s.outcome != Outcome::Skipped) {
        out << "  ---\n  id: " << Json(s.id) << "\n  duration_ms: " << Number(s.ms) << "\n";
        if (s.thinkMs > 0) out << "  think_ms: " << Number(s.thinkMs) << "\n";
        if (unchecked) out << "  tls: " << Json(std::string(qor::kCertificateNotChecked)) << "\n";
        out << "  ...\n";
      }
      if (!ok) {
        out << "  ---\n";
        out << "  id: " << Json(s.id) << "\n  duration_ms: " << Number(s.ms) << "\n";
        out << "  message: " << Json(s.expectation) << "\n";
        out << "  severity: " << (s.outcome == Outcome::Failed ? "fail" : "error") << "\n";
        out << "  at: " << Json(s.pos.Text()) << "\n";
        out << "  actual: " << Json(s.actual) << "\n";
        if (unchecked) out << "  tls: " << Json(std::string(qor::kCertificateNotChecked)) << "\n";
        if (!s.diff.empty()) {
          // The bar opens a YAML literal block: the lines below it are taken as they are as long
          // as they stay indented deeper than the key, hence the four spaces before each.
          out << "  diff: |\n";
          std::istringstream lines(s.diff);
          std::string line;
          while (std::getline(lines, line)) out << "    " << line << "\n";
        }
        // A single failure is already told by the message and actual lines above, so the list
        // appears only from two on.
        if (s.failures.size() > 1) {
          out << "  failures:\n";
          for (const StepFailure& f : s.failures)
            out << "    - at: " << Json(f.pos.Text()) << "\n      expectation: " << Json(f.expectation)
                << "\n      actual: " << Json(f.actual) << "\n";
        }
        out << "  ...\n";
      }
    }
  }
  if (run.cancelled) {
    std::string why = "the run was cancelled (Ctrl-C)" + (run.notStartedText.empty() ? "" : ": " + run.notStartedText);
    // "Bail out!" takes the rest of its line as the reason, so the text has to stay on one line.
    for (char& c : why)
      if (c == '\n' || c == '\r') c = ' ';
    out << "Bail out! " << why << "\n";
  }
  return out.str();
}

// Writes the whole run as one JSON object: totals first, then the TLS peers, the units under
// "runs" with their steps, and the A/B figures if there are any. Commas are placed before each
// entry but the first, so empty lists remain valid JSON.
std::string JsonReport(const RunSummary& run) {
  std::ostringstream out;
  out << "{\n  \"startedAt\": " << Json(run.startedAt) << ",\n  \"seed\": " << run.seed << ",\n  \"ms\": " << Number(run.ms)
      << ",\n  \"passed\": " << run.passed << ",\n  \"failed\": " << run.failed << ",\n  \"errors\": " << run.errors
      << ",\n  \"skipped\": " << run.skipped << ",\n  \"exitCode\": " << run.ExitCode()
      << ",\n  \"cancelled\": " << (run.cancelled ? "true" : "false") << ",\n  \"notStarted\": " << run.notStarted
      << ",\n  \"notStartedText\": " << Json(run.notStartedText)
      << ",\n  \"certificateNotChecked\": " << (run.CertificateUnchecked() ? "true" : "false")
      << ",\n  \"tls\": " << PeersJson(run) << ",\n  \"runs\": [";
  bool firstUnit = true;
  for (const UnitResult& u : run.units) {
    out << (firstUnit ? "\n" : ",\n");
    firstUnit = false;
    out << "    {\"file\": " << Json(u.file) << ", \"scenario\": " << Json(u.scenario) << ", \"row\": " << u.row
        << ", \"name\": " << Json(u.name) << ", \"firstValue\": " << Json(u.firstValue)
        << ", \"startedAt\": " << Json(u.startedAt) << ", \"ms\": " << Number(u.ms)
        << ", \"outcome\": " << Json(OutcomeName(u.Overall())) << ",\n     \"steps\": [";
    bool firstStep = true;
    for (const StepResult& s : u.steps) {
      out << (firstStep ? "\n" : ",\n");
      firstStep = false;
      // The step's "tls" is an index into the top-level "tls" array, negative when the step met no
      // peer.
      out << "       {\"index\": " << s.index << ", \"id\": " << Json(s.id) << ", \"name\": " << Json(s.name)
          << ", \"function\": " << Json(s.function) << ", \"at\": " << Json(s.pos.Text())
          << ", \"kind\": " << Json(s.kind) << ", \"outcome\": " << Json(OutcomeName(s.outcome)) << ", \"startedAt\": "
          << Json(s.startedAt) << ", \"ms\": " << Number(s.ms) << ", \"thinkMs\": " << Number(s.thinkMs)
          << ", \"bytes\": " << s.bytes << ", \"decodedBytes\": " << s.decodedBytes
          << ", \"httpStatus\": " << s.httpStatus << ", \"attempts\": " << s.attempts
          << ", \"expectation\": " << Json(s.expectation) << ", \"actual\": " << Json(s.actual)
          << ", \"diff\": " << Json(s.diff) << ", \"failures\": " << FailuresJson(s)
          << ", \"note\": " << Json(s.note) << ", \"tls\": " << s.tlsPeer;
      // The steps carry an "ab" object only in an A/B run; readers have to expect the key to be
      // absent.
      if (run.ab) {
        std::string paths;
        for (const std::string& p : s.ab.paths) paths += (paths.empty() ? "" : ", ") + Json(p);
        out << ", \"ab\": {\"verdict\": " << Json(s.ab.verdict) << ", \"outcomeB\": " << Json(OutcomeName(s.ab.outcomeB))
            << ", \"actualB\": " << Json(s.ab.actualB) << ", \"msB\": " << Number(s.ab.msB)
            << ", \"httpStatusB\": " << s.ab.httpStatusB << ", \"paths\": [" << paths << "]}";
      }
      out << "}";
    }
    out << "]}";
  }
  out << "\n  ]";
  if (run.ab) {
    const AbSummary& ab = *run.ab;
    out << ",\n  \"ab\": {\"urlA\": " << Json(ab.urlA) << ", \"urlB\": " << Json(ab.urlB) << ", \"same\": " << ab.same
        << ", \"different\": " << ab.different << ", \"oneSide\": " << ab.oneSide << ", \"errors\": " << ab.errors
        << ", \"notCompared\": " << ab.notCompared << ", \"paths\": [";
    bool first = true;
    for (const auto& [path, figure] : ab.paths) {
      // Paths on which A and B never differed are left out. The flag `first` is cleared only after
      // an entry is written, so a skipped path leaves no stray comma.
      if (figure.differs == 0) continue;
      out << (first ? "" : ", ") << "{\"path\": " << Json(path) << ", \"differs\": " << figure.differs
          << ", \"answers\": " << figure.answers << "}";
      first = false;
    }
    out << "]}";
  }
  out << "\n}\n";
  return out.str();
}

// The three main counts are shown even at zero, while the counts for missing and uncompared
// answers appear only when there are some.
std::string AbSummaryLine(const AbSummary& ab) {
  return "A/B: " + std::to_string(ab.same) + " the same, " + std::to_string(ab.different) + " different, " +
         std::to_string(ab.oneSide) + " failing on one side only" +
         (ab.errors ? ", " + std::to_string(ab.errors) + " without an answer from B" : "") +
         (ab.notCompared ? ", " + std::to_string(ab.notCompared) + " not compared" : "") + " (A " + ab.urlA + ", B " +
         ab.urlB + ")";
}

// Gives one line for each differing path, the most frequent first, for example "body.id differs in
// 3 of 4 answers".
std::vector<std::string> AbPathLines(const AbSummary& ab) {
  std::vector<std::pair<std::string, AbSummary::PathFigure>> differing;
  for (const auto& [path, figure] : ab.paths)
    if (figure.differs > 0) differing.emplace_back(path, figure);
  // The stable sort leaves paths with equal counts in the order of ab.paths, so the same figures
  // always give the same list.
  std::stable_sort(differing.begin(), differing.end(),
                   [](const auto& a, const auto& b) { return a.second.differs > b.second.differs; });
  std::vector<std::string> lines;
  for (const auto& [path, figure] : differing)
    lines.push_back(path + " differs in " + std::to_string(figure.differs) + " of " + std::to_string(figure.answers) +
                    (figure.answers == 1 ? " answer" : " answers"));
  return lines;
}
// A unified diff's lines for a <pre>: added ones and removed ones marked.
static void HtmlDiff(std::ostream& out, const std::string& diff) {
  std::istringstream lines(diff);
  std::string line;
  while (std::getline(lines, line)) {
    // Lines starting with "+++" or "---" name the two files of a unified diff, so they are not
    // coloured as changes. The test for an empty line comes first because line[0] is read after
    // it.
    const char* cls = !line.empty() && line[0] == '+' && !line.starts_with("+++") ? "add"
                      : !line.empty() && line[0] == '-' && !line.starts_with("---") ? "del"
                                                                                      : nullptr;
    if (cls) out << "<span class=\"" << cls << "\">" << Html(line) << "</span>\n";
    else out << Html(line) << "\n";
  }
}


// A page arranged by path rather than by step: a table of the differing paths, each linked to a
// section with the diffs. A step that differs on several paths appears in each of their sections.
std::string AbHtmlReport(const RunSummary& run) {
  std::ostringstream out;
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>qor-run: A/B differences</title>\n"
         "<style>body{font-family:sans-serif;margin:1.5em;color:#222} h1{font-size:1.3em} h2{font-size:1.05em}\n"
         "pre{background:#f6f6f6;padding:6px;overflow:auto;font-size:.85em} .add{color:#1a7f37} .del{color:#cf222e}\n"
         "table{border-collapse:collapse} td,th{padding:2px 8px;text-align:left}</style></head><body>\n";
  // Without A/B figures the page is still a complete document, so a caller always gets something
  // that can be shown.
  if (!run.ab) {
    out << "<h1>No A/B run</h1></body></html>\n";
    return out.str();
  }
  const AbSummary& ab = *run.ab;
  out << "<h1>" << Html(AbSummaryLine(ab)) << "</h1>\n<table><tr><th>Path</th><th>Differs in</th><th>of answers</th></tr>\n";
  for (const auto& [path, figure] : ab.paths)
    if (figure.differs > 0)
      out << "<tr><td><a href=\"#" << Html(path) << "\">" << Html(path) << "</a></td><td>" << figure.differs << "</td><td>"
          << figure.answers << "</td></tr>\n";
  out << "</table>\n";
  // Each path, then every step whose answers differ there, with its diff.
  for (const auto& [path, figure] : ab.paths) {
    if (figure.differs == 0) continue;
    out << "<section id=\"" << Html(path) << "\"><h2>" << Html(path) << " differs in " << figure.differs << " of "
        << figure.answers << " answers</h2>\n";
    for (const UnitResult& u : run.units)
      for (const StepResult& s : u.steps) {
        // The step's own list of paths decides whether it belongs in this section; steps without a
        // difference there are passed over.
        if (std::find(s.ab.paths.begin(), s.ab.paths.end(), path) == s.ab.paths.end()) continue;
        out << "<h3>" << Html(u.name + " / " + StepName(s) + " [" + s.id + "]") << "</h3>\n<pre>";
        for (const StepFailure& f : s.failures) {
          // Picks out the A/B failures by their exact wording, since a step can also hold failures
          // of its own expectations. If that sentence changes where the failure is made, it must
          // change here too, or the sections lose their diffs.
          if (f.diff.empty() || f.expectation != "the answers of A and B agree") continue;
          HtmlDiff(out, f.diff);
        }
        out << "</pre>\n";
      }
    out << "</section>\n";
  }
  out << "</body></html>\n";
  return out.str();
}

// Writes one event as a single line of JSON, so a reader can take the stream line by line. A start
// event holds only what identifies the step; with `done` set, the result follows. Unit name, file,
// row and index are in both, which lets a reader match the two.
std::string StepEventLine(const UnitResult& u, const StepResult& s, bool done) {
  std::ostringstream out;
  out << "{\"event\": " << Json(done ? "step" : "start") << ", \"unit\": " << Json(u.name) << ", \"file\": "
      << Json(u.file) << ", \"scenario\": " << Json(u.scenario) << ", \"row\": " << u.row << ", \"index\": " << s.index
      << ", \"id\": " << Json(s.id) << ", \"name\": " << Json(s.name) << ", \"function\": " << Json(s.function)
      << ", \"at\": " << Json(s.pos.Text());
  if (done) {
    // Writes a text under its key, limited to kEventTextLimit bytes, with a flag beside it:
    // "request" comes with "requestCut", true only when something was left off. A text of exactly
    // the limit counts as whole.
    const auto cut = [&](const char* key, const std::string& text) {
      out << ", \"" << key << "\": " << Json(text.substr(0, kEventTextLimit)) << ", \"" << key
          << "Cut\": " << (text.size() > kEventTextLimit ? "true" : "false");
    };
    out << ", \"kind\": " << Json(s.kind) << ", \"outcome\": " << Json(OutcomeName(s.outcome))
        << ", \"startedAt\": " << Json(s.startedAt) << ", \"ms\": " << Number(s.ms) << ", \"thinkMs\": " << Number(s.thinkMs)
        << ", \"bytes\": " << s.bytes << ", \"httpStatus\": " << s.httpStatus
        << ", \"attempts\": " << s.attempts << ", \"expectation\": " << Json(s.expectation)
        << ", \"actual\": " << Json(s.actual) << ", \"diff\": " << Json(s.diff)
        << ", \"failures\": " << FailuresJson(s) << ", \"note\": " << Json(s.note);
    cut("request", s.request);
    cut("answer", s.answer);
    // An A/B run's step: B's answer too, for the two to be shown side by side.
    if (!s.ab.verdict.empty()) {
      out << ", \"abVerdict\": " << Json(s.ab.verdict);
      cut("answerB", s.ab.answerB);
    }
  }
  out << "}\n";
  return out.str();
}

// The closing event gives the totals and the exit code, again on one line, and holds no step
// details.
std::string EndEventLine(const RunSummary& run) {
  std::ostringstream out;
  out << "{\"event\": \"end\", \"passed\": " << run.passed << ", \"failed\": " << run.failed
      << ", \"errors\": " << run.errors << ", \"skipped\": " << run.skipped << ", \"ms\": " << Number(run.ms)
      << ", \"exitCode\": " << run.ExitCode() << ", \"cancelled\": " << (run.cancelled ? "true" : "false")
      << ", \"notStarted\": " << run.notStarted << "}\n";
  return out.str();
}

// Builds one page that stands alone, with its styles and its one small script inline. The outcome
// names double as CSS classes on rows and sections, so the style rules depend on the words
// OutcomeName returns. The switch for failures sets a class on the body, and the rules for it hide
// the passed and skipped rows.
std::string HtmlReport(const RunSummary& run) {
  std::ostringstream out;
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>qor-run report</title>\n<style>\n"
         "body{font-family:sans-serif;margin:1.5em;color:#222}\n"
         "h1{font-size:1.3em} h2{font-size:1.05em;margin:1.2em 0 .3em}\n"
         "table{border-collapse:collapse;width:100%} td,th{padding:2px 6px;text-align:left;font-size:.9em}\n"
         "tr.failed td,tr.error td{background:#fde8e8} tr.skipped td{color:#888}\n"
         ".bar{height:10px;background:#4a90d9;display:inline-block;min-width:1px}\n"
         "tr.failed .bar,tr.error .bar{background:#d9534f}\n"
         "pre{background:#f6f6f6;padding:6px;overflow:auto;font-size:.85em} .add{color:#1a7f37} .del{color:#cf222e}\n"
         "#summary td{background:none} .unchecked{color:#c00;font-weight:bold} .tls{font-size:.85em;color:#444}\n"
         "body.only-failures tr.passed,body.only-failures tr.skipped,"
         "body.only-failures section.passed{display:none}\n"
         "</style></head><body>\n";
  out << "<h1>qor-run: " << run.passed << " passed, " << run.failed << " failed, " << run.errors << " errors, "
      << run.skipped << " skipped</h1>\n<p>Started " << Html(run.startedAt) << ", " << Number(run.ms / 1000.0)
      << " s in all.</p>\n";
  if (run.CertificateUnchecked())
    out << "<p class=\"unchecked\">--insecure: " << qor::kCertificateNotChecked
        << ": the server's certificate and name were not verified.</p>\n";
  {
    // The summary first: the counts, the slowest steps and a switch to the failures alone.
    std::vector<std::pair<double, std::string>> slowest;
    for (const UnitResult& u : run.units)
      for (const StepResult& s : u.steps)
        if (s.outcome != Outcome::Skipped) slowest.emplace_back(s.ms, u.name + " / " + StepName(s) + " [" + s.id + "]");
    std::sort(slowest.begin(), slowest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // Resized only when longer than five: on a shorter list, resize would add empty entries.
    if (slowest.size() > 5) slowest.resize(5);
    out << "<table id=\"summary\"><tr><th>Passed</th><th>Failed</th><th>Errors</th><th>Skipped</th></tr><tr><td>"
        << run.passed << "</td><td>" << run.failed << "</td><td>" << run.errors << "</td><td>" << run.skipped
        << "</td></tr></table>\n<p>Slowest steps:</p>\n<ol class=\"slowest\">\n";
    for (const auto& [ms, what] : slowest) out << "<li>" << Html(what) << ": " << Number(ms) << " ms</li>\n";
    out << "</ol>\n<p><label><input type=\"checkbox\" id=\"only-failures\" onchange=\"document.body.classList."
           "toggle('only-failures', this.checked)\"> Show only failures</label></p>\n";
  }
  if (run.ab) {
    out << "<p class=\"ab\">" << Html(AbSummaryLine(*run.ab)) << "</p>\n<ul class=\"ab-paths\">\n";
    for (const std::string& line : AbPathLines(*run.ab)) out << "<li>" << Html(line) << "</li>\n";
    out << "</ul>\n";
  }
  if (run.cancelled)
    out << "<p class=\"cancelled\">The run was cancelled (Ctrl-C)"
        << Html(run.notStartedText.empty() ? "." : ": " + run.notStartedText) << "</p>\n";
  for (const UnitResult& u : run.units) {
    // Starts at 1 rather than 0, so the division for the bars is always defined. In a unit whose
    // steps all take less than 1 ms, the bars are measured against 1 ms.
    double longest = 1;
    for (const StepResult& s : u.steps) longest = std::max(longest, s.ms);
    out << "<section class=\"" << OutcomeName(u.Overall()) << "\"><h2>" << Html(u.name) << " <small>(" << Html(u.file)
        << ", " << OutcomeName(u.Overall())
        << ")</small></h2>\n<table><tr><th>#</th><th>Function</th><th>Outcome</th><th>ms</th><th>Size</th>"
           "<th>Timeline</th></tr>\n";
    // The peers fill one row above the steps, and a unit that met none gets no such row.
    if (const std::vector<int> peers = PeersOf(u); !peers.empty()) {
      out << "<tr><td></td><td colspan=\"5\" class=\"tls\">";
      for (const int peer : peers) {
        const TlsPeerUsed& p = run.tlsPeers[static_cast<std::size_t>(peer)];
        out << "TLS " << Html(p.host) << ":<br>\n";
        for (const auto& [what, line] : PeerLines(p)) {
          if (what == "insecure") out << "<span class=\"unchecked\">" << Html(line) << "</span><br>\n";
          else out << Html(what + ": " + line) << "<br>\n";
        }
      }
      out << "</td></tr>\n";
    }
    for (const StepResult& s : u.steps) {
      // Scales the bars to the slowest step of the same unit, which gets 300 px: 50 ms beside a
      // longest step of 200 ms gives 75 px. Bars of different units cannot be compared. The style
      // sheet's minimum width keeps a bar of 0 px visible.
      const int width = static_cast<int>(300 * s.ms / longest);
      out << "<tr class=\"" << OutcomeName(s.outcome) << "\" id=\"" << Html(s.id) << "\"><td>" << s.index << "</td><td>"
          << Html(s.function + (s.name.empty() ? "" : " as " + s.name)) << " <small>" << Html(s.id) << "</small></td><td>"
          << OutcomeName(s.outcome) << "</td><td>" << Number(s.ms) << "</td><td>"
          << Html(core::SizesText(s.bytes, s.decodedBytes))
          << "</td><td><span class=\"bar\" style=\"width:" << width << "px\"></span></td></tr>\n";
      if (s.outcome == Outcome::Failed || s.outcome == Outcome::Error) {
        out << "<tr class=\"" << OutcomeName(s.outcome) << "\"><td></td><td colspan=\"5\"><pre>";
        // Works on a copy, so that a step without listed failures can be given one made from its
        // own fields and the loop below handles both cases.
        std::vector<StepFailure> failures = s.failures;
        if (failures.empty()) failures.push_back({s.pos, s.expectation, s.actual, s.diff});
        for (std::size_t i = 0; i < failures.size(); ++i) {
          const StepFailure& f = failures[i];
          out << (i ? "\n" : "") << Html(f.pos.Text() + ": " + f.expectation + "\nactual: " + f.actual);
          if (!f.diff.empty()) {
            out << "\n";
            HtmlDiff(out, f.diff);
          }
        }
        out << "</pre></td></tr>\n";
      }
    }
    out << "</table></section>\n";
  }
  out << "</body></html>\n";
  return out.str();
}

}  // namespace runner
