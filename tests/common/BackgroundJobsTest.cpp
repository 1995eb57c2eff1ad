#include "common/BackgroundJobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <semaphore>

#include "common/SignalWatch.h"

namespace {

using namespace std::chrono_literals;

TEST(BackgroundJobsTest, DrainStopsJobsThatListenAndJoinsThem) {
  qor::BackgroundJobs jobs;
  std::atomic<int> stopped{0};
  for (int i = 0; i < 8; ++i)
    jobs.Start([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      ++stopped;
    });
  EXPECT_EQ(jobs.Running(), 8u);
  EXPECT_EQ(jobs.Drain(10s), 0u);
  EXPECT_EQ(stopped, 8);
  EXPECT_EQ(jobs.Running(), 0u);
}

TEST(BackgroundJobsTest, AJobThatWillNotEndIsCountedNotWaitedForBeyondTheBound) {
  qor::BackgroundJobs jobs;
  std::binary_semaphore release{0};
  jobs.Start([&] { release.acquire(); });
  EXPECT_EQ(jobs.Drain(20ms), 1u);
  release.release();
  EXPECT_EQ(jobs.Drain(10s), 0u);
}

TEST(BackgroundJobsTest, EndedJobsAreJoinedAndTheirCapturesFreedOnTheirThread) {
  qor::BackgroundJobs jobs;
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  std::promise<void> ran;
  // A move-only capture, as a large reply handed over to be freed.
  jobs.Start([value = std::move(held), p = std::move(ran)]() mutable { p.set_value(); });
  EXPECT_EQ(jobs.Drain(10s), 0u);
  EXPECT_TRUE(watch.expired());
  // Many short jobs do not pile up threads: each start joins the ended.
  for (int i = 0; i < 200; ++i) jobs.Start([] {});
  EXPECT_EQ(jobs.Drain(10s), 0u);
}

TEST(BackgroundJobsTest, AJobMayStartAnotherAndAThrowingJobStillEnds) {
  qor::BackgroundJobs jobs;
  std::atomic<bool> inner{false};
  jobs.Start([&] { jobs.Start([&] { inner = true; }); });
  jobs.Start([]() { throw std::runtime_error("job failed"); });
  // The outer job's start of the inner one may come after a first drain's wait.
  for (int i = 0; i < 100 && !inner; ++i) jobs.Drain(100ms);
  EXPECT_EQ(jobs.Drain(10s), 0u);
  EXPECT_TRUE(inner);
}

TEST(SignalWatchTest, EachSignalIsToldWithItsCountAndTheWatchEndsCleanly) {
  std::atomic<int> last{0};
  std::counting_semaphore<8> told{0};
  {
    const qor::SignalWatch watch([&](int signal, int count) {
      EXPECT_TRUE(signal == SIGINT || signal == SIGTERM);
      last = count;
      told.release();
    });
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(told.try_acquire_for(10s));
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(told.try_acquire_for(10s));
  }
  EXPECT_EQ(last, 2);
}

}  // namespace
