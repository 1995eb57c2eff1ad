// Record and replay: a pass-through that keeps each exchange in a folder,
// and a simulator that answers from such a folder.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simulator/record/Recording.h"
#include "tests/sim/SimTestSupport.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class RecordReplayTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qor-record-test-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A simulator answering from `exchanges`, its log kept.
  std::unique_ptr<storesim::StoreSimulator> Replay(std::vector<storesim::RecordedExchange> exchanges,
                                                   storesim::ReplaySettings settings = {},
                                                   storesim::SimulatorOptions options = {}) {
    options.replay = std::make_shared<storesim::ReplayBook>(std::move(exchanges), std::move(settings));
    options.log = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      log_.emplace_back(line);
    };
    options.quiet = true;
    options.port = 0;
    auto sim = std::make_unique<storesim::StoreSimulator>(std::move(options));
    sim->Start();
    return sim;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  static storesim::RecordedExchange Exchange(const std::string& number, const std::string& function,
                                             const std::string& argument, const std::string& answer) {
    storesim::RecordedExchange e;
    e.number = number;
    e.function = function;
    e.argument = argument;
    e.answer = answer;
    e.ms = 12.4;
    return e;
  }

  fs::path dir_;
  std::mutex mutex_;
  std::vector<std::string> log_;
};

std::string FindSmith(const std::string& token, const std::string& surname = "Smith") {
  return FilledTemplate("FindPatient", {{"token.value", token}, {"surname", surname}, {"forename", "Ed"}});
}

// The calls of a session through the recorder, then the same calls (another
// token) to a replay of what it kept: the same answers, byte for byte.
TEST_F(RecordReplayTest, ARecordedSessionIsAnsweredAgainAsItWas) {
  storesim::SimulatorOptions real;
  real.drills.failFunctions = {{"eBizPeek", 0}};
  auto service = StartQuietSimulator(real);
  storesim::SimulatorOptions recorder;
  recorder.record = storesim::SimulatorOptions::Record{};
  recorder.record->pass.url = qortest::ServiceUrlOf(*service);
  recorder.record->writer = std::make_shared<storesim::RecordingWriter>(dir_.string());
  auto through = StartQuietSimulator(recorder);
  SimClient client(through->Port());
  const std::string token = client.Login();
  ASSERT_EQ(token.size(), 64u);
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"FindPatient", FindSmith(token)},
      {"eBizPeek", FilledTemplate("eBizPeek", {{"token.value", token}})},
      {"Logout", FilledTemplate("Logout", {{"token.value", token}})}};
  std::vector<WireReply> first;
  for (const auto& [function, argument] : calls) first.push_back(client.Call(function, argument));
  EXPECT_EQ(first[0].status, 200);
  EXPECT_EQ(first[1].status, 500);  // the drill's fault, kept as it came
  EXPECT_EQ(recorder.record->writer->Count(), 4u);
  through->Stop();
  service->Stop();

  const std::string index = Read(dir_ / "recording.txt");
  EXPECT_TRUE(index.starts_with("qor-recording 1\n000001\tLogin\t200\t")) << index;
  EXPECT_NE(index.find("000003\teBizPeek\t500\t"), std::string::npos) << index;
  // The password never reaches the files.
  EXPECT_EQ(Read(dir_ / "000001.request.xml"), "<login><username>demo</username><password>********</password></login>");
  for (const char* name : {"recording.txt", "000001.request.xml", "000001.answer.xml"})
    EXPECT_EQ(fs::status(dir_ / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << name;

  auto replay = Replay(storesim::ReadRecording(dir_.string()));
  SimClient again(replay->Port());
  EXPECT_EQ(again.Login("demo", "another password"), token);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string argument =
        i == 1 ? FilledTemplate("eBizPeek", {{"token.value", "other"}}) : calls[i].second;
    const WireReply reply = again.Call(calls[i].first, argument);
    EXPECT_EQ(reply.status, first[i].status) << calls[i].first;
    EXPECT_EQ(reply.body, first[i].body) << calls[i].first;
  }
  EXPECT_TRUE(Log().empty());
}

// The same request recorded more than once gets its answers in turn.
TEST_F(RecordReplayTest, ARequestRecordedTwiceIsAnsweredInTurn) {
  const std::string argument = FilledTemplate("GetTimeoutValue", {{"token.value", "x"}});
  auto sim = Replay({Exchange("000001", "GetTimeoutValue", argument, "first"),
                     Exchange("000002", "GetTimeoutValue", argument, "second")});
  SimClient client(sim->Port());
  EXPECT_EQ(client.Call("GetTimeoutValue", argument).body, "first");
  EXPECT_EQ(client.Call("GetTimeoutValue", argument).body, "second");
  EXPECT_EQ(client.Call("GetTimeoutValue", argument).body, "first");
}

struct MissRow {
  const char* name;
  const char* function;
  std::string argument;
  std::vector<std::string> ignore;  // besides token and password
  bool matched;
  std::vector<std::string> said;  // in the fault and the log
};

class ReplayMatchTest : public RecordReplayTest, public testing::WithParamInterface<MissRow> {};

// A request is matched by its function and values; one with no match gets
// a fault naming the closest recorded request and what differs, logged.
TEST_P(ReplayMatchTest, MatchesByValuesAndSaysWhatDiffers) {
  const MissRow& row = GetParam();
  storesim::ReplaySettings settings;
  settings.ignore.insert(settings.ignore.end(), row.ignore.begin(), row.ignore.end());
  auto sim = Replay({Exchange("000001", "FindPatient", FindSmith("t1"), "smith"),
                     Exchange("000002", "FindPatient", FindSmith("t1", "Jones-Brown"), "jones")},
                    settings);
  const WireReply reply = SimClient(sim->Port()).Call(row.function, row.argument);
  if (row.matched) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "smith");
    EXPECT_TRUE(Log().empty());
    return;
  }
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.body.find("faultcode>SOAP-ENV:Client<"), std::string::npos) << reply.body;
  const std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 1u);
  for (const std::string& text : row.said) {
    EXPECT_NE(reply.body.find(text), std::string::npos) << reply.body;
    EXPECT_NE(log[0].find(text), std::string::npos) << log[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ReplayMatchTest,
    testing::Values(
        MissRow{"SameValuesAnotherToken", "FindPatient", FindSmith("another token"), {}, true, {}},
        MissRow{"AttributeOrderAndBlanksDoNotCount", "FindPatient",
                "<findpatient>\n  <token>t9</token><patientid></patientid><surname>Smith</surname>"
                "<forename>Ed</forename><dateofbirth/></findpatient>",
                {}, true, {}},
        MissRow{"AnIgnoredNameDoesNotCount", "FindPatient",
                FilledTemplate("FindPatient", {{"token.value", "t"}, {"surname", "Smith"}, {"forename", "Peter"}}),
                {"forename"}, true, {}},
        MissRow{"OtherValue", "FindPatient", FindSmith("t", "Smyth"), {}, false,
                {"no recorded answer for FindPatient with these values", "closest recorded request is 000001",
                 "/findpatient/surname (asked \"Smyth\", recorded \"Smith\")"}},
        MissRow{"FunctionNeverRecorded", "Logout", FilledTemplate("Logout", {{"token.value", "t"}}), {}, false,
                {"the recording holds no Logout call (it holds FindPatient)"}}),
    [](const testing::TestParamInfo<MissRow>& info) { return info.param.name; });

// The drills apply to replayed answers as to the store's, and a recorded
// time is waited for on request only.
TEST_F(RecordReplayTest, DrillsAndTimingApplyOnTop) {
  const std::string argument = FilledTemplate("GetTimeoutValue", {{"token.value", "x"}});
  storesim::SimulatorOptions options;
  options.drills.failFunctions = {{"GetTimeoutValue", 503}};
  auto sim = Replay({Exchange("000001", "GetTimeoutValue", argument, "recorded")}, {}, options);
  const WireReply reply = SimClient(sim->Port()).Call("GetTimeoutValue", argument);
  EXPECT_EQ(reply.status, 503);
  EXPECT_NE(reply.body.find("GetTimeoutValue failed (a drill)"), std::string::npos);

  struct TimingRow {
    const char* text;
    long long ms;  // -1: refused
  } rows[] = {{"none", 0}, {"recorded", 12}, {"x2", 25}, {"x0.5", 6}, {"x0", 0}, {"fast", -1}, {"x", -1}, {"x-1", -1}, {"2", -1}};
  for (const TimingRow& row : rows) {
    storesim::ReplaySettings settings;
    const bool read = storesim::ReadReplayTiming(row.text, settings);
    EXPECT_EQ(read, row.ms >= 0) << row.text;
    if (!read) continue;
    const storesim::ReplayBook book({Exchange("000001", "GetTimeoutValue", argument, "r")}, settings);
    EXPECT_EQ(book.Find("GetTimeoutValue", argument).delay.count(), row.ms) << row.text;
  }
}

struct DamageRow {
  const char* name;
  std::function<void(const fs::path&)> make;
  std::string message;  // after the folder's name
};

class DamagedRecordingTest : public RecordReplayTest, public testing::WithParamInterface<DamageRow> {};

// A folder that is not a recording, or a damaged one, is refused with a
// message that names the file and line.
TEST_P(DamagedRecordingTest, IsRefusedSayingWhy) {
  fs::create_directories(dir_);
  const fs::path folder = dir_ / "rec";
  fs::create_directories(folder);
  GetParam().make(folder);
  try {
    storesim::ReadRecording(folder.string());
    FAIL() << "no error";
  } catch (const storesim::RecordingError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

void Good(const fs::path& f, const std::string& lines) {
  Write(f / "recording.txt", "qor-recording 1\n" + lines);
  Write(f / "000001.request.xml", "<gettimeoutvalue><token>x</token></gettimeoutvalue>");
  Write(f / "000001.answer.xml", "answer");
}

INSTANTIATE_TEST_SUITE_P(
    Folders, DamagedRecordingTest,
    testing::Values(
        DamageRow{"NoIndex", [](const fs::path& f) { Write(f / "notes.txt", "x"); }, "rec: not a recording (it holds no recording.txt"},
        DamageRow{"NotAFolder", [](const fs::path& f) { fs::remove(f); Write(f, "x"); }, "rec: not a folder"},
        DamageRow{"Missing", [](const fs::path& f) { fs::remove(f); }, "rec: no such folder"},
        DamageRow{"WrongHeader", [](const fs::path& f) { Write(f / "recording.txt", "qor-recording 9\n"); },
                  "recording.txt:1: not a recording index"},
        DamageRow{"ShortLine", [](const fs::path& f) { Good(f, "000001\tGetTimeoutValue\t200\n"); },
                  "recording.txt:2: a damaged line"},
        DamageRow{"UnknownFunction", [](const fs::path& f) { Good(f, "000001\tNoSuch\t200\t1.0\ttext/xml\n"); },
                  "recording.txt:2: \"NoSuch\" is not a function of the service"},
        DamageRow{"BadStatus", [](const fs::path& f) { Good(f, "000001\tGetTimeoutValue\t2000\t1.0\ttext/xml\n"); },
                  "recording.txt:2: \"2000\" is not an HTTP status"},
        DamageRow{"BadTime", [](const fs::path& f) { Good(f, "000001\tGetTimeoutValue\t200\tsoon\ttext/xml\n"); },
                  "recording.txt:2: \"soon\" is not a time"},
        DamageRow{"BadNumber", [](const fs::path& f) { Good(f, "1\tGetTimeoutValue\t200\t1\ttext/xml\n"); },
                  "recording.txt:2: \"1\" is not a new six-digit number"},
        DamageRow{"TwiceTheSameNumber",
                  [](const fs::path& f) {
                    Good(f, "000001\tGetTimeoutValue\t200\t1\ttext/xml\n000001\tGetTimeoutValue\t200\t1\ttext/xml\n");
                  },
                  "recording.txt:3: \"000001\" is not a new six-digit number"},
        DamageRow{"AnswerFileMissing",
                  [](const fs::path& f) {
                    Good(f, "000001\tGetTimeoutValue\t200\t1\ttext/xml\n");
                    fs::remove(f / "000001.answer.xml");
                  },
                  "recording.txt:2: " },
        DamageRow{"CutShort", [](const fs::path& f) { Good(f, "000001\tGetTimeoutValue\t200\t1\ttext/xml"); },
                  "the last line is cut short"},
        DamageRow{"Empty", [](const fs::path& f) { Good(f, ""); }, "rec: the recording holds no exchanges to replay"}),
    [](const testing::TestParamInfo<DamageRow>& info) { return info.param.name; });

// The recorder adds to a recording, numbering on, and never writes into a
// folder of other files.
TEST_F(RecordReplayTest, TheRecorderAddsToARecordingAndRefusesOtherFolders) {
  {
    storesim::RecordingWriter writer(dir_.string());
    std::string error;
    ASSERT_TRUE(writer.Add(Exchange("", "GetTimeoutValue", "<a/>", "one"), error)) << error;
  }
  {
    storesim::RecordingWriter writer(dir_.string());
    std::string error;
    ASSERT_TRUE(writer.Add(Exchange("", "Logout", "<b/>", "two"), error)) << error;
    EXPECT_EQ(writer.Count(), 2u);
  }
  const auto read = storesim::ReadRecording(dir_.string());
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].number, "000002");
  EXPECT_EQ(read[1].answer, "two");
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);

  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  Write(other / "mine.txt", "keep me");
  EXPECT_THROW(storesim::RecordingWriter(other.string()), storesim::RecordingError);
  EXPECT_EQ(Read(other / "mine.txt"), "keep me");
  EXPECT_FALSE(fs::exists(other / "recording.txt"));
}

// The real service not answering is a fault to the caller, and nothing is kept.
TEST_F(RecordReplayTest, AServiceThatDoesNotAnswerIsAFaultAndNotKept) {
  storesim::SimulatorOptions recorder;
  recorder.record = storesim::SimulatorOptions::Record{};
  recorder.record->pass.url = "http://127.0.0.1:1/Storews/StoreSrv.asmx";
  recorder.record->pass.connectTimeout = std::chrono::milliseconds(2000);
  recorder.record->writer = std::make_shared<storesim::RecordingWriter>(dir_.string());
  auto through = StartQuietSimulator(recorder);
  const WireReply reply = SimClient(through->Port()).Call("GetTimeoutValue", FilledTemplate("GetTimeoutValue", {}));
  EXPECT_EQ(reply.status, 502);
  EXPECT_NE(reply.body.find("the service at http://127.0.0.1:1/Storews/StoreSrv.asmx did not answer"), std::string::npos)
      << reply.body;
  EXPECT_EQ(recorder.record->writer->Count(), 0u);
}

// Passwords are masked in what is kept, wherever the argument has them.
TEST(RecordingPasswords, AreMasked) {
  const std::pair<const char*, const char*> rows[] = {
      {"<login><username>demo</username><password>s3cret</password></login>",
       "<login><username>demo</username><password>********</password></login>"},
      {"<a><newPassword>x</newPassword><pin>1234</pin><spinner>1</spinner></a>",
       "<a><newPassword>********</newPassword><pin>********</pin><spinner>1</spinner></a>"},
      {"<a><password/><b>1</b></a>", "<a><password/><b>1</b></a>"},
      {"<a><password>cut", "<a><password>********"},
      {"no markup", "no markup"}};
  for (const auto& [in, out] : rows) EXPECT_EQ(storesim::MaskPasswords(in), out) << in;
}

}  // namespace
