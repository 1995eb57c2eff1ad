#pragma once

// The simulator and the qor-run program, for the tests of qor-run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ProcessRunner.h"
#include "tests/support/TestHost.h"

namespace qortest::qorrun {

namespace fs = std::filesystem;

// A file that cannot be opened gives empty text, not an error.
inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Holds &, < and > so that its XML-escaped form differs from the plain one and tests can search
// for both.
constexpr const char* kPassword = "Runner&Secret<7731>";
constexpr const char* kPasswordEscaped = "Runner&amp;Secret&lt;7731&gt;";

// The password is the simulator's own and reaches scenarios only through
// $env{QOR_PASSWORD}, as a tester's CI would give it.
class QorRunTest : public testing::Test {
 protected:
  void SetUp() override { Start({}); }

  void Start(storesim::FaultDrills drills) {
    storesim::SimulatorOptions options;
    options.store.password = kPassword;
    options.drills = drills;
    sim_ = qortest::StartQuietSimulator(options);
    url_ = qortest::ServiceUrlOf(*sim_);
    // Parameterised tests have a slash in their name, which would make a nested folder:
    // "Holds/CodeFails" becomes "Holds_CodeFails".
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = fs::temp_directory_path() / ("qor-run-test-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("QOR_PASSWORD", kPassword, 1);
    ::setenv("QORTEST_HISTORY", (dir_ / "history.sqlite").c_str(), 1);
  }

  void TearDown() override { fs::remove_all(dir_); }

  // A scenario file in the test's folder; the login comes first.
  std::string Scenario(const std::string& name, const std::string& body, bool login = true) {
    std::string text;
    if (login)
      text += "call Login username=demo password=$env{QOR_PASSWORD}\n  expect code = 0\n  capture secret token = //token\n";
    WriteFile(dir_ / name, text + body);
    return (dir_ / name).string();
  }

  qortest::ProcessOutcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--url", url_});
    qortest::ProcessOutcome outcome = qortest::RunProgram(QOR_RUN_PROGRAM, args);
    ExpectValidJUnit(args);
    ExpectValidJson(args);
    return outcome;
  }

  // Every JSON report a run of the suite writes, the load report's too,
  // holds to the schema in the repository.
  static void ExpectValidJson(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] != "--report-json" || !fs::exists(args[i + 1])) continue;
      const auto valid = qortest::RunProgram("/usr/bin/python3", {QOR_JSON_VALIDATOR, QOR_JSON_SCHEMA, args[i + 1]});
      EXPECT_EQ(valid.exitStatus, 0) << valid.err << ReadFile(args[i + 1]).substr(0, 4000);
    }
  }

  // Every JUnit report a run of the suite writes is one the CI servers'
  // schema accepts, the load report's too.
  static void ExpectValidJUnit(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] != "--report-junit" || !fs::exists(args[i + 1])) continue;
      const auto valid =
          qortest::RunProgram("/usr/bin/xmllint", {"--noout", "--schema", QOR_JUNIT_SCHEMA, args[i + 1]});
      EXPECT_EQ(valid.exitStatus, 0) << valid.err << ReadFile(args[i + 1]).substr(0, 4000);
    }
  }

  std::unique_ptr<storesim::StoreSimulator> sim_;
  std::string url_;
  fs::path dir_;
};

}  // namespace qortest::qorrun
