#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "simulator/soap/AnswerParts.h"
#include "simulator/store/Sessions.h"
#include "simulator/store/StoreOperations.h"

namespace storesim {

struct StoreState;

struct StoreSettings {
  std::string user = "demo";
  std::string password = "demo";
  // Number of synthetic patients; each has three results and one document.
  std::size_t patients = 100;
  std::chrono::seconds sessionTimeout{1200};
  // Open sessions at most; beyond it the idle-longest one ends first.
  std::size_t maxSessions = 10000;
  // Records in one search or replication answer at most; "more" asks again.
  std::uint64_t maxRecords = 250'000;
  SteadyClock clock;  // empty: std::chrono::steady_clock
};

inline constexpr std::size_t kMinPatients = 2;
inline constexpr std::size_t kMaxPatients = 5'000'000;

// The codes of the answer documents.
enum AnswerCode : int {
  kCodeOk = 0,
  kCodeBadDocument = 1,   // not well-formed, or the wrong root element
  kCodeBadValue = 2,      // a value missing or malformed
  kCodeLoginFailed = 10,  // wrong user name or password
  kCodeNoToken = 11,      // no session token given
  kCodeUnknownToken = 12, // no such session (never opened, or logged out)
  kCodeExpired = 13,      // the session timed out
  kCodeNotFound = 20,     // the thing named does not exist
  kCodeConflict = 21,     // the change contradicts the store's state
  kCodeInternal = 99,
};

// The in-memory demo store behind the 27 operations. Patients, results and
// documents are synthetic and computed from their number, so a store of
// millions of patients starts at once; merges, subscriptions, subscribers,
// message queues and sessions are kept. All members are safe to call from
// many threads at once.
class DemoStore final {
 public:
  explicit DemoStore(StoreSettings settings);
  ~DemoStore();
  DemoStore(const DemoStore&) = delete;
  DemoStore& operator=(const DemoStore&) = delete;

  // The answer document for one call. Bad input gives an answer with a
  // non-zero code, never an exception.
  std::string Answer(Operation op, std::string_view requestDocument);
  // The same, with a replication page's answer left in parts, to be written
  // as it is sent.
  StoreAnswer AnswerInParts(Operation op, std::string_view requestDocument);

 private:
  std::unique_ptr<StoreState> state_;
};

}  // namespace storesim
