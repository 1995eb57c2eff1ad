/*
 * Runs the SQLite-backed exchange history against real files and checks what comes back.
 * HistoryStoreTest gives a test its own folder and a ready-made record; the test opens a
 * HistoryStore or HistoryWriter on path_, adds records, and looks at the result through the
 * store's queries, the raw bytes on disk or the sqlite3 shell. Older, corrupt and newer files are
 * made by hand before a store opens them, so those stores' constructors are what is under test.
 * Small guards change state of the whole process (SQLite auto extensions, the file size limit,
 * environment variables) and undo it in their destructors, which makes their scope relative to the
 * store part of the test.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>

#include "history/HistoryStore.h"
#include "history/HistoryWriter.h"

#include <sqlite3.h>
#include <unistd.h>
#include <mutex>
#include <optional>
#include <utility>

namespace fs = std::filesystem;
using namespace history;

namespace {

// The fixture leaves the folder of path_ uncreated, so a store opened on path_ has to make it.
// Tests that write the file themselves call create_directories first.
class HistoryStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes running side by side out of one
    // another's files. A parameterised test's name holds a slash, so its folder lies one level
    // deeper.
    dir_ = fs::temp_directory_path() / ("qor-history-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a folder left by an interrupted run could be here; its rows
    // would upset the exact counts the tests expect.
    fs::remove_all(dir_);
    path_ = (dir_ / "sub" / "history.sqlite").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds a finished, successful exchange; tests change the fields they care about. The default
  // body is 4 bytes long, a size the retention tests count on.
  static qor::ExchangeRecord Record(const std::string& function, const std::string& body = "<b/>") {
    qor::ExchangeRecord r;
    r.sequence = 1;
    r.function = function;
    r.url = "http://h/svc";
    // The start is the real time, later than the fixed dates in the tests. A test that compares
    // start times or their text sets its own value.
    r.started = std::chrono::system_clock::now();
    r.requestHeaders = "POST /svc HTTP/1.1\r\n";
    r.requestBody = body;
    r.requestBodyBytes = body.size();
    r.statusLine = "HTTP/1.1 200 OK";
    r.httpStatus = 200;
    r.state = qor::ExchangeState::Done;
    r.elapsedMs = 3.5;
    r.timing.firstByte = 1.25;
    r.argument = "<a/>";
    return r;
  }

  // A file that does not exist gives an empty string, since nothing can be read from the unopened
  // stream. FileBytes relies on this once SQLite has removed the -wal and -shm files.
  static std::string Bytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Every byte the store keeps on disk: the file and its WAL. Only once no
  // store has it open: closing a descriptor of the file drops SQLite's locks.
  std::string FileBytes() const { return Bytes(path_) + Bytes(path_ + "-wal") + Bytes(path_ + "-shm"); }

  fs::path dir_;
  std::string path_;
};

TEST_F(HistoryStoreTest, RoundTripNewestFirstAndFilters) {
  HistoryStore store(path_);
  qor::ExchangeRecord login = Record("Login");
  // 1700000000 seconds after the epoch is 2023-11-14 22:13:20 UTC, the text expected in startedAt
  // below. It also puts this row before 2024 for the date filters, while the second row starts
  // now.
  login.started = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  const std::int64_t first = store.Add(login, "<login><code>0</code></login>");
  const std::int64_t second = store.Add(Record("FindPatient", "<f>Smith</f>"), "<findpatient>P0000001</findpatient>");
  EXPECT_GT(second, first);

  const std::vector<HistoryRow> rows = store.Rows({}, 10, 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].function, "FindPatient");
  EXPECT_EQ(rows[1].startedAt, "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(rows[1].httpStatus, 200);
  EXPECT_EQ(rows[1].state, "done");
  // The login reply is 29 bytes: 7 for the opening tag, 14 for the code element with its digit, 8
  // for the closing tag.
  EXPECT_EQ(rows[1].replyBytes, 29u);

  // The four strings are the function, a text to look for, the earliest start and the latest
  // start; an empty one does not filter. With 2024-01-01 as the lower bound FindPatient remains,
  // as the upper bound Login does.
  EXPECT_EQ(store.Count({"Login", "", "", ""}), 1);
  EXPECT_EQ(store.Count({"", "Smith", "", ""}), 1) << "text in the request";
  EXPECT_EQ(store.Count({"", "P0000001", "", ""}), 1) << "text in the reply";
  EXPECT_EQ(store.Count({"", "nowhere", "", ""}), 0);
  EXPECT_EQ(store.Count({"", "", "2024-01-01", ""}), 1);
  EXPECT_EQ(store.Count({"", "", "", "2024-01-01"}), 1);
  // A limit of 1 and an offset of 1 skip the newest row, FindPatient, and return the one before
  // it.
  EXPECT_EQ(store.Rows({}, 1, 1)[0].function, "Login");
  EXPECT_EQ(store.Functions(), (std::vector<std::string>{"FindPatient", "Login"}));

  const std::optional<HistoryEntry> entry = store.Load(first);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->reply, "<login><code>0</code></login>");
  EXPECT_EQ(entry->argument, "<a/>");
  EXPECT_EQ(entry->record.requestBody, "<b/>");
  EXPECT_EQ(entry->record.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(entry->record.timing.firstByte, 1.25);
  EXPECT_FALSE(entry->replyCut);
  // An id with no row gives an empty optional, not an exception.
  EXPECT_FALSE(store.Load(9999).has_value());
}

// A loaded entry describes itself as the row it is: its id, start and state.
class HistoryLoadTest : public HistoryStoreTest, public testing::WithParamInterface<qor::ExchangeState> {};

// The row added first puts the ids out of step with the sequence of 1 that Record sets. The loaded
// sequence can then match the id just by being taken from the row.
TEST_P(HistoryLoadTest, RecordHoldsTheRowsIdStartAndState) {
  HistoryStore store(path_);
  store.Add(Record("Other"), "x");
  qor::ExchangeRecord r = Record("GetTimeoutValue");
  r.state = GetParam();
  // The start is a whole number of milliseconds because the stored text has three decimals, as in
  // 22:13:20.123. A start with finer digits could not come back equal.
  r.started = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  const std::int64_t id = store.Add(r, "<x/>");
  const qor::ExchangeRecord loaded = store.Load(id)->record;
  EXPECT_EQ(loaded.sequence, static_cast<std::uint64_t>(id));
  EXPECT_EQ(loaded.started, r.started);
  EXPECT_EQ(loaded.state, GetParam());
  const std::string described = qor::DescribeExchange(loaded);
  EXPECT_NE(described.find("* #" + std::to_string(id) + " GetTimeoutValue http://h/svc, started 2023-11-14T22:13:20.123Z"),
            std::string::npos)
      << described;
  EXPECT_NE(described.find(std::string(", ") + qor::StateName(GetParam())), std::string::npos) << described;
}

INSTANTIATE_TEST_SUITE_P(States, HistoryLoadTest,
                         testing::Values(qor::ExchangeState::Done, qor::ExchangeState::Failed,
                                         qor::ExchangeState::TimedOut, qor::ExchangeState::Cancelled),
                         [](const auto& info) {
                           std::string name = qor::StateName(info.param);
                           // GoogleTest takes letters, digits and underscores in a parameter's
                           // name, so spaces in a state's name have to go.
                           std::erase(name, ' ');
                           return name;
                         });

// Checks the two limits apart, with the other one out of reach. Five entries under a limit of
// three leave F4, F3 and F2, so the oldest are the ones that go.
TEST_F(HistoryStoreTest, RetentionByCountAndByBodySize) {
  HistoryOptions options;
  options.maxEntries = 3;
  {
    HistoryStore store(path_, options);
    for (int i = 0; i < 5; ++i) store.Add(Record("F" + std::to_string(i)), "r");
    const auto rows = store.Rows({}, 10, 0);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].function, "F2");
  }
  // The first store is closed by now, so the second half starts on a new file with no rows to
  // count against the byte limit.
  fs::remove_all(dir_);
  options.maxEntries = 100;
  options.maxBodyBytes = 250;  // each entry stores 4 + 96 bytes of bodies
  HistoryStore store(path_, options);
  for (int i = 0; i < 4; ++i) store.Add(Record("G" + std::to_string(i)), std::string(96, 'x'));
  const auto rows = store.Rows({}, 10, 0);
  // Two entries take 200 bytes and fit in 250; a third would make 300, so the oldest is dropped
  // after the third and fourth Add.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].function, "G3");
  EXPECT_EQ(rows[1].function, "G2");
}

// Retention reads kept totals, not the table: they follow every Add, Delete
// and Clear, from two stores on one file as from one, and a seeded run of
// adds and deletes keeps exactly the rows a plain model of the rule keeps.
TEST_F(HistoryStoreTest, RetentionFollowsAPlainModel) {
  HistoryOptions options;
  options.maxEntries = 7;
  options.maxBodyBytes = 900;
  // Both stores stay open on one file with the same limits. A total remembered in one store's
  // memory would go stale as soon as the other one wrote.
  HistoryStore first(path_, options), second(path_, options);
  std::vector<std::pair<std::string, std::size_t>> model;  // function, stored bytes; oldest first
  // The C++ standard fixes the numbers mt19937 gives for a seed, so a failing step comes back at
  // the same i in the next run.
  std::mt19937 random(20270104);
  // The rule in plain form: first drop the oldest entries beyond the count, then the oldest until
  // the bytes fit. Entries of 303, 303 and 303 bytes make 909, over 900, so the first goes and 606
  // remain. The last entry would stay whatever its size, though here an entry has at most 403
  // bytes.
  const auto retain = [&] {
    while (model.size() > options.maxEntries) model.erase(model.begin());
    std::size_t total = 0;
    for (const auto& m : model) total += m.second;
    while (model.size() > 1 && total > options.maxBodyBytes) {
      total -= model.front().second;
      model.erase(model.begin());
    }
  };
  for (int i = 0; i < 300; ++i) {
    HistoryStore& store = (random() % 2) ? first : second;
    // The random number is drawn before the model is looked at, so an empty model does not change
    // how many numbers this test uses up.
    if (random() % 5 == 0 && !model.empty()) {
      // The newest row goes, as the History window's Delete takes it.
      const auto rows = store.Rows({}, 1, 0);
      ASSERT_EQ(rows.size(), 1u);
      store.Delete({rows[0].id});
      // Rows come newest first and the model is oldest first, so the deleted row is the model's
      // last element.
      model.pop_back();
      continue;
    }
    const std::size_t size = random() % 400;
    const std::string function = "F" + std::to_string(i);
    store.Add(Record(function), std::string(size, 'x'));
    // The stored size is the reply plus the 4 bytes of Record's default body. The function name
    // holds i, which makes it unique and lets it identify the row in the comparison.
    model.emplace_back(function, size + 4);  // the request body is "<q/>"
    retain();
    const auto rows = store.Rows({}, 100, 0);
    ASSERT_EQ(rows.size(), model.size()) << "after " << function;
    // The two lists run in opposite directions: with three entries, row 0 is compared with
    // model[2] and row 2 with model[0].
    for (std::size_t k = 0; k < rows.size(); ++k) ASSERT_EQ(rows[k].function, model[model.size() - 1 - k].first);
  }
  // Clearing through one store has to show in the other, and the totals have to go with the rows:
  // totals left behind could make the next Add throw rows out too early.
  first.Clear();
  EXPECT_TRUE(second.Rows({}, 10, 0).empty());
  second.Add(Record("After"), "r");
  EXPECT_EQ(first.Rows({}, 10, 0).size(), 1u);
}

// A file of this schema written before totals were kept gets them counted
// once when it is opened; its rows are all there and retention holds.
TEST_F(HistoryStoreTest, AFileWithoutTotalsGetsThem) {
  {
    HistoryStore store(path_);
    for (int i = 0; i < 5; ++i) store.Add(Record("Old" + std::to_string(i)), "r");
  }
  // The store above is closed before plain SQLite takes the totals and their triggers out. The
  // schema version stays as the store wrote it, so the missing table is the one sign that totals
  // have to be counted.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  for (const char* sql : {"DROP TRIGGER exchange_totals_insert", "DROP TRIGGER exchange_totals_delete",
                          "DROP TRIGGER exchange_totals_update", "DROP TABLE exchange_totals"})
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);
  HistoryOptions options;
  options.maxEntries = 3;
  HistoryStore store(path_, options);
  // Opening counts the rows but removes none, even with five rows over a limit of three. The next
  // Add applies the limit: six rows become New, Old4 and Old3.
  EXPECT_EQ(store.Rows({}, 10, 0).size(), 5u);
  store.Add(Record("New"), "r");
  const auto rows = store.Rows({}, 10, 0);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].function, "New");
  EXPECT_EQ(rows[2].function, "Old3");
}

TEST_F(HistoryStoreTest, LargeReplyKeepsItsSizeAndStart) {
  HistoryOptions options;
  options.cutReplyAbove = 100;
  options.cutReplyKeeps = 10;
  HistoryStore store(path_, options);
  // The letters change at byte 10, exactly where the cut is set, so a kept part one byte too long
  // would end in b. The row still reports the full 200 bytes.
  const std::string reply = std::string(10, 'a') + std::string(190, 'b');
  const std::int64_t id = store.Add(Record("PatientReplicate"), reply);
  const HistoryEntry entry = *store.Load(id);
  EXPECT_TRUE(entry.replyCut);
  EXPECT_EQ(entry.reply, std::string(10, 'a'));
  EXPECT_EQ(entry.row.replyBytes, 200u);
  const std::int64_t small = store.Add(Record("Login"), "<ok/>");
  EXPECT_FALSE(store.Load(small)->replyCut);
}

TEST_F(HistoryStoreTest, ReplyOfMegabytesRoundTripsAndIsFound) {
  HistoryStore store(path_, {});
  std::string reply = "<patientreplicate>";
  // The loop stops a little below P200000. P123456 therefore lies well inside the reply, while
  // P999999 does not occur and checks that the search can also miss.
  for (int i = 0; reply.size() < 3'000'000; ++i) reply += "<id>P" + std::to_string(i) + "</id>";
  // The accented letters take two bytes each in UTF-8, so the reply has two more bytes than
  // characters. A size counted in characters would not equal reply.size().
  reply += "<last>\xC3\xA9t\xC3\xA9</last></patientreplicate>";
  const std::int64_t id = store.Add(Record("PatientReplicate"), reply);
  const HistoryEntry entry = *store.Load(id);
  EXPECT_FALSE(entry.replyCut);
  EXPECT_EQ(entry.reply, reply);
  EXPECT_EQ(entry.row.replyBytes, reply.size());
  EXPECT_EQ(store.Count({"", "\xC3\xA9t\xC3\xA9", "", ""}), 1) << "text at the end of the reply";
  EXPECT_EQ(store.Count({"", "<id>P123456</id>", "", ""}), 1) << "text in the middle";
  EXPECT_EQ(store.Count({"", "P999999<", "", ""}), 0);
}

// What the sqlite3 shell prints for `sql` on the file.
std::string Shell(const std::string& path, const std::string& sql) {
  // The statement reaches sh inside double quotes. SQL literals in single quotes pass through
  // unchanged, but sh would act on a dollar sign, a backtick or a double quote.
  const std::string command = "sqlite3 '" + path + "' \"" + sql + "\"";
  std::string out;
  // The pipe carries standard output alone; the shell's error messages go to the test's own error
  // stream and are not part of the result.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Small or megabytes (written in parts), every body reads as TEXT to anyone
// who opens the file, and LIKE finds text in it.
TEST_F(HistoryStoreTest, EveryBodyReadsAsTextInTheShell) {
  std::string big = "<patientreplicate>";
  for (int i = 0; big.size() < 2'000'000; ++i) big += "<id>P" + std::to_string(i) + "</id>";
  big += "</patientreplicate>";
  {
    // The store is closed at the end of this block, so the shell reads a file nobody else has
    // open.
    HistoryStore store(path_);
    store.Add(Record("Small"), "<small>Q42</small>");
    store.Add(Record("Big"), big);
  }
  // The sqlite3 shell separates columns with a bar by default. The small reply has 18 characters,
  // and the big one is plain ASCII, so length(), which counts characters of a TEXT value, equals
  // big.size().
  EXPECT_EQ(Shell(path_, "SELECT function, typeof(argument), typeof(request), typeof(reply), length(reply) "
                         "FROM exchanges ORDER BY id"),
            "Small|text|text|text|18\nBig|text|text|text|" + std::to_string(big.size()) + "\n");
  EXPECT_EQ(Shell(path_, "SELECT function FROM exchanges WHERE reply LIKE '%<id>P123456</id>%'"), "Big\n");
  EXPECT_EQ(Shell(path_, "SELECT function FROM exchanges WHERE reply LIKE '%Q42%'"), "Small\n");
}

// A file of schema 1 (big replies kept as BLOBs) is brought up to date.
TEST_F(HistoryStoreTest, SchemaOneFileGetsTextReplies) {
  // SQLite creates a missing file but not a missing folder, and here no store has run yet to make
  // it.
  fs::create_directories(fs::path(path_).parent_path());
  // The cast matters: a BLOB put in a TEXT column stays a BLOB, which gives the old form the
  // upgrade has to convert. The statements print nothing on success, hence the empty string
  // expected.
  ASSERT_EQ(Shell(path_,
                  "CREATE TABLE exchanges (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at TEXT NOT NULL, "
                  "function TEXT NOT NULL, url TEXT NOT NULL, http_status INTEGER NOT NULL DEFAULT 0, "
                  "result_code INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL, total_ms REAL NOT NULL DEFAULT 0, "
                  "request_bytes INTEGER NOT NULL DEFAULT 0, reply_bytes INTEGER NOT NULL DEFAULT 0, "
                  "reply_cut INTEGER NOT NULL DEFAULT 0, stored_bytes INTEGER NOT NULL DEFAULT 0, "
                  "status_line TEXT NOT NULL DEFAULT '', name_lookup_ms REAL, connect_ms REAL, tls_ms REAL, "
                  "first_byte_ms REAL, transfer_ms REAL, parse_ms REAL, bytes_sent INTEGER, bytes_received INTEGER, "
                  "failure TEXT NOT NULL DEFAULT '', request_headers TEXT NOT NULL DEFAULT '', "
                  "reply_headers TEXT NOT NULL DEFAULT '', argument TEXT NOT NULL DEFAULT '', "
                  "request TEXT NOT NULL DEFAULT '', reply TEXT NOT NULL DEFAULT ''); "
                  "INSERT INTO exchanges (started_at, function, url, state, reply) "
                  "VALUES ('2024-01-01T00:00:00.000Z', 'Old', 'u', 'done', CAST('<old>kept</old>' AS BLOB)); "
                  "PRAGMA user_version = 1;"),
            "");
  {
    HistoryStore store(path_);
    // Opening the store above did the upgrade, so the old reply must already load and be found as
    // text. at(0) throws if the row was lost, where an index would be undefined behaviour.
    EXPECT_EQ(store.Load(store.Rows({}, 1, 0).at(0).id)->reply, "<old>kept</old>");
    EXPECT_EQ(store.Count({"", "kept", "", ""}), 1);
    store.Add(Record("New"), "<new/>");
  }
  EXPECT_EQ(Shell(path_, "SELECT function, typeof(reply), reply FROM exchanges ORDER BY id"),
            "Old|text|<old>kept</old>\nNew|text|<new/>\n");
  // The list must hold the table and its two indexes and nothing else, so a helper table named
  // exchanges-something left by the upgrade would show. The pattern needs the s, so
  // exchange_totals does not match.
  EXPECT_EQ(Shell(path_, "SELECT type, name FROM sqlite_master WHERE name LIKE 'exchanges%' ORDER BY name"),
            "table|exchanges\nindex|exchanges_function\nindex|exchanges_started_at\n");
}

// A file of schema 3 is brought up to date losing nothing; its rows get the
// service's answer code from their replies.
TEST_F(HistoryStoreTest, SchemaThreeFileGetsAnswerCodes) {
  fs::create_directories(fs::path(path_).parent_path());
  // In this schema reply is a generated column that reads reply_data as text when reply_written is
  // x'01', the default. A generated column takes no values, so the rows are inserted through
  // reply_data.
  ASSERT_EQ(Shell(path_,
                  "CREATE TABLE exchanges (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at TEXT NOT NULL, "
                  "function TEXT NOT NULL, url TEXT NOT NULL, sequence INTEGER NOT NULL DEFAULT 0, "
                  "http_status INTEGER NOT NULL DEFAULT 0, result_code INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL, "
                  "total_ms REAL NOT NULL DEFAULT 0, request_bytes INTEGER NOT NULL DEFAULT 0, "
                  "reply_bytes INTEGER NOT NULL DEFAULT 0, reply_cut INTEGER NOT NULL DEFAULT 0, "
                  "stored_bytes INTEGER NOT NULL DEFAULT 0, status_line TEXT NOT NULL DEFAULT '', name_lookup_ms REAL, "
                  "connect_ms REAL, tls_ms REAL, first_byte_ms REAL, transfer_ms REAL, parse_ms REAL, bytes_sent INTEGER, "
                  "bytes_received INTEGER, failure TEXT NOT NULL DEFAULT '', request_headers TEXT NOT NULL DEFAULT '', "
                  "reply_headers TEXT NOT NULL DEFAULT '', argument TEXT NOT NULL DEFAULT '', "
                  "request TEXT NOT NULL DEFAULT '', reply_written BLOB NOT NULL DEFAULT x'01', "
                  "reply_data BLOB NOT NULL DEFAULT '', reply TEXT GENERATED ALWAYS AS (CASE WHEN reply_written = "
                  "x'01' THEN CAST(reply_data AS TEXT) ELSE '' END) VIRTUAL); "
                  "INSERT INTO exchanges (started_at, function, url, sequence, http_status, state, argument, reply_data) "
                  "VALUES ('2024-01-01T00:00:00.000Z', 'Login', 'http://h:8080/svc', 4, 200, 'done', 'a1', "
                  "CAST('<login><code> 10 </code></login>' AS BLOB)), "
                  "('2024-01-01T00:00:01.000Z', 'FindPatient', 'http://h:8080/svc', 5, 200, 'done', 'a2', "
                  "CAST('<findpatient><code>0</code></findpatient>' AS BLOB)); "
                  "INSERT INTO exchanges (started_at, function, url, result_code, state, reply_data) "
                  "VALUES ('2024-01-01T00:00:02.000Z', 'Logout', 'u', 1009, 'failed', "
                  "CAST('<?xml version=\"1.0\" encoding=\"utf-8\" ?><Logout><code>1009</code></Logout>' AS BLOB)); "
                  "PRAGMA user_version = 3;"),
            "");
  {
    HistoryStore store(path_);
    // A negative limit means no limit, as in SQLite's own LIMIT.
    const std::vector<HistoryRow> rows = store.Rows({}, -1, 0);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].answerCode, "");  // the worker's error document is no answer of the service's
    EXPECT_EQ(rows[1].answerCode, "0");
    // The reply holds the code with a space on either side, and the upgrade keeps it trimmed.
    EXPECT_EQ(rows[2].answerCode, "10");
    EXPECT_EQ(rows[2].sequence, 4u);
    EXPECT_EQ(store.Load(rows[2].id)->argument, "a1");
    HistoryFilter failures;
    // Two different reasons count as a failure here: Logout has the state failed, while Login is
    // done with HTTP 200 but was answered with code 10. FindPatient, with code 0, is left out.
    failures.failuresOnly = true;
    const std::vector<HistoryRow> failed = store.Rows(failures, -1, 0);
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].function, "Logout");
    EXPECT_EQ(failed[1].function, "Login");
  }
  // The version is written back to the file, so the next opening does not take it for schema 3
  // again.
  EXPECT_EQ(Shell(path_, "PRAGMA user_version"), std::to_string(kSchemaVersion) + "\n");
}

// The service's answer and the environment are kept with each row; rows are
// deleted one at a time or several.
TEST_F(HistoryStoreTest, AnswerCodeEnvironmentAndDelete) {
  HistoryStore store(path_);
  qor::ExchangeRecord refused = Record("Login");
  // The code is taken from the reply by AnswerCodeOf and travels in the record; the environment
  // does too. The loaded row has to give both back.
  refused.answerCode = qor::AnswerCodeOf("<login><code>10</code><desc>refused</desc></login>");
  refused.environment = "ward 7";
  // The exchange itself went well, so the answer code 10 alone has to make Failed() true.
  refused.state = qor::ExchangeState::Done;
  qor::ExchangeRecord fault = Record("FindPatient");
  fault.answerCode = "soap:Server";
  fault.resultCode = 1009;
  fault.state = qor::ExchangeState::Failed;
  qor::ExchangeRecord fine = Record("Logout");
  fine.answerCode = "0";
  fine.state = qor::ExchangeState::Done;
  const std::int64_t a = store.Add(refused, "<login><code>10</code></login>");
  const std::int64_t b = store.Add(fault, "<x/>");
  const std::int64_t c = store.Add(fine, "<logout><code>0</code></logout>");
  const std::optional<HistoryEntry> first = store.Load(a);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->row.answerCode, "10");
  EXPECT_EQ(first->row.environment, "ward 7");
  EXPECT_TRUE(first->row.Failed());
  EXPECT_FALSE(store.Load(c)->row.Failed());
  HistoryFilter failures;
  failures.failuresOnly = true;
  EXPECT_EQ(store.Count(failures), 2);
  // The answer and the environment are found as any text is.
  HistoryFilter byCode, byEnvironment;
  byCode.text = "soap:Server";
  byEnvironment.text = "ward 7";
  EXPECT_EQ(store.Rows(byCode, -1, 0).at(0).id, b);
  EXPECT_EQ(store.Rows(byEnvironment, -1, 0).at(0).id, a);
  store.Delete({b});
  EXPECT_FALSE(store.Load(b));
  EXPECT_EQ(store.Count({}), 2);
  // An id without a row among the others is passed over and does not stop the rest from being
  // deleted.
  store.Delete({a, c, 12345});
  EXPECT_EQ(store.Count({}), 0);
}

// Puts a different secret in each place a password can appear: body, URL, argument, header and
// failure text. A failing check then names the place that let it through.
TEST_F(HistoryStoreTest, NoPasswordInAnyColumnOrFile) {
  // Declared outside the block because SQLite normally removes the WAL when the last connection
  // closes. The copy has to be taken while the writer lives and searched after it is gone.
  std::string wal;
  {
    HistoryWriter writer(path_, {}, nullptr);
    qor::ExchangeRecord r = Record("Login", "<xmlLogin>&lt;login&gt;&lt;password&gt;Body-Secret&lt;/password&gt;</xmlLogin>");
    r.url = "http://ann:Url-Secret@h/svc";
    r.argument = "<login><username>ann</username><password>Arg-Secret</password></login>";
    r.requestHeaders = "POST /svc HTTP/1.1\r\nAuthorization: Basic QXR9bG7COBDpMBO=\r\n\r\n";
    r.failure = "Error: x - URL:http://ann:Fail-Secret@h/svc";
    writer.Append(r, "<login><code>0</code><token>TOKEN-KEPT</token></login>");
    // Every way of writing the element, as argument and as request body.
    for (const char* shape : {"<password >Shape-Secret-1</password>",
                              "<password xml:space=\"preserve\">Shape-Secret-2</password>",
                              "<x:password>Shape-Secret-3</x:password>",
                              "<password><![CDATA[Shape-Secret-4]]></password>"}) {
      const std::string argument = std::string("<login><username>ann</username>") + shape + "</login>";
      std::string escaped;
      // The request body carries its XML as escaped text, so a password tag appears there with
      // &lt; and &gt; instead of angle brackets. The same shape is thus tried in both spellings.
      for (const char c : argument) escaped += c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
      r.argument = argument;
      r.requestBody = "<xmlLogin>" + escaped + "</xmlLogin>";
      writer.Append(r, "<login><code>0</code></login>");
    }
    // The rows have to be written before the WAL is read below, so the writer's queue is flushed
    // first.
    writer.Flush();
    EXPECT_FALSE(writer.Failed());
    // The WAL while it holds the rows (SQLite locks the -shm, not the -wal:
    // reading it here drops no lock of the writer's).
    wal = Bytes(path_ + "-wal");
    EXPECT_NE(wal.find("TOKEN-KEPT"), std::string::npos) << "the rows are in the WAL";
  }
  // The main file is read after the writer has closed it, and the earlier copy of the WAL is
  // joined on, so a secret that was on disk just for a while is found too.
  const std::string bytes = FileBytes() + wal;
  for (const char* secret : {"Body-Secret", "Url-Secret", "Arg-Secret", "QXR9bG7COBDpMBO=", "Fail-Secret",
                             "Shape-Secret-1", "Shape-Secret-2", "Shape-Secret-3", "Shape-Secret-4"})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  // A search for secrets also succeeds on empty bytes. Finding the token shows that the rows
  // really are in the bytes searched.
  EXPECT_NE(bytes.find("TOKEN-KEPT"), std::string::npos) << "session tokens are kept";
  // In a URL the user name stays and the password becomes eight asterisks.
  EXPECT_NE(bytes.find("ann:********@h"), std::string::npos);
}

// The permissions are compared for equality, so any bit for group or others fails the test: the
// file must be 0600 and its folder 0700.
TEST_F(HistoryStoreTest, OwnerOnlyFileAndFolder) {
  HistoryStore store(path_);
  store.Add(Record("Login"), "x");
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(fs::path(path_).parent_path()).permissions(), fs::perms::owner_all);
  // While the store is open its -wal and -shm are there.
  for (const char* suffix : {"-wal", "-shm"}) {
    ASSERT_TRUE(fs::exists(path_ + suffix)) << suffix;
    EXPECT_EQ(fs::status(path_ + suffix).permissions(), fs::perms::owner_read | fs::perms::owner_write) << suffix;
  }
}

// Runs "PRAGMA max_page_count" on every connection opened while it lives.
class PageLimit final {
 public:
  // SQLite keeps the list of auto extensions for the whole process and runs them as a connection
  // opens, so connections already open are not limited. It takes a pointer of type void(*)() and
  // calls it with the three arguments of Apply, hence the cast.
  PageLimit() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Apply)); }
  // SQLite finds the entry by its pointer, so this must be the same function as in the
  // constructor. Left registered, it would limit the stores of later tests.
  ~PageLimit() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Apply)); }
  PageLimit(const PageLimit&) = delete;
  PageLimit& operator=(const PageLimit&) = delete;

 private:
  // The limit belongs to the connection and is not kept in the file. With pages of 4096 bytes, 64
  // pages are 262144 bytes, far below the 3 MB the test writes. A result other than SQLITE_OK
  // would make the opening itself fail.
  static int Apply(sqlite3* db, char**, const void*) {
    return sqlite3_exec(db, "PRAGMA max_page_count = 64", nullptr, nullptr, nullptr);
  }
};

// Files of the process may not grow past `bytes`: writes fail with EFBIG.
class FileSizeLimit final {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Going past the limit raises SIGXFSZ, which ends the process by default. It is ignored before
    // the limit is lowered, so that write returns EFBIG instead.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // The soft limit alone is lowered; the hard one stays, so the destructor may raise the soft
    // limit again without privileges.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    // Comes after the limit is restored: in the other order a write in between could still raise
    // the signal with its old, possibly deadly, action.
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};

// A disk with no room left says so, both as SQLite's SQLITE_FULL (the file
// may not grow past a page count) and as an I/O error with the system's
// reason behind it (the file may not grow past a size).
enum class NoRoom { PageCount, FileSize };
class HistoryFullTest : public HistoryStoreTest, public testing::WithParamInterface<NoRoom> {};

// The file is created without a limit first, so the schema is in place and running out of room
// happens in Add. One small row goes in before the large one to show later what survives.
TEST_P(HistoryFullTest, SaysTheDiskIsFull) {
  { HistoryStore create(path_); }
  std::string message;
  {
    // Set before the store opens, since the page limit is applied on opening. Being declared
    // before the store, it is also destroyed after it.
    std::optional<PageLimit> pages;
    if (GetParam() == NoRoom::PageCount) pages.emplace();
    HistoryStore store(path_);
    store.Add(Record("Small"), "x");
    // Declared after the store and so destroyed first: the size limit is lifted before the store
    // closes and writes its WAL back to the main file.
    std::optional<FileSizeLimit> size;
    // The limit is the WAL's present size plus 64 KiB, which the 3 MB reply overruns, while the
    // small row is already written.
    if (GetParam() == NoRoom::FileSize) size.emplace(static_cast<rlim_t>(fs::file_size(path_ + "-wal") + 64 * 1024));
    try {
      store.Add(Record("Big"), std::string(3'000'000, 'r'));
      FAIL() << "a full disk took 3 MB";
    } catch (const HistoryError& e) {
      message = e.what();
    }
  }
  EXPECT_TRUE(message.starts_with("history: the disk is full (")) << message;
  EXPECT_EQ(message.find("I/O"), std::string::npos) << message;
  // Both limits are gone here. A count of 1 shows that the small row was kept and that the failed
  // Add left no partial row.
  HistoryStore reopened(path_);
  EXPECT_EQ(reopened.Count({}), 1) << "what was written before stays";
}

INSTANTIATE_TEST_SUITE_P(Limits, HistoryFullTest, testing::Values(NoRoom::PageCount, NoRoom::FileSize),
                         [](const auto& info) { return info.param == NoRoom::PageCount ? "PageCount" : "FileSize"; });

TEST_F(HistoryStoreTest, CorruptFileGivesOneClearError) {
  fs::create_directories(fs::path(path_).parent_path());
  // SQLite recognises its files by a fixed header text; 4096 letters Z do not have it, so the file
  // is refused as not a database.
  std::ofstream(path_, std::ios::binary) << std::string(4096, 'Z');
  try {
    HistoryStore store(path_);
    FAIL() << "opened a corrupt file";
  } catch (const HistoryError& e) {
    EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
  }
  std::vector<std::string> errors;
  // The lock lets the error callback run on a thread of the writer's. The writer's block ends
  // before errors is read without the lock.
  std::mutex mutex;
  {
    HistoryWriter writer(path_, {}, [&](const std::string& m) {
      std::lock_guard lock(mutex);
      errors.push_back(m);
    });
    // Unlike the store, the writer does not throw here; it reports through the callback and
    // Failed(). Two appends must give one message.
    writer.Append(Record("Login"), "x");
    writer.Flush();
    writer.Append(Record("Login"), "y");  // history is off: dropped quietly
    writer.Flush();
    EXPECT_TRUE(writer.Failed());
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(std::string(4096, 'Z'), [&] {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }()) << "the file is left as it was";
}

TEST_F(HistoryStoreTest, UnwritablePlaceGivesAClearError) {
  try {
    // The proc file system takes no new folders, even from root, so this fails whoever runs the
    // tests.
    HistoryStore store("/proc/self/no-such-folder/history.sqlite");
    FAIL() << "opened";
  } catch (const HistoryError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("history: ")) << e.what();
  }
}

TEST_F(HistoryStoreTest, NewerSchemaIsRefusedOlderIsOpened) {
  {
    HistoryStore store(path_);
    store.Add(Record("Login"), "x");
  }
  {
    // A file from before the table existed opens and gains it.
    fs::remove_all(dir_);
    // Builds a database with a foreign table and user_version 0, SQLite's default for a new file.
    // The store has to add its own tables beside it.
    fs::create_directories(fs::path(path_).parent_path());
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE other(x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    HistoryStore store(path_);
    EXPECT_EQ(store.Count({}), 0);
    store.Add(Record("Login"), "x");
  }
  sqlite3* db = nullptr;
  sqlite3_open(path_.c_str(), &db);
  // 99 stands for a schema later than this program knows. The constructor has to throw rather than
  // work on columns it cannot judge.
  sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_THROW(HistoryStore store(path_), HistoryError);
}

TEST_F(HistoryStoreTest, TwoWritersAtOnce) {
  { HistoryStore create(path_); }
  // Each thread opens its own store, so the two compete for SQLite's write lock. An Add that gave
  // up on a busy file would throw out of the thread and end the process. The schema exists
  // already, so the threads do not race to create it.
  const auto write = [&](const std::string& name) {
    HistoryStore store(path_);
    for (int i = 0; i < 50; ++i) store.Add(Record(name), "reply");
  };
  std::thread a(write, "A"), b(write, "B");
  a.join();
  b.join();
  HistoryStore store(path_);
  EXPECT_EQ(store.Count({"A", "", "", ""}), 50);
  EXPECT_EQ(store.Count({"B", "", "", ""}), 50);
}

// The console writes while its History window reads, and the sqlite3 shell
// writes in between: a second store of the process must not drop the first
// one's locks, or the shell takes the WAL away from under it.
TEST_F(HistoryStoreTest, TwoStoresInOneProcessAndAnOutsideWriterLoseNothing) {
  HistoryStore console(path_);
  console.Add(Record("Before"), "r");
  // The second store opens while the first is in use. POSIX file locks belong to the process, and
  // closing any descriptor of the file drops them, so this opening is where the first store could
  // lose its locks.
  HistoryStore window(path_);
  EXPECT_EQ(window.Count({}), 1);
  const std::string shell = "sqlite3 '" + path_ +
                            "' \"INSERT INTO exchanges (started_at, function, url, state) "
                            "VALUES ('2024-01-01T00:00:00.000Z', 'Outside', 'u', 'done')\"";
  // The insert names four columns, so the rest must have defaults or allow NULL. A status of 0
  // also shows that neither open store blocks an outside writer.
  ASSERT_EQ(std::system(shell.c_str()), 0) << shell;
  for (int i = 0; i < 3; ++i) console.Add(Record("After"), "r");
  // One row from before, one from the shell and three added after it make five. The second store
  // must see them without being reopened.
  EXPECT_EQ(window.Count({}), 5);
  EXPECT_EQ(console.Count({"After", "", "", ""}), 3);
  for (const char* suffix : {"", "-wal", "-shm"})
    EXPECT_EQ(fs::status(path_ + suffix).permissions(), fs::perms::owner_read | fs::perms::owner_write) << suffix;
}

// Deleting rows leaves their pages in a SQLite file as free space. The replies come to 2,000,000
// bytes, so a size below 100,000 shows that Clear gives the space back too.
TEST_F(HistoryStoreTest, ClearDeletesAndCompacts) {
  HistoryStore store(path_);
  for (int i = 0; i < 20; ++i) store.Add(Record("Login"), std::string(100000, 'r'));
  store.Clear();
  EXPECT_EQ(store.Count({}), 0);
  EXPECT_LT(fs::file_size(path_), 100000u);
}

// Sets variables of the environment for one test and puts them back after.
class EnvironmentGuard final {
 public:
  explicit EnvironmentGuard(std::vector<std::string> names) {
    for (std::string& name : names) {
      // The value is copied at once because a later setenv may invalidate the pointer from getenv.
      // A variable that is not set is kept as nullopt, apart from one set to an empty string, so
      // the destructor knows to unset it.
      const char* value = std::getenv(name.c_str());
      saved_.emplace_back(std::move(name), value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~EnvironmentGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  EnvironmentGuard(const EnvironmentGuard&) = delete;
  EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Removes the variables one by one to show their order: QORTEST_HISTORY names the file itself,
// then XDG_DATA_HOME gives a folder that QorTest/history.sqlite is added to, then HOME does so by
// way of .local/share.
TEST(HistoryPathTest, EnvironmentDecides) {
  const std::string before = DefaultHistoryPath();
  {
    EnvironmentGuard guard({"QORTEST_HISTORY", "XDG_DATA_HOME", "HOME"});
    setenv("QORTEST_HISTORY", "/tmp/x/h.sqlite", 1);
    EXPECT_EQ(DefaultHistoryPath(), "/tmp/x/h.sqlite");
    unsetenv("QORTEST_HISTORY");
    setenv("XDG_DATA_HOME", "/data", 1);
    EXPECT_EQ(DefaultHistoryPath(), "/data/QorTest/history.sqlite");
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", "/home/ann", 1);
    EXPECT_EQ(DefaultHistoryPath(), "/home/ann/.local/share/QorTest/history.sqlite");
  }
  // The guard's block has ended, so this also checks that variables changed or removed above are
  // back.
  EXPECT_EQ(DefaultHistoryPath(), before) << "the environment is put back";
}

// Run by hand or by CTest, the tests keep their history in a temporary folder.
TEST(HistoryPathTest, TestsKeepTheirHistoryInATemporaryFolder) {
  const std::string path = DefaultHistoryPath();
  // The added slash keeps a neighbour whose name merely begins the same from matching, such as
  // /tmpfiles beside /tmp.
  EXPECT_TRUE(path.starts_with(fs::temp_directory_path().string() + "/")) << path;
  // An unset or empty HOME is skipped, as there is no home folder to compare with then.
  if (const char* home = std::getenv("HOME"); home && *home) {
    EXPECT_FALSE(path.starts_with(std::string(home) + "/.local/")) << path;
  }
}

}  // namespace
