#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "HugeBuffer.h"

namespace {

// The resident size of this process in kB.
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct AheadCase {
  const char* name;
  std::size_t capacity;  // elements reserved
  std::size_t filled;    // elements pushed
  std::size_t window;
};

class PagesAheadTest : public testing::TestWithParam<AheadCase> {};

// Arrays filled while their pages are faulted in ahead hold exactly what was
// written, whether the filling outruns the faulting, stops early or fills
// everything; and nothing is faulted in past the window.
TEST_P(PagesAheadTest, FilledArraysHoldWhatWasWritten) {
  const auto& p = GetParam();
  qor::HugeVector<std::uint32_t> wide;
  qor::HugeVector<std::uint8_t> narrow;
  wide.reserve(p.capacity);
  narrow.reserve(p.capacity);
  {
    qor::PagesAhead ahead({{wide.data(), wide.capacity(), sizeof(std::uint32_t)},
                           {narrow.data(), narrow.capacity(), sizeof(std::uint8_t)}},
                          p.window);
    for (std::size_t i = 0; i < p.filled; ++i) {
      wide.push_back(static_cast<std::uint32_t>(i * 2654435761u));
      narrow.push_back(static_cast<std::uint8_t>(i * 7));
      if ((i & 1023) == 0) ahead.Filled(i);
    }
    ahead.Filled(p.filled);
  }
  ASSERT_EQ(wide.size(), p.filled);
  for (std::size_t i = 0; i < p.filled; ++i) {
    ASSERT_EQ(wide[i], static_cast<std::uint32_t>(i * 2654435761u)) << i;
    ASSERT_EQ(narrow[i], static_cast<std::uint8_t>(i * 7)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PagesAheadTest,
                         testing::Values(AheadCase{"Empty", 0, 0, 1000}, AheadCase{"SmallArrays", 100, 100, 10},
                                         AheadCase{"FilledAll", 4 << 20, 4 << 20, 1 << 18},
                                         AheadCase{"StoppedEarly", 4 << 20, 1000, 1 << 16},
                                         AheadCase{"WindowLargerThanArrays", 1 << 20, 1 << 20, 1 << 24}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reserved pages beyond the filling and its window stay untouched.
TEST(PagesAheadMemoryTest, FaultsInNoMoreThanTheWindowAhead) {
  constexpr std::size_t kReserved = std::size_t{256} << 20;  // bytes
  qor::HugeVector<char> block;
  block.reserve(kReserved);
  const long before = ResidentKb();
  qor::PagesAhead ahead({{block.data(), block.capacity(), 1}}, std::size_t{8} << 20);
  ahead.Filled(std::size_t{8} << 20);
  // 8 MB filled and 8 MB ahead of it: some 16 MB come in, then no more.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ResidentKb() - before < 15 * 1024 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long grown = ResidentKb() - before;
  EXPECT_GE(grown, 15 * 1024) << "kB faulted in";
  EXPECT_LT(grown, 40 * 1024) << "kB faulted in";
}

}  // namespace
