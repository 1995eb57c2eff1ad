/*
 * Builds the store's starting state and holds helpers for ids, merges and pages. Patients exist
 * only as the numbers from 1 to settings.patients, so an id is checked by arithmetic, while queues
 * and merges are stored. ReadPage turns a request's afterid and maxrecords into a range of record
 * numbers.
 */
#include "simulator/store/StoreState.h"

#include <algorithm>

#include "simulator/store/SyntheticData.h"

namespace storesim {

StoreState::StoreState(StoreSettings s)
    : settings(std::move(s)),
      sessions(settings.sessionTimeout, settings.maxSessions, settings.clock) {
  // Now() calls settings.clock, so an empty one must be replaced. sessions received its copy
  // earlier and fills in its own default.
  if (!settings.clock) settings.clock = [] { return std::chrono::steady_clock::now(); };
  started = settings.clock();
  queues[std::string(kDefaultQueue)];
  // The date text has room for one digit of i, so the bound must stay below 10.
  for (std::uint64_t i = 1; i <= std::min<std::uint64_t>(5, settings.patients); ++i) {
    Enqueue(kDefaultQueue, "ADT^A08", Id('P', i, 7), "2024-06-0" + std::to_string(i) + "T09:00:00Z");
  }
}

void StoreState::Enqueue(std::string_view queue, std::string type, std::string patientId,
                         std::string created) {
  queues[std::string(queue)].push_back(
      {Id('E', nextMessage++, 7), std::move(type), std::move(patientId), std::move(created)});
}

std::optional<std::uint64_t> StoreState::PatientNumber(std::string_view id) const {
  // P42 parses as 42 but fails the length test; only P0000042 names that patient.
  auto n = ParseId(id, 'P');
  if (!n || *n < 1 || *n > settings.patients || id.size() != 8) return std::nullopt;
  return n;
}

std::uint64_t StoreState::ResultCount() const { return settings.patients * kResultsPerPatient; }

std::optional<std::string> StoreState::MergedInto(std::uint64_t patient) const {
  auto it = activeMergeOfMinor.find(patient);
  if (it == activeMergeOfMinor.end()) return std::nullopt;
  return Id('P', merges[it->second].major, 7);
}

std::map<std::uint64_t, std::string> StoreState::MergesWithin(std::uint64_t first, std::uint64_t last) const {
  std::map<std::uint64_t, std::string> out;
  // The map is unordered, so this visits every active merge however short the range is. The result
  // is a copy that can be used after the lock is released.
  for (const auto& [minor, merge] : activeMergeOfMinor) {
    if (minor >= first && minor <= last) out.emplace(minor, Id('P', merges[merge].major, 7));
  }
  return out;
}

handlers::Page handlers::ReadPage(const Call& c, char prefix, std::uint64_t total, std::uint64_t limit,
                                  std::string_view example) {
  Page page;
  const auto& after = c.Value("afterid");
  std::uint64_t start = 1;
  if (!after.empty()) {
    auto n = ParseId(after, prefix);
    if (!n) {
      page.error = "afterid must be empty or an id such as " + std::string(example);
      return page;
    }
    start = *n + 1;
  }
  auto max = ReadCount(c.Value("maxrecords"), limit);
  if (!max) {
    page.error = "maxrecords must be empty or a whole number from 1 to 1000000000";
    return page;
  }
  *max = std::min(*max, limit);
  page.first = start;
  // With 100 records, afterid 90 and a maximum of 5, the page is 91 to 95 and more is set. Past
  // the end, last becomes start - 1, which PageAnswer counts as 0 records.
  page.last = start > total ? start - 1 : std::min(total, start + *max - 1);
  page.more = page.last < total;
  return page;
}

}  // namespace storesim
