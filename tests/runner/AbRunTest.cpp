// A/B runs (--against) of the shipped examples on two simulators, and the
// examples' run recorded and replayed with the service gone.
#include <filesystem>
#include <string>
#include <vector>

#include "core/PrivacyMask.h"
#include "runner/check/AnswerComparison.h"
#include "simulator/record/HistoryReplay.h"
#include "tests/runner/QorRunFixture.h"
#include "simulator/record/Recording.h"
#include "tests/support/MisbehavingServer.h"

namespace qortest::qorrun {
namespace {

std::vector<std::string> ExampleFiles() {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(QOR_EXAMPLES_DIR))
    if (entry.path().extension() == ".qor") files.push_back(entry.path().string());
  // A directory is listed in no particular order; sorting gives the runs compared here the same
  // sequence of files.
  std::sort(files.begin(), files.end());
  return files;
}

// The simulator as the examples expect it: the demo account and the drills
// negative-tests.qor names.
std::unique_ptr<storesim::StoreSimulator> ExampleSimulator(std::size_t patients, const std::string& password = "demo") {
  storesim::SimulatorOptions options;
  options.store.patients = patients;
  // The default is the password UseExamples puts in QOR_PASSWORD. A test that passes another one
  // gets a service that refuses the examples' login, unless it also changes what the run sends.
  options.store.password = password;
  options.drills.failFunctions = {{"eBizPeek", 0}, {"eBizCount", 500}};
  return qortest::StartQuietSimulator(options);
}

// sim_ is service A and url_ the address the runs call. The recording and replay tests assign url_
// anew to send the same examples through another simulator, so url_ need not point at sim_.
class AbRunTest : public QorRunTest {
 protected:
  // Has to come before the first run, as it starts service A and sets both the address and the
  // password the examples log in with.
  void UseExamples(std::size_t patientsA) {
    sim_ = ExampleSimulator(patientsA);
    url_ = qortest::ServiceUrlOf(*sim_);
    ::setenv("QOR_PASSWORD", "demo", 1);
  }
  // Every report of an A/B run of `files` against `urlB`.
  qortest::ProcessOutcome RunAb(const std::string& urlB, std::vector<std::string> files,
                                std::vector<std::string> more = {}) {
    // The report names are fixed, so a second call in one test would overwrite the first one's
    // reports. The uptime is ignored because two services started at different moments would
    // differ in it, whatever their data.
    std::vector<std::string> args = {"--against",     urlB,
                                     "--ignore",      "//uptime",
                                     "--report-json", (dir_ / "ab.json").string(),
                                     "--report-junit", (dir_ / "ab.xml").string(),
                                     "--report-tap",  (dir_ / "ab.tap").string(),
                                     "--report-html", (dir_ / "ab.html").string(),
                                     "--report-differences", (dir_ / "differences.html").string()};
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), files.begin(), files.end());
    return Run(args);
  }
};

// 100 patients against 150: exactly the one answer that tells the store's
// size differs, in the three figures it holds, and every report says so.
TEST_F(AbRunTest, TwoServicesWhoseDataDifferShowExactlyTheAnswersThatDiffer) {
  UseExamples(100);
  const auto b = ExampleSimulator(150);
  const auto outcome = RunAb(qortest::ServiceUrlOf(*b), ExampleFiles());
  // Status 4 tells that the two sides differ; 3 stands for a service that gave no answer and 2 for
  // a command line that is refused.
  EXPECT_EQ(outcome.exitStatus, 4) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("A/B: 40 the same, 1 different, 0 failing on one side only (A " + url_ + ", B " +
                             qortest::ServiceUrlOf(*b) + ")\n"),
            std::string::npos)
      << outcome.out;
  for (const char* line : {"  /interfacestatus/documents differs in 1 of 1 answer\n",
                           "  /interfacestatus/patients differs in 1 of 1 answer\n",
                           "  /interfacestatus/results differs in 1 of 1 answer\n"})
    EXPECT_NE(outcome.out.find(line), std::string::npos) << outcome.out;
  // A step whose answers differ counts as failed even if its own expectations hold on both sides,
  // hence 40 passed and 1 failed out of 41.
  EXPECT_NE(outcome.out.find("40 passed, 1 failed, 0 errors, 0 skipped"), std::string::npos) << outcome.out;
  EXPECT_EQ(Occurrences(outcome.out, "A/B different"), 1u);
  EXPECT_NE(outcome.out.find("InterfaceStatus  [" + std::string(QOR_EXAMPLES_DIR) + "/service-health.qor:8]"),
            std::string::npos);

  // JSON writes the diff's line breaks as a backslash and an n, which is why the text searched for
  // below has doubled backslashes.
  const std::string json = ReadFile(dir_ / "ab.json");
  EXPECT_EQ(Occurrences(json, "\"verdict\": \"different\""), 1u);
  EXPECT_EQ(Occurrences(json, "\"verdict\": \"same\""), 40u);
  // The paths come sorted by name, not in the order of the answer: the diff below has patients,
  // results, documents.
  EXPECT_NE(json.find("\"paths\": [\"/interfacestatus/documents\", \"/interfacestatus/patients\", "
                      "\"/interfacestatus/results\"]"),
            std::string::npos);
  EXPECT_NE(json.find("\"same\": 40, \"different\": 1, \"oneSide\": 0, \"errors\": 0, \"notCompared\": 0"),
            std::string::npos);
  // The unified diff, per step, in every report.
  EXPECT_NE(json.find("-  <patients>100</patients>\\n-  <results>300</results>\\n-  <documents>100</documents>\\n+  "
                      "<patients>150</patients>"),
            std::string::npos)
      << json;
  // These three are markup, so the diff's angle brackets have to arrive escaped; a raw <patients>
  // would be taken for an element and vanish from the page.
  for (const char* report : {"ab.xml", "ab.html", "differences.html"}) {
    const std::string text = ReadFile(dir_ / report);
    EXPECT_NE(text.find("-  &lt;patients&gt;100&lt;/patients&gt;"), std::string::npos) << report;
    EXPECT_NE(text.find("+  &lt;patients&gt;150&lt;/patients&gt;"), std::string::npos) << report;
  }
  // TAP is plain text: the diff stands unescaped, indented by four spaces.
  EXPECT_NE(ReadFile(dir_ / "ab.tap").find("    +  <patients>150</patients>"), std::string::npos);
  const std::string differences = ReadFile(dir_ / "differences.html");
  EXPECT_NE(differences.find("<h2>/interfacestatus/patients differs in 1 of 1 answers</h2>"), std::string::npos);
  EXPECT_NE(ReadFile(dir_ / "ab.html").find("<li>/interfacestatus/patients differs in 1 of 1 answer</li>"),
            std::string::npos);
}

// Two equal services: every step the same, the run green.
TEST_F(AbRunTest, TwoEqualServicesPass) {
  UseExamples(100);
  const auto b = ExampleSimulator(100);
  const auto outcome = RunAb(qortest::ServiceUrlOf(*b), ExampleFiles());
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  // 41 is the 40 and 1 of the test above: with stores of equal size the status answer agrees as
  // well.
  EXPECT_NE(outcome.out.find("A/B: 41 the same, 0 different, 0 failing on one side only"), std::string::npos)
      << outcome.out;
  EXPECT_EQ(Occurrences(ReadFile(dir_ / "ab.json"), "\"verdict\": \"same\""), 41u);
}

// B refusing A's password: its Login's expect fails there only, and the
// answers differ, which ends the unit.
TEST_F(AbRunTest, AStepFailingOnOneSideIsToldSo) {
  UseExamples(100);
  // B has the same data and differs only in its password, so Login is the first step where the two
  // sides part.
  const auto b = ExampleSimulator(100, "another");
  const std::string file = Scenario("one-side.qor", "call Logout\n  expect code = 0\n");
  ::setenv("QOR_PASSWORD", "demo", 1);
  const auto outcome = RunAb(qortest::ServiceUrlOf(*b), {file});
  EXPECT_EQ(outcome.exitStatus, 4) << outcome.out << outcome.err;
  const std::string json = ReadFile(dir_ / "ab.json");
  EXPECT_EQ(Occurrences(json, "\"verdict\": \"one side\""), 1u) << json;
  EXPECT_NE(json.find("\"outcomeB\": \"failed\", \"actualB\": \"expect code = 0: "), std::string::npos) << json;
  // Two steps are counted although the text names only Logout, for the scenario logs in first.
  // Login fails on B only and ends the unit, so Logout is never compared.
  EXPECT_NE(outcome.out.find("A/B: 0 the same, 0 different, 1 failing on one side only, 1 not compared"),
            std::string::npos)
      << outcome.out;
  // The expectation is told with the code B really gave, and the diff below shows the same 10 as
  // an added line.
  EXPECT_NE(outcome.out.find("on B only: expect code = 0: code 10"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("+  <code>10</code>"), std::string::npos) << outcome.out;
}

// B not there, or an A/B run asked of a load test: a clear refusal, no call.
TEST_F(AbRunTest, AnUnreachableBOrALoadTestIsRefused) {
  UseExamples(100);
  const std::string file = Scenario("t.qor", "call Logout\n");
  // Port 1 on the local machine is one where nothing is expected to listen, so the connection is
  // refused at once and the test does not wait for a timeout.
  auto outcome = Run({"--against", "http://127.0.0.1:1/Storews/StoreSrv.asmx", file});
  EXPECT_EQ(outcome.exitStatus, 3);
  EXPECT_NE(outcome.err.find("qor-run: --against http://127.0.0.1:1/Storews/StoreSrv.asmx: B cannot be reached: "),
            std::string::npos)
      << outcome.err;
  // Nothing on standard output: the run ended before any step was reported.
  EXPECT_EQ(outcome.out, "");
  // From here on the service is there and the command line itself is at fault, so the status is 2,
  // not 3.
  outcome = Run({"--load", "--users", "1", "--duration", "1s", "--against", url_, file});
  EXPECT_EQ(outcome.exitStatus, 2);
  EXPECT_NE(outcome.err.find("--against makes an A/B run of the scenarios; load on two services at once is not done"),
            std::string::npos)
      << outcome.err;
  outcome = Run({"--ignore", "//uptime", file});
  EXPECT_EQ(outcome.exitStatus, 2);
  EXPECT_NE(outcome.err.find("--ignore and --report-differences belong to an A/B run"), std::string::npos);
  // The rule and its value are separate arguments here, so the word after numeric-tolerance has to
  // be read as its number and not as a scenario file. The message quotes it back.
  outcome = Run({"--against", url_, "--ignore", "numeric-tolerance", "some", file});
  EXPECT_EQ(outcome.exitStatus, 2);
  EXPECT_NE(outcome.err.find("ignore numeric-tolerance needs a number such as 0.001, not some"), std::string::npos)
      << outcome.err;
}

// B that takes the connection but breaks off its answer: each step is an
// error that names B, counted apart.
TEST_F(AbRunTest, BBreakingOffItsAnswersIsAnErrorOfB) {
  UseExamples(100);
  qortest::MisbehavingServer b({qortest::Misbehaviour::CloseMidBody});
  const std::string file = Scenario("t.qor", "call GetTimeoutValue\n", false);
  const auto outcome = RunAb(b.Url(), {file});
  // An answer that breaks off counts like a service that cannot be reached, status 3, and not as a
  // difference, which would be 4.
  EXPECT_EQ(outcome.exitStatus, 3) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("an answer from B (" + b.Url() + ")"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("actual: B: "), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("0 the same, 0 different, 0 failing on one side only, 1 without an answer from B"),
            std::string::npos)
      << outcome.out;
  EXPECT_NE(ReadFile(dir_ / "ab.json").find("\"verdict\": \"error\""), std::string::npos);
}

// A row gives two answers, the rules, and what must come of them: whether they count as the same
// and, if not, the paths that differ, in the order they are reported.
struct CompareRow {
  const char* name;
  std::string a, b;
  std::vector<std::string> rules;  // each as --ignore gives it
  bool same;
  std::vector<std::string> paths;
};

class CompareRuleTest : public testing::TestWithParam<CompareRow> {};

TEST_P(CompareRuleTest, ComparesInCanonicalFormWithTheRules) {
  const CompareRow& row = GetParam();
  runner::CompareRules rules;
  for (const std::string& rule : row.rules) {
    // The whole rule goes in as one word, spaces included, as when it is quoted on the command
    // line. All rules of a row gather in the same CompareRules.
    std::vector<std::string> words{rule};
    std::string error;
    ASSERT_TRUE(runner::AddCompareRule(words, rules, error)) << error;
  }
  // The token path is given as volatile for every row, which is why two logins with different
  // tokens are the same without any rule.
  const runner::AnswerComparison c = runner::CompareAnswerPair(row.a, row.b, rules, {"//token"}, "A", "B");
  // Answers that are not XML are no error either: they are compared as text and reported under the
  // path "(not XML)".
  EXPECT_EQ(c.error, "");
  EXPECT_EQ(c.same, row.same) << c.diff;
  EXPECT_EQ(c.paths, row.paths);
  // The diff is empty exactly when the answers count as the same, so a difference that a rule
  // forgives must not show up in it.
  EXPECT_EQ(c.diff.empty(), row.same);
}

// The same two patients in both lists, in opposite order, each with its own number, so matching
// them by patientid or by their whole form leaves nothing to tell.
const std::string kList =
    "<r><code>0</code><patient><patientid>2</patientid><nhsnumber>222</nhsnumber></patient>"
    "<patient><patientid>1</patientid><nhsnumber>111</nhsnumber></patient></r>";
const std::string kListSwapped =
    "<r><code>0</code><patient><patientid>1</patientid><nhsnumber>111</nhsnumber></patient>"
    "<patient><patientid>2</patientid><nhsnumber>222</nhsnumber></patient></r>";

// With a tolerance of 0.001, 70.0004 and 70.0011 are 0.0007 apart and pass, while 70.0024 is
// 0.0020 away and is reported as /r/w; v in the same row is off by 0.0001 and stays out of the
// paths. An element deeper than the root's children is named by its parent and itself, so
// /r/p/nhsnumber becomes //p/nhsnumber. Without a list rule the swapped patients are compared by
// position, and both children and the patient itself are reported.
INSTANTIATE_TEST_SUITE_P(
    Rules, CompareRuleTest,
    testing::Values(
        CompareRow{"AttributeOrderAndIndentDoNotCount", "<r b=\"2\" a=\"1\"><x>1</x></r>",
                   "<r a=\"1\"  b=\"2\">\n  <x>1</x>\n</r>", {}, true, {}},
        CompareRow{"TheTokenIsVolatile", "<login><code>0</code><token>aaa</token></login>",
                   "<login><code>0</code><token>bbb</token></login>", {}, true, {}},
        CompareRow{"AValueDiffers", "<r><p><nhsnumber>1</nhsnumber></p></r>", "<r><p><nhsnumber>2</nhsnumber></p></r>",
                   {}, false, {"//p/nhsnumber"}},
        CompareRow{"AnIgnoredPath", "<r><p><n>1</n><m>1</m></p></r>", "<r><p><n>2</n><m>1</m></p></r>", {"//n"}, true, {}},
        CompareRow{"WithinTheTolerance", "<r><w>70.0004</w></r>", "<r><w>70.0011</w></r>", {"numeric-tolerance 0.001"},
                   true, {}},
        CompareRow{"BeyondTheTolerance", "<r><w>70.0004</w><v>1</v></r>", "<r><w>70.0024</w><v>1.0001</v></r>",
                   {"numeric-tolerance 0.001"}, false, {"/r/w"}},
        CompareRow{"ListOrderCountsWithoutTheRule", kList, kListSwapped, {}, false,
                   {"//patient/nhsnumber", "//patient/patientid", "/r/patient"}},
        CompareRow{"ListOrderByKey", kList, kListSwapped, {"order-insensitive //patient by patientid"}, true, {}},
        CompareRow{"ListOrderByWholeForm", kList, kListSwapped, {"order-insensitive //patient"}, true, {}},
        CompareRow{"NotXmlAsText", "<html>500", "<html>502", {}, false, {"(not XML)"}}),
    [](const testing::TestParamInfo<CompareRow>& info) { return info.param.name; });

// A rule that is none is refused with what it needs.
TEST(CompareRules, BadRulesAreRefused) {
  // Each message is only a part of the whole text. For the broken XPath it is just the beginning,
  // as the reason follows after the colon.
  const std::pair<std::vector<std::string>, const char*> rows[] = {
      {{"numeric-tolerance"}, "ignore numeric-tolerance needs a number such as 0.001"},
      {{"numeric-tolerance -1"}, "not -1"},
      {{"order-insensitive"}, "ignore order-insensitive needs an XPath"},
      {{"order-insensitive //p by"}, "name the child the list is matched by"},
      {{"//p["}, "ignore //p[: "},
      {{"//p extra"}, "ignore: unexpected extra"}};
  for (const auto& [words, message] : rows) {
    std::vector<std::string> given = words;
    runner::CompareRules rules;
    std::string error;
    EXPECT_FALSE(runner::AddCompareRule(given, rules, error)) << words[0];
    EXPECT_NE(error.find(message), std::string::npos) << error;
  }
}

// The examples' run through the recorder, then replayed from what it kept
// with the simulator stopped: green, as against the simulator.
TEST_F(AbRunTest, ARecordedRunReplayedWithTheServiceStoppedIsGreen) {
  UseExamples(100);
  const fs::path folder = dir_ / "recording";
  storesim::SimulatorOptions recorder;
  // The record settings are absent until this assignment, and the lines below reach into them, so
  // it comes first.
  recorder.record = storesim::SimulatorOptions::Record{};
  recorder.record->pass.url = url_;
  recorder.record->writer = std::make_shared<storesim::RecordingWriter>(folder.string());
  {
    // Lives only in this block: the recorder is stopped before its folder is read back.
    auto through = qortest::StartQuietSimulator(recorder);
    const std::string realUrl = url_;
    url_ = qortest::ServiceUrlOf(*through);
    const auto outcome = Run(ExampleFiles());
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
    // Back to the real address, so that the next run fails because service A has stopped and not
    // because the recorder has.
    url_ = realUrl;
  }
  sim_.reset();
  // Proves that nothing answers at the old address any more, so the green run below can only come
  // from the recording.
  EXPECT_EQ(Run(ExampleFiles()).exitStatus, 3);  // the service is gone

  storesim::SimulatorOptions replay;
  replay.replay = std::make_shared<storesim::ReplayBook>(storesim::ReadRecording(folder.string()), storesim::ReplaySettings{});
  auto replayed = qortest::StartQuietSimulator(replay);
  url_ = qortest::ServiceUrlOf(*replayed);
  const auto outcome = Run(ExampleFiles());
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  // The same 41 steps as against the live simulator: none was skipped for want of an answer.
  EXPECT_NE(outcome.out.find("41 passed, 0 failed"), std::string::npos) << outcome.out;
}

// With the privacy rules the recording holds pseudonyms only; a replay
// masking requests by the same rules answers the real values.
TEST_F(AbRunTest, AMaskedRecordingHoldsNoPatientAndStillAnswers) {
  UseExamples(100);
  ::setenv("QOR_PRIVACY_KEY", "a/b test key", 1);
  std::string notice, error;
  // QOR_PRIVACY_KEY is set only around this call, so what the mask needs of it has to be taken in
  // here; each later use of the mask runs with the variable unset.
  std::shared_ptr<const core::PrivacyMask> rules(core::LoadPrivacyMask(QOR_CLINICAL_RULES, notice, error));
  ::unsetenv("QOR_PRIVACY_KEY");
  ASSERT_TRUE(rules) << error;
  // Holds its own share of the rules, so they live as long as the recorder or the replay that
  // calls it. Both use this one mask, which has to turn a value into the same pseudonym each time
  // for requests to match.
  const auto mask = [rules](std::string_view text) { return rules->Apply(text); };
  const fs::path folder = dir_ / "masked";
  const std::string file = (fs::path(QOR_EXAMPLES_DIR) / "find-and-read.qor").string();
  storesim::SimulatorOptions recorder;
  recorder.record = storesim::SimulatorOptions::Record{};
  recorder.record->pass.url = url_;
  recorder.record->writer = std::make_shared<storesim::RecordingWriter>(folder.string());
  recorder.record->mask = mask;
  {
    auto through = qortest::StartQuietSimulator(recorder);
    const std::string realUrl = url_;
    url_ = qortest::ServiceUrlOf(*through);
    // Passes with the baselines of the real names, so the mask changes what is written down and
    // not the answers handed on to the run.
    ASSERT_EQ(Run({file}).exitStatus, 0);
    url_ = realUrl;
  }
  std::string everything;
  for (const auto& entry : fs::directory_iterator(folder)) everything += ReadFile(entry.path());
  // The password is looked for with its closing tag, so a plain "demo" elsewhere in the recording
  // does not fail the test.
  for (const char* real : {"Smith", "Peter", "demo</password>"})
    EXPECT_EQ(everything.find(real), std::string::npos) << real;
  sim_.reset();
  storesim::ReplaySettings settings;
  // The run still sends real values. Masked by the same rules, its requests become equal to the
  // recorded ones; without this they would find no match.
  settings.mask = mask;
  storesim::SimulatorOptions replay;
  replay.replay = std::make_shared<storesim::ReplayBook>(storesim::ReadRecording(folder.string()), settings);
  auto replayed = qortest::StartQuietSimulator(replay);
  url_ = qortest::ServiceUrlOf(*replayed);
  // The answers are the pseudonyms: the run finds its patients, and their
  // baselines (of the real names) differ.
  const auto outcome = Run({file});
  // Only this step is checked, not the exit status, because the baselines that differ keep the run
  // from being green.
  EXPECT_NE(outcome.out.find("PASS  FindPatient  [" + file + ":7]"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("no recorded answer"), std::string::npos) << outcome.out;
}

// The same from the history a run kept (--history). The history keeps no
// fault's body, so the examples that check one are left out.
TEST_F(AbRunTest, ARunsHistoryReplayedIsGreen) {
  // A password unlike the user name: the history masks every occurrence of it.
  sim_ = ExampleSimulator(100, kPassword);
  url_ = qortest::ServiceUrlOf(*sim_);
  std::vector<std::string> files = ExampleFiles();
  // The other examples stay and run in the same sorted order.
  std::erase_if(files, [](const std::string& f) { return f.ends_with("negative-tests.qor"); });
  std::vector<std::string> args = files;
  // Only this copy gets the option; files stays as it is for the replay, which is a run without
  // --history.
  args.insert(args.begin(), "--history");
  ASSERT_EQ(Run(args).exitStatus, 0);
  sim_.reset();
  const std::string history = (dir_ / "history.sqlite").string();
  ASSERT_TRUE(storesim::LooksLikeHistoryFile(history));
  ::setenv("QORTEST_HISTORY", (dir_ / "second.sqlite").c_str(), 1);
  storesim::SimulatorOptions replay;
  replay.replay = std::make_shared<storesim::ReplayBook>(storesim::ReadHistoryRecording(history), storesim::ReplaySettings{});
  auto replayed = qortest::StartQuietSimulator(replay);
  url_ = qortest::ServiceUrlOf(*replayed);
  const auto outcome = Run(files);
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  // No run wrote this file, and reading it has to end in a RecordingError that says there is
  // nothing to replay. FAIL marks the case where nothing is thrown, and an exception of another
  // type passes the handler and fails the test too.
  try {
    storesim::ReadHistoryRecording((dir_ / "second-none.sqlite").string());
    FAIL() << "an empty history replayed";
  } catch (const storesim::RecordingError& e) {
    EXPECT_NE(std::string(e.what()).find("the history holds no answered call to replay"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace qortest::qorrun
