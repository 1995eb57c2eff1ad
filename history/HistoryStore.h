#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/ExchangeRecord.h"
#include "common/QorError.h"

struct sqlite3;

// The history of exchanges: one SQLite file, table `exchanges`, one row per
// request. Plain C++; the console and qor-call both write it. Holds no
// password: records come masked, and the store masks once more on the way in.
namespace history {

inline constexpr int kSchemaVersion = 4;

struct HistoryOptions {
  std::size_t maxEntries = 1000;                      // newest kept
  std::uint64_t maxBodyBytes = 500ull * 1000 * 1000;  // request + reply bodies in all
  std::uint64_t cutReplyAbove = 50ull * 1000 * 1000;  // larger replies keep only their start
  std::uint64_t cutReplyKeeps = 1000ull * 1000;
};

// The file: $QORTEST_HISTORY, else QorTest/history.sqlite in the XDG data
// folder ($XDG_DATA_HOME, else ~/.local/share).
std::string DefaultHistoryPath();

// One row of the list: what a table shows, no bodies.
struct HistoryRow {
  std::int64_t id = 0;
  std::uint64_t sequence = 0;  // the exchange's # in the run that made it
  std::string startedAt, function, url, state;
  int httpStatus = 0, resultCode = 0;
  // The service's own answer: the code its reply carried, or a SOAP fault's
  // faultcode; empty when it gave none (a transport failure).
  std::string answerCode;
  std::string environment;  // the console's environment the request ran in
  double totalMs = 0;
  std::uint64_t replyBytes = 0;     // the reply data, decoded
  std::uint64_t receivedBytes = 0;  // on the wire, headers and SOAP markup included
  // Whether the exchange failed: the worker's code, its state, or the
  // service's answer (a code other than 0, a fault).
  bool Failed() const;
};

// A whole entry, bodies included.
struct HistoryEntry {
  HistoryRow row;
  qor::ExchangeRecord record;
  std::string argument;  // the request's XML argument, password masked
  std::string reply;     // the reply data (its start when cut)
  bool replyCut = false;
};

struct HistoryFilter {
  std::string function;        // exact; empty: all
  // In the argument, the request or the reply as the user reads them
  // (SeenTextMatcher), in the console's 8-bit text; empty: all.
  std::string text;
  std::string from, to;        // ISO 8601 bounds of started_at, [from, to); empty: open
  bool failuresOnly = false;   // only rows whose exchange failed (HistoryRow::Failed)
};

// A failure of the store, with a message for the user.
class HistoryError final : public qor::QorError {
 public:
  using qor::QorError::QorError;
};

// One connection to the file. Not shared between threads.
class HistoryStore final {
 public:
  // Opens or creates the file (folder 0700, file 0600), in WAL mode, and
  // brings an older schema up to date. Throws HistoryError.
  explicit HistoryStore(std::string path, HistoryOptions options = {});
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  const std::string& Path() const { return path_; }

  // Adds one exchange and applies retention; returns its id. `replyBytes` is
  // the size of the whole reply when `replyData` is only its start.
  std::int64_t Add(const qor::ExchangeRecord& record, std::string_view replyData,
                   std::optional<std::uint64_t> replyBytes = std::nullopt);

  // Newest start first; `limit` rows from `offset` (a limit below 0: all).
  std::vector<HistoryRow> Rows(const HistoryFilter& filter, int limit, int offset) const;
  std::int64_t Count(const HistoryFilter& filter) const;
  std::optional<HistoryEntry> Load(std::int64_t id) const;
  // The functions that occur, for a filter list.
  std::vector<std::string> Functions() const;

  // While `*stop` is true, every query of this store ends at once with a
  // HistoryError (a search given up for a newer one); null: never.
  void StopWhen(const std::atomic<bool>* stop);

  // Deletes every row and gives the space back.
  void Clear();
  // Deletes the rows of these ids (those still there).
  void Delete(const std::vector<std::int64_t>& ids);

 private:
  void Exec(const char* sql) const;
  void Migrate();
  // Rows of an older schema get the service's answer code from their reply.
  void FillAnswerCodes();
  // Writes `reply` into the room made for it in row `id`.
  void WriteInPlace(std::int64_t id, std::string_view reply);
  static constexpr std::size_t kWriteInPartsFrom = std::size_t{1} << 20;
  void ApplyRetention();
  void KeepTotals();

  std::string path_;
  HistoryOptions options_;
  sqlite3* db_ = nullptr;
};

}  // namespace history
