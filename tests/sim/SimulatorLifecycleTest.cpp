// Starting, stopping and the listen address.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/QorError.h"
#include "tests/sim/SimTestSupport.h"

namespace {

TEST(SimulatorLifecycle, StartsOnAFreePortAndStops) {
  storesim::SimulatorOptions options;
  options.host = "127.0.0.1";
  // Port 0 lets the system choose, so test runs do not collide. Start() returns the port really
  // bound, and Port() must agree with it.
  options.port = 0;
  options.quiet = true;
  storesim::StoreSimulator sim(options);
  const int port = sim.Start();
  EXPECT_GT(port, 0);
  EXPECT_EQ(sim.Port(), port);
  EXPECT_EQ(SimClient(port).Login().size(), 64u);
  sim.Stop();
  sim.Stop();  // a second stop is harmless
  // Nothing listens on the port any more, so the call fails in transport and the empty request
  // body does not matter.
  EXPECT_FALSE(SimClient(port).Call("Login", "").transportOk);
}

TEST(SimulatorLifecycle, ABusyPortFailsWithAMessageAndTheFirstKeepsServing) {
  auto first = StartQuietSimulator();
  storesim::SimulatorOptions options;
  options.host = "127.0.0.1";
  // Takes the port that the first simulator still holds, so Start() has to throw. Reaching the
  // line after it is a failure.
  options.port = first->Port();
  options.quiet = true;
  storesim::StoreSimulator second(options);
  try {
    second.Start();
    FAIL() << "a second simulator bound the same port";
  } catch (const qor::QorError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1:" + std::to_string(first->Port())),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(SimClient(first->Port()).Login().size(), 64u);
}

TEST(SimulatorLifecycle, LogsOneLinePerRequestWithoutSecrets) {
  // Declared before the simulator, like the list, so both outlive it and the callback that refers
  // to them.
  std::mutex mutex;
  std::vector<std::string> lines;
  storesim::SimulatorOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.log = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  };
  options.store.password = "pa55word";
  storesim::StoreSimulator sim(options);
  SimClient client(sim.Start());
  const std::string token = client.Login("demo", "pa55word");
  ASSERT_EQ(token.size(), 64u);
  client.Call("Logout", FilledTemplate("Logout", {{"token.value", token}}));
  client.Get("/nowhere");
  // Stopping first makes sure that the last line has been written, and lets the checks below read
  // the list without the lock.
  sim.Stop();
  ASSERT_EQ(lines.size(), 3u);
  // The line is written after the reply, so the order of lines may differ.
  for (const std::string part : {" POST Login 200 ", " POST Logout 200 ", " GET - 404 "}) {
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(part) != std::string::npos; }),
              1)
        << part;
  }
  for (const auto& line : lines) {
    EXPECT_TRUE(line.ends_with("ms")) << line;
    EXPECT_EQ(line.find("pa55word"), std::string::npos) << line;
    // Looks for the first 16 of the token's 64 characters, so a token logged in shortened form is
    // caught as well.
    EXPECT_EQ(line.find(token.substr(0, 16)), std::string::npos) << line;
  }
}

// The host and port are compared only where ok is true, so the rows for refused texts fill them
// with placeholders.
struct ListenCase {
  std::string text;
  bool ok;
  std::string host;
  int port;
};
void PrintTo(const ListenCase& c, std::ostream* os) { *os << c.text; }

class ListenAddressTest : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenAddressTest, Parses) {
  const auto& row = GetParam();
  // Starting values that no accepted row expects, so a parse that returned true without setting
  // its outputs would fail.
  std::string host = "unchanged";
  int port = -1;
  EXPECT_EQ(storesim::ParseListenAddress(row.text, host, port), row.ok);
  if (row.ok) {
    EXPECT_EQ(host, row.host);
    EXPECT_EQ(port, row.port);
  }
}

// The rows cover both ends of the port range, 0 and 65535, with 65536 refused. An IPv6 address
// needs its brackets: "[::1]:8080" gives the host "::1", while "::1:80" is refused.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ListenAddressTest,
    ::testing::Values(ListenCase{"127.0.0.1:8080", true, "127.0.0.1", 8080},
                      ListenCase{"127.0.0.1:0", true, "127.0.0.1", 0},
                      ListenCase{"localhost:65535", true, "localhost", 65535},
                      ListenCase{"[::1]:8080", true, "::1", 8080}, ListenCase{"8080", false, "", 0},
                      ListenCase{":8080", false, "", 0}, ListenCase{"host:", false, "", 0},
                      ListenCase{"host:65536", false, "", 0}, ListenCase{"host:80x", false, "", 0},
                      ListenCase{"::1:80", false, "", 0}, ListenCase{"[::1]80", false, "", 0}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so other characters become
      // underscores: ":8080", at index 5, gives "__8080_5". The index keeps names apart when two
      // texts differ only in replaced characters.
      std::string name;
      for (char c : info.param.text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return "_" + name + "_" + std::to_string(info.index);
    });

}  // namespace
