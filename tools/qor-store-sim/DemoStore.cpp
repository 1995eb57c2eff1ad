/*
 * Answers XML requests about a synthetic patient store and returns every outcome, success or
 * failure, as an XML string. Patients, results and documents are not stored: each is recomputed
 * from its number through a hash, so the same number gives the same record. Only sessions, message
 * queues, merges, subscribers and subscriptions are held in memory. A request is parsed, its root
 * checked against the operation, its child values collected, its session renewed, and then it is
 * dispatched to one handler. One mutex covers the sessions, and a shared mutex covers the other
 * changing data.
 */
#include "DemoStore.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "XmlSafe.h"
#include "StringManip.h"

namespace storesim {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// ---- synthetic demo data -------------------------------------------------

constexpr std::array<std::string_view, 32> kSurnames = {
    "Smith",  "Jones",    "Taylor",  "Brown",   "Williams", "Wilson",   "Johnson", "Davies",
    "Robinson", "Wright", "Thompson", "Evans",  "Walker",   "White",    "Roberts", "Green",
    "Hall",   "Wood",     "Jackson", "Clarke",  "Patel",    "Khan",     "Lewis",   "James",
    "Phillips", "Mason",  "Mitchell", "Rose",   "Davis",    "Rodgers",  "Murphy",  "Moore"};
// MakePatient picks a forename with a literal modulus of 16, so this table and the male one must
// both keep exactly 16 entries; the other tables are indexed by their own size.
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

// Values are held as whole tenths so that no floating point is needed: 33 to 53 for potassium
// stands for 3.3 to 5.3 mmol/L. Both ends can occur.
struct TestInfo {
  std::string_view code, name, units;
  int low10, high10;  // range of values, in tenths
};
// MakeResult chooses an entry by hash modulo the table size, so adding, removing or reordering
// entries changes the test and value of existing result numbers.
constexpr std::array<TestInfo, 8> kTests = {{
    {"HB", "Haemoglobin", "g/L", 1100, 1700},
    {"WBC", "White cell count", "10*9/L", 30, 110},
    {"PLT", "Platelets", "10*9/L", 1500, 4000},
    {"NA", "Sodium", "mmol/L", 1330, 1460},
    {"K", "Potassium", "mmol/L", 33, 53},
    {"CREAT", "Creatinine", "umol/L", 450, 1200},
    {"CRP", "C-reactive protein", "mg/L", 0, 500},
    {"GLU", "Glucose", "mmol/L", 35, 90},
}};
// WriteDocument maps these codes to titles and treats whatever is neither DISCHARGE nor LETTER as
// a referral, so a fourth code here needs a title there too.
constexpr std::array<std::string_view, 3> kDocTypes = {"DISCHARGE", "LETTER", "REFERRAL"};

struct Hcp {
  std::string_view code, id, name;
};
// Extended patient records pick an entry by patient number modulo the table size, so the code
// written there can be looked up again through FindHcp.
constexpr std::array<Hcp, 6> kHcps = {{
    {"G1000001", "HCP0001", "Dr Anna Shaw"},
    {"G1000002", "HCP0002", "Dr Brian Hughes"},
    {"G1000003", "HCP0003", "Dr Carol Young"},
    {"G1000004", "HCP0004", "Dr Daniel Price"},
    {"G1000005", "HCP0005", "Dr Eve Bennett"},
    {"G1000006", "HCP0006", "Dr Felix Ward"},
}};
struct Org {
  std::string_view code, id, name;
};
constexpr std::array<Org, 4> kOrgs = {{
    {"ORG001", "O0001", "Leeds General Hospital"},
    {"ORG002", "O0002", "York District Hospital"},
    {"ORG003", "O0003", "Bath Community Clinic"},
    {"ORG004", "O0004", "Derby Medical Centre"},
}};

// Fixes the numbering of results: patient n owns results 3n-2 to 3n. MakeResult and FindResult
// compute the two directions of this mapping, and both must use this constant.
constexpr int kResultsPerPatient = 3;
// One answer holds at most this many records; "more" tells the caller to ask again.
constexpr std::uint64_t kMaxRecordsPerAnswer = 250'000;
constexpr std::string_view kDefaultQueue = "OUTBOUND";

// Scrambles a number into 32 bits from which callers cut fields by shifting. Multiplying by an odd
// constant and xoring with a right shift can both be undone, so distinct inputs below 2^32 give
// distinct outputs. There is no state or seed, which keeps records the same across calls and runs.
std::uint32_t Mix(std::uint64_t n) {
  auto x = static_cast<std::uint32_t>(n * 0x9E3779B1u);
  x ^= x >> 15;
  x *= 0x85EBCA77u;
  x ^= x >> 13;
  x *= 0xC2B2AE3Du;
  x ^= x >> 16;
  return x;
}

// The width is a minimum: shorter numbers get leading zeros, longer ones are written in full. With
// width 7, 42 becomes 0000042.
void AppendNumber(std::string& out, std::uint64_t n, int width = 0) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and its error code can
  // be ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad) out += '0';
  out.append(buf, end);
}

// Id('P', 42, 7) gives P0000042. Patients, messages and subscriptions use width 7, results and
// documents 8, merges 6.
std::string Id(char prefix, std::uint64_t n, int width) {
  std::string s(1, prefix);
  AppendNumber(s, n, width);
  return s;
}

// Parses an id of the form prefix + digits; nullopt for anything else.
std::optional<std::uint64_t> ParseId(std::string_view text, char prefix) {
  // At most 12 characters leaves at most 11 digits, which cannot overflow 64 bits; ReadPage relies
  // on this when it adds one to the parsed number.
  if (text.size() < 2 || text.size() > 12 || text[0] != prefix) return std::nullopt;
  std::uint64_t n = 0;
  auto digits = text.substr(1);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The pointer check rejects trailing characters, since from_chars stops quietly at the first
  // non-digit. Padding is not checked here, so P42 and P0000042 both give 42; PatientNumber adds
  // the length rule.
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

// The two names are views into the static tables above and stay valid for the whole run; only the
// date of birth is owned by the view.
struct PatientView {
  std::uint64_t number;
  std::string_view surname, forename;
  char sex;
  std::string dob;
};

// Builds a patient wholly from the hash of its number, each field from its own shift of the bits.
// Changing a shift, a modulus or a name table changes the existing patients.
PatientView MakePatient(std::uint64_t i) {
  const std::uint32_t h = Mix(i);
  PatientView p;
  p.number = i;
  p.surname = kSurnames[h % kSurnames.size()];
  p.sex = ((h >> 8) & 1) ? 'F' : 'M';
  p.forename = p.sex == 'F' ? kFemaleNames[(h >> 9) % 16] : kMaleNames[(h >> 9) % 16];
  // Years run from 1930 to 2009. Days stop at 28 so that each date exists in every month,
  // including February.
  p.dob = Date(1930 + static_cast<int>((h >> 13) % 80), 1 + static_cast<int>((h >> 20) % 12),
               1 + static_cast<int>((h >> 24) % 28));
  return p;
}

struct ResultView {
  std::uint64_t number, patient;
  // Points into the static test table, so it is neither owned nor ever dangling.
  const TestInfo* test;
  std::string value, date;
};

// Builds result r without looking anything up. The offset added before hashing makes result r draw
// on a different hash from patient r, so the two records do not follow each other.
ResultView MakeResult(std::uint64_t r) {
  const std::uint32_t h = Mix(r + 7919);
  ResultView v;
  v.number = r;
  // Result numbers start at 1, hence the shift down and up again: results 1 to 3 give patient 1,
  // and result 4 gives (4 - 1) / 3 + 1 = 2.
  v.patient = (r - 1) / kResultsPerPatient + 1;
  v.test = &kTests[h % kTests.size()];
  // The added one makes the upper limit reachable: for haemoglobin the modulus is 1700 - 1100 + 1
  // = 601, giving 1100 to 1700 tenths.
  const int tenths = v.test->low10 + static_cast<int>((h >> 8) % static_cast<std::uint32_t>(
                                                          v.test->high10 - v.test->low10 + 1));
  // Splits the tenths into whole part and one decimal, so 1105 becomes 110.5 and 7 becomes 0.7.
  v.value = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
  v.date = Date(2024, 1 + static_cast<int>((h >> 16) % 12), 1 + static_cast<int>((h >> 20) % 28));
  return v;
}

// Requires the exact YYYY-MM-DD shape with leading zeros, a month from 1 to 12 and a day from 1 to
// 31 whatever the month. The fixed width matters beyond validation: it lets FindResult compare
// dates as plain text.
bool IsDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  const int month = (s[5] - '0') * 10 + (s[6] - '0');
  const int day = (s[8] - '0') * 10 + (s[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// Folds only A to Z, independent of locale. The size test must come first, because std::equal is
// given no end for the second range.
bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Uses gmtime_r with a local buffer because handlers may run on several threads, and gmtime would
// share one static result. The text is 20 characters, well within the buffer.
std::string UtcNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Digest both sides first so that the comparison takes the same time
// whatever the lengths and contents.
bool SameSecret(std::string_view given, std::string_view expected) {
  unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
  unsigned int na = 0, nb = 0;
  const bool okA = EVP_Digest(given.data(), given.size(), a, &na, EVP_sha256(), nullptr) == 1;
  const bool okB = EVP_Digest(expected.data(), expected.size(), b, &nb, EVP_sha256(), nullptr) == 1;
  // A digest that could not be computed counts as a mismatch, so a library error can never let a
  // login through.
  if (!okA || !okB || na != nb) return false;
  return CRYPTO_memcmp(a, b, na) == 0;
}

// Turns 32 random bytes into 64 lower-case hex digits, two per byte with the high half first: 0xA7
// becomes a7. An empty result means the random source failed, and Login then creates no session.
std::optional<std::string> NewToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(sizeof bytes * 2);
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// ---- answer documents ----------------------------------------------------

class AnswerWriter final {
 public:
  // Writes the success code at once, so a handler must finish its checks before it creates a
  // writer; errors go through Failure instead. The reserve is only an estimate to save
  // reallocations, and the text may outgrow it.
  explicit AnswerWriter(std::string_view root, std::size_t reserve = 256) : root_(root) {
    out_.reserve(reserve);
    out_ += '<';
    out_ += root_;
    out_ += "><code>0</code>";
  }
  // Element names are written as they are, without escaping, so they must be names from the code
  // and not request data. Nothing checks the nesting: each Open needs its own Close, in reverse
  // order.
  AnswerWriter& Open(std::string_view name) {
    out_ += '<';
    out_ += name;
    out_ += '>';
    return *this;
  }
  AnswerWriter& Close(std::string_view name) {
    out_ += "</";
    out_ += name;
    out_ += '>';
    return *this;
  }
  AnswerWriter& Field(std::string_view name, std::string_view value) {
    Open(name);
    // Escaping happens here, so callers pass raw values; text escaped beforehand would be escaped
    // twice.
    AppendEscapedText(out_, value);
    return Close(name);
  }
  AnswerWriter& Field(std::string_view name, std::uint64_t value) {
    Open(name);
    AppendNumber(out_, value);
    return Close(name);
  }
  // Closes the root and moves the text out, so it must be the last call on a writer. It returns by
  // value, which is why a handler can chain calls on a temporary writer and return the outcome.
  std::string Finish() {
    Close(root_);
    return std::move(out_);
  }

 private:
  std::string root_;
  std::string out_;
};

// Produces the same envelope as a success, a root with a code first, so that a client can read the
// code before anything else. The description is escaped because it often quotes request values.
std::string Failure(std::string_view root, int code, std::string_view desc) {
  std::string out;
  out += '<';
  out += root;
  out += "><code>";
  out += std::to_string(code);
  out += "</code><desc>";
  AppendEscapedText(out, desc);
  out += "</desc></";
  out += root;
  out += '>';
  return out;
}

// The values of one request document: the text of each child of the root,
// trimmed; the first child of a name counts.
struct Call {
  std::string root;  // expected root, also the answer's root
  // The transparent comparison lets Value search with a string_view without building a string for
  // each lookup.
  std::map<std::string, std::string, std::less<>> values;
  // Filled from the session by Touch before dispatch; it stays empty for login and logout, which
  // skip that step. The subscription handlers compare it with the stored owner.
  std::string user;

  // Missing and empty values look the same to handlers. The returned reference stays valid as long
  // as the Call does, and for a missing name it refers to a static string, so handlers can hold it
  // by reference.
  const std::string& Value(std::string_view name) const {
    static const std::string kEmpty;
    auto it = values.find(name);
    return it == values.end() ? kEmpty : it->second;
  }
  std::string Fail(int code, std::string_view desc) const { return Failure(root, code, desc); }
};

// Reads a count: empty gives the fallback; otherwise 1 to 1e9 in digits.
std::optional<std::uint64_t> ReadCount(const std::string& text, std::uint64_t fallback) {
  if (text.empty()) return fallback;
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Zero, signs, spaces and trailing characters are all refused, and a number too large for 64
  // bits fails through the error code. Leading zeros pass, so 007 reads as 7.
  if (ec != std::errc() || ptr != text.data() + text.size() || n < 1 || n > 1'000'000'000) {
    return std::nullopt;
  }
  return n;
}

// Compares explicit ranges instead of calling isalnum, so the result does not depend on the
// locale. Subscribe uses this for new names; lookups need no such test, since an unknown name is
// simply not found.
bool ValidQueueName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

struct Message {
  std::string id, type, patientId, created;
};
// An undone merge stays in the list with active set to false. Removing it would shift the later
// entries and break the link between merge id and position.
struct Merge {
  std::string id;
  std::uint64_t major = 0, minor = 0;
  std::string date;
  bool active = true;
};
// The test code is filled only for result subscriptions; the type text, "patient" or "result",
// decides which of the two amend operations applies.
struct Subscription {
  std::string id, owner, type, patientId, testCode;
};
struct Session {
  std::string user;
  TimePoint lastUsed;
};

}  // namespace

// Holds all state behind DemoStore and one handler per kind of request. Settings do not change
// after construction, so handlers read them without a lock. A handler validates what it can first
// and takes dataMutex only when it needs shared data.
struct DemoStore::Impl {
  explicit Impl(StoreSettings s) : settings(std::move(s)) {
    // The fallback clock must be in place before the start time is read on the next line, since
    // calling an empty std::function throws.
    if (!settings.clock) settings.clock = [] { return std::chrono::steady_clock::now(); };
    started = settings.clock();
    // The bare index expression creates the default queue, so it exists even before a message
    // arrives and EBizCount finds it.
    queues[std::string(kDefaultQueue)];
    // Queues one sample message for each of the first five patients, or fewer if the store is
    // smaller. The limit of five also keeps the day a single digit, which the date text built
    // below depends on.
    for (std::uint64_t i = 1; i <= std::min<std::uint64_t>(5, settings.patients); ++i) {
      Enqueue(kDefaultQueue, "ADT^A08", Id('P', i, 7), "2024-06-0" + std::to_string(i) + "T09:00:00Z");
    }
  }

  StoreSettings settings;
  TimePoint started;

  // Guards only the session table. No handler holds it together with dataMutex, so there is no
  // lock order to respect; keep it that way, or fix an order.
  std::mutex sessionsMutex;
  std::unordered_map<std::string, Session> sessions;

  // Guards everything below; readers share it.
  std::shared_mutex dataMutex;
  std::map<std::string, std::deque<Message>, std::less<>> queues;
  std::map<std::string, std::string, std::less<>> subscribers;  // name -> owner
  std::vector<Merge> merges;                                    // merge n is merges[n-1]
  // Maps a minor patient's number to the index of its active merge. Undone merges are not in it,
  // so a patient has at most one entry, and its size is the number of active merges.
  std::unordered_map<std::uint64_t, std::size_t> activeMergeOfMinor;
  std::map<std::string, Subscription, std::less<>> subscriptions;
  // These counters only go up and are changed under the exclusive lock, so ids of deleted messages
  // and subscriptions are not given out again.
  std::uint64_t nextMessage = 1, nextSubscription = 1;

  // The handlers call this before taking a lock, so a supplied clock never runs inside one. It may
  // be called from several threads at once if requests are.
  TimePoint Now() const { return settings.clock(); }

  // Caller holds dataMutex exclusively (or is the constructor).
  void Enqueue(std::string_view queue, std::string type, std::string patientId,
               std::string created) {
    // Appending at the back keeps each queue oldest first, the order in which EBizPeek lists it.
    // The index expression creates a queue that does not exist yet.
    queues[std::string(queue)].push_back(
        {Id('E', nextMessage++, 7), std::move(type), std::move(patientId), std::move(created)});
  }

  // Needs exactly eight characters, so each patient has one accepted spelling: P0000042 works, P42
  // does not. That is why request ids can be stored and sent back without being reformatted. It
  // reads only settings and needs no lock.
  std::optional<std::uint64_t> PatientNumber(std::string_view id) const {
    auto n = ParseId(id, 'P');
    if (!n || *n < 1 || *n > settings.patients || id.size() != 8) return std::nullopt;
    return n;
  }

  std::uint64_t ResultCount() const { return settings.patients * kResultsPerPatient; }

  // ---- sessions ----

  enum class SessionState { Live, Missing, Unknown, Expired };

  // Looks up a session and restarts its idle time on success, so a session lasts as long as it is
  // used often enough. The user name is copied out under the lock, because another thread may
  // erase the session afterwards.
  SessionState Touch(const std::string& token, std::string* user) {
    if (token.empty()) return SessionState::Missing;
    const TimePoint now = Now();
    std::lock_guard lock(sessionsMutex);
    auto it = sessions.find(token);
    if (it == sessions.end()) return SessionState::Unknown;
    // Idle time equal to the timeout is still accepted; only more than that expires. The entry is
    // erased at once, so the first late request reports an expired session and the next one an
    // unknown token.
    if (now - it->second.lastUsed > settings.sessionTimeout) {
      sessions.erase(it);
      return SessionState::Expired;
    }
    it->second.lastUsed = now;
    if (user) *user = it->second.user;
    return SessionState::Live;
  }

  static std::string SessionFailure(const Call& c, SessionState state) {
    switch (state) {
      case SessionState::Missing:
        return c.Fail(kCodeNoToken, "no session token given; log in first");
      case SessionState::Unknown:
        return c.Fail(kCodeUnknownToken, "unknown session token; log in again");
      case SessionState::Expired:
        return c.Fail(kCodeExpired, "the session has timed out; log in again");
      // Callers come here only for the failing states; a live state would fall through to the
      // internal error below.
      case SessionState::Live:
        break;
    }
    return c.Fail(kCodeInternal, "session state");
  }

  std::string Login(const Call& c) {
    const bool userOk = SameSecret(c.Value("username"), settings.user);
    const bool passwordOk = SameSecret(c.Value("password"), settings.password);
    // Both comparisons have already run, and the non-short-circuit operator keeps their outcome in
    // one test. The message does not say which of the two was wrong.
    if (!(userOk & passwordOk)) return c.Fail(kCodeLoginFailed, "the user name or password is wrong");
    auto token = NewToken();
    if (!token) return c.Fail(kCodeInternal, "no random source for a session token");
    const TimePoint now = Now();
    {
      std::lock_guard lock(sessionsMutex);
      // Sweeps out sessions that timed out without being used again. Touch and Logout erase only
      // the session they are asked about, so abandoned ones would otherwise pile up.
      std::erase_if(sessions, [&](const auto& kv) {
        return now - kv.second.lastUsed > settings.sessionTimeout;
      });
      sessions[*token] = Session{settings.user, now};
    }
    return AnswerWriter(c.root).Field("token", *token).Finish();
  }

  // Does its own lookup, since Answer does not call Touch for this operation; going through Touch
  // would renew the session just before ending it.
  std::string Logout(const Call& c) {
    const std::string& token = c.Value("token");
    if (token.empty()) return SessionFailure(c, SessionState::Missing);
    const TimePoint now = Now();
    SessionState state = SessionState::Live;
    {
      // One lock for the check and the end, so that a session ends only once.
      std::lock_guard lock(sessionsMutex);
      auto it = sessions.find(token);
      if (it == sessions.end()) {
        state = SessionState::Unknown;
      } else {
        // A timed-out session is erased too, but the caller is told that it had expired and not
        // that the logout succeeded.
        if (now - it->second.lastUsed > settings.sessionTimeout) state = SessionState::Expired;
        sessions.erase(it);
      }
    }
    if (state != SessionState::Live) return SessionFailure(c, state);
    return AnswerWriter(c.root).Finish();
  }

  // ---- patients ----

  void WritePatient(AnswerWriter& w, const PatientView& p, bool extended,
                    const std::string* mergedInto) const {
    w.Open("patient").Field("patientid", Id('P', p.number, 7));
    w.Field("nhsnumber", 9'000'000'000ull + p.number);
    w.Field("surname", p.surname).Field("forename", p.forename).Field("dateofbirth", p.dob);
    w.Field("sex", std::string_view(&p.sex, 1));
    if (extended) {
      const std::uint32_t h = Mix(p.number + 104729);
      const std::string_view town = kTowns[(h >> 19) % kTowns.size()];
      std::string address = std::to_string(1 + (h >> 4) % 199) + " ";
      address += kStreets[(h >> 16) % kStreets.size()];
      address += ", ";
      address += town;
      w.Field("address", address);
      // Builds a postcode from the first two letters of the town in capitals, a number from 1 to
      // 20, one digit and a fixed ending: Leeds with 5 and 3 gives LE5 3AB.
      std::string postcode(town.substr(0, 2));
      for (char& ch : postcode) ch = static_cast<char>(ch >= 'a' ? ch - 'a' + 'A' : ch);
      postcode += std::to_string(1 + h % 20) + " " + std::to_string((h >> 8) % 10) + "AB";
      w.Field("postcode", postcode);
      // Chosen by patient number and not by hash: patient 8 gets entry 8 % 6 = 2, G1000003, and
      // organisation entry 8 % 4 = 0, ORG001.
      w.Field("gpcode", kHcps[p.number % kHcps.size()].code);
      w.Field("organisationcode", kOrgs[p.number % kOrgs.size()].code);
    }
    if (mergedInto) w.Field("mergedinto", *mergedInto);
    w.Close("patient");
  }

  // The caller must hold dataMutex and supply the string that the returned pointer refers to, so
  // the pointer is good only until that string is reused for the next patient. It gives the direct
  // major only: with 1 merged into 2 and 2 then into 3, patient 1 shows P0000002.
  const std::string* MergedInto(std::uint64_t patient, std::string& holder) const {
    auto it = activeMergeOfMinor.find(patient);
    if (it == activeMergeOfMinor.end()) return nullptr;
    holder = Id('P', merges[it->second].major, 7);
    return &holder;
  }

  std::string FindPatient(const Call& c) {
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
    std::shared_lock lock(dataMutex);
    std::vector<std::uint64_t> found;
    // Each given criterion must match and each empty one is ignored; names match as whole words
    // without regard to case. It also applies to a patient found by id, so an id with the wrong
    // surname finds nobody.
    auto matches = [&](std::uint64_t n) {
      const PatientView p = MakePatient(n);
      return (surname.empty() || SameTextIgnoringCase(surname, p.surname)) &&
             (forename.empty() || SameTextIgnoringCase(forename, p.forename)) &&
             (dob.empty() || dob == p.dob);
    };
    bool more = false;
    if (!id.empty()) {
      // An id that is malformed or out of range gives a successful answer with a count of zero,
      // not an error.
      if (auto n = PatientNumber(id); n && matches(*n)) found.push_back(*n);
    } else {
      // With no index to search, each patient is generated and compared, so the cost grows with
      // the store size.
      for (std::uint64_t n = 1; n <= settings.patients; ++n) {
        if (!matches(n)) continue;
        // Tested only after a further match turns up, so "more" is set when a record was really
        // left out and not when the matches exactly fill the answer.
        if (found.size() == kMaxRecordsPerAnswer) {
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
    std::string holder;
    for (auto n : found) WritePatient(w, MakePatient(n), false, MergedInto(n, holder));
    w.Close("patients");
    return w.Finish();
  }

  // Replication pages: records after the given id, at most maxrecords of them.
  struct Page {
    std::uint64_t first = 0, last = 0;  // inclusive; first > last when empty
    bool more = false;
    std::optional<std::string> error;
  };

  // Turns afterid and maxrecords into a range of record numbers. A client pages by sending each
  // lastid back as the next afterid. The afterid need not name an existing record, only have the
  // right form; an empty one starts at record 1.
  static Page ReadPage(const Call& c, char prefix, std::uint64_t total, std::string_view example) {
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
    auto max = ReadCount(c.Value("maxrecords"), kMaxRecordsPerAnswer);
    if (!max) {
      page.error = "maxrecords must be empty or a whole number from 1 to 1000000000";
      return page;
    }
    *max = std::min(*max, kMaxRecordsPerAnswer);
    page.first = start;
    // With 10 records, afterid 8 and a limit of 5, start is 9 and last is min(10, 13) = 10, so two
    // records follow. With afterid 10, start is 11 and last is 10, an empty page. Setting last to
    // start - 1 makes the callers' count exactly zero however far past the end the id lies.
    page.last = start > total ? start - 1 : std::min(total, start + *max - 1);
    page.more = page.last < total;
    return page;
  }

  std::string PatientReplicate(const Call& c, bool extended) {
    Page page = ReadPage(c, 'P', settings.patients, "P0000001");
    if (page.error) return c.Fail(kCodeBadValue, *page.error);
    // The shared lock is for the merge data read by MergedInto; the patients themselves are
    // computed. Holding it for the whole page keeps the merge information consistent across the
    // records.
    std::shared_lock lock(dataMutex);
    const std::uint64_t count = page.last + 1 - page.first;
    AnswerWriter w(c.root, 128 + count * (extended ? 330 : 200));
    w.Field("count", count);
    // An empty page has no last record, so lastid is left out and the client keeps the afterid it
    // already has.
    if (count) w.Field("lastid", Id('P', page.last, 7));
    w.Field("more", page.more ? "1" : "0").Open("patients");
    std::string holder;
    for (std::uint64_t n = page.first; n <= page.last; ++n) {
      WritePatient(w, MakePatient(n), extended, MergedInto(n, holder));
    }
    w.Close("patients");
    return w.Finish();
  }

  // ---- results and documents ----

  static void WriteResult(AnswerWriter& w, const ResultView& r) {
    w.Open("result").Field("resultid", Id('R', r.number, 8));
    w.Field("patientid", Id('P', r.patient, 7));
    w.Field("testcode", r.test->code).Field("testname", r.test->name);
    w.Field("value", r.value).Field("units", r.test->units).Field("date", r.date);
    w.Close("result");
  }

  // Computes the patient's three results and filters them. An unknown patient gives an empty list,
  // while a missing patientid or a badly written date is an error. No lock is taken because
  // nothing here can change.
  std::string FindResult(const Call& c) {
    const auto& id = c.Value("patientid");
    const auto& test = c.Value("testcode");
    const auto& from = c.Value("fromdate");
    const auto& to = c.Value("todate");
    if (id.empty()) return c.Fail(kCodeBadValue, "give a patientid");
    if ((!from.empty() && !IsDate(from)) || (!to.empty() && !IsDate(to))) {
      return c.Fail(kCodeBadValue, "fromdate and todate must be empty or dates written YYYY-MM-DD");
    }
    std::vector<ResultView> found;
    if (auto n = PatientNumber(id)) {
      for (int k = 0; k < kResultsPerPatient; ++k) {
        // The reverse of the mapping in MakeResult: for patient 2 this gives (2 - 1) * 3 + 0 + 1 =
        // 4, then 5 and 6.
        ResultView r = MakeResult((*n - 1) * kResultsPerPatient + static_cast<unsigned>(k) + 1);
        if (!test.empty() && !SameTextIgnoringCase(test, r.test->code)) continue;
        // Text comparison orders these dates correctly because they are year first and
        // zero-padded. Both limits are inclusive, and an empty limit is open.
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

  std::string ResultReplicate(const Call& c) {
    Page page = ReadPage(c, 'R', ResultCount(), "R00000001");
    if (page.error) return c.Fail(kCodeBadValue, *page.error);
    const std::uint64_t count = page.last + 1 - page.first;
    AnswerWriter w(c.root, 128 + count * 230);
    w.Field("count", count);
    if (count) w.Field("lastid", Id('R', page.last, 8));
    w.Field("more", page.more ? "1" : "0").Open("results");
    for (std::uint64_t n = page.first; n <= page.last; ++n) WriteResult(w, MakeResult(n));
    w.Close("results");
    return w.Finish();
  }

  // Each patient has exactly one document, with the same number as the patient, so document 12 is
  // D00000012 and belongs to P0000012.
  static void WriteDocument(AnswerWriter& w, std::uint64_t d) {
    const std::uint32_t h = Mix(d + 15485863);
    const std::string_view type = kDocTypes[h % kDocTypes.size()];
    w.Open("document").Field("documentid", Id('D', d, 8)).Field("patientid", Id('P', d, 7));
    w.Field("documenttype", type);
    w.Field("title", type == "DISCHARGE" ? "Discharge summary"
                     : type == "LETTER"  ? "Clinic letter"
                                         : "Referral");
    w.Field("date", Date(2024, 1 + static_cast<int>((h >> 8) % 12), 1 + static_cast<int>((h >> 12) % 28)));
    w.Close("document");
  }

  std::string FindDocument(const Call& c) {
    const auto& id = c.Value("patientid");
    const auto& type = c.Value("documenttype");
    if (id.empty()) return c.Fail(kCodeBadValue, "give a patientid");
    std::vector<std::uint64_t> found;
    if (auto n = PatientNumber(id)) {
      // Must repeat the hash offset and table used in WriteDocument; if they differed, the filter
      // would select on another type than the one written in the answer.
      const std::string_view docType = kDocTypes[Mix(*n + 15485863) % kDocTypes.size()];
      if (type.empty() || SameTextIgnoringCase(type, docType)) found.push_back(*n);
    }
    AnswerWriter w(c.root);
    w.Field("count", found.size()).Open("documents");
    for (auto d : found) WriteDocument(w, d);
    w.Close("documents");
    return w.Finish();
  }

  std::string DocumentReplicate(const Call& c) {
    Page page = ReadPage(c, 'D', settings.patients, "D00000001");
    if (page.error) return c.Fail(kCodeBadValue, *page.error);
    const std::uint64_t count = page.last + 1 - page.first;
    AnswerWriter w(c.root, 128 + count * 200);
    w.Field("count", count);
    if (count) w.Field("lastid", Id('D', page.last, 8));
    w.Field("more", page.more ? "1" : "0").Open("documents");
    for (std::uint64_t n = page.first; n <= page.last; ++n) WriteDocument(w, n);
    w.Close("documents");
    return w.Finish();
  }

  // ---- reference data ----

  static std::string FindHcp(const Call& c) {
    const auto& code = c.Value("hcpcode");
    if (code.empty()) return c.Fail(kCodeBadValue, "give an hcpcode");
    for (const auto& h : kHcps) {
      if (SameTextIgnoringCase(code, h.code)) {
        return AnswerWriter(c.root).Field("hcpcode", h.code).Field("hcpid", h.id).Field("name", h.name).Finish();
      }
    }
    return c.Fail(kCodeNotFound, "no health-care professional has the code " + code);
  }

  static std::string FindOrg(const Call& c) {
    const auto& code = c.Value("organisationcode");
    if (code.empty()) return c.Fail(kCodeBadValue, "give an organisationcode");
    for (const auto& o : kOrgs) {
      if (SameTextIgnoringCase(code, o.code)) {
        return AnswerWriter(c.root)
            .Field("organisationcode", o.code)
            .Field("organisationid", o.id)
            .Field("name", o.name)
            .Finish();
      }
    }
    return c.Fail(kCodeNotFound, "no organisation has the code " + code);
  }

  // ---- message queues ----

  static std::string QueueName(const Call& c) {
    const auto& q = c.Value("queue");
    return q.empty() ? std::string(kDefaultQueue) : q;
  }

  std::string EBizCount(const Call& c) {
    const std::string name = QueueName(c);
    std::shared_lock lock(dataMutex);
    // Uses find and not the index operator, which would create a missing queue and so write under
    // a lock that only allows reading.
    auto it = queues.find(name);
    if (it == queues.end()) return c.Fail(kCodeNotFound, "no message queue is named " + name);
    return AnswerWriter(c.root).Field("queue", name).Field("count", it->second.size()).Finish();
  }

  // Lists messages from the oldest on and leaves them in the queue; a client removes each one with
  // EBizDelete once it has dealt with it, so a message is not lost if the client fails in between.
  std::string EBizPeek(const Call& c) {
    const std::string name = QueueName(c);
    auto max = ReadCount(c.Value("maxmessages"), 10);
    if (!max) return c.Fail(kCodeBadValue, "maxmessages must be empty or a whole number from 1 to 1000000000");
    std::shared_lock lock(dataMutex);
    auto it = queues.find(name);
    if (it == queues.end()) return c.Fail(kCodeNotFound, "no message queue is named " + name);
    // An empty maxmessages means 10, and a larger number than the queue holds is no error: 10
    // asked of a queue of 5 gives 5.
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

  std::string EBizDelete(const Call& c) {
    const std::string name = QueueName(c);
    const auto& id = c.Value("messageid");
    if (id.empty()) return c.Fail(kCodeBadValue, "give a messageid");
    std::unique_lock lock(dataMutex);
    auto it = queues.find(name);
    if (it == queues.end()) return c.Fail(kCodeNotFound, "no message queue is named " + name);
    auto& q = it->second;
    // Searches by id and not just at the front, so messages can be removed in any order. The count
    // in the answer is what remains afterwards.
    auto m = std::find_if(q.begin(), q.end(), [&](const Message& x) { return x.id == id; });
    if (m == q.end()) return c.Fail(kCodeNotFound, "queue " + name + " holds no message " + id);
    q.erase(m);
    return AnswerWriter(c.root).Field("queue", name).Field("messageid", id).Field("count", q.size()).Finish();
  }

  std::string InterfaceStatus(const Call& c) {
    const auto uptime =
        std::chrono::duration_cast<std::chrono::seconds>(Now() - started).count();
    // The two locks are taken one after the other and not nested, so the session count and the
    // other figures may come from slightly different moments. The count covers every entry in the
    // table, including timed-out ones not yet erased.
    std::size_t liveSessions = 0;
    {
      std::lock_guard lock(sessionsMutex);
      liveSessions = sessions.size();
    }
    std::shared_lock lock(dataMutex);
    std::size_t queued = 0;
    for (const auto& [name, q] : queues) queued += q.size();
    AnswerWriter w(c.root);
    // Clamping at zero comes before the conversion to unsigned, where a negative time from a
    // supplied clock would turn into a huge number.
    w.Field("status", "running").Field("uptime", static_cast<std::uint64_t>(std::max<long long>(0, uptime)));
    w.Field("sessions", liveSessions).Field("patients", settings.patients);
    w.Field("results", ResultCount()).Field("documents", settings.patients);
    w.Field("merges", activeMergeOfMinor.size()).Field("subscriptions", subscriptions.size());
    w.Field("queued", queued);
    return w.Finish();
  }

  // ---- merges ----

  static void WriteMerge(AnswerWriter& w, const Merge& m) {
    w.Open("merge").Field("mergeid", m.id).Field("majorpatientid", Id('P', m.major, 7));
    w.Field("minorpatientid", Id('P', m.minor, 7)).Field("date", m.date);
    w.Field("state", m.active ? "active" : "undone").Close("merge");
  }

  // Records that the minor patient now belongs to the major one; no patient record changes, and
  // the link appears when patients are written. The ids are checked without the lock since they
  // depend only on settings.
  std::string MergePatient(const Call& c) {
    const auto& majorId = c.Value("majorpatientid");
    const auto& minorId = c.Value("minorpatientid");
    if (majorId.empty() || minorId.empty()) {
      return c.Fail(kCodeBadValue, "give a majorpatientid and a minorpatientid");
    }
    auto major = PatientNumber(majorId);
    auto minor = PatientNumber(minorId);
    if (!major) return c.Fail(kCodeNotFound, "no patient has the id " + majorId);
    if (!minor) return c.Fail(kCodeNotFound, "no patient has the id " + minorId);
    if (*major == *minor) return c.Fail(kCodeConflict, "a patient cannot be merged into itself");
    // The exclusive lock covers both checks and the insertion, so two requests at the same time
    // cannot both merge the same minor patient.
    std::unique_lock lock(dataMutex);
    if (activeMergeOfMinor.count(*minor)) {
      return c.Fail(kCodeConflict, "patient " + minorId + " is already merged into another patient");
    }
    // A major that is already a minor elsewhere is refused. The reverse is allowed: a patient that
    // others were merged into may itself be merged later.
    if (activeMergeOfMinor.count(*major)) {
      return c.Fail(kCodeConflict, "patient " + majorId + " is itself merged into another patient");
    }
    // The id is one more than the current size, so M000001 is at index 0. This holds only because
    // entries are never removed, and UnmergePatient depends on it.
    Merge m{Id('M', merges.size() + 1, 6), *major, *minor, UtcNow(), true};
    merges.push_back(m);
    activeMergeOfMinor[*minor] = merges.size() - 1;
    Enqueue(kDefaultQueue, "ADT^A40", minorId, m.date);
    AnswerWriter w(c.root);
    w.Field("mergeid", m.id);
    return w.Finish();
  }

  std::string UnmergePatient(const Call& c) {
    const auto& id = c.Value("mergeid");
    if (id.empty()) return c.Fail(kCodeBadValue, "give a mergeid");
    auto n = ParseId(id, 'M');
    std::unique_lock lock(dataMutex);
    // The upper bound is tested under the lock because the list may be growing. Unlike a patient
    // id, the padding is free here: M1 and M000001 name the same merge.
    if (!n || *n < 1 || *n > merges.size()) return c.Fail(kCodeNotFound, "no merge has the id " + id);
    Merge& m = merges[*n - 1];
    if (!m.active) return c.Fail(kCodeConflict, "merge " + id + " has already been undone");
    // The flag and the map entry must change together under the lock. After that the minor patient
    // can be merged again, which makes a new entry with a new id.
    m.active = false;
    activeMergeOfMinor.erase(m.minor);
    Enqueue(kDefaultQueue, "ADT^A37", Id('P', m.minor, 7), UtcNow());
    return AnswerWriter(c.root).Field("mergeid", id).Finish();
  }

  std::string FindMerge(const Call& c) {
    const auto& id = c.Value("patientid");
    if (id.empty()) return c.Fail(kCodeBadValue, "give a patientid");
    auto n = PatientNumber(id);
    std::shared_lock lock(dataMutex);
    AnswerWriter w(c.root);
    // The pointers refer into the merge list, which another thread could reallocate by adding to
    // it, so the lock must be held until the answer is written.
    std::vector<const Merge*> found;
    if (n) {
      for (const auto& m : merges) {
        // Matches the patient on either side and includes undone merges, whose state is shown in
        // the answer.
        if (m.major == *n || m.minor == *n) found.push_back(&m);
      }
    }
    w.Field("count", found.size()).Open("merges");
    for (const Merge* m : found) WriteMerge(w, *m);
    w.Close("merges");
    return w.Finish();
  }

  // ---- subscribers and subscriptions ----

  std::string Subscribe(const Call& c) {
    const auto& name = c.Value("subscriber");
    if (!ValidQueueName(name)) {
      return c.Fail(kCodeBadValue, "subscriber must be 1 to 64 letters, digits, '_', '-' or '.'");
    }
    // Compared without regard to case, so "outbound" is refused as well. Without this test
    // Unsubscribe could later delete the default queue through a subscriber of that name.
    if (SameTextIgnoringCase(name, kDefaultQueue)) {
      return c.Fail(kCodeConflict, std::string(kDefaultQueue) + " is reserved");
    }
    std::unique_lock lock(dataMutex);
    auto it = subscribers.find(name);
    if (it != subscribers.end() && it->second != c.user) {
      return c.Fail(kCodeConflict, "subscriber " + name + " belongs to another user");
    }
    subscribers[name] = c.user;
    // Creates the queue if it is missing and leaves an existing one as it is, so subscribing again
    // under the same user is harmless and keeps waiting messages.
    queues[name];
    return AnswerWriter(c.root).Field("subscriber", name).Field("queue", name).Finish();
  }

  std::string Unsubscribe(const Call& c) {
    const auto& name = c.Value("subscriber");
    if (name.empty()) return c.Fail(kCodeBadValue, "give a subscriber");
    std::unique_lock lock(dataMutex);
    auto it = subscribers.find(name);
    // A name that does not exist and one that belongs to somebody else get the same answer.
    if (it == subscribers.end() || it->second != c.user) {
      return c.Fail(kCodeNotFound, "no subscriber of yours is named " + name);
    }
    subscribers.erase(it);
    // Subscriber and queue share a name and a lifetime, so messages still waiting go with it.
    queues.erase(name);
    return AnswerWriter(c.root).Field("subscriber", name).Finish();
  }

  std::string AddSubscription(const Call& c, bool results) {
    const auto& patientId = c.Value("patientid");
    const auto& test = c.Value("testcode");
    if (patientId.empty()) return c.Fail(kCodeBadValue, "give a patientid");
    if (!PatientNumber(patientId)) return c.Fail(kCodeNotFound, "no patient has the id " + patientId);
    std::string testCode;
    if (results) {
      auto t = std::find_if(kTests.begin(), kTests.end(),
                            [&](const TestInfo& x) { return SameTextIgnoringCase(x.code, test); });
      // A missing testcode also ends here, because the empty text equals no code in the table.
      if (t == kTests.end()) return c.Fail(kCodeNotFound, "no test has the code '" + test + "'");
      // Stores the table's spelling and not the client's, so "hb" is kept and later listed as HB.
      testCode = t->code;
    }
    std::unique_lock lock(dataMutex);
    // There is no check for duplicates: two identical requests create two subscriptions with
    // different ids.
    Subscription s{Id('S', nextSubscription++, 7), c.user, results ? "result" : "patient", patientId,
                   testCode};
    subscriptions[s.id] = s;
    return AnswerWriter(c.root).Field("subscriptionid", s.id).Finish();
  }

  // A result subscription can change only its test and a patient subscription only its patient;
  // changing anything else means deleting and adding again. The new value is fully checked before
  // the lock is taken, so a refused request leaves the subscription untouched.
  std::string AmendSubscription(const Call& c, bool results) {
    const auto& id = c.Value("subscriptionid");
    if (id.empty()) return c.Fail(kCodeBadValue, "give a subscriptionid");
    std::string newPatient, newTest;
    if (results) {
      const auto& test = c.Value("testcode");
      auto t = std::find_if(kTests.begin(), kTests.end(),
                            [&](const TestInfo& x) { return SameTextIgnoringCase(x.code, test); });
      if (t == kTests.end()) return c.Fail(kCodeNotFound, "no test has the code '" + test + "'");
      newTest = t->code;
    } else {
      newPatient = c.Value("patientid");
      if (newPatient.empty()) return c.Fail(kCodeBadValue, "give a patientid");
      if (!PatientNumber(newPatient)) return c.Fail(kCodeNotFound, "no patient has the id " + newPatient);
    }
    std::unique_lock lock(dataMutex);
    auto it = subscriptions.find(id);
    if (it == subscriptions.end() || it->second.owner != c.user) {
      return c.Fail(kCodeNotFound, "no subscription of yours has the id " + id);
    }
    Subscription& s = it->second;
    // Both kinds share one id sequence, so an id can be valid and still be of the wrong kind for
    // this operation.
    if (s.type != (results ? "result" : "patient")) {
      return c.Fail(kCodeConflict, "subscription " + id + " is a " + s.type + " subscription");
    }
    if (results) {
      s.testCode = newTest;
    } else {
      s.patientId = newPatient;
    }
    return AnswerWriter(c.root).Field("subscriptionid", id).Finish();
  }

  std::string GetMySubscriptions(const Call& c) {
    std::shared_lock lock(dataMutex);
    std::vector<const Subscription*> mine;
    // The map is ordered by id text, which for zero-padded ids is the order of creation. The
    // collected pointers are good only while the lock is held.
    for (const auto& [id, s] : subscriptions) {
      if (s.owner == c.user) mine.push_back(&s);
    }
    AnswerWriter w(c.root, 64 + mine.size() * 160);
    w.Field("count", mine.size()).Open("subscriptions");
    for (const Subscription* s : mine) {
      w.Open("subscription").Field("subscriptionid", s->id).Field("type", s->type);
      w.Field("patientid", s->patientId);
      if (s->type == "result") w.Field("testcode", s->testCode);
      w.Close("subscription");
    }
    w.Close("subscriptions");
    return w.Finish();
  }

  std::string DeleteSubscription(const Call& c) {
    const auto& id = c.Value("subscriptionid");
    if (id.empty()) return c.Fail(kCodeBadValue, "give a subscriptionid");
    std::unique_lock lock(dataMutex);
    auto it = subscriptions.find(id);
    if (it == subscriptions.end() || it->second.owner != c.user) {
      return c.Fail(kCodeNotFound, "no subscription of yours has the id " + id);
    }
    // The id was read from the request and not from the erased entry, so it can still be used in
    // the answer.
    subscriptions.erase(it);
    return AnswerWriter(c.root).Field("subscriptionid", id).Finish();
  }

  std::string GetTimeoutValue(const Call& c) const {
    return AnswerWriter(c.root)
        .Field("timeout", static_cast<std::uint64_t>(settings.sessionTimeout.count()))
        .Finish();
  }

  // ---- dispatch ----

  std::string Dispatch(Operation op, const Call& c) {
    switch (op) {
      case Operation::Login: return Login(c);
      case Operation::Logout: return Logout(c);
      case Operation::FindPatient: return FindPatient(c);
      case Operation::PatientReplicate: return PatientReplicate(c, false);
      case Operation::ExtendedPatientReplicate: return PatientReplicate(c, true);
      case Operation::FindResult: return FindResult(c);
      case Operation::ResultReplicate: return ResultReplicate(c);
      case Operation::FindDocument: return FindDocument(c);
      case Operation::DocumentReplicate: return DocumentReplicate(c);
      case Operation::FindHealthCareProfessionalID: return FindHcp(c);
      case Operation::FindOrganisationID: return FindOrg(c);
      case Operation::eBizCount: return EBizCount(c);
      case Operation::eBizPeek: return EBizPeek(c);
      case Operation::eBizDelete: return EBizDelete(c);
      case Operation::InterfaceStatus: return InterfaceStatus(c);
      case Operation::MergePatient: return MergePatient(c);
      case Operation::UnmergePatient: return UnmergePatient(c);
      case Operation::FindMerge: return FindMerge(c);
      case Operation::SubscribeToStore: return Subscribe(c);
      case Operation::UnSubscribeToStore: return Unsubscribe(c);
      case Operation::AddPatientSubscription: return AddSubscription(c, false);
      case Operation::AmendPatientSubscription: return AmendSubscription(c, false);
      case Operation::AddResultSubscription: return AddSubscription(c, true);
      case Operation::AmendResultSubscription: return AmendSubscription(c, true);
      case Operation::GetMySubscriptions: return GetMySubscriptions(c);
      case Operation::DeleteSubscription: return DeleteSubscription(c);
      case Operation::GetTimeoutValue: return GetTimeoutValue(c);
    }
    return c.Fail(kCodeInternal, "unknown operation");
  }
};

DemoStore::DemoStore(StoreSettings settings) {
  // Limits are applied before Impl is built, since its constructor and the handlers use the
  // patient count and timeout without checking them again.
  settings.patients = std::clamp(settings.patients, kMinPatients, kMaxPatients);
  if (settings.sessionTimeout.count() < 1) settings.sessionTimeout = std::chrono::seconds(1);
  impl_ = std::make_unique<Impl>(std::move(settings));
}

// Defined here because destroying the owned Impl needs its complete type, which the header does
// not have.
DemoStore::~DemoStore() = default;

// Gives the number after clamping, which can differ from the one passed to the constructor.
std::size_t DemoStore::PatientCount() const { return impl_->settings.patients; }

std::string DemoStore::Answer(Operation op, std::string_view requestDocument) {
  Call c;
  // Set before anything can fail, so even the answer to an unreadable document has the root
  // element the client expects for the operation.
  c.root = StringManip::LowerAscii(Info(op).name);
  // The parsed document owns the nodes walked below, so it has to stay alive until the values have
  // been copied into the Call.
  ParsedXml parsed = ParseUntrustedXml(requestDocument);
  if (!parsed.doc) {
    return c.Fail(kCodeBadDocument, "the request document is not well-formed XML: " + parsed.error);
  }
  const xmlNode* root = xmlDocGetRootElement(parsed.doc.get());
  if (LocalName(root) != c.root) {
    return c.Fail(kCodeBadDocument, "the request document's root element must be <" + c.root +
                                        ">, not <" + std::string(LocalName(root)) + ">");
  }
  for (const xmlNode* child : ChildElements(root)) {
    std::string name(LocalName(child));
    // Skips repeated names before reading their text, so the first one wins and a later duplicate
    // cannot replace a token or an id.
    if (c.values.count(name)) continue;
    std::string text = TextContent(child);
    // Credentials are taken exactly as typed.
    if (op != Operation::Login) text = StringManip::Trim(text);
    c.values.emplace(std::move(name), std::move(text));
  }
  // Checked before dispatch, so a request without a live session gets a session error whatever
  // else is wrong with its values, and no other handler runs for it. Login has no session yet, and
  // Logout does its own check.
  if (op != Operation::Login && op != Operation::Logout) {
    const auto state = impl_->Touch(c.Value("token"), &c.user);
    if (state != Impl::SessionState::Live) return Impl::SessionFailure(c, state);
  }
  return impl_->Dispatch(op, c);
}

}  // namespace storesim
