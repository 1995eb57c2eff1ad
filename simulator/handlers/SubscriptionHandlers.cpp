// Subscribers (each with a message queue of its own) and their subscriptions.
#include <algorithm>
#include <vector>

#include "simulator/store/StoreState.h"
#include "common/StringManip.h"
#include "simulator/store/SyntheticData.h"

namespace storesim::handlers {

namespace {

bool ValidQueueName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

}  // namespace

std::string Subscribe(StoreState& s, const Call& c) {
  const auto& name = c.Value("subscriber");
  if (!ValidQueueName(name)) {
    return c.Fail(kCodeBadValue, "subscriber must be 1 to 64 letters, digits, '_', '-' or '.'");
  }
  if (StringManip::SameTextAscii(name, kDefaultQueue)) {
    return c.Fail(kCodeConflict, std::string(kDefaultQueue) + " is reserved");
  }
  std::unique_lock lock(s.dataMutex);
  auto it = s.subscribers.find(name);
  if (it != s.subscribers.end() && it->second != c.user) {
    return c.Fail(kCodeConflict, "subscriber " + name + " belongs to another user");
  }
  s.subscribers[name] = c.user;
  s.queues[name];
  return AnswerWriter(c.root).Field("subscriber", name).Field("queue", name).Finish();
}

std::string Unsubscribe(StoreState& s, const Call& c) {
  const auto& name = c.Value("subscriber");
  if (name.empty()) return c.Fail(kCodeBadValue, "give a subscriber");
  std::unique_lock lock(s.dataMutex);
  auto it = s.subscribers.find(name);
  if (it == s.subscribers.end() || it->second != c.user) {
    return c.Fail(kCodeNotFound, "no subscriber of yours is named " + name);
  }
  s.subscribers.erase(it);
  s.queues.erase(name);
  return AnswerWriter(c.root).Field("subscriber", name).Finish();
}

std::string AddSubscription(StoreState& s, const Call& c, bool results) {
  const auto& patientId = c.Value("patientid");
  const auto& test = c.Value("testcode");
  if (patientId.empty()) return c.Fail(kCodeBadValue, "give a patientid");
  if (!s.PatientNumber(patientId)) return c.Fail(kCodeNotFound, "no patient has the id " + patientId);
  std::string testCode;
  if (results) {
    const TestInfo* t = FindTest(test);
    if (!t) return c.Fail(kCodeNotFound, "no test has the code '" + test + "'");
    testCode = t->code;
  }
  std::unique_lock lock(s.dataMutex);
  Subscription sub{Id('S', s.nextSubscription++, 7), c.user, results ? "result" : "patient", patientId,
                   testCode};
  s.subscriptions[sub.id] = sub;
  return AnswerWriter(c.root).Field("subscriptionid", sub.id).Finish();
}

std::string AmendSubscription(StoreState& s, const Call& c, bool results) {
  const auto& id = c.Value("subscriptionid");
  if (id.empty()) return c.Fail(kCodeBadValue, "give a subscriptionid");
  std::string newPatient, newTest;
  if (results) {
    const auto& test = c.Value("testcode");
    const TestInfo* t = FindTest(test);
    if (!t) return c.Fail(kCodeNotFound, "no test has the code '" + test + "'");
    newTest = t->code;
  } else {
    newPatient = c.Value("patientid");
    if (newPatient.empty()) return c.Fail(kCodeBadValue, "give a patientid");
    if (!s.PatientNumber(newPatient)) return c.Fail(kCodeNotFound, "no patient has the id " + newPatient);
  }
  std::unique_lock lock(s.dataMutex);
  auto it = s.subscriptions.find(id);
  if (it == s.subscriptions.end() || it->second.owner != c.user) {
    return c.Fail(kCodeNotFound, "no subscription of yours has the id " + id);
  }
  Subscription& sub = it->second;
  if (sub.type != (results ? "result" : "patient")) {
    return c.Fail(kCodeConflict, "subscription " + id + " is a " + sub.type + " subscription");
  }
  if (results) {
    sub.testCode = newTest;
  } else {
    sub.patientId = newPatient;
  }
  return AnswerWriter(c.root).Field("subscriptionid", id).Finish();
}

std::string GetMySubscriptions(StoreState& s, const Call& c) {
  std::shared_lock lock(s.dataMutex);
  std::vector<const Subscription*> mine;
  for (const auto& [id, sub] : s.subscriptions) {
    if (sub.owner == c.user) mine.push_back(&sub);
  }
  AnswerWriter w(c.root, 64 + mine.size() * 160);
  w.Field("count", mine.size()).Open("subscriptions");
  for (const Subscription* sub : mine) {
    w.Open("subscription").Field("subscriptionid", sub->id).Field("type", sub->type);
    w.Field("patientid", sub->patientId);
    if (sub->type == "result") w.Field("testcode", sub->testCode);
    w.Close("subscription");
  }
  w.Close("subscriptions");
  return w.Finish();
}

std::string DeleteSubscription(StoreState& s, const Call& c) {
  const auto& id = c.Value("subscriptionid");
  if (id.empty()) return c.Fail(kCodeBadValue, "give a subscriptionid");
  std::unique_lock lock(s.dataMutex);
  auto it = s.subscriptions.find(id);
  if (it == s.subscriptions.end() || it->second.owner != c.user) {
    return c.Fail(kCodeNotFound, "no subscription of yours has the id " + id);
  }
  s.subscriptions.erase(it);
  return AnswerWriter(c.root).Field("subscriptionid", id).Finish();
}

}  // namespace storesim::handlers
