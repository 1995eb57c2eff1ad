#include "history/HistoryStore.h"

#include <algorithm>
#include <tuple>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <sqlite3.h>

#include "history/SeenText.h"

namespace history {

namespace {

namespace fs = std::filesystem;

// What went wrong, for the user. A full disk reaches SQLite as SQLITE_FULL,
// or as an I/O error whose system error says there is no room; either way
// the user is told the disk is full, not of a "disk I/O error".
std::string Failure(sqlite3* db, int rc) {
  const int code = rc & 0xff;
  const int error = db ? sqlite3_system_errno(db) : 0;
  const bool noRoom = error == ENOSPC || error == EDQUOT || error == EFBIG;
  if (code == SQLITE_FULL || (code == SQLITE_IOERR && noRoom))
    return std::string("history: the disk is full (") + (noRoom ? std::strerror(error) : sqlite3_errstr(SQLITE_FULL)) +
           ")";
  return std::string("history: ") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// A prepared statement that finalises itself.
class Statement final {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (const int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); rc != SQLITE_OK) throw HistoryError(Failure(db, rc));
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, std::string_view text) {
    sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
  }
  // Room for `bytes` to be written afterwards with WriteInPlace.
  Statement& BindRoom(int index, std::uint64_t bytes) {
    sqlite3_bind_zeroblob64(stmt_, index, bytes);
    return *this;
  }
  Statement& BindBytes(int index, std::string_view bytes) {
    sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  Statement& Bind(int index, double value) {
    sqlite3_bind_double(stmt_, index, value);
    return *this;
  }
  // The next parameter in order: a chain of these counts its own positions.
  template <class T>
  Statement& Next(const T& value) {
    return Bind(++next_, value);
  }
  Statement& NextRoom(std::uint64_t bytes) { return BindRoom(++next_, bytes); }
  Statement& NextBytes(std::string_view bytes) { return BindBytes(++next_, bytes); }
  // True while there is a row.
  bool Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw HistoryError(Failure(db_, sqlite3_extended_errcode(db_)));
  }
  std::string Bytes(int column) const {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
  }
  std::string Text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
  }
  std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  double Real(int column) const { return sqlite3_column_double(stmt_, column); }

 private:
  int next_ = 0;
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The bodies go last: listing rows then never reads their overflow pages.
// The reply's bytes are written in parts into room made for them, which
// SQLite only makes as a BLOB; `reply` gives them as TEXT to every reader.
// SQLite works out `reply` as it inserts a row: `reply_written` is x'00'
// until the parts are in (and then set in place, like them), so that it does
// not fill the room with zeros in memory for nothing. The room is the last
// stored column: only there does SQLite keep it as a count of zeros.
constexpr const char* kCreate = R"sql(
CREATE TABLE IF NOT EXISTS exchanges (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  started_at TEXT NOT NULL,
  function TEXT NOT NULL,
  url TEXT NOT NULL,
  sequence INTEGER NOT NULL DEFAULT 0,
  http_status INTEGER NOT NULL DEFAULT 0,
  result_code INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  total_ms REAL NOT NULL DEFAULT 0,
  request_bytes INTEGER NOT NULL DEFAULT 0,
  reply_bytes INTEGER NOT NULL DEFAULT 0,
  reply_cut INTEGER NOT NULL DEFAULT 0,
  stored_bytes INTEGER NOT NULL DEFAULT 0,
  status_line TEXT NOT NULL DEFAULT '',
  answer_code TEXT NOT NULL DEFAULT '',
  environment TEXT NOT NULL DEFAULT '',
  name_lookup_ms REAL, connect_ms REAL, tls_ms REAL, first_byte_ms REAL, transfer_ms REAL, parse_ms REAL,
  bytes_sent INTEGER, bytes_received INTEGER,
  failure TEXT NOT NULL DEFAULT '',
  request_headers TEXT NOT NULL DEFAULT '',
  reply_headers TEXT NOT NULL DEFAULT '',
  argument TEXT NOT NULL DEFAULT '',
  request TEXT NOT NULL DEFAULT '',
  reply_written BLOB NOT NULL DEFAULT x'01',
  reply_data BLOB NOT NULL DEFAULT '',
  reply TEXT GENERATED ALWAYS AS (CASE WHEN reply_written = x'01' THEN CAST(reply_data AS TEXT) ELSE '' END) VIRTUAL
);
CREATE INDEX IF NOT EXISTS exchanges_started_at ON exchanges(started_at);
CREATE INDEX IF NOT EXISTS exchanges_function ON exchanges(function);
)sql";

// The rows and stored bytes of the table, kept by triggers in the same
// transactions as the rows themselves (whichever program writes them), so
// that retention reads two numbers instead of the whole table on every Add.
constexpr const char* kTotals = R"sql(
CREATE TABLE IF NOT EXISTS exchange_totals (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  rows INTEGER NOT NULL,
  bytes INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS exchange_totals_insert AFTER INSERT ON exchanges BEGIN
  UPDATE exchange_totals SET rows = rows + 1, bytes = bytes + NEW.stored_bytes WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS exchange_totals_delete AFTER DELETE ON exchanges BEGIN
  UPDATE exchange_totals SET rows = rows - 1, bytes = bytes - OLD.stored_bytes WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS exchange_totals_update AFTER UPDATE OF stored_bytes ON exchanges BEGIN
  UPDATE exchange_totals SET bytes = bytes - OLD.stored_bytes + NEW.stored_bytes WHERE id = 1;
END;
)sql";

// Schema 1 kept the reply's bytes in `reply` itself, large ones as BLOBs. The
// table is made anew, since the room for a reply must be its last column.
constexpr const char* kFrom1Before = R"sql(
DROP INDEX IF EXISTS exchanges_started_at;
DROP INDEX IF EXISTS exchanges_function;
ALTER TABLE exchanges RENAME TO exchanges_1;
)sql";
constexpr const char* kFrom1After = R"sql(
INSERT INTO exchanges (id, started_at, function, url, http_status, result_code, state, total_ms, request_bytes,
  reply_bytes, reply_cut, stored_bytes, status_line, name_lookup_ms, connect_ms, tls_ms, first_byte_ms, transfer_ms,
  parse_ms, bytes_sent, bytes_received, failure, request_headers, reply_headers, argument, request, reply_data)
SELECT id, started_at, function, url, http_status, result_code, state, total_ms, request_bytes,
  reply_bytes, reply_cut, stored_bytes, status_line, name_lookup_ms, connect_ms, tls_ms, first_byte_ms, transfer_ms,
  parse_ms, bytes_sent, bytes_received, failure, request_headers, reply_headers, argument, request, reply
FROM exchanges_1;
DROP TABLE exchanges_1;
)sql";

// Schema 2 had no exchange number; the table is made anew for it (the room
// for a reply must stay the last column).
constexpr const char* kFrom2After = R"sql(
INSERT INTO exchanges (id, started_at, function, url, http_status, result_code, state, total_ms, request_bytes,
  reply_bytes, reply_cut, stored_bytes, status_line, name_lookup_ms, connect_ms, tls_ms, first_byte_ms, transfer_ms,
  parse_ms, bytes_sent, bytes_received, failure, request_headers, reply_headers, argument, request, reply_written,
  reply_data)
SELECT id, started_at, function, url, http_status, result_code, state, total_ms, request_bytes,
  reply_bytes, reply_cut, stored_bytes, status_line, name_lookup_ms, connect_ms, tls_ms, first_byte_ms, transfer_ms,
  parse_ms, bytes_sent, bytes_received, failure, request_headers, reply_headers, argument, request, reply_written,
  reply_data
FROM exchanges_1;
DROP TABLE exchanges_1;
)sql";

// Schema 3 had no answer code and no environment: the table is made anew
// (the room for a reply stays the last column), every row kept as it was.
constexpr const char* kFrom3After = R"sql(
INSERT INTO exchanges (id, started_at, function, url, sequence, http_status, result_code, state, total_ms,
  request_bytes, reply_bytes, reply_cut, stored_bytes, status_line, name_lookup_ms, connect_ms, tls_ms, first_byte_ms,
  transfer_ms, parse_ms, bytes_sent, bytes_received, failure, request_headers, reply_headers, argument, request,
  reply_written, reply_data)
SELECT id, started_at, function, url, sequence, http_status, result_code, state, total_ms,
  request_bytes, reply_bytes, reply_cut, stored_bytes, status_line, name_lookup_ms, connect_ms, tls_ms, first_byte_ms,
  transfer_ms, parse_ms, bytes_sent, bytes_received, failure, request_headers, reply_headers, argument, request,
  reply_written, reply_data
FROM exchanges_1;
DROP TABLE exchanges_1;
)sql";

// A failed exchange: by the worker, by its state or by the service's answer.
constexpr const char* kFailed = "(result_code <> 0 OR state <> 'done' OR answer_code NOT IN ('', '0'))";

void PrepareFolder(const std::string& path) {
  const fs::path file(path);
  std::error_code error;
  if (file.has_parent_path() && !fs::exists(file.parent_path(), error)) {
    fs::create_directories(file.parent_path(), error);
    if (error) throw HistoryError("history: cannot create the folder " + file.parent_path().string() + ": " + error.message());
    fs::permissions(file.parent_path(), fs::perms::owner_all, error);
  }
}

// Owner-only by path. Never through a descriptor of our own: closing any
// descriptor of the file drops every POSIX lock the process holds on it, and
// another connection of this process may hold SQLite's locks right now.
void MakeOwnerOnly(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0600);
}

// " WHERE ..." for a filter, and the values to bind in order.
std::string WhereOf(const HistoryFilter& f, std::vector<std::string>& values) {
  std::string where;
  const auto add = [&](const char* clause, std::string value) {
    where += where.empty() ? " WHERE " : " AND ";
    where += clause;
    values.push_back(std::move(value));
  };
  if (!f.function.empty()) add("function = ?", f.function);
  if (!f.from.empty()) add("started_at >= ?", f.from);
  if (!f.to.empty()) add("started_at < ?", f.to);
  if (f.failuresOnly) {
    where += where.empty() ? " WHERE " : " AND ";
    where += kFailed;
  }
  if (!f.text.empty()) {
    where += where.empty() ? " WHERE " : " AND ";
    where += "(answer_code = ? OR environment = ? OR qor_seen(argument, ?) OR qor_seen(request, ?) OR qor_seen(reply, ?))";
    values.push_back(f.text);
    values.push_back(f.text);
    for (int i = 0; i < 3; ++i) values.push_back(f.text);
  }
  return where;
}

// started_at back to a time: "2023-11-14T22:13:20.123Z".
std::chrono::system_clock::time_point TimeOf(const std::string& iso) {
  std::tm tm{};
  int millis = 0;
  if (std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &millis) < 6)
    return {};
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(millis);
}

qor::ExchangeState StateOf(std::string_view name) {
  for (const qor::ExchangeState state : {qor::ExchangeState::InFlight, qor::ExchangeState::Done, qor::ExchangeState::Failed,
                                         qor::ExchangeState::TimedOut, qor::ExchangeState::Cancelled})
    if (name == qor::StateName(state)) return state;
  return qor::ExchangeState::Failed;
}

constexpr const char* kRowColumns =
    "id, started_at, function, url, state, http_status, result_code, total_ms, reply_bytes, sequence, answer_code, "
    "environment, bytes_received";
constexpr int kRowColumnCount = 13;

HistoryRow RowOf(const Statement& s) {
  HistoryRow row;
  row.id = s.Int(0);
  row.startedAt = s.Text(1);
  row.function = s.Text(2);
  row.url = s.Text(3);
  row.state = s.Text(4);
  row.httpStatus = static_cast<int>(s.Int(5));
  row.resultCode = static_cast<int>(s.Int(6));
  row.totalMs = s.Real(7);
  row.replyBytes = static_cast<std::uint64_t>(s.Int(8));
  row.sequence = static_cast<std::uint64_t>(s.Int(9));
  row.answerCode = s.Text(10);
  row.environment = s.Text(11);
  row.receivedBytes = static_cast<std::uint64_t>(s.Int(12));
  return row;
}

// qor_seen(text, needle): whether the text as the user reads it holds the
// needle (SeenTextMatcher). The bytes are read as they are stored.
void SeenFunction(sqlite3_context* context, int, sqlite3_value** args) {
  const auto view = [](sqlite3_value* v) {
    const auto* bytes = static_cast<const char*>(sqlite3_value_blob(v));
    return bytes ? std::string_view(bytes, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string_view();
  };
  const std::string_view needle = view(args[1]);
  // The needle is the same on every row of a query: compiled once per value.
  auto* matcher = static_cast<SeenTextMatcher*>(sqlite3_get_auxdata(context, 1));
  if (!matcher) {
    matcher = new SeenTextMatcher(needle);
    sqlite3_set_auxdata(context, 1, matcher, [](void* m) { delete static_cast<SeenTextMatcher*>(m); });
    matcher = static_cast<SeenTextMatcher*>(sqlite3_get_auxdata(context, 1));
    if (!matcher) {
      sqlite3_result_int(context, SeenTextMatcher(needle).Matches(view(args[0])) ? 1 : 0);
      return;
    }
  }
  sqlite3_result_int(context, matcher->Matches(view(args[0])) ? 1 : 0);
}

int StopRequested(void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; }

}  // namespace

std::string DefaultHistoryPath() {
  if (const char* path = std::getenv("QORTEST_HISTORY"); path && *path) return path;
  std::string base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') base = data;
  else if (const char* home = std::getenv("HOME"); home && *home) base = std::string(home) + "/.local/share";
  else base = ".";
  return base + "/QorTest/history.sqlite";
}

HistoryStore::HistoryStore(std::string path, HistoryOptions options) : path_(std::move(path)), options_(options) {
  PrepareFolder(path_);
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw HistoryError("history: cannot open " + path_ + ": " + message);
  }
  sqlite3_busy_timeout(db_, 5000);
  sqlite3_create_function_v2(db_, "qor_seen", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, SeenFunction, nullptr,
                             nullptr, nullptr);
  // SQLite has made the file, still empty: nothing is in it before it is
  // owner-only. Its -wal and -shm take the file's mode when they are made.
  MakeOwnerOnly(path_);
  try {
    // Two consoles may write at once.
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=NORMAL");
    Migrate();
  } catch (const HistoryError& e) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw HistoryError(std::string(e.what()) + " (" + path_ + ")");
  }
}

HistoryStore::~HistoryStore() { sqlite3_close(db_); }

void HistoryStore::Exec(const char* sql) const {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    throw HistoryError(Failure(db_, sqlite3_extended_errcode(db_)));
}

void HistoryStore::Migrate() {
  // Finalised before the steps: an open statement keeps tables from being dropped.
  const std::int64_t found = [&] {
    Statement version(db_, "PRAGMA user_version");
    version.Step();
    return version.Int(0);
  }();
  if (found > kSchemaVersion)
    throw HistoryError("history: the file was written by a newer QorTest (schema " + std::to_string(found) + ")");
  if (found == kSchemaVersion) {
    KeepTotals();
    return;
  }
  // Version 0 is a new file.
  Exec("BEGIN IMMEDIATE");
  try {
    if (found >= 1 && found <= 3) Exec(kFrom1Before);
    Exec(kCreate);
    if (found == 1) Exec(kFrom1After);
    if (found == 2) Exec(kFrom2After);
    if (found == 3) Exec(kFrom3After);
    if (found >= 1) FillAnswerCodes();
    Exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    Exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  KeepTotals();
}

void HistoryStore::KeepTotals() {
  // A file of this schema written before the totals were kept gets them
  // once, counted from its rows, and the triggers from then on.
  {
    Statement has(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name = 'exchange_totals_update'");
    has.Step();
    if (has.Int(0) == 1) {
      Statement row(db_, "SELECT count(*) FROM exchange_totals WHERE id = 1");
      row.Step();
      if (row.Int(0) == 1) return;
    }
  }
  Exec("BEGIN IMMEDIATE");
  try {
    Exec(kTotals);
    Exec("INSERT OR REPLACE INTO exchange_totals (id, rows, bytes) "
         "SELECT 1, count(*), coalesce(sum(stored_bytes), 0) FROM exchanges");
    Exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void HistoryStore::FillAnswerCodes() {
  // Only answers the worker passed on as they came carry the service's code.
  std::vector<std::pair<std::int64_t, std::string>> codes;
  {
    Statement rows(db_, "SELECT id, substr(reply_data, 1, 65536) FROM exchanges WHERE result_code = 0 AND reply_written = x'01'");
    while (rows.Step())
      if (std::string code = qor::AnswerCodeOf(rows.Bytes(1)); !code.empty()) codes.emplace_back(rows.Int(0), std::move(code));
  }
  for (const auto& [id, code] : codes)
    Statement(db_, "UPDATE exchanges SET answer_code = ? WHERE id = ?").Next(std::string_view(code)).Next(id).Step();
}

bool HistoryRow::Failed() const { return resultCode != 0 || state != "done" || !(answerCode.empty() || answerCode == "0"); }

std::int64_t HistoryStore::Add(const qor::ExchangeRecord& r, std::string_view replyData,
                               std::optional<std::uint64_t> replyBytes) {
  const std::uint64_t fullSize = replyBytes.value_or(replyData.size());
  const bool cut = fullSize > options_.cutReplyAbove || fullSize > replyData.size();
  const std::string_view reply = cut ? replyData.substr(0, options_.cutReplyKeeps) : replyData;
  const std::string request = qor::MaskPasswordElements(r.requestBody);
  Exec("BEGIN IMMEDIATE");
  try {
    Statement insert(db_,
                     "INSERT INTO exchanges (started_at, function, url, sequence, http_status, result_code, state, total_ms, "
                     "request_bytes, reply_bytes, reply_cut, stored_bytes, status_line, name_lookup_ms, connect_ms, tls_ms, "
                     "first_byte_ms, transfer_ms, parse_ms, bytes_sent, bytes_received, failure, request_headers, "
                     "reply_headers, argument, request, answer_code, environment, reply_data, reply_written) "
                     "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    insert.Next(qor::IsoTime(r.started))
        .Next(r.function)
        .Next(qor::MaskUrlCredentials(r.url))
        .Next(static_cast<std::int64_t>(r.sequence))
        .Next(std::int64_t{r.httpStatus})
        .Next(std::int64_t{r.resultCode})
        .Next(std::string_view(qor::StateName(r.state)))
        .Next(r.elapsedMs)
        .Next(static_cast<std::int64_t>(r.requestBodyBytes))
        .Next(static_cast<std::int64_t>(fullSize))
        .Next(std::int64_t{cut ? 1 : 0})
        .Next(static_cast<std::int64_t>(request.size() + reply.size()))
        .Next(r.statusLine)
        .Next(r.timing.nameLookup)
        .Next(r.timing.connect)
        .Next(r.timing.tls)
        .Next(r.timing.firstByte)
        .Next(r.timing.total)
        .Next(r.timing.parse)
        .Next(static_cast<std::int64_t>(r.bytesSent))
        .Next(static_cast<std::int64_t>(r.bytesReceived))
        .Next(qor::MaskUrlCredentials(r.failure))
        .Next(qor::MaskAuthorization(r.requestHeaders))
        .Next(qor::MaskAuthorization(r.replyHeaders))
        .Next(qor::MaskPasswordElements(r.argument))
        .Next(request)
        .Next(r.answerCode)
        .Next(r.environment);
    // A reply of megabytes goes in in parts after the row is made: as one
    // value SQLite would build the whole row in memory once more.
    const bool inParts = reply.size() >= kWriteInPartsFrom;
    if (inParts) insert.NextRoom(reply.size()).NextBytes(std::string_view("\0", 1));
    else insert.NextBytes(reply).NextBytes(std::string_view("\1", 1));
    insert.Step();
    const std::int64_t id = sqlite3_last_insert_rowid(db_);
    if (inParts) WriteInPlace(id, reply);
    ApplyRetention();
    Exec("COMMIT");
    return id;
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

namespace {

// Writes `bytes` into the room of `column` in row `id`, in parts of 1 MB.
void WriteParts(sqlite3* db, const char* column, std::int64_t id, std::string_view bytes) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db, "main", "exchanges", column, id, 1, &blob) != SQLITE_OK) {
    const std::string message = Failure(db, sqlite3_extended_errcode(db));
    sqlite3_blob_close(blob);
    throw HistoryError(message);
  }
  constexpr std::size_t kPart = std::size_t{1} << 20;
  int rc = SQLITE_OK;
  for (std::size_t at = 0; at < bytes.size() && rc == SQLITE_OK; at += kPart) {
    const std::size_t n = std::min(kPart, bytes.size() - at);
    rc = sqlite3_blob_write(blob, bytes.data() + at, static_cast<int>(n), static_cast<int>(at));
  }
  const std::string message = rc == SQLITE_OK ? std::string() : Failure(db, rc);
  sqlite3_blob_close(blob);
  if (rc != SQLITE_OK) throw HistoryError(message);
}

}  // namespace

void HistoryStore::WriteInPlace(std::int64_t id, std::string_view reply) {
  WriteParts(db_, "reply_data", id, reply);
  // Set in place too: an UPDATE would work out `reply` in memory.
  WriteParts(db_, "reply_written", id, std::string_view("\1", 1));
}

void HistoryStore::ApplyRetention() {
  // The newest rows are kept: at most maxEntries, and no more than fit
  // maxBodyBytes (the newest one always). Read from the totals and the
  // oldest rows only, so an Add costs the same at any size of the history.
  const auto totals = [&] {
    Statement t(db_, "SELECT rows, bytes FROM exchange_totals WHERE id = 1");
    if (!t.Step()) throw HistoryError("history: the totals of the exchanges are missing");
    return std::pair<std::int64_t, std::int64_t>(t.Int(0), t.Int(1));
  };
  auto [rows, bytes] = totals();
  const auto most = static_cast<std::int64_t>(options_.maxEntries);
  if (rows > most)
    Statement(db_, "DELETE FROM exchanges WHERE id IN (SELECT id FROM exchanges ORDER BY id LIMIT ?)")
        .Bind(1, rows - most)
        .Step();
  std::tie(rows, bytes) = totals();
  const auto room = static_cast<std::int64_t>(std::min<std::uint64_t>(options_.maxBodyBytes, INT64_MAX));
  if (bytes <= room || rows <= 1) return;
  // Oldest first until the bodies fit.
  std::int64_t upTo = 0, freed = 0, dropped = 0;
  {
    Statement oldest(db_, "SELECT id, stored_bytes FROM exchanges ORDER BY id");
    while (bytes - freed > room && dropped + 1 < rows && oldest.Step()) {
      upTo = oldest.Int(0);
      freed += oldest.Int(1);
      ++dropped;
    }
  }
  if (dropped > 0) Statement(db_, "DELETE FROM exchanges WHERE id <= ?").Bind(1, upTo).Step();
}

std::vector<HistoryRow> HistoryStore::Rows(const HistoryFilter& filter, int limit, int offset) const {
  std::vector<std::string> values;
  const std::string sql = std::string("SELECT ") + kRowColumns + " FROM exchanges" + WhereOf(filter, values) +
                          " ORDER BY started_at DESC, id DESC LIMIT ? OFFSET ?";
  Statement s(db_, sql.c_str());
  for (const std::string& v : values) s.Next(std::string_view(v));
  s.Next(std::int64_t{limit}).Next(std::int64_t{offset});
  std::vector<HistoryRow> rows;
  while (s.Step()) rows.push_back(RowOf(s));
  return rows;
}

std::int64_t HistoryStore::Count(const HistoryFilter& filter) const {
  std::vector<std::string> values;
  const std::string sql = "SELECT count(*) FROM exchanges" + WhereOf(filter, values);
  Statement s(db_, sql.c_str());
  for (const std::string& v : values) s.Next(std::string_view(v));
  s.Step();
  return s.Int(0);
}

std::optional<HistoryEntry> HistoryStore::Load(std::int64_t id) const {
  Statement s(db_, (std::string("SELECT ") + kRowColumns +
                    ", request_bytes, reply_cut, status_line, name_lookup_ms, connect_ms, tls_ms, first_byte_ms, "
                    "transfer_ms, parse_ms, bytes_sent, bytes_received, failure, request_headers, reply_headers, "
                    "argument, request, reply_data FROM exchanges WHERE id = ?")
                       .c_str());
  s.Bind(1, id);
  if (!s.Step()) return std::nullopt;
  // Columns after those of a row.
  constexpr int K = kRowColumnCount;
  HistoryEntry e;
  e.row = RowOf(s);
  qor::ExchangeRecord& r = e.record;
  // The row's own id stands for the sequence number the exchange had.
  r.sequence = static_cast<std::uint64_t>(e.row.id);
  r.started = TimeOf(e.row.startedAt);
  r.state = StateOf(e.row.state);
  r.function = e.row.function;
  r.url = e.row.url;
  r.httpStatus = e.row.httpStatus;
  r.resultCode = e.row.resultCode;
  r.answerCode = e.row.answerCode;
  r.environment = e.row.environment;
  r.elapsedMs = e.row.totalMs;
  r.requestBodyBytes = static_cast<std::uint64_t>(s.Int(K));
  e.replyCut = s.Int(K + 1) != 0;
  r.statusLine = s.Text(K + 2);
  r.timing = {s.Real(K + 3), s.Real(K + 4), s.Real(K + 5), s.Real(K + 6), s.Real(K + 7), s.Real(K + 8)};
  r.bytesSent = static_cast<std::uint64_t>(s.Int(K + 9));
  r.bytesReceived = static_cast<std::uint64_t>(s.Int(K + 10));
  r.failure = s.Text(K + 11);
  r.requestHeaders = s.Text(K + 12);
  r.replyHeaders = s.Text(K + 13);
  e.argument = s.Text(K + 14);
  r.argument = e.argument;
  r.requestBody = s.Text(K + 15);
  e.reply = s.Bytes(K + 16);
  r.replyBodyBytes = e.row.replyBytes;
  return e;
}

std::vector<std::string> HistoryStore::Functions() const {
  Statement s(db_, "SELECT DISTINCT function FROM exchanges ORDER BY function");
  std::vector<std::string> names;
  while (s.Step()) names.push_back(s.Text(0));
  return names;
}

void HistoryStore::StopWhen(const std::atomic<bool>* stop) {
  if (stop) sqlite3_progress_handler(db_, 64, StopRequested, const_cast<std::atomic<bool>*>(stop));
  else sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

void HistoryStore::Delete(const std::vector<std::int64_t>& ids) {
  Exec("BEGIN IMMEDIATE");
  try {
    for (const std::int64_t id : ids) Statement(db_, "DELETE FROM exchanges WHERE id = ?").Bind(1, id).Step();
    Exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void HistoryStore::Clear() {
  Exec("DELETE FROM exchanges");
  Exec("VACUUM");
  Exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace history
