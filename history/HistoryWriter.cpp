/*
 * Hands exchanges from calling threads to one background thread that stores them in order of
 * arrival. Both Append overloads build an Item for Enqueue, and Run pops and writes one at a time,
 * outside the lock. mutex_ guards the queue and the flags; changed_ wakes Run for new work and
 * wakes Flush and Drain when an item is done.
 */
#include "history/HistoryWriter.h"

#include <memory>

namespace history {

// thread_ is declared last, so Run starts only once the mutex, queue and flags it uses exist.
HistoryWriter::HistoryWriter(std::string path, HistoryOptions options, ErrorHandler onError, Filter filter)
    : path_(std::move(path)),
      options_(options),
      onError_(std::move(onError)),
      filter_(std::move(filter)),
      thread_([this] { Run(); }) {}

HistoryWriter::~HistoryWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void HistoryWriter::Append(const qor::ExchangeRecord& record, std::string_view replyData) {
  // A filter reads the whole document: a cut one is not well-formed.
  const bool cut = !filter_ && replyData.size() > options_.cutReplyAbove;
  Item item;
  item.record = record;
  // Taken before the cut: with the default options a reply of 60,000,000 bytes is queued as its
  // first 1,000,000 but keeps its full size here.
  item.replyBytes = replyData.size();
  item.reply = std::make_shared<const std::string>(cut ? replyData.substr(0, options_.cutReplyKeeps) : replyData);
  Enqueue(std::move(item));
}

void HistoryWriter::Append(qor::ExchangeRecord record, std::shared_ptr<const std::string> replyData) {
  Item item;
  item.record = std::move(record);
  item.replyBytes = replyData ? replyData->size() : 0;
  item.reply = replyData ? std::move(replyData) : std::make_shared<const std::string>();
  Enqueue(std::move(item));
}

void HistoryWriter::Enqueue(Item item) {
  {
    std::lock_guard lock(mutex_);
    if (failed_ || stopping_) return;
    queue_.push_back(std::move(item));
  }
  changed_.notify_all();
}

void HistoryWriter::Flush() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return (queue_.empty() && !busy_) || failed_; });
}

std::size_t HistoryWriter::Drain(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  const bool done = changed_.wait_for(lock, bound, [this] { return (queue_.empty() && !busy_) || failed_; });
  stopping_ = true;
  changed_.notify_all();
  // The item being written has already left queue_, so busy_ counts it: two queued and one in
  // progress give 3.
  return done ? 0 : queue_.size() + (busy_ ? 1 : 0);
}

bool HistoryWriter::Failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

void HistoryWriter::Run() {
  std::unique_ptr<HistoryStore> store;
  while (true) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock as the pop, or Flush could see an empty queue and return before
      // the write.
      busy_ = true;
    }
    std::string error;
    try {
      if (!store) store = std::make_unique<HistoryStore>(path_, options_);
      if (filter_) {
        // The queued string is const and may be shared with the caller, so the filter edits a
        // copy.
        std::string reply = *item.reply;
        filter_(item.record, reply);
        store->Add(item.record, reply, reply.size());
      } else {
        // The store cuts a long reply itself, knowing its full size.
        store->Add(item.record, *item.reply, item.replyBytes);
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
      if (!error.empty()) {
        failed_ = true;
        queue_.clear();
      }
    }
    changed_.notify_all();
    if (!error.empty()) {
      // Called without the lock held, so the handler may call Failed() without a deadlock.
      if (onError_) onError_(error);
      return;
    }
  }
}

}  // namespace history
