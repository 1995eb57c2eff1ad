#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "history/HistoryStore.h"

namespace history {

// Writes exchanges to the history on a thread of its own, so that neither the
// window nor a worker ever waits for the disk. When the file cannot be
// written (locked, corrupt, read-only), `onError` is called once, on the
// writer's thread, and everything after is dropped: history is off.
class HistoryWriter final {
 public:
  using ErrorHandler = std::function<void(const std::string& message)>;
  // Turns an exchange into what may be written (the privacy rules), on the
  // writer's thread so that no caller waits for it.
  using Filter = std::function<void(qor::ExchangeRecord& record, std::string& replyData)>;

  HistoryWriter(std::string path, HistoryOptions options, ErrorHandler onError, Filter filter = {});
  // Writes what is queued, then ends.
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // Queues one exchange; takes only as much of the reply as the store keeps.
  void Append(const qor::ExchangeRecord& record, std::string_view replyData);
  // The same for a reply held elsewhere too: shared, not copied, and cut on
  // the writer's thread.
  void Append(qor::ExchangeRecord record, std::shared_ptr<const std::string> replyData);
  // Waits until everything queued so far is written (tests).
  void Flush();
  // Waits at most `bound` for everything queued so far to be written, then
  // stops taking more: a process calls it before it ends, since its exit
  // would drop the queue. Returns how many exchanges were still unwritten
  // when the bound ran out (0: all written, or history had failed).
  std::size_t Drain(std::chrono::milliseconds bound);
  bool Failed() const;

 private:
  struct Item {
    qor::ExchangeRecord record;
    std::shared_ptr<const std::string> reply;  // never null
    std::uint64_t replyBytes = 0;
  };
  void Enqueue(Item item);
  void Run();

  std::string path_;
  HistoryOptions options_;
  ErrorHandler onError_;
  Filter filter_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> queue_;
  bool stopping_ = false, failed_ = false, busy_ = false;
  std::thread thread_;
};

}  // namespace history
