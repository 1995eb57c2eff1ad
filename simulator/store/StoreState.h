#pragma once

// The demo store's state and its handlers, shared by the files that hold the
// handlers of each domain. Not for use outside the store.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "simulator/soap/AnswerParts.h"
#include "simulator/soap/AnswerWriter.h"
#include "simulator/store/DemoStore.h"
#include "simulator/store/Sessions.h"
#include "simulator/store/SyntheticData.h"

namespace storesim {

struct Message {
  std::string id, type, patientId, created;
};
struct Merge {
  std::string id;
  std::uint64_t major = 0, minor = 0;
  std::string date;
  bool active = true;
};
struct Subscription {
  std::string id, owner, type, patientId, testCode;
};

struct StoreState {
  explicit StoreState(StoreSettings s);

  StoreSettings settings;
  std::chrono::steady_clock::time_point started;
  SessionTable sessions;

  // Guards everything below; readers share it.
  std::shared_mutex dataMutex;
  std::map<std::string, std::deque<Message>, std::less<>> queues;
  std::map<std::string, std::string, std::less<>> subscribers;  // name -> owner
  std::vector<Merge> merges;                                    // merge n is merges[n-1]
  std::unordered_map<std::uint64_t, std::size_t> activeMergeOfMinor;
  std::map<std::string, Subscription, std::less<>> subscriptions;
  std::uint64_t nextMessage = 1, nextSubscription = 1;

  std::chrono::steady_clock::time_point Now() const { return settings.clock(); }

  // Caller holds dataMutex exclusively (or is the constructor).
  void Enqueue(std::string_view queue, std::string type, std::string patientId, std::string created);
  // The number of an existing patient's id, written P and seven digits.
  std::optional<std::uint64_t> PatientNumber(std::string_view id) const;
  std::uint64_t ResultCount() const;
  // The id of the patient this one is merged into, if any; caller holds dataMutex.
  std::optional<std::string> MergedInto(std::uint64_t patient) const;
  // The patients from first to last that are merged, and into whom; caller holds dataMutex.
  std::map<std::uint64_t, std::string> MergesWithin(std::uint64_t first, std::uint64_t last) const;
};

// The handlers, one per operation; each gives the answer document.
namespace handlers {

// Replication pages: records after the given id, at most maxrecords of them.
struct Page {
  std::uint64_t first = 0, last = 0;  // inclusive; first > last when empty
  bool more = false;
  std::optional<std::string> error;
};
Page ReadPage(const Call& c, char prefix, std::uint64_t total, std::uint64_t limit, std::string_view example);

// A replication page's answer: count, the last id and "more", then the list
// element with one record per number (`write(w, n)`), written in parts as it
// is sent. `write` must not read the store's shared state: it runs unlocked.
inline StoreAnswer PageAnswer(const Call& c, const Page& page, char prefix, int width, const char* list,
                              AnswerParts::RecordWriter write, std::string variant = {}) {
  const std::uint64_t count = page.last + 1 - page.first;
  AnswerWriter w(c.root);
  w.Field("count", count);
  if (count) w.Field("lastid", Id(prefix, page.last, width));
  w.Field("more", page.more ? "1" : "0").Open(list);
  std::string tail = std::string("</") + list + "></" + c.root + ">";
  StoreAnswer answer;
  answer.parts = std::make_shared<AnswerParts>(w.Take(), page.first, page.last, std::move(tail), std::move(write),
                                               std::move(variant));
  return answer;
}

std::string SessionFailure(const Call& c, SessionState state);
std::string Login(StoreState& s, const Call& c);
std::string Logout(StoreState& s, const Call& c);

std::string FindPatient(StoreState& s, const Call& c);
StoreAnswer PatientReplicate(StoreState& s, const Call& c, bool extended);
std::string FindHcp(const Call& c);
std::string FindOrg(const Call& c);

std::string FindResult(StoreState& s, const Call& c);
StoreAnswer ResultReplicate(StoreState& s, const Call& c);
std::string FindDocument(StoreState& s, const Call& c);
StoreAnswer DocumentReplicate(StoreState& s, const Call& c);

std::string MergePatient(StoreState& s, const Call& c);
std::string UnmergePatient(StoreState& s, const Call& c);
std::string FindMerge(StoreState& s, const Call& c);

std::string Subscribe(StoreState& s, const Call& c);
std::string Unsubscribe(StoreState& s, const Call& c);
std::string AddSubscription(StoreState& s, const Call& c, bool results);
std::string AmendSubscription(StoreState& s, const Call& c, bool results);
std::string GetMySubscriptions(StoreState& s, const Call& c);
std::string DeleteSubscription(StoreState& s, const Call& c);

std::string EBizCount(StoreState& s, const Call& c);
std::string EBizPeek(StoreState& s, const Call& c);
std::string EBizDelete(StoreState& s, const Call& c);

std::string InterfaceStatus(StoreState& s, const Call& c);
std::string GetTimeoutValue(const StoreState& s, const Call& c);

}  // namespace handlers

}  // namespace storesim
