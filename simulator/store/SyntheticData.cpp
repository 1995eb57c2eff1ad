/*
 * Computes patients, addresses, results and documents from their numbers, so the same number gives
 * the same record each time and none is stored. Mix turns the number into 32 scattered bits, and
 * the Make functions take slices of them to pick table entries and build values. Changing a
 * table's length, an offset or a shift therefore changes the records behind existing ids. The
 * remaining functions write and check ids and dates.
 */
#include "simulator/store/SyntheticData.h"

#include <charconv>
#include <ctime>

#include "common/StringManip.h"

namespace storesim {

namespace {

constexpr std::array<std::string_view, 32> kSurnames = {
    "Smith",  "Jones",    "Taylor",  "Brown",   "Williams", "Wilson",   "Johnson", "Davies",
    "Robinson", "Wright", "Thompson", "Evans",  "Walker",   "White",    "Roberts", "Green",
    "Hall",   "Wood",     "Jackson", "Clarke",  "Patel",    "Khan",     "Lewis",   "James",
    "Phillips", "Mason",  "Mitchell", "Rose",   "Davis",    "Rodgers",  "Murphy",  "Moore"};
constexpr std::array<std::string_view, 16> kFemaleNames = {
    "Alice", "Beth",  "Clara", "Dora",  "Emma",  "Fiona", "Grace", "Hannah",
    "Isla",  "Julia", "Kate",  "Laura", "Maria", "Nina",  "Olive", "Ruth"};
constexpr std::array<std::string_view, 16> kMaleNames = {
    "Adam", "Ben",  "Carl", "David", "Ed",    "Frank", "George", "Harry",
    "Ian",  "Jack", "Karl", "Leo",   "Mark",  "Noah",  "Oscar",  "Peter"};
constexpr std::array<std::string_view, 8> kStreets = {
    "High Street", "Church Road", "Station Road", "Mill Lane",
    "Park Avenue", "Queen Street", "Victoria Road", "Green Lane"};
constexpr std::array<std::string_view, 8> kTowns = {
    "Leeds", "York", "Bath", "Derby", "Exeter", "Hull", "Truro", "Wells"};

}  // namespace

const std::array<TestInfo, 8> kTests = {{
    {"HB", "Haemoglobin", "g/L", 1100, 1700},
    {"WBC", "White cell count", "10*9/L", 30, 110},
    {"PLT", "Platelets", "10*9/L", 1500, 4000},
    {"NA", "Sodium", "mmol/L", 1330, 1460},
    {"K", "Potassium", "mmol/L", 33, 53},
    {"CREAT", "Creatinine", "umol/L", 450, 1200},
    {"CRP", "C-reactive protein", "mg/L", 0, 500},
    {"GLU", "Glucose", "mmol/L", 35, 90},
}};
const std::array<std::string_view, 3> kDocTypes = {"DISCHARGE", "LETTER", "REFERRAL"};

const std::array<Hcp, 6> kHcps = {{
    {"G1000001", "HCP0001", "Dr Anna Shaw"},
    {"G1000002", "HCP0002", "Dr Brian Hughes"},
    {"G1000003", "HCP0003", "Dr Carol Young"},
    {"G1000004", "HCP0004", "Dr Daniel Price"},
    {"G1000005", "HCP0005", "Dr Eve Bennett"},
    {"G1000006", "HCP0006", "Dr Felix Ward"},
}};
const std::array<Org, 4> kOrgs = {{
    {"ORG001", "O0001", "Leeds General Hospital"},
    {"ORG002", "O0002", "York District Hospital"},
    {"ORG003", "O0003", "Bath Community Clinic"},
    {"ORG004", "O0004", "Derby Medical Centre"},
}};

// Only the low 32 bits of n count. Each step can be undone, as the multipliers are odd and the
// shifts are xored back in, so two different numbers below 2^32 never give the same result.
std::uint32_t Mix(std::uint64_t n) {
  auto x = static_cast<std::uint32_t>(n * 0x9E3779B1u);
  x ^= x >> 15;
  x *= 0x85EBCA77u;
  x ^= x >> 13;
  x *= 0xC2B2AE3Du;
  x ^= x >> 16;
  return x;
}

// width is a minimum: 42 at width 7 gives 0000042, while a longer number is written whole. The
// buffer exceeds the 20 digits a 64-bit value can need, so the conversion cannot fail and ec is
// ignored.
void AppendNumber(std::string& out, std::uint64_t n, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad) out += '0';
  out.append(buf, end);
}

std::string Id(char prefix, std::uint64_t n, int width) {
  std::string s(1, prefix);
  AppendNumber(s, n, width);
  return s;
}

// Reads what Id writes but does not insist on the padding: P42 and P0000042 both give 42. At most
// 11 digits get through, too few to overflow, and the test on ptr refuses trailing characters, as
// in P12x.
std::optional<std::uint64_t> ParseId(std::string_view text, char prefix) {
  if (text.size() < 2 || text.size() > 12 || text[0] != prefix) return std::nullopt;
  std::uint64_t n = 0;
  auto digits = text.substr(1);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::string Date(int year, int month, int day) {
  std::string s;
  AppendNumber(s, static_cast<std::uint64_t>(year), 4);
  s += '-';
  AppendNumber(s, static_cast<std::uint64_t>(month), 2);
  s += '-';
  AppendNumber(s, static_cast<std::uint64_t>(day), 2);
  return s;
}

bool IsDate(std::string_view s) {
  // The length test comes first because the rest reads fixed positions up to s[9].
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  const int month = (s[5] - '0') * 10 + (s[6] - '0');
  const int day = (s[8] - '0') * 10 + (s[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

std::string UtcNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the caller's tm, so concurrent calls share no buffer.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

PatientView MakePatient(std::uint64_t i) {
  const std::uint32_t h = Mix(i);
  PatientView p;
  p.number = i;
  p.surname = kSurnames[h % kSurnames.size()];
  // Bit 8 gives the sex and bits 9 to 12 the forename. The 16 below must match the length of both
  // forename lists.
  p.sex = ((h >> 8) & 1) ? 'F' : 'M';
  p.forename = p.sex == 'F' ? kFemaleNames[(h >> 9) % 16] : kMaleNames[(h >> 9) % 16];
  // Years run from 1930 to 2009. Days stop at 28, so the date exists in every month.
  p.dob = Date(1930 + static_cast<int>((h >> 13) % 80), 1 + static_cast<int>((h >> 20) % 12),
               1 + static_cast<int>((h >> 24) % 28));
  return p;
}

PatientAddress MakeAddress(std::uint64_t patient) {
  // The offset gives the address other bits than MakePatient draws for the same number; without
  // it, address and name would vary together.
  const std::uint32_t h = Mix(patient + 104729);
  const std::string_view town = kTowns[(h >> 19) % kTowns.size()];
  PatientAddress a;
  a.address = std::to_string(1 + (h >> 4) % 199) + " ";
  a.address += kStreets[(h >> 16) % kStreets.size()];
  a.address += ", ";
  a.address += town;
  // The town's first two letters start the postcode: Leeds with 7 and 3 drawn gives LE7 3AB.
  a.postcode = std::string(town.substr(0, 2));
  for (char& ch : a.postcode) ch = static_cast<char>(ch >= 'a' ? ch - 'a' + 'A' : ch);
  a.postcode += std::to_string(1 + h % 20) + " " + std::to_string((h >> 8) % 10) + "AB";
  a.gpCode = kHcps[patient % kHcps.size()].code;
  a.organisationCode = kOrgs[patient % kOrgs.size()].code;
  return a;
}

ResultView MakeResult(std::uint64_t r) {
  const std::uint32_t h = Mix(r + 7919);
  ResultView v;
  v.number = r;
  // Numbers start at 1, hence the shift down and up again: with three results per patient, 1 to 3
  // belong to patient 1 and 4 to 6 to patient 2.
  v.patient = (r - 1) / kResultsPerPatient + 1;
  v.test = &kTests[h % kTests.size()];
  // The + 1 makes high10 itself reachable. Whole tenths avoid floating point: 1234 is written as
  // 123.4.
  const int tenths = v.test->low10 + static_cast<int>((h >> 8) % static_cast<std::uint32_t>(
                                                          v.test->high10 - v.test->low10 + 1));
  v.value = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
  v.date = Date(2024, 1 + static_cast<int>((h >> 16) % 12), 1 + static_cast<int>((h >> 20) % 28));
  return v;
}

// Offset and table must match those in MakeDocument, or a document's type would differ between the
// two.
std::string_view DocumentTypeOf(std::uint64_t d) { return kDocTypes[Mix(d + 15485863) % kDocTypes.size()]; }

DocumentView MakeDocument(std::uint64_t d) {
  const std::uint32_t h = Mix(d + 15485863);
  DocumentView v;
  v.number = d;
  v.type = kDocTypes[h % kDocTypes.size()];
  // A type other than the first two gets the title Referral, so a new entry in kDocTypes needs its
  // own branch.
  v.title = v.type == "DISCHARGE" ? "Discharge summary" : v.type == "LETTER" ? "Clinic letter" : "Referral";
  v.date = Date(2024, 1 + static_cast<int>((h >> 8) % 12), 1 + static_cast<int>((h >> 12) % 28));
  return v;
}

// The pointer refers to the static table, so it stays valid and is not to be freed; it is null
// when no code matches.
const TestInfo* FindTest(std::string_view code) {
  for (const TestInfo& t : kTests) {
    if (StringManip::SameTextAscii(t.code, code)) return &t;
  }
  return nullptr;
}

}  // namespace storesim
