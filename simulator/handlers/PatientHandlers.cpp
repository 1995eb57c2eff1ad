// Patients, and the reference data of professionals and organisations.
#include <vector>

#include "simulator/store/StoreState.h"
#include "common/StringManip.h"
#include "simulator/store/SyntheticData.h"

namespace storesim::handlers {

namespace {

using StringManip::SameTextAscii;

void WritePatient(AnswerWriter& w, const PatientView& p, bool extended,
                  const std::optional<std::string>& mergedInto) {
  w.Open("patient").Field("patientid", Id('P', p.number, 7));
  w.Field("nhsnumber", 9'000'000'000ull + p.number);
  w.Field("surname", p.surname).Field("forename", p.forename).Field("dateofbirth", p.dob);
  w.Field("sex", std::string_view(&p.sex, 1));
  if (extended) {
    const PatientAddress a = MakeAddress(p.number);
    w.Field("address", a.address).Field("postcode", a.postcode);
    w.Field("gpcode", a.gpCode).Field("organisationcode", a.organisationCode);
  }
  if (mergedInto) w.Field("mergedinto", *mergedInto);
  w.Close("patient");
}

}  // namespace

std::string FindPatient(StoreState& s, const Call& c) {
  const auto& id = c.Value("patientid");
  const auto& surname = c.Value("surname");
  const auto& forename = c.Value("forename");
  const auto& dob = c.Value("dateofbirth");
  if (id.empty() && surname.empty() && forename.empty() && dob.empty()) {
    return c.Fail(kCodeBadValue, "give a patientid, surname, forename or dateofbirth");
  }
  if (!dob.empty() && !IsDate(dob)) {
    return c.Fail(kCodeBadValue, "dateofbirth must be a date written YYYY-MM-DD");
  }
  std::shared_lock lock(s.dataMutex);
  std::vector<std::uint64_t> found;
  auto matches = [&](std::uint64_t n) {
    const PatientView p = MakePatient(n);
    return (surname.empty() || SameTextAscii(surname, p.surname)) &&
           (forename.empty() || SameTextAscii(forename, p.forename)) &&
           (dob.empty() || dob == p.dob);
  };
  bool more = false;
  if (!id.empty()) {
    if (auto n = s.PatientNumber(id); n && matches(*n)) found.push_back(*n);
  } else {
    for (std::uint64_t n = 1; n <= s.settings.patients; ++n) {
      if (!matches(n)) continue;
      if (found.size() == s.settings.maxRecords) {
        more = true;
        break;
      }
      found.push_back(n);
    }
  }
  AnswerWriter w(c.root, 64 + found.size() * 200);
  w.Field("count", found.size());
  if (more) w.Field("more", "1");
  w.Open("patients");
  for (auto n : found) WritePatient(w, MakePatient(n), false, s.MergedInto(n));
  w.Close("patients");
  return w.Finish();
}

StoreAnswer PatientReplicate(StoreState& s, const Call& c, bool extended) {
  Page page = ReadPage(c, 'P', s.settings.patients, s.settings.maxRecords, "P0000001");
  if (page.error) return c.Fail(kCodeBadValue, *page.error);
  std::map<std::uint64_t, std::string> merged;
  {
    std::shared_lock lock(s.dataMutex);
    merged = s.MergesWithin(page.first, page.last);
  }
  std::string variant;
  for (const auto& [minor, major] : merged) variant += std::to_string(minor) + '>' + major + ';';
  return PageAnswer(
      c, page, 'P', 7, "patients",
      [extended, merged = std::move(merged)](AnswerWriter& w, std::uint64_t n) {
        const auto m = merged.find(n);
        WritePatient(w, MakePatient(n), extended, m == merged.end() ? std::nullopt : std::optional(m->second));
      },
      std::move(variant));
}

std::string FindHcp(const Call& c) {
  const auto& code = c.Value("hcpcode");
  if (code.empty()) return c.Fail(kCodeBadValue, "give an hcpcode");
  for (const auto& h : kHcps) {
    if (SameTextAscii(code, h.code)) {
      return AnswerWriter(c.root).Field("hcpcode", h.code).Field("hcpid", h.id).Field("name", h.name).Finish();
    }
  }
  return c.Fail(kCodeNotFound, "no health-care professional has the code " + code);
}

std::string FindOrg(const Call& c) {
  const auto& code = c.Value("organisationcode");
  if (code.empty()) return c.Fail(kCodeBadValue, "give an organisationcode");
  for (const auto& o : kOrgs) {
    if (SameTextAscii(code, o.code)) {
      return AnswerWriter(c.root)
          .Field("organisationcode", o.code)
          .Field("organisationid", o.id)
          .Field("name", o.name)
          .Finish();
    }
  }
  return c.Fail(kCodeNotFound, "no organisation has the code " + code);
}

}  // namespace storesim::handlers
