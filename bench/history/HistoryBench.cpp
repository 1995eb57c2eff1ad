// How fast the history opens and lists with a full store: 1,000 entries with
// replies of --reply_mb=N MB each (default 1; 10 is the size the goal names). The
// store is filled once, outside the timing; the timing covers a text search
// over every body, and what the history window does when it opens: open the file, count, read the first
// page of rows, and load one entry's bodies.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "history/HistoryStore.h"

namespace {

double g_replyMb = 1;
double g_addMb = 50;  // --add_mb: the reply BM_AddBigReply writes
int g_entries = 1000;

std::string Path() { return (std::filesystem::temp_directory_path() / "qor-history-bench/history.sqlite").string(); }

void Fill() {
  std::filesystem::remove_all(std::filesystem::path(Path()).parent_path());
  history::HistoryOptions options;
  options.maxBodyBytes = ~0ull;
  options.cutReplyAbove = ~0ull;
  history::HistoryStore store(Path(), options);
  const std::string reply(static_cast<std::size_t>(g_replyMb * 1e6), 'r');
  qor::ExchangeRecord r;
  r.function = "PatientReplicate";
  r.url = "http://127.0.0.1:8080/Storews/StoreSrv.asmx";
  r.requestBody = "<request/>";
  r.state = qor::ExchangeState::Done;
  for (int i = 0; i < g_entries; ++i) {
    r.started = std::chrono::system_clock::now();
    store.Add(r, reply);
  }
}

void BM_OpenAndList(benchmark::State& state) {
  for (auto _ : state) {
    history::HistoryStore store(Path());
    benchmark::DoNotOptimize(store.Count({}));
    benchmark::DoNotOptimize(store.Rows({}, 200, 0));
    benchmark::DoNotOptimize(store.Functions());
  }
  state.counters["entries"] = g_entries;
  state.counters["reply_mb"] = g_replyMb;
  state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(Path())) / 1e6;
}
BENCHMARK(BM_OpenAndList)->Unit(benchmark::kMillisecond);

void BM_LoadOneEntry(benchmark::State& state) {
  history::HistoryStore store(Path());
  const std::int64_t id = store.Rows({}, 1, 0).at(0).id;
  for (auto _ : state) benchmark::DoNotOptimize(store.Load(id));
}
BENCHMARK(BM_LoadOneEntry)->Unit(benchmark::kMillisecond);

// A text search reads every argument, request and reply as the user reads
// them (references as characters, any case of A to Z): the whole store, at
// the rate the matcher reads (bytes_per_second). The window runs it on a
// helper thread.
void BM_SearchText(benchmark::State& state) {
  history::HistoryStore store(Path());
  for (auto _ : state) benchmark::DoNotOptimize(store.Count({"", "<maxrecords>3000", "", ""}));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(g_entries * g_replyMb * 1e6));
  state.counters["entries"] = g_entries;
}
BENCHMARK(BM_SearchText)->Unit(benchmark::kMillisecond);

double StatusMb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(status, line))
    if (line.compare(0, n, key) == 0) return std::atof(line.c_str() + n) / 1024.0;
  return 0;
}

// Writing one big reply: its bytes go into the file in parts of 1 MB, so
// what the process holds beyond the reply itself stays small and does not
// grow with the reply (peak_over_start_mb).
void BM_AddBigReply(benchmark::State& state) {
  const std::string path = Path() + ".add";
  const std::string reply(static_cast<std::size_t>(g_addMb * 1e6), 'r');
  qor::ExchangeRecord r;
  r.function = "PatientReplicate";
  r.state = qor::ExchangeState::Done;
  double over = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path);
    history::HistoryOptions options;
    options.cutReplyAbove = ~0ull;
    auto store = std::make_unique<history::HistoryStore>(path, options);
    store->Add(r, "warm");
    std::ofstream("/proc/self/clear_refs") << "5";
    const double start = StatusMb("VmRSS:");
    state.ResumeTiming();
    store->Add(r, reply);
    state.PauseTiming();
    over = std::max(over, StatusMb("VmHWM:") - start);
    store.reset();
    state.ResumeTiming();
  }
  std::filesystem::remove(path);
  state.counters["reply_mb"] = g_addMb;
  state.counters["peak_over_start_mb"] = over;
}
BENCHMARK(BM_AddBigReply)->Unit(benchmark::kMillisecond)->Iterations(3);

// One Add to a full history of N rows (maxEntries = N, so each Add also lets
// the oldest row go, as in daily use), 1 KB replies: the cost must not grow
// with N. Beside it, the floor: a plain SQLite insert and delete of a row
// of the same size in a transaction, on a table of the same N rows.
void BM_AddToAFullHistory(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const std::string path = Path() + ".full-" + std::to_string(rows);
  std::filesystem::remove(path);
  history::HistoryOptions options;
  options.maxEntries = rows;
  options.maxBodyBytes = ~0ull;
  history::HistoryStore store(path, options);
  const std::string reply(1000, 'r');
  qor::ExchangeRecord r;
  r.function = "FindPatient";
  r.requestBody = "<request/>";
  r.state = qor::ExchangeState::Done;
  for (std::size_t i = 0; i < rows; ++i) store.Add(r, reply);
  for (auto _ : state) store.Add(r, reply);
  state.counters["rows"] = static_cast<double>(rows);
  std::filesystem::remove(path);
}
BENCHMARK(BM_AddToAFullHistory)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->MinTime(1);

void BM_PlainSqliteInsert(benchmark::State& state) {
  const auto rows = static_cast<std::int64_t>(state.range(0));
  const std::string path = Path() + ".plain-" + std::to_string(rows);
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at TEXT, body BLOB);"
               "CREATE INDEX t_started ON t(started_at);", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t (started_at, body) VALUES (?, ?)", -1, &insert, nullptr);
  const std::string body(1000, 'r');
  const auto add = [&](bool trim) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(insert, 1, "2027-01-04T00:00:00Z", -1, SQLITE_STATIC);
    sqlite3_bind_blob(insert, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    if (trim) sqlite3_exec(db, "DELETE FROM t WHERE id = (SELECT min(id) FROM t)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  };
  for (std::int64_t i = 0; i < rows; ++i) add(false);
  for (auto _ : state) add(true);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  std::filesystem::remove(path);
}
BENCHMARK(BM_PlainSqliteInsert)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond)->MinTime(1);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--reply_mb=", 11) == 0) g_replyMb = std::atof(argv[i] + 11);
    else if (std::strncmp(argv[i], "--entries=", 10) == 0) g_entries = std::atoi(argv[i] + 10);
    else if (std::strncmp(argv[i], "--add_mb=", 9) == 0) g_addMb = std::atof(argv[i] + 9);
    else rest.push_back(argv[i]);
  }
  int restArgc = static_cast<int>(rest.size());
  Fill();
  benchmark::Initialize(&restArgc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(std::filesystem::path(Path()).parent_path());
  return 0;
}
