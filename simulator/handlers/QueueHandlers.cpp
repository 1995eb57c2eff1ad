// Message queues, and the store's status.
#include <algorithm>

#include "simulator/store/StoreState.h"
#include "simulator/store/SyntheticData.h"

namespace storesim::handlers {

namespace {

std::string QueueName(const Call& c) {
  const auto& q = c.Value("queue");
  return q.empty() ? std::string(kDefaultQueue) : q;
}

}  // namespace

std::string EBizCount(StoreState& s, const Call& c) {
  const std::string name = QueueName(c);
  std::shared_lock lock(s.dataMutex);
  auto it = s.queues.find(name);
  if (it == s.queues.end()) return c.Fail(kCodeNotFound, "no message queue is named " + name);
  return AnswerWriter(c.root).Field("queue", name).Field("count", it->second.size()).Finish();
}

std::string EBizPeek(StoreState& s, const Call& c) {
  const std::string name = QueueName(c);
  auto max = ReadCount(c.Value("maxmessages"), 10);
  if (!max) return c.Fail(kCodeBadValue, "maxmessages must be empty or a whole number from 1 to 1000000000");
  std::shared_lock lock(s.dataMutex);
  auto it = s.queues.find(name);
  if (it == s.queues.end()) return c.Fail(kCodeNotFound, "no message queue is named " + name);
  const std::size_t count = std::min<std::size_t>(*max, it->second.size());
  AnswerWriter w(c.root);
  w.Field("queue", name).Field("count", count).Open("messages");
  for (std::size_t i = 0; i < count; ++i) {
    const Message& m = it->second[i];
    w.Open("message").Field("messageid", m.id).Field("type", m.type);
    w.Field("patientid", m.patientId).Field("created", m.created).Close("message");
  }
  w.Close("messages");
  return w.Finish();
}

std::string EBizDelete(StoreState& s, const Call& c) {
  const std::string name = QueueName(c);
  const auto& id = c.Value("messageid");
  if (id.empty()) return c.Fail(kCodeBadValue, "give a messageid");
  std::unique_lock lock(s.dataMutex);
  auto it = s.queues.find(name);
  if (it == s.queues.end()) return c.Fail(kCodeNotFound, "no message queue is named " + name);
  auto& q = it->second;
  auto m = std::find_if(q.begin(), q.end(), [&](const Message& x) { return x.id == id; });
  if (m == q.end()) return c.Fail(kCodeNotFound, "queue " + name + " holds no message " + id);
  q.erase(m);
  return AnswerWriter(c.root).Field("queue", name).Field("messageid", id).Field("count", q.size()).Finish();
}

std::string InterfaceStatus(StoreState& s, const Call& c) {
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(s.Now() - s.started).count();
  const std::size_t liveSessions = s.sessions.Count();
  std::shared_lock lock(s.dataMutex);
  std::size_t queued = 0;
  for (const auto& [name, q] : s.queues) queued += q.size();
  AnswerWriter w(c.root);
  w.Field("status", "running").Field("uptime", static_cast<std::uint64_t>(std::max<long long>(0, uptime)));
  w.Field("sessions", liveSessions).Field("patients", s.settings.patients);
  w.Field("results", s.ResultCount()).Field("documents", s.settings.patients);
  w.Field("merges", s.activeMergeOfMinor.size()).Field("subscriptions", s.subscriptions.size());
  w.Field("queued", queued);
  return w.Finish();
}

std::string GetTimeoutValue(const StoreState& s, const Call& c) {
  return AnswerWriter(c.root)
      .Field("timeout", static_cast<std::uint64_t>(s.settings.sessionTimeout.count()))
      .Finish();
}

}  // namespace storesim::handlers
