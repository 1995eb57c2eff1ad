// Two answers lined up side by side, as the console's comparison shows them.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runner/check/SideBySide.h"

namespace {

using Kind = runner::AlignedRow::Kind;

// The rows as one letter each: = same, ~ changed, - removed, + added.
std::string Shape(const runner::SideBySide& s) {
  std::string out;
  for (const auto& r : s.rows) out += r.kind == Kind::Same ? '=' : r.kind == Kind::Changed ? '~' : r.kind == Kind::Removed ? '-' : '+';
  return out;
}

// Every line of both sides appears once, in order, and same rows are equal.
void ExpectFaithful(const runner::SideBySide& s) {
  std::int32_t left = 0, right = 0;
  for (const auto& r : s.rows) {
    if (r.left >= 0) {
      EXPECT_EQ(r.left, left++);
    }
    if (r.right >= 0) {
      EXPECT_EQ(r.right, right++);
    }
    if (r.kind == Kind::Same) {
      EXPECT_EQ(s.left[r.left], s.right[r.right]);
    }
  }
  EXPECT_EQ(static_cast<std::size_t>(left), s.left.size());
  EXPECT_EQ(static_cast<std::size_t>(right), s.right.size());
}

struct AlignCase {
  const char* name;
  const char* before;
  const char* after;
  const char* shape;
  std::size_t changes;
};

class AlignLinesTest : public testing::TestWithParam<AlignCase> {};

TEST_P(AlignLinesTest, LinesUp) {
  const AlignCase& c = GetParam();
  const auto s = runner::AlignLines(std::make_shared<const std::string>(c.before), std::make_shared<const std::string>(c.after));
  EXPECT_EQ(Shape(s), c.shape);
  EXPECT_EQ(s.changes.size(), c.changes);
  ExpectFaithful(s);
}

INSTANTIATE_TEST_SUITE_P(Cases, AlignLinesTest,
                         testing::Values(AlignCase{"Equal", "a\nb\nc\n", "a\nb\nc\n", "===", 0},
                                         AlignCase{"OneChanged", "a\nb\nc\nd\n", "a\nX\nc\nd\n", "=~==", 1},
                                         AlignCase{"Inserted", "a\nb\nc\n", "a\nN\nb\nc\n", "=+==", 1},
                                         AlignCase{"Removed", "a\nb\nc\nd\n", "a\nc\nd\n", "=-==", 1},
                                         AlignCase{"TwoApart", "a\nb\nc\nd\ne\nf\n", "a\nB\nc\nd\nE\nf\n", "=~==~=", 2},
                                         AlignCase{"AtTheEnd", "a\nb\n", "a\nb\nc\nd\n", "==++", 1},
                                         AlignCase{"FromEmpty", "", "a\n", "+", 1},
                                         AlignCase{"AllDifferent", "a\nb\n", "c\nd\ne\n", "~~+", 1}),
                         [](const testing::TestParamInfo<AlignCase>& info) { return std::string(info.param.name); });

TEST(SideBySide, RandomEditsStayFaithful) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::string a, b;
    const int lines = static_cast<int>(random() % 400);
    for (int i = 0; i < lines; ++i) {
      const std::string line = "<l>" + std::to_string(random() % 50) + "</l>\n";
      a += line;
      switch (random() % 10) {
        case 0: b += "<changed/>\n"; break;
        case 1: break;
        case 2: b += line + "<new/>\n"; break;
        default: b += line;
      }
    }
    ExpectFaithful(runner::AlignLines(std::make_shared<const std::string>(a), std::make_shared<const std::string>(b)));
  }
}

TEST(SideBySide, AttributeOrderAndIndentationDoNotCount) {
  const auto s = runner::CompareAnswers("<a><b x='1' y='2'>t</b></a>", "<a>\n   <b y=\"2\" x=\"1\">t</b>\n</a>", {});
  EXPECT_TRUE(s.error.empty());
  EXPECT_TRUE(s.changes.empty());
  EXPECT_TRUE(s.leftXml && s.rightXml);
}

struct IgnoreCase {
  const char* name;
  std::vector<std::string> ignore;
  std::size_t changes;
  bool error;
};

class IgnorePathsTest : public testing::TestWithParam<IgnoreCase> {};

TEST_P(IgnorePathsTest, Compares) {
  const IgnoreCase& c = GetParam();
  const std::string before = "<r xmlns='urn:s'><p><id>1</id><stamp>10:00</stamp></p><p><id>2</id><stamp>10:01</stamp></p></r>";
  const std::string after = "<r xmlns='urn:s'><p><id>1</id><stamp>11:00</stamp></p><p><id>3</id><stamp>11:01</stamp></p></r>";
  const auto s = runner::CompareAnswers(before, after, c.ignore);
  EXPECT_EQ(!s.error.empty(), c.error) << s.error;
  if (!c.error) {
    EXPECT_EQ(s.changes.size(), c.changes);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, IgnorePathsTest,
                         testing::Values(IgnoreCase{"NothingIgnored", {}, 2, false},
                                         IgnoreCase{"StampsIgnoredNamespaceFree", {"//stamp"}, 1, false},
                                         IgnoreCase{"StampsAndIdsIgnored", {"//stamp", "//p/id"}, 0, false},
                                         IgnoreCase{"BadPath", {"//p["}, 0, true}),
                         [](const testing::TestParamInfo<IgnoreCase>& info) { return std::string(info.param.name); });

TEST(SideBySide, NotXmlIsComparedAsText) {
  const auto s = runner::CompareAnswers("error\none", "error\ntwo", {});
  EXPECT_FALSE(s.leftXml);
  EXPECT_EQ(Shape(s), "=~");
}

TEST(SideBySide, StopEndsEarly) {
  std::string a, b;
  for (int i = 0; i < 100000; ++i) a += "<l>" + std::to_string(i) + "</l>\n";
  std::atomic<bool> stop{true};
  const auto s = runner::AlignLines(std::make_shared<const std::string>(a), std::make_shared<const std::string>(a), &stop);
  EXPECT_TRUE(s.stopped);
}

}  // namespace
