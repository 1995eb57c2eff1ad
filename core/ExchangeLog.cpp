/*
 * Keeps the run's requests in a vector ordered by sequence number and turns an exchange's figures
 * into display text. Started appends an entry that shares the worker's cancel signal; Finished
 * looks it up by number, stores the outcome and lets go of that signal. The cancelling methods
 * only raise the signal, so an entry counts as in flight until Finished runs. Requests must be
 * logged in rising sequence order, because the lookup is a binary search. Nothing here takes a
 * lock, so calls must not overlap across threads.
 */
#include "core/ExchangeLog.h"

#include <algorithm>
#include <cstdio>

namespace core {

void ExchangeLog::Started(const qor::WorkerTicket& ticket, std::string function, std::string url,
                          std::string argument) {
  ExchangeEntry entry;
  entry.sequence = ticket.sequence;
  entry.function = std::move(function);
  entry.url = qor::MaskUrlCredentials(url);
  entry.argument = std::move(argument);
  entry.started = std::chrono::system_clock::now();
  entry.cancel = ticket.cancel;
  entry.sent = ticket.sent;
  entries_.push_back(std::move(entry));
}

ExchangeEntry* ExchangeLog::FindEntry(std::uint64_t sequence) {
  // Sequence numbers grow, so the entries are sorted by them.
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), sequence,
                                   [](const ExchangeEntry& e, std::uint64_t s) { return e.sequence < s; });
  return it != entries_.end() && it->sequence == sequence ? &*it : nullptr;
}

const ExchangeEntry* ExchangeLog::Find(std::uint64_t sequence) const {
  return const_cast<ExchangeLog*>(this)->FindEntry(sequence);
}

// The pointer returned holds only until the next Started, which may move the entries to new
// storage.
const ExchangeEntry* ExchangeLog::Finished(qor::ExchangeRecord record, std::string_view replyData) {
  ExchangeEntry* entry = FindEntry(record.sequence);
  if (!entry) return nullptr;
  entry->state = record.state;
  entry->replyBytes = replyData.size();
  entry->reply = std::string(replyData.substr(0, kReplyKept));
  // Dropping the shared pointers here lets a finished request's signal and sent data be freed
  // while its entry stays in the log.
  entry->cancel.reset();
  entry->sent.reset();
  // The newest replies are kept up to the budget; an older one is in the history.
  repliesKept_ += entry->reply.size();
  // Goes from the oldest entry and stops once the total fits. With 64 full replies of 1 MiB held,
  // a 65th makes 65 MiB, so the oldest non-empty one goes and the total is 64 MiB again. The entry
  // just filled is passed over.
  for (std::size_t i = 0; repliesKept_ > kRepliesKept && i < entries_.size(); ++i) {
    ExchangeEntry& old = entries_[i];
    if (&old == entry || old.reply.empty()) continue;
    repliesKept_ -= old.reply.size();
    // Swapping with a temporary gives the memory back; clear() could keep the capacity.
    std::string().swap(old.reply);
    old.replyDropped = true;
  }
  // Moved last, since the sequence and state are read from the record above.
  entry->record = std::move(record);
  return entry;
}

bool ExchangeLog::Cancel(std::uint64_t sequence) {
  ExchangeEntry* entry = FindEntry(sequence);
  if (!entry || entry->state != qor::ExchangeState::InFlight || !entry->cancel) return false;
  entry->cancel->Cancel();
  return true;
}

std::optional<std::uint64_t> ExchangeLog::CancelNewest() {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    // A request already cancelled but still waiting for its reply is passed over, so repeated
    // calls work back through older requests.
    if (it->state != qor::ExchangeState::InFlight || !it->cancel || it->cancel->IsCancelled()) continue;
    it->cancel->Cancel();
    return it->sequence;
  }
  return std::nullopt;
}

int ExchangeLog::CancelAll() {
  int cancelled = 0;
  for (ExchangeEntry& entry : entries_)
    if (entry.state == qor::ExchangeState::InFlight && entry.cancel) {
      entry.cancel->Cancel();
      ++cancelled;
    }
  return cancelled;
}

int ExchangeLog::InFlight() const {
  return static_cast<int>(std::count_if(entries_.begin(), entries_.end(), [](const ExchangeEntry& e) {
    return e.state == qor::ExchangeState::InFlight;
  }));
}

std::optional<std::uint64_t> ExchangeLog::NewerInFlight(std::uint64_t sequence) const {
  for (auto it = entries_.rbegin(); it != entries_.rend() && it->sequence > sequence; ++it)
    if (it->state == qor::ExchangeState::InFlight) return it->sequence;
  return std::nullopt;
}

bool ExchangeLog::ShowReply(std::uint64_t sequence) {
  // Compared before the maximum is updated: with 5 shown, reply 3 is late and 5 stays the newest;
  // showing 5 again is not late.
  const bool late = sequence < newestShown_;
  newestShown_ = std::max(newestShown_, sequence);
  return late;
}

std::string SizeText(std::uint64_t bytes) {
  char text[32];
  // Steps are powers of 1024: 1023 gives "1023 B", 1536 gives "1.5 KB".
  if (bytes < 1024) std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  else if (bytes < 1024 * 1024) std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  else std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

std::string SizesText(std::uint64_t received, std::uint64_t decoded) {
  return SizeText(received) + " received, " + SizeText(decoded) + " decoded";
}

std::string ReplyLine(const qor::ExchangeRecord& r, std::uint64_t replyBytes, bool late,
                      std::uint64_t newestShown) {
  std::string line = "#" + std::to_string(r.sequence) + " " + r.function;
  // A status of 0 stands for no HTTP status. The bytes C2 B7 are the middle dot in UTF-8, and the
  // space after them ends the hex escape.
  line += r.httpStatus ? " \xC2\xB7 HTTP " + std::to_string(r.httpStatus) : std::string(" \xC2\xB7 no HTTP status");
  char ms[32];
  std::snprintf(ms, sizeof ms, " \xC2\xB7 %.0f ms", r.elapsedMs);
  line += ms;
  line += " \xC2\xB7 " + SizesText(r.bytesReceived, replyBytes) + " \xC2\xB7 " + qor::StateName(r.state);
  if (late)
    line = "Late reply of an older request: " + line + " (the reply of the newer #" + std::to_string(newestShown) +
           " was shown before)";
  return line;
}

}  // namespace core
