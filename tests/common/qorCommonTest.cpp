#include <gtest/gtest.h>

#include <string>

#include "common/qorCommon.h"

using namespace qor;

namespace {

struct IntCase {
  const char* name;
  std::string text;
  std::int32_t expected;
};
class QorStrToIntTest : public testing::TestWithParam<IntCase> {};
TEST_P(QorStrToIntTest, Reads) { EXPECT_EQ(qor::QorStrToInt(GetParam().text), GetParam().expected); }
// Unreadable or overflowing text gives 0, so a caller can't tell it from a real "0". Hex digits
// after $, x or 0x are taken as a 32-bit pattern: $FFFFFFFF has all bits set and gives -1,
// $80000000 gives INT32_MIN. Nine digits are too many in $100000000, but not in $000000001, since
// leading zeros don't count. A sign stands before the prefix, as in "-$10", which is -16.
INSTANTIATE_TEST_SUITE_P(Cases, QorStrToIntTest,
    testing::Values(IntCase{"Plain", "42", 42},
                    IntCase{"Trimmed", " \t42\r\n", 42},
                    IntCase{"Plus", "+7", 7},
                    IntCase{"Minus", "-7", -7},
                    IntCase{"Max", "2147483647", 2147483647},
                    IntCase{"Min", "-2147483648", INT32_MIN},
                    IntCase{"AboveMax", "2147483648", 0},
                    IntCase{"BelowMin", "-2147483649", 0},
                    IntCase{"Huge", "99999999999999999999", 0},
                    IntCase{"Dollar", "$1F", 31},
                    IntCase{"DollarLower", "$ff", 255},
                    IntCase{"XPrefix", "x10", 16},
                    IntCase{"ZeroXPrefix", "0x10", 16},
                    IntCase{"ZeroXUpper", "0X1a", 26},
                    IntCase{"HexAllOnes", "$FFFFFFFF", -1},
                    IntCase{"HexHighBit", "$80000000", INT32_MIN},
                    IntCase{"HexLeadingZerosNotSignificant", "$000000001", 1},
                    IntCase{"HexNineDigits", "$100000000", 0},
                    IntCase{"NegativeHex", "-$10", -16},
                    IntCase{"PrefixOnly", "$", 0},
                    IntCase{"ZeroXOnly", "0x", 0},
                    IntCase{"Empty", "", 0},
                    IntCase{"Blanks", "   ", 0},
                    IntCase{"SignOnly", "-", 0},
                    IntCase{"Letters", "abc", 0},
                    IntCase{"TrailingGarbage", "12a", 0},
                    IntCase{"InnerBlank", "1 2", 0},
                    IntCase{"Decimal", "1.5", 0},
                    IntCase{"DoubleSign", "--1", 0},
                    IntCase{"Zero", "0", 0},
                    IntCase{"LeadingZeros", "007", 7}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds STX and the fields with an FS between them, so an empty field keeps its place: "1", "",
// "f" gives STX 1 FS FS f. No ETX or closing FS is added; tests that want one append it
// themselves.
std::string Frame(std::initializer_list<std::string> fields) {
  std::string frame(1, STX);
  bool first = true;
  for (const auto& f : fields) {
    if (!first) frame += FS;
    frame += f;
    first = false;
  }
  return frame;
}

TEST(TQORMessageTest, ParsesTheConsoleFrame) {
  TQORMessage m;
  m.Parse(Frame({"000001", "u", "Login", "XML;abc"}));
  EXPECT_EQ(m.MessageId, "000001");
  EXPECT_EQ(m.ServiceUrl, "u");
  EXPECT_EQ(m.FunctionName, "Login");
  ASSERT_EQ(m.ParamCount, 1);
  ASSERT_EQ(m.Params.size(), 1u);
  EXPECT_EQ(m.Params[0].ParamType, TQORParamType::XML);
  EXPECT_EQ(m.Params[0].Value, "abc");
  EXPECT_EQ(m.Params[0].IntValue, 0);
}

TEST(TQORMessageTest, EmptyUrlAndStrayControlCharacters) {
  TQORMessage m;
  // The literal is split after \x03 because a hex escape takes in all hex digits that follow, and
  // "b" and "c" are such digits. Both control characters vanish from inside the value, leaving
  // "abc".
  m.Parse(Frame({"000001", "", "Login", "XML;a\x03" "b\x02" "c"}) + ETX);
  EXPECT_EQ(m.ServiceUrl, "");
  EXPECT_EQ(m.FunctionName, "Login");
  ASSERT_EQ(m.ParamCount, 1);
  EXPECT_EQ(m.Params[0].Value, "abc");
}

TEST(TQORMessageTest, FieldsAreNotTrimmed) {
  TQORMessage m;
  m.Parse(Frame({" 1 ", " u ", " Login "}));
  EXPECT_EQ(m.MessageId, " 1 ");
  EXPECT_EQ(m.ServiceUrl, " u ");
  EXPECT_EQ(m.FunctionName, " Login ");
  // Three fields are the least a frame needs; parameters begin with the fourth.
  EXPECT_EQ(m.ParamCount, 0);
  EXPECT_TRUE(m.Params.empty());
}

struct ParamCase {
  const char* name;
  std::string field;
  TQORParamType type;
  std::int32_t intValue;
  std::string value;
};
class ParamFieldTest : public testing::TestWithParam<ParamCase> {};
TEST_P(ParamFieldTest, Reads) {
  const auto& p = GetParam();
  TQORMessage m;
  // The second parameter shows that the field under test, even when empty or malformed, neither
  // swallows its neighbour nor loses its own place.
  m.Parse(Frame({"1", "u", "f", p.field, "XML;tail"}));
  ASSERT_EQ(m.ParamCount, 2);
  ASSERT_EQ(m.Params.size(), 2u);
  EXPECT_EQ(m.Params[0].ParamType, p.type);
  EXPECT_EQ(m.Params[0].IntValue, p.intValue);
  EXPECT_EQ(m.Params[0].Value, p.value);
  EXPECT_EQ(m.Params[1].Value, "tail");
}
// The type is the text before the first semicolon, compared without regard to case but not
// trimmed, so " xml" is unknown. An Integer fills only IntValue and leaves Value empty. XML and
// String fill only Value. An unknown type fills Value and also tries to read a number: "foo;12"
// gives 12 and "12", while "Real;1.5" gives 0 and "1.5".
INSTANTIATE_TEST_SUITE_P(Cases, ParamFieldTest,
    testing::Values(ParamCase{"XmlEmpty", "XML;", TQORParamType::XML, 0, ""},
                    ParamCase{"XmlNoSemicolon", "xml", TQORParamType::XML, 0, ""},
                    ParamCase{"IntegerTrimmed", "Integer; 42 ", TQORParamType::Integer, 42, ""},
                    ParamCase{"IntegerMalformed", "integer;abc", TQORParamType::Integer, 0, ""},
                    ParamCase{"IntegerHex", "INTEGER;$1F", TQORParamType::Integer, 31, ""},
                    ParamCase{"StringKeepsSemicolons", "String;a;b", TQORParamType::String, 0, "a;b"},
                    ParamCase{"UnknownReal", "Real;1.5", TQORParamType::Unknown, 0, "1.5"},
                    ParamCase{"UnknownInteger", "foo;12", TQORParamType::Unknown, 12, "12"},
                    ParamCase{"TypeNotTrimmed", " xml;a", TQORParamType::Unknown, 0, "a"},
                    ParamCase{"EmptyField", "", TQORParamType::Unknown, 0, ""},
                    ParamCase{"ValueNotTrimmed", "XML; a ", TQORParamType::XML, 0, " a "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TQORMessageTest, TrailingFsAddsNoParameter) {
  TQORMessage m;
  m.Parse(Frame({"1", "u", "f", "XML;a"}) + FS);
  EXPECT_EQ(m.ParamCount, 1);
  // Starting from a fresh message keeps the parameter of the first frame from affecting the count
  // of the second.
  m = TQORMessage{};
  m.Parse(Frame({"1", "u", "f"}));
  EXPECT_EQ(m.ParamCount, 0);
}

TEST(TQORMessageTest, LineBreakInValueSplitsTheParameter) {
  TQORMessage m;
  // A line break ends a field just as FS does. The "b" after it becomes a parameter of its own,
  // and having no semicolon it gets an unknown type and an empty value. A value with line breaks
  // therefore doesn't come through a request whole.
  m.Parse(Frame({"1", "u", "f", "XML;a\r\nb"}));
  ASSERT_EQ(m.ParamCount, 2);
  EXPECT_EQ(m.Params[0].Value, "a");
  EXPECT_EQ(m.Params[1].ParamType, TQORParamType::Unknown);
  EXPECT_EQ(m.Params[1].Value, "");
}

TEST(TQORMessageTest, NulEndsTheFrame) {
  TQORMessage m;
  // The length 7 takes in the NUL and the "b" behind it; parsing stops at the NUL, so "b" is lost.
  m.Parse(Frame({"1", "u", "f", std::string("XML;a\0b", 7)}));
  ASSERT_EQ(m.ParamCount, 1);
  EXPECT_EQ(m.Params[0].Value, "a");
}

struct ShortFrameCase {
  const char* name;
  std::string frame;
  std::string error;
  std::string messageId, serviceUrl;
};
class ShortFrameTest : public testing::TestWithParam<ShortFrameCase> {};
// Parse stores the fields one after the other and throws at the first that is missing, so those
// before it stay set: with "id" and "url" the error names index 2, yet MessageId and ServiceUrl
// are filled. A caller that catches the error holds a partly filled message.
TEST_P(ShortFrameTest, FailsWithListIndexError) {
  const auto& p = GetParam();
  TQORMessage m;
  try {
    m.Parse(p.frame);
    FAIL() << "no error";
  } catch (const qor::QorError& e) {
    EXPECT_STREQ(e.what(), p.error.c_str());
  }
  EXPECT_EQ(m.MessageId, p.messageId);
  EXPECT_EQ(m.ServiceUrl, p.serviceUrl);
  EXPECT_EQ(m.ParamCount, 0);
}
// The number in the message is the index of the first missing field, counted from 0; a lone STX
// counts as no field.
INSTANTIATE_TEST_SUITE_P(Cases, ShortFrameTest,
    testing::Values(ShortFrameCase{"Empty", "", "List index out of bounds (0)", "", ""},
                    ShortFrameCase{"OnlyStx", "\x02", "List index out of bounds (0)", "", ""},
                    ShortFrameCase{"OneField", "\x02" "id", "List index out of bounds (1)", "id", ""},
                    ShortFrameCase{"TwoFields", "\x02" "id\x1Curl", "List index out of bounds (2)", "id", "url"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FunctionListTest, HoldsTheCatalogueInOrder) {
  // Fills the shared list, so it has to run before the list is read.
  qor::InitFunctionList();
  ASSERT_EQ(FunctionList.Count(), 25);
  EXPECT_EQ(FunctionList.Line(0), "Login=(XML:1):1");
  EXPECT_EQ(FunctionList.Line(24), "GetTimeoutValue=(XML:1):1");
  EXPECT_EQ(FunctionList.IndexOfName("login"), 0);
  EXPECT_EQ(FunctionList.IndexOfName("eBizCount"), 9);
  EXPECT_EQ(FunctionList.IndexOfName("FindDocument"), -1);
  // 15 characters of the first entry and its CR LF make 17. The last entry has no line end after
  // it.
  EXPECT_EQ(qor::FunctionCatalogueText().substr(0, 17), "Login=(XML:1):1\r\n");
  EXPECT_NE(qor::FunctionCatalogueText().back(), '\n');
}

TEST(ReplyHookTest, DispatchReachesOnReplyOnlyWhenBound) {
  std::string received;
  OnReply = nullptr;
  qor::DispatchReply("dropped");  // no crash
  OnReply = [&](const std::string& frame) { received = frame; };
  qor::DispatchReply("f1");
  EXPECT_EQ(received, "f1");
  // The function bound above holds a reference to the local text, which is gone once the test
  // returns; left bound, a later reply would write into it.
  OnReply = nullptr;
}

TEST(FrameTest, BuildsTheConsoleFrameThatParses) {
  const std::string frame = BuildRequestFrame("http://h/x", "Login", "<login/>");
  // The request gets the message id 000001, the prefix "XML;" before its data and no ETX at the
  // end.
  EXPECT_EQ(frame, "\x02" "000001\x1Chttp://h/x\x1CLogin\x1CXML;<login/>");
  TQORMessage m;
  m.Parse(frame);
  EXPECT_EQ(m.ServiceUrl, "http://h/x");
  EXPECT_EQ(m.FunctionName, "Login");
  ASSERT_EQ(m.ParamCount, 1);
  EXPECT_EQ(m.Params[0].Value, "<login/>");
}

TEST(FrameTest, ReplyDataIsTheThirdFieldWithoutEtx) {
  EXPECT_EQ(ReplyDataOf("\x02" "000001\x1CLogout\x1C<a>\r\n</a>\x03"), "<a>\r\n</a>");
  // Only the third field counts, so "b" is dropped here. In the next line no FS parts the two, and
  // both ETX are removed, giving "ab".
  EXPECT_EQ(ReplyDataOf("\x02" "1\x1C" "f\x1C" "a\x1C" "b\x03"), "a");
  EXPECT_EQ(ReplyDataOf("\x02" "1\x1C" "f\x1C" "a\x03" "b\x03"), "ab");
}

class TakeReplyDataTest : public testing::TestWithParam<std::string> {};

// Taking the reply data out of a frame in place gives what ReplyDataOf gives.
TEST_P(TakeReplyDataTest, GivesWhatReplyDataOfGives) {
  // A copy, because TakeReplyData changes the frame it is given and the untouched one is still
  // needed for comparison.
  std::string frame = GetParam();
  TakeReplyData(frame);
  EXPECT_EQ(frame, ReplyDataOf(GetParam()));
}

// A view of the reply data, where one can be had, reads as ReplyDataOf; it
// is had whenever no ETX but the closing one is in the data.
TEST_P(TakeReplyDataTest, ViewGivesWhatReplyDataOfGives) {
  const std::optional<std::string_view> view = ReplyDataView(GetParam());
  const std::string data = ReplyDataOf(GetParam());
  std::string field = GetParam();
  // Without an FS the inner find gives npos, and npos + 1 wraps to 0; the outer find then starts
  // at the beginning and gives npos too, so the field comes out empty.
  const std::size_t second = field.find('\x1C', field.find('\x1C') + 1);
  field = second == std::string::npos ? std::string() : field.substr(second + 1);
  field = field.substr(0, field.find('\x1C'));
  // Takes off one closing ETX at most. An ETX still left, as in "a", ETX, "b", would have to be
  // cut out of the middle, which a view of unbroken text can't do, so no view is expected then.
  if (!field.empty() && field.back() == '\x03') field.pop_back();
  EXPECT_EQ(view.has_value(), field.find('\x03') == std::string::npos);
  if (view) {
    EXPECT_EQ(std::string(*view), data);
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, TakeReplyDataTest,
                         testing::Values(std::string("\x02" "000001\x1CLogout\x1C<a>\r\n</a>\x03"),
                                         std::string("\x02" "1\x1C" "f\x1C" "a\x1C" "b\x03"),
                                         std::string("\x02" "1\x1C" "f\x1C" "a\x03" "b\x03"),
                                         std::string("\x02" "1\x1C" "f\x1C\x03\x03" "x\x03"),
                                         std::string("\x02" "1\x1C" "f\x1C"), std::string("\x02" "1\x1C" "f"),
                                         std::string(), std::string("\x1C\x1C" "data")));

TEST(FrameTest, ReplyFrameRoundTrips) {
  // Unlike a parameter of a request, the data of a reply keeps its line breaks.
  const std::string frame = BuildReplyFrame("000042", "Logout", "<a>\r\n</a>");
  EXPECT_EQ(frame, "\x02" "000042\x1CLogout\x1C<a>\r\n</a>\x03");
  EXPECT_EQ(ReplyDataOf(frame), "<a>\r\n</a>");
  EXPECT_EQ(ReplyMessageIdOf(frame), "000042");
}

struct ErrorDocumentCase {
  const char* name;
  std::string function;
  int code;
  std::string failure, document;
};
class ErrorDocumentTest : public testing::TestWithParam<ErrorDocumentCase> {};
// The text after the colon keeps its leading blank, and without a colon the whole failure text is
// the description. The result must also be recognised as a worker error, which ties the building
// to the recognising: a change to one needs the other.
TEST_P(ErrorDocumentTest, DescriptionIsTheTextAfterTheFirstColon) {
  const auto& p = GetParam();
  const std::string document = ErrorDocument(p.function, p.code, p.failure);
  EXPECT_EQ(document, "<?xml version=\"1.0\" encoding=\"utf-8\" ?>" + p.document);
  EXPECT_TRUE(IsWorkerErrorReply(document, p.function));
}
// & and < are escaped wherever they stand, also in the function name, but > only where it follows
// "]]". So "a]]>b]>c" becomes "a]]&gt;b]>c".
INSTANTIATE_TEST_SUITE_P(Cases, ErrorDocumentTest,
    testing::Values(
        ErrorDocumentCase{"Plain", "Login", 1008, "Error: No action performed.", "<Login><code>1008</code><desc> No action performed.</desc></Login>"},
        ErrorDocumentCase{"LaterColonsKept", "Logout", 1009, "Error: a: b", "<Logout><code>1009</code><desc> a: b</desc></Logout>"},
        ErrorDocumentCase{"NoColon", "X", 1009, "plain", "<X><code>1009</code><desc>plain</desc></X>"},
        ErrorDocumentCase{"Escaped", "A<&>B", 1008, "Error: a<b&c>d", "<A&lt;&amp;>B><code>1008</code><desc> a&lt;b&amp;c>d</desc></A&lt;&amp;>B>"},
        ErrorDocumentCase{"CDataEndEscaped", "X", 1009, "Error: a]]>b]>c", "<X><code>1009</code><desc> a]]&gt;b]>c</desc></X>"}),
    [](const auto& info) { return std::string(info.param.name); });

// A worker error is either the plain "not recognised" text or a document with the XML declaration,
// the function's name as root in its own case, and code 1008 or 1009 in these examples. A reply of
// the service with a lower-case root and code 0 is not taken for one, nor is a worker's document
// for another function.
TEST(WorkerErrorReplyTest, RecognisesOnlyTheWorkersOwnErrors) {
  EXPECT_TRUE(IsWorkerErrorReply("Error: function FindDocument not recognised.", "FindDocument"));
  EXPECT_TRUE(IsWorkerErrorReply(
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><Login><code>1008</code><desc> No action performed.</desc></Login>",
      "Login"));
  EXPECT_TRUE(IsWorkerErrorReply(
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><Logout><code>1009</code><desc> x</desc></Logout>", "Logout"));
  EXPECT_FALSE(IsWorkerErrorReply("<login><code>0</code></login>", "Login"));
  EXPECT_FALSE(IsWorkerErrorReply(
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><Login><code>1008</code><desc>x</desc></Login>", "Logout"));
}

TEST(CatalogueTest, EveryPositionCallsTheOperationOfItsName) {
  // Compares the characters of the two names, not their addresses.
  for (int i = 0; i < kCatalogueSize; ++i) EXPECT_STREQ(CatalogueAt(i).function, CatalogueAt(i).operation);
  // Valid positions run from 0 to kCatalogueSize - 1; the first one outside at either end must
  // throw.
  EXPECT_THROW(CatalogueAt(kCatalogueSize), qor::QorError);
  EXPECT_THROW(CatalogueAt(-1), qor::QorError);
}

}  // namespace
