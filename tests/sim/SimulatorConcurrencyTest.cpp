// 200 requests in flight at once: every reply is right, and the store's state
// afterwards is exactly the sum of the changes.
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sim/SimTestSupport.h"

namespace {

using Values = std::map<std::string, std::string>;

// A multiple of kKinds, so i % kKinds gives every kind exactly 200 / 5 = 40 requests, and the
// totals at the end rest on that. Raising it also raises the merged patient ids, which must stay
// below the 500 where the reads begin.
constexpr int kRequests = 200;
constexpr int kKinds = 5;

std::string Doc(const WireReply& reply) {
  return reply.status == 200 ? ReadAnswer(reply.body).document : std::string();
}

TEST(SimulatorConcurrency, TwoHundredRequestsInFlight) {
  storesim::SimulatorOptions options;
  options.store.patients = 1000;
  auto sim = StartQuietSimulator(options);
  SimClient setup(sim->Port());
  const std::string token = setup.Login();
  ASSERT_FALSE(token.empty());

  // Reference answers for the reads, taken one at a time.
  auto patientId = [](int n) {
    // Pads to seven digits, so 500 becomes P0000500. A number of more than seven digits would wrap
    // the unsigned subtraction and make the string constructor throw.
    std::string s = std::to_string(n);
    return "P" + std::string(7 - s.size(), '0') + s;
  };
  // Request 1 looks for P0000501. The ids start at 500 while the merges touch only P0000001 to
  // P0000080, so a merge running alongside does not change a patient that is read here.
  auto findValues = [&](int i) {
    return Values{{"token.value", token}, {"patientid", patientId(500 + i % 400)}};
  };
  // Page sizes differ from call to call, 4 records for request 3 and 49 for request 198, and i %
  // 50 + 1 is never zero. Starting after P0000499 keeps the pages clear of the merged patients.
  auto pageValues = [&](int i) {
    return Values{{"token.value", token}, {"afterid", "P0000499"}, {"maxrecords", std::to_string(i % 50 + 1)}};
  };
  std::map<int, std::string> expected;
  for (int i = 0; i < kRequests; ++i) {
    if (i % kKinds == 1) expected[i] = Doc(setup.Call("FindPatient", FilledTemplate("FindPatient", findValues(i))));
    if (i % kKinds == 3) expected[i] = Doc(setup.Call("PatientReplicate", FilledTemplate("PatientReplicate", pageValues(i))));
  }

  // Sized before the threads start, so that each writes its own element and needs no lock.
  // Appending from the threads would race and could move the strings.
  std::vector<std::string> replies(kRequests);
  // Holds the threads back until all have arrived, then frees them together. The count must equal
  // the number of threads: with one fewer the others would wait for ever.
  std::latch start(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    // The index is captured by value because the loop goes on changing it. The locals captured by
    // reference outlive the threads through the join below.
    threads.emplace_back([&, i] {
      SimClient client(sim->Port());
      start.arrive_and_wait();
      switch (i % kKinds) {
        case 0:  // a new subscription each
          replies[i] = Doc(client.Call("AddPatientSubscription",
                                       FilledTemplate("AddPatientSubscription",
                                                      {{"token.value", token}, {"patientid", "P0000001"}})));
          break;
        case 1:
          replies[i] = Doc(client.Call("FindPatient", FilledTemplate("FindPatient", findValues(i))));
          break;
        case 2: {  // disjoint merges: major 2k+1, minor 2k+2
          // Request 2 has k = 0 and merges patients 1 and 2; request 197 has k = 39 and merges 79
          // and 80. No patient is in two merges, so the order in which they run does not matter.
          const int k = i / kKinds;
          auto id = patientId;
          replies[i] = Doc(client.Call(
              "MergePatient", FilledTemplate("MergePatient", {{"token.value", token},
                                                              {"majorpatientid", id(2 * k + 1)},
                                                              {"minorpatientid", id(2 * k + 2)}})));
          break;
        }
        case 3:
          replies[i] = Doc(client.Call("PatientReplicate", FilledTemplate("PatientReplicate", pageValues(i))));
          break;
        case 4: {  // sessions opened and closed alongside
          // Logs out a session of its own, since ending the shared one would make the other
          // threads' calls fail.
          const std::string own = client.Login();
          replies[i] = own.empty() ? std::string()
                                   : Doc(client.Call("Logout", FilledTemplate("Logout", {{"token.value", own}})));
          break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  // Sets drop duplicates, so an id handed out to two requests leaves fewer than 40 entries.
  std::set<std::string> subscriptionIds, mergeIds;
  for (int i = 0; i < kRequests; ++i) {
    const std::string& doc = replies[i];
    ASSERT_EQ(Code(doc), 0) << "request " << i << ": " << doc;
    switch (i % kKinds) {
      case 0: subscriptionIds.insert(Element(doc, "subscriptionid")); break;
      case 1:
      // Compared as a bool so that a mismatch prints 400 characters at most, not two whole
      // documents.
      case 3: EXPECT_TRUE(doc == expected[i]) << "request " << i << ": " << doc.substr(0, 400); break;
      case 2: mergeIds.insert(Element(doc, "mergeid")); break;
      case 4: EXPECT_EQ(doc, "<logout><code>0</code></logout>"); break;
    }
  }
  const std::size_t perKind = kRequests / kKinds;
  EXPECT_EQ(subscriptionIds.size(), perKind);
  EXPECT_EQ(mergeIds.size(), perKind);

  const std::string mine = Doc(setup.Call("GetMySubscriptions", FilledTemplate("GetMySubscriptions", {{"token.value", token}})));
  EXPECT_EQ(Element(mine, "count"), std::to_string(perKind));
  for (const auto& id : subscriptionIds) EXPECT_NE(mine.find(id), std::string::npos) << id;

  const std::string status = Doc(setup.Call("InterfaceStatus", FilledTemplate("InterfaceStatus", {{"token.value", token}})));
  EXPECT_EQ(Element(status, "merges"), std::to_string(perKind));
  EXPECT_EQ(Element(status, "subscriptions"), std::to_string(perKind));
  EXPECT_EQ(Element(status, "sessions"), "1");  // only the setup session is left
  EXPECT_EQ(Element(status, "queued"), std::to_string(5 + perKind));
}

}  // namespace
