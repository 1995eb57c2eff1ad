// The canonical form written while an answer is read is the tree's, byte for
// byte; what it does not handle it leaves to the tree.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runner/check/CanonicalStream.h"
#include "runner/check/SideBySide.h"
#include "tests/support/SyntheticReply.h"
#include "runner/format/XPathQuery.h"

namespace {

// The reference the streamed form is held against: the text is parsed into a document and written
// without any rules. Text the parser refuses gives "(not XML)", so a bad row shows up as a
// mismatch and not as a crash.
std::string TreeCanonical(const std::string& text) {
  std::string error;
  const auto doc = runner::AnswerDocument::Parse(text, {}, error);
  return doc ? doc->Canonical({}, error) : "(not XML)";
}

struct SameRow {
  const char* name;
  std::string text;
};

class CanonicalStreamTest : public testing::TestWithParam<SameRow> {};

// The value is asserted first, as reading an empty optional would be undefined.
TEST_P(CanonicalStreamTest, WritesWhatTheTreeWrites) {
  const std::optional<std::string> streamed = runner::StreamCanonical(GetParam().text);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(*streamed, TreeCanonical(GetParam().text));
}

// Deep(2) gives <d a="0">t<d a="1">t</d></d>: every level has an attribute and text, and all but
// the innermost a child after the text.
std::string Deep(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "<d a=\"" + std::to_string(i) + "\">t";
  for (int i = 0; i < levels; ++i) text += "</d>";
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CanonicalStreamTest,
    testing::Values(
        SameRow{"Empty", "<a/>"},
        SameRow{"Declared", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<r><code>0</code></r>"},
        SameRow{"AttributesSorted", "<a z=\"1\" b=\"2\" m='q\"uote'><b y=\"&lt;&gt;\" x=\"\"/></a>"},
        SameRow{"OnlyText", "<a>  x &lt; y &gt; z \"q\" </a>"},
        SameRow{"BlankOnly", "<a>   </a>"},
        SameRow{"Mixed", "<a>before<b>in</b>  \n  <c/>after\n<d>x</d>\n</a>"},
        SameRow{"Indented", "<r>\n  <p id=\"1\">\n    <n>A</n>\n  </p>\n  <p id=\"2\"><n>B</n></p>\n</r>"},
        SameRow{"Namespaces", "<s:Envelope xmlns:s=\"urn:s\" xmlns=\"urn:d\"><s:Body><x s:k=\"v\" k2=\"w\">1</x></s:Body></s:Envelope>"},
        SameRow{"CharacterReferences", "<a>&#65;&#x42;&#233;</a>"},
        SameRow{"Utf8", "<a n=\"\xC3\xA9\">\xE2\x82\xAC</a>"},
        SameRow{"Latin1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>"},
        SameRow{"DeeperThanTheIndentCap", Deep(230)},
        SameRow{"Replication", qortest::SyntheticReplication(300000)}),
    [](const auto& info) { return std::string(info.param.name); });

struct LeftRow {
  const char* name;
  const char* text;
};

class LeftToTheTreeTest : public testing::TestWithParam<LeftRow> {};

// An empty result is no verdict on the text: it covers well-formed answers such as one with a
// comment as well as broken ones, and only the tree can tell them apart.
TEST_P(LeftToTheTreeTest, GivesNothing) { EXPECT_FALSE(runner::StreamCanonical(GetParam().text).has_value()); }

// The limits are narrow: &lt; and &gt; in an attribute are handled in the rows above, while &amp;
// there is left to the tree.
INSTANTIATE_TEST_SUITE_P(
    Rows, LeftToTheTreeTest,
    testing::Values(LeftRow{"Comment", "<a>x<!-- c -->y</a>"}, LeftRow{"Instruction", "<a><?pi x?></a>"},
                    LeftRow{"Cdata", "<a><![CDATA[<x>]]></a>"}, LeftRow{"AmpersandInAttribute", "<a b=\"x&amp;y\"/>"},
                    LeftRow{"DocumentType", "<!DOCTYPE a [<!ENTITY e \"v\">]><a>&e;</a>"},
                    LeftRow{"UndeclaredEntity", "<a>&nope;</a>"}, LeftRow{"NotWellFormed", "<a><b></a>"},
                    LeftRow{"NotXml", "plain text"}, LeftRow{"Nothing", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Every n-th record gets a changed record before it, a new record, or goes,
// so the pair differs in scattered places.
std::string Edited(const std::string& text, int every, int kind) {
  std::string out;
  // from is the start of what has not been copied yet, at the place where the search goes on.
  std::size_t from = 0, at = 0;
  for (long record = 0; (at = text.find("<patient>", at)) != std::string::npos; ++record, at += 9) {
    // With every at 37 this picks records 3, 40, 77 and so on, counted from 0, so the first
    // records stay equal.
    if (record % every != 3) continue;
    out.append(text, from, at - from);
    if (kind == 0) out += "<patient><x>changed</x></patient>";
    if (kind == 1) out += "<patient><inserted/></patient><patient>";
    // Kind 0 goes on at the record itself, which stays behind the one put in. Kind 1 has already
    // written the opening tag and skips its 9 characters. Kind 2 jumps past the 10 characters of
    // the closing tag, so the record is gone.
    from = kind == 0 ? at : kind == 1 ? at + 9 : text.find("</patient>", at) + 10;
  }
  out.append(text, from, std::string::npos);
  return out;
}

class FirstRowsTest : public testing::TestWithParam<int> {};

// The first screen's rows are the whole comparison's first rows.
TEST_P(FirstRowsTest, AreTheWholesFirstRows) {
  const std::string before = qortest::SyntheticReplication(3 << 20);
  const std::string after = Edited(before, 37, GetParam());
  // The texts are about 3 MB and the limit is 1 MB, so only a beginning is compared and the result
  // has to say that it is partial.
  const std::optional<runner::SideBySide> first = runner::FirstRows(before, after, 1 << 20);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->partial);
  const runner::SideBySide whole = runner::CompareAnswers(before, after, {});
  ASSERT_FALSE(first->changes.empty());
  // Also keeps the loop below within the rows of the whole comparison.
  ASSERT_LT(first->rows.size(), whole.rows.size());
  for (std::size_t r = 0; r < first->rows.size(); ++r) {
    const runner::AlignedRow& a = first->rows[r];
    const runner::AlignedRow& b = whole.rows[r];
    ASSERT_TRUE(a.kind == b.kind && a.left == b.left && a.right == b.right) << "row " << r;
    // A negative index means the row has no line on that side, as with an inserted or removed
    // line, so there is no text to look up.
    if (a.left >= 0) {
      ASSERT_EQ(first->left[a.left], whole.left[b.left]);
    }
    if (a.right >= 0) {
      ASSERT_EQ(first->right[a.right], whole.right[b.right]);
    }
  }
  for (std::size_t c = 0; c < first->changes.size(); ++c) EXPECT_EQ(first->changes[c], whole.changes[c]);
  // Small answers need no first screen.
  EXPECT_FALSE(runner::FirstRows("<a/>", "<b/>", 1 << 20).has_value());
}

// The parameter is used as an index, so the names have to keep the order of the kinds in Edited,
// and a new kind needs a name here.
std::string EditName(const testing::TestParamInfo<int>& info) {
  static const char* const names[] = {"Changed", "Inserted", "Removed"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Edits, FirstRowsTest, testing::Values(0, 1, 2), EditName);

}  // namespace
