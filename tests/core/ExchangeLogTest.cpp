#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/ExchangeLog.h"

using namespace core;

namespace {

qor::WorkerTicket Ticket(std::uint64_t sequence) { return {sequence, std::make_shared<qor::CancelSignal>(), nullptr}; }

qor::ExchangeRecord Record(std::uint64_t sequence, qor::ExchangeState state) {
  qor::ExchangeRecord r;
  r.sequence = sequence;
  r.function = "Login";
  r.httpStatus = 200;
  r.elapsedMs = 12.4;
  r.replyBodyBytes = 1536;
  r.state = state;
  return r;
}

TEST(ExchangeLogTest, CancelNewestThenAllOnlyWhatIsInFlight) {
  core::ExchangeLog log;
  for (std::uint64_t s = 1; s <= 3; ++s) log.Started(Ticket(s), "Logout", "http://u:pw@h/x");
  EXPECT_EQ(log.Entries()[0].url, "http://u:********@h/x");
  EXPECT_EQ(log.InFlight(), 3);
  EXPECT_EQ(log.CancelNewest(), 3u);
  EXPECT_EQ(log.CancelNewest(), 2u) << "a cancelled request is not cancelled twice";
  log.Finished(Record(1, qor::ExchangeState::Done), "<a/>");
  EXPECT_EQ(log.CancelNewest(), std::nullopt);
  EXPECT_FALSE(log.Cancel(1)) << "a finished request cannot be cancelled";
  EXPECT_FALSE(log.Cancel(99));
  EXPECT_EQ(log.CancelAll(), 2);
  EXPECT_TRUE(log.Entries()[2].cancel->IsCancelled());
  EXPECT_EQ(log.InFlight(), 2) << "in flight until the reply comes";
}

TEST(ExchangeLogTest, FinishedKeepsTheRecordAndTheStartOfTheReply) {
  core::ExchangeLog log;
  log.Started(Ticket(7), "Login", "http://h/x");
  EXPECT_EQ(log.Finished(Record(8, qor::ExchangeState::Done), "x"), nullptr);
  const std::string big(core::ExchangeLog::kReplyKept + 10, 'r');
  const core::ExchangeEntry* entry = log.Finished(Record(7, qor::ExchangeState::Failed), big);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->state, qor::ExchangeState::Failed);
  EXPECT_EQ(entry->reply.size(), core::ExchangeLog::kReplyKept);
  EXPECT_EQ(entry->replyBytes, big.size());
  EXPECT_EQ(entry->cancel, nullptr);
  EXPECT_EQ(log.InFlight(), 0);
}

TEST(ExchangeLogTest, LateOnlyAfterANewerReplyWasShown) {
  core::ExchangeLog log;
  EXPECT_FALSE(log.ShowReply(2));
  EXPECT_FALSE(log.ShowReply(5));
  EXPECT_TRUE(log.ShowReply(3));
  EXPECT_EQ(log.NewestShown(), 5u);
  EXPECT_FALSE(log.ShowReply(6));
}

// A long run of large replies keeps only the newest ones, within the budget.
TEST(ExchangeLogTest, RepliesKeptWithinTheBudgetNewestFirst) {
  core::ExchangeLog log;
  const std::string reply(10 << 20, 'r');  // each keeps its first megabyte
  constexpr std::uint64_t kRuns = 500;
  for (std::uint64_t s = 1; s <= kRuns; ++s) {
    log.Started(Ticket(s), "Login", "http://h/x");
    log.Finished(Record(s, qor::ExchangeState::Done), reply);
  }
  std::size_t kept = 0;
  for (const core::ExchangeEntry& e : log.Entries()) {
    kept += e.reply.capacity();
    EXPECT_EQ(e.replyBytes, reply.size());
    EXPECT_EQ(e.replyDropped, e.reply.empty());
  }
  EXPECT_LE(kept, core::ExchangeLog::kRepliesKept + 2 * core::ExchangeLog::kReplyKept);
  EXPECT_FALSE(log.Entries().back().replyDropped);
  EXPECT_TRUE(log.Entries().front().replyDropped);
  EXPECT_EQ(log.Entries().back().reply.size(), core::ExchangeLog::kReplyKept);
}

TEST(ExchangeLogTest, NewerInFlightSeesOnlyNewerRequestsStillWaiting) {
  core::ExchangeLog log;
  for (std::uint64_t s = 1; s <= 3; ++s) log.Started(Ticket(s), "Logout", "http://h/x");
  log.Finished(Record(3, qor::ExchangeState::Done), "<a/>");
  EXPECT_EQ(log.NewerInFlight(1), 2u);
  EXPECT_EQ(log.NewerInFlight(2), std::nullopt);
  log.Finished(Record(2, qor::ExchangeState::Cancelled), "<a/>");
  EXPECT_EQ(log.NewerInFlight(1), std::nullopt);
}

TEST(ReplyLineTest, SaysWhichRequestAndWhenItIsLate) {
  qor::ExchangeRecord done = Record(3, qor::ExchangeState::Done);
  done.bytesReceived = 38195;
  EXPECT_EQ(ReplyLine(done, 25833, false, 3),
            "#3 Login \xC2\xB7 HTTP 200 \xC2\xB7 12 ms \xC2\xB7 37.3 KB received, 25.2 KB decoded \xC2\xB7 done");
  qor::ExchangeRecord noHttp = Record(4, qor::ExchangeState::TimedOut);
  noHttp.httpStatus = 0;
  EXPECT_EQ(ReplyLine(noHttp, 1536, true, 9),
            "Late reply of an older request: #4 Login \xC2\xB7 no HTTP status \xC2\xB7 12 ms \xC2\xB7 0 B received, "
            "1.5 KB decoded \xC2\xB7 timed out (the reply of the newer #9 was shown before)");
  EXPECT_EQ(core::SizeText(512), "512 B");
  EXPECT_EQ(core::SizeText(50u * 1024 * 1024), "50.0 MB");
  // Both sizes of a reply, each named.
  EXPECT_EQ(core::SizesText(38195, 25833), "37.3 KB received, 25.2 KB decoded");
}

}  // namespace
