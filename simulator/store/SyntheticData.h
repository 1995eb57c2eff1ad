#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The demo store's records are not kept: each is computed from its number, so
// a store of millions of patients starts at once and always looks the same.
namespace storesim {

struct TestInfo {
  std::string_view code, name, units;
  int low10, high10;  // range of values, in tenths
};
struct Hcp {
  std::string_view code, id, name;
};
struct Org {
  std::string_view code, id, name;
};

extern const std::array<TestInfo, 8> kTests;
extern const std::array<std::string_view, 3> kDocTypes;
extern const std::array<Hcp, 6> kHcps;
extern const std::array<Org, 4> kOrgs;

inline constexpr int kResultsPerPatient = 3;
inline constexpr std::string_view kDefaultQueue = "OUTBOUND";

// A well-spread hash of a record number; every synthetic field derives from it.
std::uint32_t Mix(std::uint64_t n);

void AppendNumber(std::string& out, std::uint64_t n, int width = 0);
// prefix + n written with at least width digits, e.g. Id('P', 7, 7) == "P0000007".
std::string Id(char prefix, std::uint64_t n, int width);
// Parses an id of the form prefix + digits; nullopt for anything else.
std::optional<std::uint64_t> ParseId(std::string_view text, char prefix);
std::string Date(int year, int month, int day);
// YYYY-MM-DD with a plausible month and day.
bool IsDate(std::string_view s);
// Wall-clock time as YYYY-MM-DDThh:mm:ssZ.
std::string UtcNow();

struct PatientView {
  std::uint64_t number;
  std::string_view surname, forename;
  char sex;
  std::string dob;
};
PatientView MakePatient(std::uint64_t i);

// The extended fields of a patient.
struct PatientAddress {
  std::string address, postcode;
  std::string_view gpCode, organisationCode;
};
PatientAddress MakeAddress(std::uint64_t patient);

struct ResultView {
  std::uint64_t number, patient;
  const TestInfo* test;
  std::string value, date;
};
ResultView MakeResult(std::uint64_t r);

// Each patient has one document, numbered as the patient.
struct DocumentView {
  std::uint64_t number;
  std::string_view type, title;
  std::string date;
};
std::string_view DocumentTypeOf(std::uint64_t d);
DocumentView MakeDocument(std::uint64_t d);

// The test with this code, compared without regard to ASCII letter case.
const TestInfo* FindTest(std::string_view code);

}  // namespace storesim
