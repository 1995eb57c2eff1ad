#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HistoryStore.h"
#include "HistoryWriter.h"

#include <sqlite3.h>
#include <unistd.h>
#include <mutex>

namespace fs = std::filesystem;
using namespace history;

namespace {

class HistoryStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qor-history-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    path_ = (dir_ / "sub" / "history.sqlite").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static qor::ExchangeRecord Record(const std::string& function, const std::string& body = "<b/>") {
    qor::ExchangeRecord r;
    r.sequence = 1;
    r.function = function;
    r.url = "http://h/svc";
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

  // Every byte the store keeps on disk: the file and its WAL.
  std::string FileBytes() const {
    std::string all;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::ifstream in(path_ + suffix, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      all += s.str();
    }
    return all;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(HistoryStoreTest, RoundTripNewestFirstAndFilters) {
  HistoryStore store(path_);
  qor::ExchangeRecord login = Record("Login");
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
  EXPECT_EQ(rows[1].replyBytes, 29u);

  EXPECT_EQ(store.Count({"Login", "", "", ""}), 1);
  EXPECT_EQ(store.Count({"", "Smith", "", ""}), 1) << "text in the request";
  EXPECT_EQ(store.Count({"", "P0000001", "", ""}), 1) << "text in the reply";
  EXPECT_EQ(store.Count({"", "nowhere", "", ""}), 0);
  EXPECT_EQ(store.Count({"", "", "2024-01-01", ""}), 1);
  EXPECT_EQ(store.Count({"", "", "", "2024-01-01"}), 1);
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
  EXPECT_FALSE(store.Load(9999).has_value());
}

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
  fs::remove_all(dir_);
  options.maxEntries = 100;
  options.maxBodyBytes = 250;  // each entry stores 4 + 96 bytes of bodies
  HistoryStore store(path_, options);
  for (int i = 0; i < 4; ++i) store.Add(Record("G" + std::to_string(i)), std::string(96, 'x'));
  const auto rows = store.Rows({}, 10, 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].function, "G3");
  EXPECT_EQ(rows[1].function, "G2");
}

TEST_F(HistoryStoreTest, LargeReplyKeepsItsSizeAndStart) {
  HistoryOptions options;
  options.cutReplyAbove = 100;
  options.cutReplyKeeps = 10;
  HistoryStore store(path_, options);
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
  for (int i = 0; reply.size() < 3'000'000; ++i) reply += "<id>P" + std::to_string(i) + "</id>";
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

TEST_F(HistoryStoreTest, NoPasswordInAnyColumnOrFile) {
  {
    HistoryWriter writer(path_, {}, nullptr);
    qor::ExchangeRecord r = Record("Login", "<xmlLogin>&lt;login&gt;&lt;password&gt;Body-Secret&lt;/password&gt;</xmlLogin>");
    r.url = "http://ann:Url-Secret@h/svc";
    r.argument = "<login><username>ann</username><password>Arg-Secret</password></login>";
    r.requestHeaders = "POST /svc HTTP/1.1\r\nAuthorization: Basic QXV0aC1TZWNyZXQ=\r\n\r\n";
    r.failure = "Error: x - URL:http://ann:Fail-Secret@h/svc";
    writer.Append(r, "<login><code>0</code><token>TOKEN-KEPT</token></login>");
    writer.Flush();
    EXPECT_FALSE(writer.Failed());
  }
  const std::string bytes = FileBytes();
  for (const char* secret : {"Body-Secret", "Url-Secret", "Arg-Secret", "QXV0aC1TZWNyZXQ=", "Fail-Secret"})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  EXPECT_NE(bytes.find("TOKEN-KEPT"), std::string::npos) << "session tokens are kept";
  EXPECT_NE(bytes.find("ann:********@h"), std::string::npos);
}

TEST_F(HistoryStoreTest, OwnerOnlyFileAndFolder) {
  HistoryStore store(path_);
  store.Add(Record("Login"), "x");
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(fs::path(path_).parent_path()).permissions(), fs::perms::owner_all);
  for (const char* suffix : {"-wal", "-shm"})
    if (fs::exists(path_ + suffix))
      EXPECT_EQ(fs::status(path_ + suffix).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
          << suffix;
}

TEST_F(HistoryStoreTest, CorruptFileGivesOneClearError) {
  fs::create_directories(fs::path(path_).parent_path());
  std::ofstream(path_, std::ios::binary) << std::string(4096, 'Z');
  try {
    HistoryStore store(path_);
    FAIL() << "opened a corrupt file";
  } catch (const HistoryError& e) {
    EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
  }
  std::vector<std::string> errors;
  std::mutex mutex;
  {
    HistoryWriter writer(path_, {}, [&](const std::string& m) {
      std::lock_guard lock(mutex);
      errors.push_back(m);
    });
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
  sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_THROW(HistoryStore store(path_), HistoryError);
}

TEST_F(HistoryStoreTest, TwoWritersAtOnce) {
  { HistoryStore create(path_); }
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

TEST_F(HistoryStoreTest, ClearDeletesAndCompacts) {
  HistoryStore store(path_);
  for (int i = 0; i < 20; ++i) store.Add(Record("Login"), std::string(100000, 'r'));
  store.Clear();
  EXPECT_EQ(store.Count({}), 0);
  EXPECT_LT(fs::file_size(path_), 100000u);
}

TEST(HistoryPathTest, EnvironmentDecides) {
  setenv("QORTEST_HISTORY", "/tmp/x/h.sqlite", 1);
  EXPECT_EQ(DefaultHistoryPath(), "/tmp/x/h.sqlite");
  unsetenv("QORTEST_HISTORY");
  setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(DefaultHistoryPath(), "/data/QorTest/history.sqlite");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(DefaultHistoryPath(), "/home/ann/.local/share/QorTest/history.sqlite");
}

}  // namespace
