// The history's text search reads what the user reads: escaped requests and
// replies with character references match the characters, in any ASCII case;
// and the list comes in the order the requests started, with their numbers.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "history/HistoryStore.h"
#include "history/SeenText.h"

namespace fs = std::filesystem;
using namespace history;

namespace {

// Each row becomes one test, and its name becomes the test's suffix, so names have to be unique
// and made of letters and digits. The text is what is stored, with references still in it; the
// needle is what somebody types.
struct SeenCase {
  const char* name;
  std::string text, needle;
  bool found;
};

class SeenTextTest : public testing::TestWithParam<SeenCase> {};

// The text goes to the matcher still escaped and the needle as typed, so resolving references and
// folding case are both the matcher's own work.
TEST_P(SeenTextTest, Matches) {
  const SeenCase& c = GetParam();
  EXPECT_EQ(SeenTextMatcher(c.needle).Matches(c.text), c.found) << c.text << " / " << c.needle;
}

// 270014 bytes with the escaped needle at offset 200000, far from both ends, so a search that
// works through the text piece by piece has to come upon it in the middle.
const std::string kLong = std::string(200000, 'x') + "&lt;Needle&gt;" + std::string(70000, 'y');

// References are resolved exactly once: &amp;amp; reads as &amp;, so the needle "&amp; Sons"
// matches, while a second pass would leave "& Sons" and lose it. Numbers that name no character
// (0, the surrogate D800, 110000, which is one past the last code point) stay as written, and the
// needle then matches them as plain text, D800 against d800 included. An empty needle is found in
// a text. Absent fails on one character, since a y follows the needle, not an x.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeenTextTest,
    testing::Values(SeenCase{"EscapedArgument", "&lt;maxrecords&gt;3000&lt;/maxrecords&gt;", "<maxrecords>3000", true},
                    SeenCase{"AsciiCaseIgnored", "<surname>Walker</surname>", "walker", true},
                    SeenCase{"UpperNeedle", "<surname>walker</surname>", "WALKER", true},
                    SeenCase{"NonAsciiCaseKept", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", false},
                    SeenCase{"AmpersandOnce", "O'Brien &amp;amp; Sons", "&amp; Sons", true},
                    SeenCase{"DecimalAndHex", "&#65;&#x62;&#X63;", "abc", true},
                    SeenCase{"NumericAboveAscii", "caf&#233;", "caf\xC3\xA9", true},
                    SeenCase{"QuotesAndApostrophes", "&quot;x&apos;", "\"x'", true},
                    SeenCase{"BareAmpersandStays", "a & b", "a & b", true},
                    SeenCase{"UnknownEntityStays", "&nbsp;x", "&nbsp;x", true},
                    SeenCase{"NoSemicolonStays", "&lt x", "&lt x", true},
                    SeenCase{"ZeroReferenceStays", "&#0;", "&#0;", true},
                    SeenCase{"SurrogateStays", "&#xD800;", "&#xd800;", true},
                    SeenCase{"TooBigStays", "&#x110000;", "&#x110000;", true},
                    SeenCase{"AcrossTheSearchWindow", kLong, "<needle>", true},
                    SeenCase{"Absent", kLong, "<needle>x", false},
                    SeenCase{"EmptyNeedle", "abc", "", true},
                    SeenCase{"EmptyText", "", "a", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The &amp; just before &bogus; gives "&&bogus;": a character that was produced is not read again
// as the start of a reference, and an unknown name keeps its ampersand and semicolon. Number 233
// comes out as the two UTF-8 bytes C3 A9.
TEST(SeenTextUnescaped, ReplacesReferences) {
  EXPECT_EQ(Unescaped("&lt;a x=&quot;1&quot;&gt;&#233;&amp;&bogus;"), "<a x=\"1\">\xC3\xA9&&bogus;");
}

// The process id and the test's name are both in the directory name, so tests running at the same
// time in several processes do not share a history file.
class HistorySearchTest : public testing::Test {
 protected:
  // Only clears and names the directory without creating it, so the store has to make it when it
  // opens the file.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qor-search-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    path_ = (dir_ / "history.sqlite").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Takes the number and the start time separately, so a test can add records in an order that
  // follows neither. startMs counts milliseconds from the system clock's epoch.
  static qor::ExchangeRecord Record(std::uint64_t sequence, std::int64_t startMs, const std::string& argument) {
    qor::ExchangeRecord r;
    r.sequence = sequence;
    r.function = "FindPatient";
    r.url = "http://h/svc";
    r.started = std::chrono::system_clock::time_point(std::chrono::milliseconds(startMs));
    r.argument = argument;
    r.requestBody = "<soap><FindPatient>" + Unescaped(argument) + "</FindPatient></soap>";
    r.state = qor::ExchangeState::Done;
    return r;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(HistorySearchTest, FindsWhatTheUserReads) {
  HistoryStore store(path_);
  qor::ExchangeRecord r = Record(1, 1700000000000, "<maxrecords>3000</maxrecords>");
  r.requestBody = "<soap><FindPatient>&lt;maxrecords&gt;3000&lt;/maxrecords&gt;</FindPatient></soap>";
  // Without this the argument would hold the plain form and match by itself, and the first count
  // below would prove nothing about the escaped body.
  r.argument.clear();
  store.Add(r, "<findpatient><surname>Walker</surname></findpatient>");
  store.Add(Record(2, 1700000001000, "<other/>"), "<x>O&apos;Brien &amp; Sons</x>");
  EXPECT_EQ(store.Count({"", "<maxrecords>3000", "", ""}), 1) << "escaped in the request";
  EXPECT_EQ(store.Count({"", "walker", "", ""}), 1) << "case of ASCII letters";
  EXPECT_EQ(store.Count({"", "o'brien & sons", "", ""}), 1) << "references in the reply";
  EXPECT_EQ(store.Count({"", "<OTHER/>", "", ""}), 1) << "the argument";
  // The first request is stored with &lt; in it, so a search over the raw bytes would count 1
  // here.
  EXPECT_EQ(store.Count({"", "&lt;", "", ""}), 0) << "the escaped form is not what the user reads";
  EXPECT_EQ(store.Rows({"", "walker", "", ""}, -1, 0).size(), 1u);
}

TEST_F(HistorySearchTest, RowsInTheOrderRequestsStartedWithTheirNumber) {
  HistoryStore store(path_);
  // Replies came back in another order than the requests went out.
  store.Add(Record(2, 1700000002000, "<b/>"), "b");
  store.Add(Record(3, 1700000003000, "<c/>"), "c");
  // Added last but started first: a list ordered by insertion would put it on top, where the order
  // by start puts it at the bottom.
  store.Add(Record(1, 1700000001000, "<a/>"), "a");
  const auto rows = store.Rows({}, -1, 0);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].sequence, 3u);
  EXPECT_EQ(rows[1].sequence, 2u);
  EXPECT_EQ(rows[2].sequence, 1u);
  EXPECT_EQ(rows[2].url, "http://h/svc");
  // A limit of 1 and an offset of 1: number 3 is skipped and only number 2 comes back. The -1
  // above sets no limit.
  EXPECT_EQ(store.Rows({}, 1, 1).at(0).sequence, 2u);
}

TEST_F(HistorySearchTest, StopEndsAQuery) {
  HistoryStore store(path_);
  for (int i = 0; i < 50; ++i) store.Add(Record(static_cast<std::uint64_t>(i), 1700000000000 + i, "<a/>"), std::string(20000, 'r'));
  // Set before the query begins, so the outcome does not depend on how fast the scan runs.
  std::atomic<bool> stop{true};
  store.StopWhen(&stop);
  EXPECT_THROW(store.Count({"", "zzz", "", ""}), HistoryError);
  // Takes the flag back while it still exists, since it is declared after the store and destroyed
  // before it. The same query then runs to its end, so a stopped query leaves the store usable.
  store.StopWhen(nullptr);
  EXPECT_EQ(store.Count({"", "zzz", "", ""}), 0);
}

// A file of schema 2 (no exchange numbers) is brought up to date and keeps its rows.
TEST_F(HistorySearchTest, SchemaTwoFileGainsTheNumberColumn) {
  {
    HistoryStore store(path_);
    store.Add(Record(7, 1700000000000, "<a/>"), "<kept/>");
    store.Add(Record(8, 1700000001000, "<a/>"), std::string(3 << 20, 'z'));  // written in parts
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  // Back to schema 2: the table without the column.
  const char* back =
      "ALTER TABLE exchanges RENAME TO e3; "
      "CREATE TABLE exchanges AS SELECT id, started_at, function, url, http_status, result_code, state, total_ms, "
      "request_bytes, reply_bytes, reply_cut, stored_bytes, status_line, name_lookup_ms, connect_ms, tls_ms, "
      "first_byte_ms, transfer_ms, parse_ms, bytes_sent, bytes_received, failure, request_headers, reply_headers, "
      "argument, request, reply_written, reply_data FROM e3; DROP TABLE e3; PRAGMA user_version = 2;";
  ASSERT_EQ(sqlite3_exec(db, back, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // The raw connection is closed before the store opens the file and upgrades it.
  sqlite3_close(db);
  HistoryStore store(path_);
  const auto rows = store.Rows({}, -1, 0);
  ASSERT_EQ(rows.size(), 2u);
  // The later record, added as number 8; its number went with the dropped column, so it reads as
  // 0.
  EXPECT_EQ(rows[0].sequence, 0u);
  EXPECT_EQ(store.Load(rows[1].id)->reply, "<kept/>");
  // 3 << 20 is 3145728 bytes: a reply stored in parts is still put together whole after the
  // upgrade.
  EXPECT_EQ(store.Load(rows[0].id)->reply.size(), std::size_t{3 << 20});
  store.Add(Record(9, 1700000002000, "<a/>"), "<new/>");
  // The new record started last and so leads the list, and its number is kept in the regained
  // column.
  EXPECT_EQ(store.Rows({}, 1, 0).at(0).sequence, 9u);
}

}  // namespace
