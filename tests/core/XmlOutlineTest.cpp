/*
 * Checks how XML text becomes an outline of captions by level, and that the ways to get there
 * agree. The text can be flattened to indented lines and loaded into an OutlineTree, outlined
 * directly into the tree, or written to a stream by WriteOutline without one. The first tables fix
 * the exact lines and trees, and later ones compare one way with another. The rest covers what is
 * done with a finished tree: walking it, removing its first top-level node, searching it,
 * measuring its widest caption and limiting its depth.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/XmlOutline.h"

using namespace core;

namespace {

struct OutlineCase {
  const char* name;
  std::string input;
  std::string lines;  // flattened lines, TABs for depth, CR LF after each
  std::string tree;   // loaded tree, two spaces per level
  std::string error;  // load error, empty for none
};

class XmlOutlineTest : public testing::TestWithParam<OutlineCase> {};

// The tree is compared even when loading fails: what was read before the bad line stays, so
// BlankTagNameIsLevelError still expects "a".
TEST_P(XmlOutlineTest, FlattensAndLoads) {
  const auto& p = GetParam();
  const core::FlatOutline flat = core::FlattenXml(p.input);
  EXPECT_EQ(flat.ToText(), p.lines);
  core::OutlineTree tree;
  const auto error = tree.Load(flat);
  // No error and an empty expected text count as equal, so one field serves both kinds of row.
  EXPECT_EQ(error.value_or(""), p.error);
  EXPECT_EQ(tree.Dump(), p.tree);
}

// Outlining straight from the text (as replies are) gives the same tree and
// error as loading the flattened lines.
TEST_P(XmlOutlineTest, OutlinesStraightFromTheText) {
  const auto& p = GetParam();
  core::OutlineTree tree;
  const auto error = tree.Outline(p.input);
  EXPECT_EQ(error.value_or(""), p.error);
  EXPECT_EQ(tree.Dump(), p.tree);
  // Sharing the caller's text (when it needs no normalising) changes nothing,
  // also after the tree has moved.
  const auto held = std::make_shared<const std::string>("  " + p.input + " ");
  core::OutlineTree shared;
  // The text sits two characters into the shared string and ends before it does. A position
  // counted from the start of the owner, or a read up to its end, would give other captions.
  const auto sharedError = shared.Outline(held, std::string_view(*held).substr(2, p.input.size()));
  const core::OutlineTree moved = std::move(shared);
  EXPECT_EQ(sharedError.value_or(""), p.error);
  EXPECT_EQ(moved.Dump(), p.tree);
}

// An opening tag goes one level down and so does a self-closing one: in "<a x=1><b/><c>t</c></a>"
// c lands below b/. Unmatched closing tags are counted too, so after "</a></b>" both c and its
// text d stay at the top level. In "<a>< b>c</b></a>" the blank before b counts as a level beside
// the TAB, so b claims level 2 directly under a at level 0 and loading stops.
INSTANTIATE_TEST_SUITE_P(Cases, XmlOutlineTest,
    testing::Values(
        OutlineCase{"ErrorDocument",
                    "<?xml version=\"1.0\" encoding=\"utf-8\" ?><Login><code>1008</code><desc> No action performed.</desc></Login>",
                    "Login\r\n\tcode\r\n\t\t1008\r\n\tdesc\r\n\t\tNo action performed.\r\n",
                    "Login\n  code\n    1008\n  desc\n    No action performed.\n", ""},
        OutlineCase{"NoTag", "Error: function X not recognised.", "", "", ""},
        OutlineCase{"TailDropped", "<a>b</a>tail", "a\r\n\tb\r\n", "a\n  b\n", ""},
        OutlineCase{"HeadIsTopLevel", "head<a>b</a>", "head\r\na\r\n\tb\r\n", "head\na\n  b\n", ""},
        OutlineCase{"AttributesAndSelfClosing", "<a x=1><b/><c>t</c></a>",
                    "a x=1\r\n\tb/\r\n\t\tc\r\n\t\t\tt\r\n", "a x=1\n  b/\n    c\n      t\n", ""},
        OutlineCase{"GtInsideText", "<a>x>y</a>", "a\r\ny\r\n", "a\ny\n", ""},
        OutlineCase{"UnmatchedClosingTags", "</a></b><c>d</c>", "c\r\nd\r\n", "c\nd\n", ""},
        OutlineCase{"DeepUnderflowStaysTopLevel", "</a></b></c><c>d</c><e/>",
                    "c\r\nd\r\ne/\r\n", "c\nd\ne/\n", ""},
        OutlineCase{"LineBreaksAndTabsIgnored", "<a>\r\n\t<b>\n x</b>\r\n</a>", "a\r\n\tb\r\n\t\tx\r\n",
                    "a\n  b\n    x\n", ""},
        OutlineCase{"BlankTagNameIsLevelError", "<a>< b>c</b></a>", "a\r\n\t b\r\n\t\tc\r\n", "a\n",
                    "Invalid level (2) for item \"b\""},
        OutlineCase{"SiblingAfterClose", "<r><a>1</a>mid<b/></r>", "r\r\n\ta\r\n\t\t1\r\n\tmid\r\n\tb/\r\n",
                    "r\n  a\n    1\n  mid\n  b/\n", ""},
        OutlineCase{"TrailingBlanksKept", "<a>x  <b/></a>", "a\r\n\tx  \r\n\tb/\r\n", "a\n  x  \n  b/\n", ""},
        OutlineCase{"BlanksAfterGtRemoved", "<a>   x</a>", "a\r\n\tx\r\n", "a\n  x\n", ""},
        OutlineCase{"CommentOpensLevel", "<!-- c --><a/>", "!-- c --\r\n\ta/\r\n", "!-- c --\n  a/\n", ""},
        OutlineCase{"DeclarationOnly", "<?xml version=\"1.0\"?>", "", "", ""},
        // A "<" with no ">" after it must end the scan; the rest is shown.
        OutlineCase{"CutInsideTag", "<a><b>text</b><c attr=", "a\r\n\tb\r\n\t\ttext\r\n\t<c attr=\r\n",
                    "a\n  b\n    text\n  <c attr=\n", ""},
        OutlineCase{"OnlyOpenBracket", "a<b", "a<b\r\n", "a<b\n", ""},
        OutlineCase{"GtBeforeLt", "x>y<a>", "\r\n\ty\r\n\ta\r\n", "\n  y\n  a\n", ""},
        OutlineCase{"LoneLtAtEnd", "<a>b<", "a\r\n\tb<\r\n", "a\n  b<\n", ""},
        OutlineCase{"EmptyText", "", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A character that normalising removes, at every place of a text (across
// the eight-byte steps the check for it reads in): outlining the caller's
// text as shared gives what outlining a normalised copy gives.
class NormalisingCheckTest : public testing::TestWithParam<char> {};

TEST_P(NormalisingCheckTest, SharedTextOutlinesAsANormalisedCopy) {
  const std::string base = "<r><ab>x</ab><cd>yy</cd><e>z</e><f/></r>";
  // Runs to size() inclusive, so the character is also appended at the end. The base has 40
  // characters and the input 41, one more than five steps of eight, so the last place falls into
  // the remainder.
  for (std::size_t at = 0; at <= base.size(); ++at) {
    const std::string input = base.substr(0, at) + GetParam() + base.substr(at);
    core::OutlineTree copied;
    // Flattening and loading serves as the reference, as it does not share the caller's text.
    const auto copiedError = copied.Load(core::FlattenXml(input));
    const auto held = std::make_shared<const std::string>(input);
    core::OutlineTree shared;
    const auto sharedError = shared.Outline(held, *held);
    EXPECT_EQ(sharedError.value_or(""), copiedError.value_or("")) << "at " << at;
    EXPECT_EQ(shared.Dump(), copied.Dump()) << "at " << at;
  }
}

// Test names may hold only letters, digits and underscores, so the character's code is used, such
// as 13 for a carriage return.
INSTANTIATE_TEST_SUITE_P(Characters, NormalisingCheckTest, testing::Values('\r', '\n', '\t', ' '),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)); });

// The widest caption is the first of the widest by the summed advances,
// however the advances and indentation make long captions narrow or deep
// ones wide.
struct WidestCase {
  const char* name;
  // Added to the width once for each level of the node.
  int indentation;
  std::vector<std::pair<char, int>> advances;  // the rest are 5
};

class WidestCaptionTest : public testing::TestWithParam<WidestCase> {};

TEST_P(WidestCaptionTest, FirstOfTheWidest) {
  const auto& p = GetParam();
  std::array<int, 256> advance;
  advance.fill(5);
  // A plain char may be signed, and a byte above 127 would then index before the table; the same
  // cast is needed when summing.
  for (const auto& [c, width] : p.advances) advance[static_cast<unsigned char>(c)] = width;
  core::OutlineTree tree;
  ASSERT_FALSE(tree.Outline("<r><mm>iiiiiiii</mm><q><w>ww</w></q><mm>iiiiiiii</mm><lllll/></r>"));
  core::OutlineTree::Widest expected;
  for (int node = 0; node < tree.NodeCount(); ++node) {
    int width = tree.Level(node) * p.indentation;
    for (const char c : tree.Caption(node)) width += advance[static_cast<unsigned char>(c)];
    // Strictly greater keeps the earliest node among equals. The test for a negative node lets the
    // first one in even if its width is 0.
    if (expected.node < 0 || width > expected.width) expected = {node, width};
  }
  const core::OutlineTree::Widest widest = tree.WidestCaption(advance, p.indentation);
  EXPECT_EQ(widest.node, expected.node);
  EXPECT_EQ(widest.width, expected.width);
}

// With even advances the eight letters i make 40 and the first such node wins. LongButNarrow cuts
// them to 8, so "lllll/" wins with 30. In DeepWins "ww" at level 3 gives 3 * 40 + 10 = 130 against
// 2 * 40 + 8 = 88. In TieGoesToTheFirst "lllll/" reaches 5 * 7 + 5 = 40 as well and still loses to
// the earlier node.
INSTANTIATE_TEST_SUITE_P(
    Cases, WidestCaptionTest,
    testing::Values(WidestCase{"Even", 0, {}}, WidestCase{"Indented", 20, {}},
                    WidestCase{"LongButNarrow", 0, {{'i', 1}}}, WidestCase{"DeepWins", 40, {{'i', 1}}},
                    WidestCase{"WideLetter", 0, {{'w', 30}}}, WidestCase{"SomeZero", 0, {{'i', 0}, {'m', 0}}},
                    WidestCase{"TieGoesToTheFirst", 0, {{'l', 7}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutlineTreeTest, NavigationAndRemovingTheFirstTopLevelNode) {
  core::OutlineTree tree;
  ASSERT_FALSE(tree.Load(core::FlattenXml("<a><b>1</b><c></c></a><d><e></e></d>tail<f></f>")).has_value());
  // The loose text "tail" is a top-level node of its own, beside a, d and f.
  ASSERT_EQ(tree.TopLevelCount(), 4);
  const int a = tree.TopLevel(0);
  EXPECT_EQ(tree.Caption(a), "a");
  ASSERT_EQ(tree.ChildCount(a), 2);
  const int c = tree.Child(a, 1);
  EXPECT_EQ(tree.Caption(c), "c");
  EXPECT_EQ(tree.Parent(c), a);
  // Row is the place among the siblings, counted from 0.
  EXPECT_EQ(tree.Row(c), 1);

  tree.RemoveFirstTopLevel();
  ASSERT_EQ(tree.TopLevelCount(), 3);
  EXPECT_EQ(tree.Dump(), "d\n  e\ntail\nf\n");
  // Asked for again because removal renumbers the nodes: numbers taken before it, such as a and c,
  // no longer fit.
  const int d = tree.TopLevel(0);
  EXPECT_EQ(tree.Caption(tree.Child(d, 0)), "e");
  EXPECT_EQ(tree.Parent(tree.Child(d, 0)), d);

  for (int i = 0; i < 3; ++i) tree.RemoveFirstTopLevel();
  EXPECT_EQ(tree.NodeCount(), 0);
  tree.RemoveFirstTopLevel();  // nothing left: no effect
  EXPECT_EQ(tree.TopLevelCount(), 0);
}

TEST(OutlineTreeTest, LargeFlatReplyIsLinear) {
  std::string reply = "<r>";
  for (int i = 0; i < 200000; ++i) reply += "<p><id>" + std::to_string(i) + "</id></p>";
  reply += "</r>";
  core::OutlineTree tree;
  ASSERT_FALSE(tree.Load(core::FlattenXml(reply)).has_value());
  // Each record gives three nodes, p, id and the number as text, and r adds one. Only counts are
  // asserted; a load that is not linear would show in the running time.
  EXPECT_EQ(tree.NodeCount(), 1 + 200000 * 3);
  EXPECT_EQ(tree.ChildCount(tree.TopLevel(0)), 200000);
}

// Gives depth + 1 nodes when inner is plain text: one for each tag and one for the text.
std::string Nested(int depth, const std::string& inner) {
  std::string xml;
  for (int i = 0; i < depth; ++i) xml += "<a>";
  xml += inner;
  for (int i = 0; i < depth; ++i) xml += "</a>";
  return xml;
}

// Every depth up to the last level keeps its outline exactly; deeper nesting is
// put at the last level, counted, and stays linear in size.
class DeepOutlineTest : public testing::TestWithParam<int> {};
TEST_P(DeepOutlineTest, ExactUpToTheLastLevelBoundedBelowIt) {
  const int depth = GetParam();
  core::OutlineTree tree;
  ASSERT_FALSE(tree.Outline(Nested(depth, "x")).has_value());
  ASSERT_EQ(tree.NodeCount(), depth + 1);
  const int last = core::OutlineTree::kMaxLevel;
  // The nodes form a single chain, so node number and true level are the same until the limit
  // holds the level back.
  for (int node = 0; node <= depth; ++node) ASSERT_EQ(tree.Level(node), std::min(node, last)) << node;
  EXPECT_EQ(tree.DeepNodes(), std::max(0, depth - last));
  const std::string dump = tree.Dump();
  // A line is at most 2 * last blanks, a caption of one character and a line break, which is
  // within 2 * last + 3. Without the limit the indentation alone at depth 100000 would come to
  // about ten thousand million bytes.
  EXPECT_LE(dump.size(), static_cast<std::size_t>(depth + 1) * (2 * last + 3));
  if (depth <= last) {
    EXPECT_EQ(tree.DepthNote(), "");
    std::string expected;
    for (int level = 0; level < depth; ++level) expected += std::string(2 * level, ' ') + "a\n";
    EXPECT_EQ(dump, expected + std::string(2 * depth, ' ') + "x\n");
  } else {
    // "down to" counts levels from 1, so depth 257 gives "1 node" and "down to 258". The 256 is
    // spelled out here while last comes from kMaxLevel; a new limit means changing this text and
    // the depths below.
    EXPECT_EQ(tree.DepthNote(), std::to_string(depth - last) + (depth - last == 1 ? " node" : " nodes") +
                                    " nested deeper than 256 levels (down to " + std::to_string(depth + 1) +
                                    ") shown at level 256");
  }
}
// 255, 256 and 257 lie on both sides of the limit, and 257 also reaches the singular "node".
INSTANTIATE_TEST_SUITE_P(Depths, DeepOutlineTest, testing::Values(1, 255, 256, 257, 100000),
                         [](const auto& info) { return "Depth" + std::to_string(info.param); });

}  // namespace

namespace {

struct FindCase {
  const char* name;
  std::string input;
  std::string needle;
  bool caseSensitive;
  std::vector<int> nodes;
};
// GoogleTest finds this overload by the argument's type and prints the case name on a failure
// instead of the raw contents.
void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

class OutlineFindTest : public testing::TestWithParam<FindCase> {};

// Nodes: 0 r, 1 a, 2 "Smith", 3 b x="smith", 4 "smithsmith", 5 c, 6 "mi", 7 d, 8 "th"
TEST_P(OutlineFindTest, FindsNodesInOrder) {
  const auto& p = GetParam();
  core::OutlineTree tree;
  ASSERT_FALSE(tree.Load(core::FlattenXml(p.input)).has_value());
  // Node numbers follow document order, so the result is compared as an ordered list.
  EXPECT_EQ(tree.FindNodes(p.needle, p.caseSensitive), p.nodes);
}

// Shared by most rows, so adding or moving an element here shifts the node numbers they expect.
const std::string kFindInput = "<r><a>Smith</a><b x=\"smith\">smithsmith</b><c>mi</c><d>th</d></r>";

// Captions are searched one at a time: "c>mi" spans a tag and its text and finds nothing. "ith"
// occurs twice in "smithsmith", yet node 4 is listed once. An empty needle finds no node instead
// of every node.
INSTANTIATE_TEST_SUITE_P(
    Rows, OutlineFindTest,
    testing::Values(
        FindCase{"AnyCase", kFindInput, "SMITH", false, {2, 3, 4}},
        FindCase{"MatchCase", kFindInput, "smith", true, {3, 4}},
        FindCase{"TagNames", kFindInput, "b", false, {3}},
        FindCase{"OneNodeOnceForSeveralMatches", kFindInput, "ith", false, {2, 3, 4}},
        FindCase{"CapitalInTheMiddle", kFindInput, "mITh", false, {2, 3, 4}},
        FindCase{"TagAndTextTogetherIsNoMatch", kFindInput, "c>mi", false, {}},
        FindCase{"ShortCaptionAtTheEnd", kFindInput, "th", true, {2, 3, 4, 8}},
        FindCase{"None", kFindInput, "jones", false, {}},
        FindCase{"EmptyNeedle", kFindInput, "", false, {}},
        FindCase{"EmptyTree", "", "a", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutlineFindAfterRemovalTest, NumbersFollowTheRemainingNodes) {
  core::OutlineTree tree;
  ASSERT_FALSE(tree.Load(core::FlattenXml("<a>x</a><b>x</b>")).has_value());
  EXPECT_EQ(tree.FindNodes("x", true), (std::vector<int>{1, 3}));
  tree.RemoveFirstTopLevel();
  // Before the removal a is 0, its text 1, b 2 and its text 3. Removing a takes its child along,
  // so b becomes 0 and its text 1.
  EXPECT_EQ(tree.FindNodes("x", true), (std::vector<int>{1}));
}

}  // namespace

namespace {

// The outline written as it is read says exactly what the tree's dump says:
// the same lines, the same error after the same lines, the same depth note.
struct WrittenRow {
  const char* name;
  std::string text;
};
void PrintTo(const WrittenRow& row, std::ostream* os) { *os << row.name; }

class WriteOutlineTest : public testing::TestWithParam<WrittenRow> {};

// The tree is the reference, so the rows need no expected output. This holds for failing texts
// too: the lines written before the error must match what the tree kept.
TEST_P(WriteOutlineTest, SaysWhatTheTreeSays) {
  const std::string& text = GetParam().text;
  OutlineTree tree;
  const auto error = tree.Outline(text);
  std::ostringstream fromTree, written;
  tree.Dump(fromTree);
  const OutlineWritten streamed = WriteOutline(text, written);
  EXPECT_EQ(written.str(), fromTree.str());
  // Compares the optional values themselves, so no error and an empty message would count as
  // different.
  EXPECT_EQ(streamed.error, error);
  EXPECT_EQ(streamed.deepNodes, tree.DeepNodes());
  EXPECT_EQ(streamed.DepthNote(), tree.DepthNote());
}

// Numbers the tags, unlike the overload above, so a line written at the wrong place shows in the
// comparison. The closing tags run backwards to match.
std::string Nested(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "<a" + std::to_string(i) + ">";
  text += "x";
  for (int i = levels - 1; i >= 0; --i) text += "</a" + std::to_string(i) + ">";
  return text;
}

// Nested(300) puts its text at level 300, so levels 257 to 300, 44 nodes, lie beyond the limit and
// both ways must count and note them alike. NeedsNormalising has line breaks and TABs both between
// tags and inside text, and the last row has a "<" within CDATA.
INSTANTIATE_TEST_SUITE_P(
    Texts, WriteOutlineTest,
    testing::Values(
        WrittenRow{"Reply", "<findpatient><code>0</code><patient><surname>Smith</surname><forename>Ed</forename>"
                            "</patient><patient><surname>Jones</surname></patient></findpatient>"},
        WrittenRow{"NeedsNormalising", "<a>\r\n\t<b>  one</b>\n  <c x=\"1\">two\tthree</c></a>"},
        WrittenRow{"Attributes", "<a k=\"v\" j='w'><b/><c></c></a>"},
        WrittenRow{"CutInsideATag", "<a><b>text</b><c attr=\"1"},
        WrittenRow{"TextOnly", "just text"},
        WrittenRow{"Empty", ""},
        WrittenRow{"SeveralRoots", "<a>1</a><b>2</b>"},
        WrittenRow{"LeadingBlanksAsLevels", "<a>   deep text</a>"},
        WrittenRow{"DeeperThanTheLimit", Nested(300)},
        WrittenRow{"CommentsAndDeclaration", "<?xml version=\"1.0\"?><!-- c --><a><![CDATA[x<y]]></a>"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
