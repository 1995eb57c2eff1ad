/*
 * Runs each job on its own thread and keeps the threads in a list until they can be joined. An
 * ending job marks its entry done and lowers the running count under the mutex; a later Start or
 * Drain joins its thread. EndJobs drains at the program's end and exits at once if a job is left
 * over.
 */
#include "common/BackgroundJobs.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

namespace qor {

BackgroundJobs::~BackgroundJobs() {
  std::list<Entry> entries;
  {
    // Swapped out under the lock but joined without it, since an ending job needs mutex_ itself.
    // The swap moves no entry in memory, so the references held by the threads stay good.
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
  }
  for (Entry& e : entries) e.thread.request_stop();
  // jthread joins as the list goes.
}

void BackgroundJobs::ReapLocked(std::unique_lock<std::mutex>& lock) {
  std::list<Entry> ended;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->done) ended.splice(ended.end(), entries_, it);
    it = next;
  }
  if (ended.empty()) return;
  lock.unlock();
  ended.clear();  // joins: each has returned from its job already
  lock.lock();
}

void BackgroundJobs::Start(Job job) {
  std::unique_lock lock(mutex_);
  ReapLocked(lock);
  // The lock is held until running_ is raised below, so even a job that ends at once cannot lower
  // the count first.
  Entry& entry = entries_.emplace_back();
  try {
    entry.thread = std::jthread([this, &entry, job = std::move(job)](std::stop_token stop) mutable {
      try {
        job(std::move(stop));
      } catch (...) {
        // A job reports its own failures; one that throws ends like one that returns.
      }
      job = nullptr;  // its captures go before the job counts as ended
      std::lock_guard lock(mutex_);
      entry.done = true;
      --running_;
      ended_.notify_all();
    });
  } catch (...) {
    entries_.pop_back();
    throw;
  }
  ++running_;
}

std::size_t BackgroundJobs::Drain(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  for (Entry& e : entries_) e.thread.request_stop();
  ended_.wait_for(lock, bound, [&] { return running_ == 0; });
  ReapLocked(lock);
  return running_;
}

std::size_t BackgroundJobs::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

BackgroundJobs& Jobs() {
  static BackgroundJobs jobs;
  return jobs;
}

void RunInBackground(std::function<void()> work) {
  try {
    Jobs().Start([work](std::stop_token) { work(); });
  } catch (const std::system_error&) {
    // The lambda above took a copy, so work is still whole here.
    work();
  }
}

}  // namespace qor

namespace qor {

int EndJobs(int status, std::chrono::milliseconds bound, const char* program) {
  const std::size_t left = Jobs().Drain(bound);
  if (left == 0) return status;
  std::fprintf(stderr, "%s: %zu background task%s did not end within %lld s; leaving without %s\n", program, left,
               left == 1 ? "" : "s", static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(bound).count()),
               left == 1 ? "it" : "them");
  // _Exit need not flush stdio. It also skips the static destructors, which would join the job
  // that is left.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace qor
