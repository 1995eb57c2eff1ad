#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>

namespace qor {

// Who outlives whom, in one place: every background task of a program (a
// worker's exchange, a pretty view's formatting, a history query, freeing a
// large reply) runs on a joinable thread this owns. A finished task's thread
// is joined the next time one starts or the jobs drain; at exit the program
// asks them all to stop and waits for them within a bound, so none is ever
// detached and none runs on under static destructors.
class BackgroundJobs {
 public:
  using Job = std::function<void(std::stop_token)>;

  BackgroundJobs() = default;
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;
  // Asks what still runs to stop and joins it.
  ~BackgroundJobs();

  // Runs `job` on a thread of its own; its stop token turns when the jobs
  // drain. Throws std::system_error when no thread can be had, as
  // std::thread does, so a caller can run the work itself.
  void Start(Job job);
  // The same for any callable, with or without the stop token, copyable or
  // not (a lambda holding a large reply by move).
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Job>)
  void Start(F&& work) {
    auto held = std::make_shared<std::decay_t<F>>(std::forward<F>(work));
    Start(Job([held](std::stop_token stop) {
      if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>)
        (*held)(std::move(stop));
      else
        (*held)();
    }));
  }
  // Asks every job to stop and waits up to `bound` for all to end; returns
  // how many have not (zero: every thread joined).
  std::size_t Drain(std::chrono::milliseconds bound);
  // Jobs started and not yet ended.
  std::size_t Running() const;

 private:
  struct Entry {
    std::jthread thread;
    bool done = false;
  };
  // Joins the threads of ended jobs; `lock` holds mutex_ and is released
  // while joining.
  void ReapLocked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::list<Entry> entries_;
  std::size_t running_ = 0;
};

// The program's jobs.
BackgroundJobs& Jobs();

// Runs `work` as one of the program's jobs, or here when no thread can be
// had (the work is still done, only not in the background).
void RunInBackground(std::function<void()> work);

}  // namespace qor

namespace qor {

// A program's end: its jobs asked to stop and waited for within `bound`.
// Returns `status` when all have ended; when one will not, the program ends
// here with `status` (said on stderr as `program`), since waiting for it in
// static destructors would never end.
int EndJobs(int status, std::chrono::milliseconds bound, const char* program);

}  // namespace qor
