// Sessions and answer codes: credentials, token states, time-out, and the
// answers to request documents the store cannot use.
#include <atomic>
#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/sim/SimTestSupport.h"
#include "simulator/soap/XmlSafe.h"

namespace {

using Values = std::map<std::string, std::string>;

// The checks here are EXPECTs, so a failed transport is recorded and the test still goes on with
// whatever document was read. The argument goes out exactly as given, which lets the DocumentCase
// rows send broken documents.
std::string Document(SimClient& client, const std::string& function, const std::string& argument) {
  const WireReply reply = client.Call(function, argument);
  EXPECT_EQ(reply.status, 200) << reply.body;
  const AnswerReading answer = ReadAnswer(reply.body);
  EXPECT_TRUE(answer.ok) << reply.body;
  return answer.document;
}

// The keys of values are the placeholder names of the function's template, such as "token.value".
// Callers pass values already escaped for XML: the login test runs them through EscapeText, the
// markup test writes the entities by hand.
std::string Filled(SimClient& client, const std::string& function, const Values& values) {
  return Document(client, function, FilledTemplate(function, values));
}

struct LoginCase {
  std::string name, user, password;
  int code;
};
// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of its
// type. Without it a failing row would be printed as raw bytes.
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class SimulatorLoginTest : public ::testing::TestWithParam<LoginCase> {};

TEST_P(SimulatorLoginTest, ChecksTheConfiguredAccount) {
  storesim::SimulatorOptions options;
  // The password holds the characters XML reserves, so the "Right" row passes only if escaping and
  // reading back lose nothing.
  options.store.user = "alice";
  options.store.password = "s3cret<&>";
  auto sim = StartQuietSimulator(options);
  SimClient client(sim->Port());
  const LoginCase& row = GetParam();
  const std::string doc = Filled(client, "Login", {{"username", storesim::EscapeText(row.user)},
                                                   {"password", storesim::EscapeText(row.password)}});
  EXPECT_EQ(Code(doc), row.code) << doc;
  if (row.code == 0) {
    EXPECT_EQ(Element(doc, "token").size(), 64u);
  } else {
    EXPECT_EQ(doc.find("<token>"), std::string::npos);
    // rfind with position 0 can match only at the start, so this is a prefix test: the code must
    // come first and the description right after it.
    EXPECT_EQ(doc.rfind("<login><code>10</code><desc>", 0), 0u) << doc;
  }
}

// Each refused row is a near miss of one rule. "s3cret" is the password cut before its markup, the
// trailing blank shows that values are not trimmed, and "Alice" shows that the user name is
// case-sensitive. The demo account, which works with default options, must stop working once
// another account is configured. The lambda's names become part of the test names, so they must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Credentials, SimulatorLoginTest,
    ::testing::Values(LoginCase{"Right", "alice", "s3cret<&>", 0},
                      LoginCase{"WrongPassword", "alice", "s3cret", 10},
                      LoginCase{"PasswordWithTrailingBlank", "alice", "s3cret<&> ", 10},
                      LoginCase{"WrongUser", "Alice", "s3cret<&>", 10},
                      LoginCase{"DefaultAccountNotValid", "demo", "demo", 10},
                      LoginCase{"Empty", "", "", 10}),
    [](const auto& info) { return info.param.name; });

TEST(SimulatorSession, EveryLoginGetsAFreshToken) {
  auto sim = StartQuietSimulator();
  SimClient client(sim->Port());
  // The second login comes from the same client, and it must neither return the first token again
  // nor end that session.
  const std::string a = client.Login();
  const std::string b = client.Login();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  // Both sessions live side by side.
  EXPECT_EQ(Code(Filled(client, "GetTimeoutValue", {{"token.value", a}})), 0);
  EXPECT_EQ(Code(Filled(client, "GetTimeoutValue", {{"token.value", b}})), 0);
}

// Code 11 stands for a token that is missing or empty, 12 for one that is present but belongs to
// no session.
struct TokenCase {
  std::string name, token;
  int code;
};
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class SimulatorTokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(SimulatorTokenTest, RefusesCallsWithoutALiveSession) {
  auto sim = StartQuietSimulator();
  SimClient client(sim->Port());
  // A live session is opened first, so the refusals below come from the token sent and not from a
  // store without sessions.
  ASSERT_FALSE(client.Login().empty());
  const auto& row = GetParam();
  const std::string doc = Filled(client, "InterfaceStatus", {{"token.value", row.token}});
  EXPECT_EQ(Code(doc), row.code) << doc;
  // Logout must apply the same token check as the other calls; it may not answer 0 just because
  // there is nothing to end.
  const std::string logout = Filled(client, "Logout", {{"token.value", row.token}});
  EXPECT_EQ(Code(logout), row.code) << logout;
}

// "Not Set" is text like any other, so it gets 12 and not 11. The made-up token has the 64
// characters of a real one, so its length alone cannot give it away.
INSTANTIATE_TEST_SUITE_P(Tokens, SimulatorTokenTest,
                         ::testing::Values(TokenCase{"Missing", "", 11},
                                           TokenCase{"ConsoleBeforeLogin", "Not Set", 12},
                                           TokenCase{"MadeUp", std::string(64, 'a'), 12}),
                         [](const auto& info) { return info.param.name; });

TEST(SimulatorSession, LogoutTwiceIsRefusedTheSecondTime) {
  auto sim = StartQuietSimulator();
  SimClient client(sim->Port());
  const std::string token = client.Login();
  // The whole document is compared, which also proves that a successful logout carries no
  // description.
  EXPECT_EQ(Filled(client, "Logout", {{"token.value", token}}), "<logout><code>0</code></logout>");
  // A session that was logged out answers as unknown, not as expired; the expired code is kept for
  // idle sessions.
  EXPECT_EQ(Code(Filled(client, "Logout", {{"token.value", token}})), storesim::kCodeUnknownToken);
}

TEST(SimulatorSession, IdleSessionsExpireAfterTheTimeoutAndUseKeepsThemAlive) {
  // The test thread moves this value while the simulator may read it from its own threads, hence
  // the atomic. The shared pointer keeps it alive for as long as a copy of the clock exists.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  storesim::SimulatorOptions options;
  options.store.sessionTimeout = std::chrono::seconds(60);
  // Time stands still until the test sets a new number of seconds, so 171 seconds pass without any
  // sleeping and the limits can be hit exactly.
  options.store.clock = [now] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load()));
  };
  auto sim = StartQuietSimulator(options);
  SimClient client(sim->Port());
  const std::string token = client.Login();
  const std::string timeout = Filled(client, "GetTimeoutValue", {{"token.value", token}});
  // The time-out is reported in whole seconds. This call also counts as a use of the session, at
  // time 0.
  EXPECT_EQ(Element(timeout, "timeout"), "60");

  *now = 50;  // within the time-out: the call refreshes the session
  EXPECT_EQ(Code(Filled(client, "InterfaceStatus", {{"token.value", token}})), 0);
  *now = 110;  // 60 s after the last use: still alive
  // The call at 50 moved the start of the idle time, so 110 - 50 = 60 seconds have passed. Exactly
  // the time-out is still allowed; counted from the login, 110 would already be too late.
  EXPECT_EQ(Code(Filled(client, "InterfaceStatus", {{"token.value", token}})), 0);
  *now = 171;  // 61 s idle
  const std::string expired = Filled(client, "InterfaceStatus", {{"token.value", token}});
  // The last use was at 110, and 171 - 110 = 61 is the first whole second past the limit. The
  // expired code is given on this call; the next one with the same token finds no session.
  EXPECT_EQ(Code(expired), storesim::kCodeExpired) << expired;
  // An expired session is gone for good.
  EXPECT_EQ(Code(Filled(client, "Logout", {{"token.value", token}})), storesim::kCodeUnknownToken);
}

// The argument is a complete request document in which TOKEN marks the place of the live token.
// descPart needs to be only a piece of the description, so the rest of the wording can change
// freely.
struct DocumentCase {
  std::string name, function, argument;
  int code;
  std::string descPart;
};
void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }

class SimulatorDocumentTest : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(SimulatorDocumentTest, AnswersWithACodeAndADescription) {
  auto sim = StartQuietSimulator();
  SimClient client(sim->Port());
  const std::string token = client.Login();
  const auto& row = GetParam();
  std::string argument = row.argument;
  const std::string mark = "TOKEN";
  // Only the first mark is replaced, and a row without one, such as "EmptyArgument", is sent
  // unchanged.
  if (auto at = argument.find(mark); at != std::string::npos) argument.replace(at, mark.size(), token);
  const std::string doc = Document(client, row.function, argument);
  std::string root;
  // The answer's root is the function name in lower case: "eBizCount" answers with <ebizcount>.
  // The cast to unsigned char is needed because tolower is undefined for negative values.
  for (char ch : row.function) root += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(doc.rfind("<" + root + "><code>" + std::to_string(row.code) + "</code><desc>", 0), 0u) << doc;
  // Element gives the text as it stands in the document, still escaped, which is why the rows for
  // a wrong root look for &lt; and &gt;.
  EXPECT_NE(Element(doc, "desc").find(row.descPart), std::string::npos) << doc;
}

// The codes fall into groups: 1 for a document that cannot be used as a whole, 2 for a missing or
// malformed field, 20 for something named that does not exist, 21 for a request that conflicts
// with the store's rules. An unfilled placeholder gets 1 because an XML name cannot start with
// "#". The DOCTYPE row must be refused even though its entity would expand to a patient number of
// the usual form.
INSTANTIATE_TEST_SUITE_P(
    Documents, SimulatorDocumentTest,
    ::testing::Values(
        DocumentCase{"UnfilledPlaceholder", "FindPatient",
                     "<findpatient><token>TOKEN</token><patientid><#patientid></patientid></findpatient>",
                     1, "not well-formed"},
        DocumentCase{"EmptyArgument", "FindPatient", "", 1, "not well-formed"},
        DocumentCase{"WrongRoot", "FindPatient", "<findresult><token>TOKEN</token></findresult>", 1,
                     "must be &lt;findpatient&gt;, not &lt;findresult&gt;"},
        DocumentCase{"RootInOtherCase", "Login", "<Login><username>demo</username></Login>", 1,
                     "must be &lt;login&gt;, not &lt;Login&gt;"},
        DocumentCase{"DoctypeInDocument", "FindPatient",
                     "<!DOCTYPE findpatient [<!ENTITY x 'P0000001'>]><findpatient><token>TOKEN</token>"
                     "<patientid>&x;</patientid></findpatient>",
                     1, "DOCTYPE"},
        DocumentCase{"NoCriteria", "FindPatient", "<findpatient><token>TOKEN</token></findpatient>", 2,
                     "patientid"},
        DocumentCase{"BadDate", "FindPatient",
                     "<findpatient><token>TOKEN</token><dateofbirth>31/12/1970</dateofbirth></findpatient>",
                     2, "YYYY-MM-DD"},
        DocumentCase{"BadMaxRecords", "PatientReplicate",
                     "<patientreplicate><token>TOKEN</token><maxrecords>-1</maxrecords></patientreplicate>",
                     2, "maxrecords"},
        DocumentCase{"BadAfterId", "ResultReplicate",
                     "<resultreplicate><token>TOKEN</token><afterid>P0000001</afterid></resultreplicate>",
                     2, "afterid"},
        DocumentCase{"UnknownHcp", "FindHealthCareProfessionalID",
                     "<findhealthcareprofessionalid><token>TOKEN</token><hcpcode>X1</hcpcode>"
                     "</findhealthcareprofessionalid>",
                     20, "X1"},
        DocumentCase{"UnknownQueue", "eBizCount",
                     "<ebizcount><token>TOKEN</token><queue>NOPE</queue></ebizcount>", 20, "NOPE"},
        DocumentCase{"UnknownMessage", "eBizDelete",
                     "<ebizdelete><token>TOKEN</token><messageid>E9999999</messageid></ebizdelete>", 20,
                     "E9999999"},
        DocumentCase{"MergeIntoItself", "MergePatient",
                     "<mergepatient><token>TOKEN</token><majorpatientid>P0000001</majorpatientid>"
                     "<minorpatientid>P0000001</minorpatientid></mergepatient>",
                     21, "itself"},
        DocumentCase{"MergeUnknownPatient", "MergePatient",
                     "<mergepatient><token>TOKEN</token><majorpatientid>P0000001</majorpatientid>"
                     "<minorpatientid>P9999999</minorpatientid></mergepatient>",
                     20, "P9999999"},
        DocumentCase{"UnknownSubscription", "DeleteSubscription",
                     "<deletesubscription><token>TOKEN</token><subscriptionid>S1</subscriptionid>"
                     "</deletesubscription>",
                     20, "S1"},
        DocumentCase{"UnknownTestCode", "AddResultSubscription",
                     "<addresultsubscription><token>TOKEN</token><patientid>P0000001</patientid>"
                     "<testcode>XYZ</testcode></addresultsubscription>",
                     20, "XYZ"},
        DocumentCase{"ReservedSubscriber", "SubscribeToStore",
                     "<subscribetostore><token>TOKEN</token><subscriber>outbound</subscriber>"
                     "</subscribetostore>",
                     21, "reserved"}),
    [](const auto& info) { return info.param.name; });

TEST(SimulatorStore, MergeShowsInFindPatientAndQueuesAMessageAndUnmergeUndoesIt) {
  auto sim = StartQuietSimulator();
  SimClient client(sim->Port());
  const std::string token = client.Login();
  // P0000011 is merged into P0000010. The same values are sent twice, and the repeat must meet a
  // conflict because the merge is already in force.
  const Values merge{{"token.value", token}, {"majorpatientid", "P0000010"}, {"minorpatientid", "P0000011"}};
  const std::string merged = Filled(client, "MergePatient", merge);
  ASSERT_EQ(Code(merged), 0) << merged;
  EXPECT_EQ(Code(Filled(client, "MergePatient", merge)), storesim::kCodeConflict);
  const std::string found = Filled(client, "FindPatient", {{"token.value", token}, {"patientid", "P0000011"}});
  EXPECT_EQ(Element(found, "mergedinto"), "P0000010");
  // The count takes in the message queued by the merge as well as those the default store starts
  // with, so a change to the starting queue changes this number.
  EXPECT_EQ(Element(Filled(client, "eBizCount", {{"token.value", token}}), "count"), "6");

  // The merge is undone by the id its own answer gave, not by the two patient numbers.
  const Values unmerge{{"token.value", token}, {"mergeid", Element(merged, "mergeid")}};
  EXPECT_EQ(Code(Filled(client, "UnmergePatient", unmerge)), 0);
  EXPECT_EQ(Code(Filled(client, "UnmergePatient", unmerge)), storesim::kCodeConflict);
  const std::string after = Filled(client, "FindPatient", {{"token.value", token}, {"patientid", "P0000011"}});
  // After the undo the element is left out altogether, not sent empty.
  EXPECT_EQ(after.find("<mergedinto>"), std::string::npos) << after;
  // Undoing keeps the merge on record: it can still be found through the major patient, now with
  // the state "undone".
  EXPECT_NE(Filled(client, "FindMerge", {{"token.value", token}, {"patientid", "P0000010"}}).find("<state>undone</state>"),
            std::string::npos);
}

TEST(SimulatorStore, ReplicationPagesThroughAllPatients) {
  storesim::SimulatorOptions options;
  options.store.patients = 25;
  auto sim = StartQuietSimulator(options);
  SimClient client(sim->Port());
  const std::string token = client.Login();
  // An empty afterid asks for the first page; from then on it carries the last id of the page
  // before.
  std::string after;
  int pages = 0, total = 0;
  while (true) {
    const std::string page = Filled(client, "PatientReplicate",
                                    {{"token.value", token}, {"afterid", after}, {"maxrecords", "10"}});
    ASSERT_EQ(Code(page), 0) << page;
    ++pages;
    total += std::stoi(Element(page, "count"));
    if (Element(page, "more") == "0") break;
    after = Element(page, "lastid");
    // Stops the loop if the server keeps saying there is more, so the test fails instead of
    // running on.
    ASSERT_LT(pages, 10);
  }
  // 25 patients in pages of 10 give 10, 10 and 5, and the last page must itself say that nothing
  // follows.
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(total, 25);
  // afterid is exclusive: starting after the last patient, P0000025, gives an empty page with code
  // 0 and no error.
  const std::string beyond = Filled(client, "PatientReplicate", {{"token.value", token}, {"afterid", "P0000025"}});
  EXPECT_EQ(Element(beyond, "count"), "0");
  EXPECT_EQ(Element(beyond, "more"), "0");
}

// The simulator's bound on an answer's records holds even when the caller
// asks for more.
TEST(SimulatorStore, AnswersHoldAtMostTheRecordsAllowed) {
  storesim::SimulatorOptions options;
  options.store.patients = 12;
  options.store.maxRecords = 5;
  auto sim = StartQuietSimulator(options);
  SimClient client(sim->Port());
  const std::string token = client.Login();
  const std::string page = Filled(client, "PatientReplicate", {{"token.value", token}, {"maxrecords", "100"}});
  // The smaller of the two bounds wins, 5 and not 100. Since 7 of the 12 patients are left, "more"
  // must be 1 and lastid must be that of the last record really sent, or the caller would skip
  // some.
  EXPECT_EQ(Element(page, "count"), "5") << page;
  EXPECT_EQ(Element(page, "lastid"), "P0000005");
  EXPECT_EQ(Element(page, "more"), "1");
}

TEST(SimulatorStore, MarkupInValuesIsCarriedAsTextBothWays) {
  auto sim = StartQuietSimulator();
  SimClient client(sim->Port());
  const std::string token = client.Login();
  // The value "a<&>'b" travels escaped inside the request document, which
  // itself travels escaped inside the envelope.
  const std::string doc = Filled(client, "eBizCount", {{"token.value", token}, {"queue", "a&lt;&amp;&gt;'b"}});
  // Code 20 and not 1 shows that the document was read and only the queue name was not found.
  EXPECT_EQ(Code(doc), storesim::kCodeNotFound);
  // The description quotes the queue name, and it has to be escaped again there to keep the answer
  // well-formed.
  EXPECT_NE(doc.find("a&lt;&amp;&gt;'b"), std::string::npos) << doc;
}

}  // namespace
