#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/ExchangeRecord.h"
#include "service/qorThread.h"

namespace core {

// One request of this run, from Execute to its reply.
struct ExchangeEntry {
  std::uint64_t sequence = 0;
  std::string function, url;
  std::string argument;  // as sent, password masked
  std::chrono::system_clock::time_point started{};
  qor::ExchangeState state = qor::ExchangeState::InFlight;
  std::shared_ptr<qor::CancelSignal> cancel;
  std::shared_ptr<const qor::SentRequest> sent;  // while in flight
  std::optional<qor::ExchangeRecord> record;  // once the reply is in
  std::string reply;                          // the reply data, at most kReplyKept bytes
  std::uint64_t replyBytes = 0;               // the whole reply data
  bool replyDropped = false;                  // let go to keep the log's memory bounded
};

// The requests of this run, oldest first: what is in flight, how each ended,
// and which reply is the newest one shown.
class ExchangeLog final {
 public:
  static constexpr std::size_t kReplyKept = 1u << 20;
  // The replies of all entries together; the oldest are let go past it.
  static constexpr std::size_t kRepliesKept = std::size_t{64} << 20;

  // `argument` comes with its password masked.
  void Started(const qor::WorkerTicket& ticket, std::string function, std::string url, std::string argument = {});
  // The reply of a request arrived with its record; returns its entry, or
  // nothing for a request this log never saw.
  const ExchangeEntry* Finished(qor::ExchangeRecord record, std::string_view replyData);

  // Cancelling asks the worker to stop; the entry ends when its reply comes.
  bool Cancel(std::uint64_t sequence);
  // The newest request in flight; its number, or nothing when none is.
  std::optional<std::uint64_t> CancelNewest();
  int CancelAll();

  const std::vector<ExchangeEntry>& Entries() const { return entries_; }
  const ExchangeEntry* Find(std::uint64_t sequence) const;
  int InFlight() const;
  // The newest request in flight that is newer than `sequence`, if any.
  std::optional<std::uint64_t> NewerInFlight(std::uint64_t sequence) const;

  // Whether the reply of `sequence` arrives after the reply of a newer
  // request was shown already; then remembers it as shown.
  bool ShowReply(std::uint64_t sequence);
  std::uint64_t NewestShown() const { return newestShown_; }

 private:
  ExchangeEntry* FindEntry(std::uint64_t sequence);
  std::vector<ExchangeEntry> entries_;
  std::size_t repliesKept_ = 0;  // bytes of replies held
  std::uint64_t newestShown_ = 0;
};

// "#3 Login · HTTP 200 · 12 ms · 1.5 KB · done" (the size of the reply data),
// and for the late reply of an older request a plain statement that it is one.
std::string ReplyLine(const qor::ExchangeRecord& record, std::uint64_t replyBytes, bool late,
                      std::uint64_t newestShown);
// "512 B", "1.5 KB", "12.3 MB".
std::string SizeText(std::uint64_t bytes);
// A reply's two sizes, named, so that no one size is read as the other:
// "37.3 KB received, 25.2 KB decoded" (the bytes on the wire, headers and
// SOAP markup included; the reply data the console shows). Every place that
// shows a reply's size uses it.
std::string SizesText(std::uint64_t received, std::uint64_t decoded);

}  // namespace core
