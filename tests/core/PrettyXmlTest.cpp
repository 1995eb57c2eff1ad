#include <gtest/gtest.h>

#include <string>

#include "core/PrettyXml.h"

namespace {

struct PrettyCase {
  const char* name;
  std::string input;
  std::string expected;  // the indented text, or the input itself when malformed
  bool malformed = false;
};

std::string Siblings(int n, bool pretty) {
  std::string s = "<r>";
  for (int i = 0; i < n; ++i) s += (pretty ? "\n  <p>" : "<p>") + std::to_string(i) + "</p>";
  return s + (pretty ? "\n</r>" : "</r>");
}

class PrettyXmlTest : public testing::TestWithParam<PrettyCase> {};

TEST_P(PrettyXmlTest, IndentsOrFallsBack) {
  const PrettyCase& c = GetParam();
  const core::PrettyText out = core::FormatXml(c.input);
  EXPECT_EQ(out.text, c.expected);
  EXPECT_EQ(out.note.empty(), !c.malformed) << out.note;
  if (c.malformed) {
    EXPECT_TRUE(out.spans.empty());
    return;
  }
  // Spans are in order, inside the text, and never overlap.
  std::size_t end = 0;
  for (const core::PrettySpan& span : out.spans) {
    EXPECT_GE(span.start, end);
    end = span.start + span.length;
    EXPECT_LE(end, out.text.size());
  }
}

// A piece at a time, however small the pieces, the joined pieces are the
// whole: the same text, the same spans, the same note.
TEST_P(PrettyXmlTest, PiecesJoinedAreTheWhole) {
  const PrettyCase& c = GetParam();
  const core::PrettyText whole = core::FormatXml(c.input);
  core::PrettyFormatter formatter(c.input);
  core::PrettyText joined, piece;
  auto step = core::PrettyFormatter::Step::More;
  int pieces = 0;
  while (step == core::PrettyFormatter::Step::More) {
    piece = {};
    step = formatter.Next(piece, 1);
    ++pieces;
    for (core::PrettySpan span : piece.spans) {
      span.start += joined.text.size();
      joined.spans.push_back(span);
    }
    joined.text += piece.text;
  }
  if (c.malformed) {
    EXPECT_EQ(step, core::PrettyFormatter::Step::Malformed);
    EXPECT_EQ(formatter.Note(), whole.note);
    EXPECT_EQ(formatter.Next(piece, 1), core::PrettyFormatter::Step::Malformed);
    return;
  }
  EXPECT_EQ(step, core::PrettyFormatter::Step::Done);
  if (whole.text.find('\n') != std::string::npos) {
    EXPECT_GT(pieces, 1);
  }
  EXPECT_EQ(joined.text, whole.text);
  ASSERT_EQ(joined.spans.size(), whole.spans.size());
  for (std::size_t i = 0; i < whole.spans.size(); ++i) {
    EXPECT_EQ(joined.spans[i].start, whole.spans[i].start) << i;
    EXPECT_EQ(joined.spans[i].length, whole.spans[i].length) << i;
    EXPECT_EQ(joined.spans[i].kind, whole.spans[i].kind) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, PrettyXmlTest,
    testing::Values(
        PrettyCase{"Nested", "<a><b>x</b><c/></a>", "<a>\n  <b>x</b>\n  <c/>\n</a>"},
        PrettyCase{"Namespaces",
                   "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                   "<soap:Body><m:LoginResponse xmlns:m='urn:x'><m:token>abc</m:token></m:LoginResponse>"
                   "</soap:Body></soap:Envelope>",
                   "<?xml version=\"1.0\"?>\n<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
                   "  <soap:Body>\n    <m:LoginResponse xmlns:m='urn:x'>\n      <m:token>abc</m:token>\n"
                   "    </m:LoginResponse>\n  </soap:Body>\n</soap:Envelope>"},
        PrettyCase{"CData", "<a><![CDATA[<not> a tag ]]]]><b/></a>",
                   "<a>\n  <![CDATA[<not> a tag ]]]]>\n  <b/>\n</a>"},
        PrettyCase{"Comments", "<!-- head --><a><!--in <b>--><b>1</b></a>",
                   "<!-- head -->\n<a>\n  <!--in <b>-->\n  <b>1</b>\n</a>"},
        PrettyCase{"MixedContent", "<p>Hello <b>big</b> world</p>", "<p>\n  Hello\n  <b>big</b>\n  world\n</p>"},
        PrettyCase{"WhitespaceBetweenTagsDropped", "<a>\n   <b> x </b>\n</a>\n", "<a>\n  <b>x</b>\n</a>"},
        PrettyCase{"AttributesWithGreaterThan", "<a t=\"x>y\" u='1'/>", "<a t=\"x>y\" u='1'/>"},
        PrettyCase{"EmptyPair", "<a><b></b></a>", "<a>\n  <b></b>\n</a>"},
        PrettyCase{"TenThousandSiblings", Siblings(10000, false), Siblings(10000, true)},
        PrettyCase{"Unclosed", "<a><b>x</b>", "<a><b>x</b>", true},
        PrettyCase{"WrongEnd", "<a><b>x</c></a>", "<a><b>x</c></a>", true},
        PrettyCase{"NotXml", "Server error: out of memory", "Server error: out of memory", true},
        PrettyCase{"OpenComment", "<a><!-- never closed</a>", "<a><!-- never closed</a>", true},
        PrettyCase{"BrokenTag", "<a><b</a>", "<a><b</a>", true}),
    [](const testing::TestParamInfo<PrettyCase>& info) { return info.param.name; });

// The colours of one line: tag, attribute name, value, text.
TEST(PrettyXmlSpans, KindsOfOneElement) {
  const core::PrettyText out = core::FormatXml("<a id=\"7\">hi</a>");
  ASSERT_EQ(out.text, "<a id=\"7\">hi</a>");
  using K = core::PrettyKind;
  const auto kind = [&](std::string_view piece) {
    const std::size_t at = out.text.find(piece);
    for (const auto& s : out.spans)
      if (s.start == at && s.length == piece.size()) return s.kind;
    ADD_FAILURE() << "no span for " << piece;
    return K::Declaration;
  };
  EXPECT_EQ(kind("<a"), K::Tag);
  EXPECT_EQ(kind("id"), K::Attribute);
  EXPECT_EQ(kind("\"7\""), K::Value);
  EXPECT_EQ(kind("hi"), K::Text);
  EXPECT_EQ(kind("</a>"), K::Tag);
}

}  // namespace
