// Reading answers: in place or through a copy, as a document or in one
// pass, the same values come out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/check/StreamedAnswer.h"
#include "runner/format/XPathQuery.h"

namespace {

// Answers in every shape the reader must take alike: read where they lie or
// through a copy, //v gives the same text, and what is not XML is refused.
struct AnswerShapeRow {
  const char* name;
  std::string text;
  const char* value;  // nullptr: refused
};

class AnswerShapeTest : public testing::TestWithParam<AnswerShapeRow> {};

TEST_P(AnswerShapeTest, ReadAlike) {
  const AnswerShapeRow& row = GetParam();
  std::string error;
  const auto doc = runner::AnswerDocument::Parse(row.text, {}, error);
  if (!row.value) {
    EXPECT_FALSE(doc);
    EXPECT_FALSE(error.empty());
    return;
  }
  ASSERT_TRUE(doc) << error;
  const auto found = doc->Evaluate("//v", error);
  ASSERT_TRUE(found) << error;
  ASSERT_EQ(found->Count(), 1u);
  EXPECT_EQ(found->values[0], row.value);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, AnswerShapeTest,
    testing::Values(
        AnswerShapeRow{"Plain", "<a><v>x</v></a>", "x"},
        AnswerShapeRow{"Utf8Declared", "<?xml version='1.0' encoding='UTF-8'?><a><v>\xC3\xA9</v></a>", "\xC3\xA9"},
        AnswerShapeRow{"ByteOrderMark", "\xEF\xBB\xBF<a><v>\xC3\xA9</v></a>", "\xC3\xA9"},
        // Latin-1 bytes under their own declaration come out as UTF-8.
        AnswerShapeRow{"Latin1Declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a><v>\xE9</v></a>",
                       "\xC3\xA9"},
        AnswerShapeRow{"ReferencesCdataComments",
                       "<a xmlns='urn:x'><!-- c --><v>&lt;&#233;<![CDATA[&]]></v><?pi x?></a>", "<\xC3\xA9&"},
        AnswerShapeRow{"LongAnswer", "<a>" + std::string(200000, ' ') + "<v>end</v></a>", "end"},
        AnswerShapeRow{"NulInside", std::string("<a><v>x</v>\0</a>", 16), nullptr},
        AnswerShapeRow{"Truncated", "<a><v>x</v>", nullptr},
        AnswerShapeRow{"Mismatched", "<a><v>x</a></v>", nullptr},
        AnswerShapeRow{"Empty", "", nullptr},
        AnswerShapeRow{"InvalidUtf8", "<a><v>\xC3</v></a>", nullptr}),
    [](const testing::TestParamInfo<AnswerShapeRow>& info) { return std::string(info.param.name); });

// Every plain path gives in one pass what it gives over the document: the
// count and the first node's string value.
const std::string kAnswer =
    "<?xml version='1.0'?>\n"
    "<s:Envelope xmlns:s='urn:soap'><s:Body><r xmlns='urn:r'>\n"
    "  <code>0</code><desc>all <b>well</b></desc>\n"
    "  <patients><patient><id>P1</id><name>O&apos;Brien &amp; <![CDATA[<Sons>]]></name>"
    "<patient><id>P1a</id></patient></patient>\n"
    "  <patient><id>P2</id><name/><!-- c --><?pi x?></patient></patients>\n"
    "  <code>9</code></r></s:Body></s:Envelope>";

class PlainPathTest : public testing::TestWithParam<const char*> {};

TEST_P(PlainPathTest, OnePassMatchesTheDocument) {
  const std::string path = GetParam();
  ASSERT_TRUE(runner::IsPlainPath(path));
  std::string error;
  const auto doc = runner::AnswerDocument::Parse(kAnswer, {}, error);
  ASSERT_TRUE(doc) << error;
  const auto streamed = runner::StreamedAnswer::Parse(kAnswer, {path, "//id"}, error);
  ASSERT_TRUE(streamed) << error;
  const auto want = doc->Evaluate(path, error);
  const auto got = streamed->Evaluate(path, error);
  ASSERT_TRUE(want && got) << error;
  EXPECT_EQ(got->Count(), want->Count());
  EXPECT_EQ(got->values, want->values);
  EXPECT_EQ(streamed->CodeText(), doc->CodeText());
  EXPECT_EQ(streamed->DescText(), doc->DescText());
}

INSTANTIATE_TEST_SUITE_P(Paths, PlainPathTest,
                         testing::Values("//patient", "//patient/id", "//patients/patient/id", "//patient//id", "//*",
                                         "/Envelope/Body/r/code", "/Envelope//code", "//r/*", "/*/*",
                                         "//name", "//nosuch", "/r", "//patient/patient", "//desc"));

TEST(PlainPathTest, OnlyElementPathsArePlain) {
  for (const char* path : {"//a", "/a/b", "/*", "//a//b/*", "/a-b/c.d/_e"}) EXPECT_TRUE(runner::IsPlainPath(path)) << path;
  for (const char* path : {"", "/", "//", "a", "*", "//a/", "//a[1]", "//@id", "//s:a", "count(//a)", "//a/text()", "..",
                           "//a | //b", "child::a", "//a/", "a//", "**", "//a /b"})
    EXPECT_FALSE(runner::IsPlainPath(path)) << path;
}

// What a document refuses, one pass refuses too.
TEST(PlainPathTest, RefusedAlike) {
  for (const std::string& text : {std::string("<a><b></a>"), std::string("<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>"),
                                 std::string("<a>&undefined;</a>"), std::string(), std::string("<a/><b/>"),
                                 std::string(3000, '<')}) {
    std::string docError, passError;
    EXPECT_FALSE(runner::AnswerDocument::Parse(text, {}, docError)) << text;
    EXPECT_FALSE(runner::StreamedAnswer::Parse(text, {"//a"}, passError)) << text;
    EXPECT_FALSE(passError.empty());
  }
}

// Deep nesting is refused by the parser's depth limit, not the stack.
TEST(PlainPathTest, DeepNestingIsRefused) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "<a>";
  std::string error;
  EXPECT_FALSE(runner::StreamedAnswer::Parse(text, {"//a"}, error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
