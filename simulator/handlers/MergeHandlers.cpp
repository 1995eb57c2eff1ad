// Merging patients and undoing merges.
#include <vector>

#include "simulator/store/StoreState.h"
#include "simulator/store/SyntheticData.h"

namespace storesim::handlers {

namespace {

void WriteMerge(AnswerWriter& w, const Merge& m) {
  w.Open("merge").Field("mergeid", m.id).Field("majorpatientid", Id('P', m.major, 7));
  w.Field("minorpatientid", Id('P', m.minor, 7)).Field("date", m.date);
  w.Field("state", m.active ? "active" : "undone").Close("merge");
}

}  // namespace

std::string MergePatient(StoreState& s, const Call& c) {
  const auto& majorId = c.Value("majorpatientid");
  const auto& minorId = c.Value("minorpatientid");
  if (majorId.empty() || minorId.empty()) {
    return c.Fail(kCodeBadValue, "give a majorpatientid and a minorpatientid");
  }
  auto major = s.PatientNumber(majorId);
  auto minor = s.PatientNumber(minorId);
  if (!major) return c.Fail(kCodeNotFound, "no patient has the id " + majorId);
  if (!minor) return c.Fail(kCodeNotFound, "no patient has the id " + minorId);
  if (*major == *minor) return c.Fail(kCodeConflict, "a patient cannot be merged into itself");
  std::unique_lock lock(s.dataMutex);
  if (s.activeMergeOfMinor.count(*minor)) {
    return c.Fail(kCodeConflict, "patient " + minorId + " is already merged into another patient");
  }
  if (s.activeMergeOfMinor.count(*major)) {
    return c.Fail(kCodeConflict, "patient " + majorId + " is itself merged into another patient");
  }
  Merge m{Id('M', s.merges.size() + 1, 6), *major, *minor, UtcNow(), true};
  s.merges.push_back(m);
  s.activeMergeOfMinor[*minor] = s.merges.size() - 1;
  s.Enqueue(kDefaultQueue, "ADT^A40", minorId, m.date);
  return AnswerWriter(c.root).Field("mergeid", m.id).Finish();
}

std::string UnmergePatient(StoreState& s, const Call& c) {
  const auto& id = c.Value("mergeid");
  if (id.empty()) return c.Fail(kCodeBadValue, "give a mergeid");
  auto n = ParseId(id, 'M');
  std::unique_lock lock(s.dataMutex);
  if (!n || *n < 1 || *n > s.merges.size()) return c.Fail(kCodeNotFound, "no merge has the id " + id);
  Merge& m = s.merges[*n - 1];
  if (!m.active) return c.Fail(kCodeConflict, "merge " + id + " has already been undone");
  m.active = false;
  s.activeMergeOfMinor.erase(m.minor);
  s.Enqueue(kDefaultQueue, "ADT^A37", Id('P', m.minor, 7), UtcNow());
  return AnswerWriter(c.root).Field("mergeid", id).Finish();
}

std::string FindMerge(StoreState& s, const Call& c) {
  const auto& id = c.Value("patientid");
  if (id.empty()) return c.Fail(kCodeBadValue, "give a patientid");
  auto n = s.PatientNumber(id);
  std::shared_lock lock(s.dataMutex);
  AnswerWriter w(c.root);
  std::vector<const Merge*> found;
  if (n) {
    for (const auto& m : s.merges) {
      if (m.major == *n || m.minor == *n) found.push_back(&m);
    }
  }
  w.Field("count", found.size()).Open("merges");
  for (const Merge* m : found) WriteMerge(w, *m);
  w.Close("merges");
  return w.Finish();
}

}  // namespace storesim::handlers
