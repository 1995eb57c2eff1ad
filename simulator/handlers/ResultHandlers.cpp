// Results and documents.
#include <vector>

#include "simulator/store/StoreState.h"
#include "common/StringManip.h"
#include "simulator/store/SyntheticData.h"

namespace storesim::handlers {

namespace {

void WriteResult(AnswerWriter& w, const ResultView& r) {
  w.Open("result").Field("resultid", Id('R', r.number, 8));
  w.Field("patientid", Id('P', r.patient, 7));
  w.Field("testcode", r.test->code).Field("testname", r.test->name);
  w.Field("value", r.value).Field("units", r.test->units).Field("date", r.date);
  w.Close("result");
}

void WriteDocument(AnswerWriter& w, std::uint64_t d) {
  const DocumentView doc = MakeDocument(d);
  w.Open("document").Field("documentid", Id('D', d, 8)).Field("patientid", Id('P', d, 7));
  w.Field("documenttype", doc.type).Field("title", doc.title).Field("date", doc.date);
  w.Close("document");
}

}  // namespace

std::string FindResult(StoreState& s, const Call& c) {
  const auto& id = c.Value("patientid");
  const auto& test = c.Value("testcode");
  const auto& from = c.Value("fromdate");
  const auto& to = c.Value("todate");
  if (id.empty()) return c.Fail(kCodeBadValue, "give a patientid");
  if ((!from.empty() && !IsDate(from)) || (!to.empty() && !IsDate(to))) {
    return c.Fail(kCodeBadValue, "fromdate and todate must be empty or dates written YYYY-MM-DD");
  }
  std::vector<ResultView> found;
  if (auto n = s.PatientNumber(id)) {
    for (int k = 0; k < kResultsPerPatient; ++k) {
      ResultView r = MakeResult((*n - 1) * kResultsPerPatient + static_cast<unsigned>(k) + 1);
      if (!test.empty() && !StringManip::SameTextAscii(test, r.test->code)) continue;
      if (!from.empty() && r.date < from) continue;
      if (!to.empty() && r.date > to) continue;
      found.push_back(std::move(r));
    }
  }
  AnswerWriter w(c.root);
  w.Field("count", found.size()).Open("results");
  for (const auto& r : found) WriteResult(w, r);
  w.Close("results");
  return w.Finish();
}

StoreAnswer ResultReplicate(StoreState& s, const Call& c) {
  Page page = ReadPage(c, 'R', s.ResultCount(), s.settings.maxRecords, "R00000001");
  if (page.error) return c.Fail(kCodeBadValue, *page.error);
  return PageAnswer(c, page, 'R', 8, "results",
                    [](AnswerWriter& w, std::uint64_t n) { WriteResult(w, MakeResult(n)); });
}

std::string FindDocument(StoreState& s, const Call& c) {
  const auto& id = c.Value("patientid");
  const auto& type = c.Value("documenttype");
  if (id.empty()) return c.Fail(kCodeBadValue, "give a patientid");
  std::vector<std::uint64_t> found;
  if (auto n = s.PatientNumber(id)) {
    if (type.empty() || StringManip::SameTextAscii(type, DocumentTypeOf(*n))) found.push_back(*n);
  }
  AnswerWriter w(c.root);
  w.Field("count", found.size()).Open("documents");
  for (auto d : found) WriteDocument(w, d);
  w.Close("documents");
  return w.Finish();
}

StoreAnswer DocumentReplicate(StoreState& s, const Call& c) {
  Page page = ReadPage(c, 'D', s.settings.patients, s.settings.maxRecords, "D00000001");
  if (page.error) return c.Fail(kCodeBadValue, *page.error);
  return PageAnswer(c, page, 'D', 8, "documents", WriteDocument);
}

}  // namespace storesim::handlers
