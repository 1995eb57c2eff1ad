#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "core/PrivacyMask.h"

namespace {

using core::PrivacyMask;
using core::PrivacyRules;

std::unique_ptr<PrivacyMask> MaskOf(const std::string& text, const std::string& key = "test key") {
  std::string error;
  auto rules = core::ParsePrivacyRules(text, "t.rules", error);
  EXPECT_TRUE(rules) << error;
  return std::make_unique<PrivacyMask>(rules ? std::move(*rules) : PrivacyRules{}, key);
}

enum class Kind { Digit, Upper, Lower, Other };
Kind KindOf(char c) {
  if (c >= '0' && c <= '9') return Kind::Digit;
  if (c >= 'A' && c <= 'Z') return Kind::Upper;
  if (c >= 'a' && c <= 'z') return Kind::Lower;
  return Kind::Other;
}

struct PseudonymCase {
  const char* name;
  const char* value;
  bool nhs;  // a valid NHS number, which must stay one
};

class PseudonymShapeTest : public ::testing::TestWithParam<PseudonymCase> {};

TEST_P(PseudonymShapeTest, SameInputSameOutputSameShape) {
  auto mask = MaskOf("");
  const std::string value = GetParam().value;
  const std::string out = mask->Pseudonym(value);
  EXPECT_EQ(out, mask->Pseudonym(value)) << "not repeatable";
  EXPECT_NE(out, value);
  ASSERT_EQ(out.size(), value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    EXPECT_EQ(KindOf(out[i]), KindOf(value[i])) << out << " at " << i;
    if (KindOf(value[i]) == Kind::Other) {
      EXPECT_EQ(out[i], value[i]);
    }
  }
  std::string digits;
  for (char c : out)
    if (KindOf(c) == Kind::Digit) digits += c;
  if (GetParam().nhs) {
    EXPECT_TRUE(core::ValidNhsNumber(digits)) << out;
  }
  auto other = MaskOf("", "another key");
  EXPECT_NE(other->Pseudonym(value), out) << "the key must matter";
}

INSTANTIATE_TEST_SUITE_P(
    Values, PseudonymShapeTest,
    ::testing::Values(PseudonymCase{"Surname", "Smith", false}, PseudonymCase{"Hyphenated", "O'Neil-Brown", false},
                      PseudonymCase{"PatientId", "P0000001", false}, PseudonymCase{"NhsNumber", "9434765919", true},
                      PseudonymCase{"NhsNumberGrouped", "943 476 5919", true},
                      PseudonymCase{"NhsNumberOther", "4010232137", true}, PseudonymCase{"OneDigit", "7", false},
                      PseudonymCase{"WithBlanksAround", "  Peter ", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PseudonymTest, ManyNhsNumbersStayValid) {
  auto mask = MaskOf("");
  int valid = 0;
  for (long long n = 9'000'000'000; valid < 200; ++n) {
    const std::string v = std::to_string(n);
    if (!core::ValidNhsNumber(v)) continue;
    ++valid;
    EXPECT_TRUE(core::ValidNhsNumber(mask->Pseudonym(v))) << v;
  }
}

TEST(PseudonymTest, LetterOutsideAsciiBecomesOneLetter) {
  auto mask = MaskOf("");
  const std::string out = mask->Pseudonym("Zo\xC3\xAB");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(KindOf(out[0]), Kind::Upper);
  EXPECT_EQ(KindOf(out[2]), Kind::Lower);
}

struct ShiftCase {
  const char* name;
  const char* value;
  int low, high;
  bool date;
};

class DateShiftTest : public ::testing::TestWithParam<ShiftCase> {};

long long DayNumber(const std::string& iso) {
  // Days since 0000-03-01 is enough to compare two dates.
  int y = std::stoi(iso.substr(0, 4)), m = std::stoi(iso.substr(5, 2)), d = std::stoi(iso.substr(8, 2));
  if (m <= 2) {
    --y;
    m += 12;
  }
  return 365LL * y + y / 4 - y / 100 + y / 400 + (153 * (m - 3) + 2) / 5 + d;
}

TEST_P(DateShiftTest, WithinRangeAndValid) {
  auto mask = MaskOf("");
  const auto& c = GetParam();
  const auto out = mask->ShiftDate(c.value, c.low, c.high);
  ASSERT_EQ(out.has_value(), c.date);
  if (!out) return;
  EXPECT_EQ(*out, *mask->ShiftDate(c.value, c.low, c.high));
  std::string in = c.value, shifted = *out;
  if (in[2] == '/') {
    in = in.substr(6, 4) + "-" + in.substr(3, 2) + "-" + in.substr(0, 2) + in.substr(10);
    shifted = shifted.substr(6, 4) + "-" + shifted.substr(3, 2) + "-" + shifted.substr(0, 2) + shifted.substr(10);
  }
  EXPECT_EQ(shifted.substr(10), in.substr(10)) << "what follows the date stays";
  const long long delta = DayNumber(shifted) - DayNumber(in);
  EXPECT_GE(delta, c.low) << *out;
  EXPECT_LE(delta, c.high) << *out;
  EXPECT_TRUE(mask->ShiftDate(shifted, 0, 0).has_value()) << *out << " is not a valid date";
}

INSTANTIATE_TEST_SUITE_P(
    Dates, DateShiftTest,
    ::testing::Values(ShiftCase{"Iso", "1961-07-14", 0, 30, true}, ShiftCase{"LeapDay", "2024-02-29", 1, 1, true},
                      ShiftCase{"YearEnd", "1999-12-31", 1, 400, true}, ShiftCase{"Backwards", "2000-03-01", -30, -1, true},
                      ShiftCase{"WithTime", "2024-05-06T10:11:12Z", 0, 30, true},
                      ShiftCase{"DayFirst", "31/01/1950", 0, 30, true}, ShiftCase{"NoSuchDay", "2023-02-29", 0, 30, false},
                      ShiftCase{"Month13", "2023-13-01", 0, 30, false}, ShiftCase{"Words", "yesterday", 0, 30, false},
                      ShiftCase{"LongerNumber", "2023-01-011", 0, 30, false}),
    [](const auto& info) { return std::string(info.param.name); });

const char* kRules =
    "pseudonym //nhsnumber //patientid\n"
    "pseudonym //surname //forename\n"
    "date-shift //dateofbirth 1..30d\n"
    "mask //address/*\n"
    "drop //notes\n"
    "keep //code //desc\n";

const char* kAnswer =
    "<findpatient><code>0</code><desc>OK</desc><patients><patient><patientid>P0000042</patientid>"
    "<nhsnumber>9434765919</nhsnumber><surname>Smith</surname><forename>Peter</forename>"
    "<dateofbirth>1961-07-14</dateofbirth><address><line>12 Mill Lane</line><town>Leeds</town></address>"
    "<notes>allergic to penicillin</notes><sex>M</sex></patient></patients></findpatient>";

TEST(PrivacyApplyTest, AnswerDocumentLosesEveryDetail) {
  auto mask = MaskOf(kRules);
  const std::string out = mask->Apply(kAnswer);
  for (const char* real : {"P0000042", "9434765919", "Smith", "Peter", "1961-07-14", "Mill Lane", "Leeds", "penicillin", "<notes"})
    EXPECT_EQ(out.find(real), std::string::npos) << real << " in " << out;
  EXPECT_NE(out.find("<code>0</code><desc>OK</desc>"), std::string::npos) << out;
  EXPECT_NE(out.find("<line>********</line><town>********</town>"), std::string::npos) << out;
  EXPECT_NE(out.find("<sex>M</sex>"), std::string::npos) << out;
  EXPECT_NE(out.find("<surname>" + mask->Pseudonym("Smith") + "</surname>"), std::string::npos) << out;
  EXPECT_EQ(out, mask->Apply(kAnswer)) << "the same answer masks alike";
  EXPECT_TRUE(mask->UnmatchedWarnings().empty());
}

TEST(PrivacyApplyTest, EnvelopeCarryingTheAnswerEscaped) {
  auto mask = MaskOf(kRules);
  std::string escaped;
  for (const char* p = kAnswer; *p; ++p) {
    if (*p == '<') escaped += "&lt;";
    else if (*p == '>') escaped += "&gt;";
    else escaped += *p;
  }
  const std::string envelope =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<soap:Body><FindPatientResponse xmlns=\"http://tempuri.org/StoreSrv\"><FindPatientResult>" +
      escaped + "</FindPatientResult></FindPatientResponse></soap:Body></soap:Envelope>";
  const std::string out = mask->Apply(envelope);
  for (const char* real : {"P0000042", "9434765919", "Smith", "Peter", "1961-07-14", "Leeds", "penicillin"})
    EXPECT_EQ(out.find(real), std::string::npos) << real << " in " << out;
  EXPECT_EQ(out.rfind("<?xml", 0), 0u) << out;
  EXPECT_NE(out.find("<soap:Body><FindPatientResponse xmlns=\"http://tempuri.org/StoreSrv\">"), std::string::npos)
      << "namespaces are kept in what is written: " << out;
  EXPECT_NE(out.find("&lt;surname&gt;" + mask->Pseudonym("Smith") + "&lt;/surname&gt;"), std::string::npos) << out;
}

TEST(PrivacyApplyTest, KeepWinsOverAWiderRule) {
  auto mask = MaskOf("mask //patient/*\nkeep //patient/sex\n");
  const std::string out = mask->Apply("<r><patient><surname>Smith</surname><sex>F</sex></patient></r>");
  EXPECT_EQ(out, "<r><patient><surname>********</surname><sex>F</sex></patient></r>");
}

TEST(PrivacyApplyTest, DefaultNamespaceIgnoredUnlessDeclared) {
  const std::string doc = "<r xmlns=\"urn:x\"><surname>Smith</surname></r>";
  EXPECT_EQ(MaskOf("mask //surname")->Apply(doc), "<r xmlns=\"urn:x\"><surname>********</surname></r>");
  auto strict = MaskOf("namespace x urn:x\nmask //surname\nmask //x:r/x:surname");
  EXPECT_EQ(strict->Apply(doc), "<r xmlns=\"urn:x\"><surname>********</surname></r>");
  const auto warnings = strict->UnmatchedWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "t.rules:2: warning: the privacy rule mask //surname matched nothing");
}

TEST(PrivacyApplyTest, AttributesAndDrops) {
  auto mask = MaskOf("pseudonym //patient/@id\ndrop //patient/@nhs //comment");
  const std::string out = mask->Apply("<r><patient id=\"P1\" nhs=\"9434765919\"/><comment>x</comment></r>");
  EXPECT_EQ(out, "<r><patient id=\"" + mask->Pseudonym("P1") + "\"/></r>");
}

TEST(PrivacyApplyTest, DateThatIsNoDateIsMasked) {
  auto mask = MaskOf("date-shift //dateofbirth 0..30d");
  EXPECT_EQ(mask->Apply("<p><dateofbirth>14th July</dateofbirth></p>"), "<p><dateofbirth>********</dateofbirth></p>");
}

struct Untouched {
  const char* name;
  const char* text;
  const char* result;
};
class PrivacyApplyTextTest : public ::testing::TestWithParam<Untouched> {};

TEST_P(PrivacyApplyTextTest, ComesBackAsExpected) {
  std::string text;
  if (GetParam().text) {
    text = GetParam().text;
  } else {
    for (int i = 0; i < 100000; ++i) text += "<a>";
    text += "<surname>Smith</surname>";
    for (int i = 0; i < 100000; ++i) text += "</a>";
  }
  EXPECT_EQ(MaskOf(std::string(kRules) + "mask //a//a//surname\n")->Apply(text), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PrivacyApplyTextTest,
    ::testing::Values(
        Untouched{"NotMarkup", "Function not recognised", "Function not recognised"},
        Untouched{"Empty", "", ""},
        Untouched{"NothingSelectedKeepsBytes", "<a>\n  <b x='1'>t</b>\n</a>\n", "<a>\n  <b x='1'>t</b>\n</a>\n"},
        Untouched{"BrokenMarkupWithheld", "<patient><surname>Smith</surname>", core::kWithheldText},
        Untouched{"CarriedBrokenMarkupWithheld", "<r>&lt;patient&gt;&lt;surname&gt;Smith</r>",
                  "<r>(withheld: not well-formed XML, so the privacy rules could not be applied to it)</r>"},
        // Deeper than any reader of ours goes: withheld, not walked.
        Untouched{"TooDeep", nullptr, core::kWithheldText},
        // An entity's text is in the document type, out of the rules' reach.
        Untouched{"DocumentTypeWithheld", "<!DOCTYPE r [<!ENTITY e \"Smith\">]><r><surname>&e;</surname></r>",
                  core::kWithheldText}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrivacyKeyTest, FromTheEnvironment) {
  std::string notice, error;
  ::setenv("QOR_PRIVACY_KEY", "", 1);
  EXPECT_FALSE(core::PrivacyKeyFromEnvironment(notice, error));
  EXPECT_NE(error.find("QOR_PRIVACY_KEY is set but empty"), std::string::npos);
  ::setenv("QOR_PRIVACY_KEY", "s3cret", 1);
  error.clear();
  EXPECT_EQ(core::PrivacyKeyFromEnvironment(notice, error).value_or(""), "s3cret");
  EXPECT_TRUE(notice.empty());
  ::unsetenv("QOR_PRIVACY_KEY");
  const auto a = core::PrivacyKeyFromEnvironment(notice, error);
  const auto b = core::PrivacyKeyFromEnvironment(notice, error);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_NE(notice.find("random key of this run only"), std::string::npos);
}

}  // namespace

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "core/PrivacyScan.h"

namespace {

// Pieces of an answer (an expression's value, a diff line) lose the words
// the rules replaced in any answer before.
TEST(PrivacyScrubTest, PiecesLoseLearntWords) {
  auto mask = MaskOf(kRules);
  EXPECT_EQ(mask->Scrub("expected Smith"), "expected Smith") << "nothing learnt yet";
  (void)mask->Apply(kAnswer);
  const std::string piece = mask->Scrub("expected Smith, got Smith-Jones; born 1961-07-14 in Leeds (P0000042) M");
  for (const char* real : {"Smith", "1961-07-14", "Leeds", "P0000042"})
    EXPECT_EQ(piece.find(real), std::string::npos) << real << " in " << piece;
  const std::string smith = mask->Pseudonym("Smith");
  EXPECT_NE(piece.find("expected " + smith + ", got " + smith + "-Jones"), std::string::npos) << piece;
  EXPECT_NE(piece.find("in ******** ("), std::string::npos) << piece;
  // A house number is no word to look for: sizes and times keep theirs.
  (void)mask->Apply("<p><address><line>419 Mill Lane</line></address></p>");
  EXPECT_EQ(mask->Scrub("12 ms, 419 B, Mill"), "12 ms, 419 B, ********");
  // A learnt word that is a tag's name leaves the markup whole.
  (void)mask->Apply("<p><address><line>town centre</line></address></p>");
  EXPECT_EQ(mask->Scrub("<town>Leeds centre</town>"), "<town>******** ********</town>");
}

TEST(PrivacyScrubTest, LearnOnlyChangesNothing) {
  std::string error;
  auto rules = core::ParsePrivacyRules(kRules, "t.rules", error);
  ASSERT_TRUE(rules);
  PrivacyMask mask(std::move(*rules), "k", true);
  EXPECT_EQ(mask.Scrub(kAnswer), kAnswer);
  EXPECT_EQ(mask.Scrub("Smith"), "Smith");
  bool smith = false;
  for (const auto& [real, into] : mask.LearnedValues()) smith = smith || real == "Smith";
  EXPECT_TRUE(smith);
}

TEST(PrivacyScanTest, EveryHitWithFileAndOffset) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("privacy-scan-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "a.txt", std::ios::binary) << "no patient here";
  // Past the scan's 4 MB part, across its boundary.
  std::string big((std::size_t{4} << 20) - 2, 'x');
  big += "Smith";
  big += std::string(10, '\0') + "1961-07-14";
  std::ofstream(dir / "sub" / "b.bin", std::ios::binary) << big;
  std::vector<std::string> errors;
  const auto hits = core::ScanForLeaks({dir.string(), (dir / "missing").string()},
                                          {{"Smith", "Abcde"}, {"1961-07-14", "1961-07-20"}}, errors);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].file, (dir / "sub" / "b.bin").string());
  EXPECT_EQ(hits[0].offset, (std::size_t{4} << 20) - 2);
  EXPECT_EQ(hits[0].replacement, "Abcde");
  EXPECT_EQ(hits[1].offset, (std::size_t{4} << 20) - 2 + 15);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("missing: no such file or folder"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace

namespace {

// Rules of plain paths take the one-pass path; a selector with a predicate
// makes the whole document go through the tree. Both give the same text.
TEST(PrivacyPathsTest, OnePassAndTreeAgree) {
  const std::string paths = "mask //patients//town /findpatient/patients/patient/sex //*//patient//forename\n";
  auto onePass = MaskOf(paths + kRules);
  auto tree = MaskOf(paths + kRules + "mask //nothing[@here]\n");
  const std::string answer =
      std::string(kAnswer).replace(std::string(kAnswer).find("<sex>"), 0,
                                   "<!-- c --><surname>A &amp; B &#233;</surname><patients><patient><sex>F</sex>"
                                   "<notes>x<b>y</b></notes></patient></patients>");
  const std::string a = onePass->Apply(answer), b = tree->Apply(answer);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, answer);
  EXPECT_EQ(a.find("notes"), std::string::npos) << a;
  EXPECT_NE(a.find("<sex>********</sex>"), std::string::npos) << a;
  EXPECT_TRUE(onePass->UnmatchedWarnings().empty());
  EXPECT_EQ(tree->UnmatchedWarnings().size(), 1u) << "only the predicate matched nothing";
}

}  // namespace

namespace {

// The streaming form hands out the same bytes as Apply, learns the same
// words and counts the same hits, whichever path the document takes; a
// document that fails late in the one pass yields no piece of it.
struct StreamCase {
  const char* name;
  std::string rules;
  std::string document;
};

std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::string ManyPatients(int count) {
  std::string out = "<findpatient><code>0</code><patients>";
  for (int i = 0; i < count; ++i)
    out += "<patient><patientid>P" + std::to_string(1000000 + i) + "</patientid><surname>Surname" +
           std::to_string(i % 3001) + "</surname><dateofbirth>1961-07-" + std::to_string(10 + i % 18) +
           "</dateofbirth><address><line>" + std::to_string(i % 97) + " Mill Lane</line></address></patient>";
  return out + "</patients></findpatient>";
}

std::vector<StreamCase> StreamCases() {
  const std::string rules = kRules;
  const std::string paths = "mask //patients//town /findpatient/patients/patient/sex //*//patient//forename\n";
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  deep += "<surname>Smith</surname>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  const std::string many = ManyPatients(4000);
  return {
      {"Answer", rules, kAnswer},
      {"Envelope", rules,
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
       "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><FindPatientResponse "
       "xmlns=\"http://tempuri.org/StoreSrv\"><FindPatientResult>" +
           Escaped(kAnswer) + "</FindPatientResult></FindPatientResponse></soap:Body></soap:Envelope>"},
      {"KeepWins", "mask //patient/*\nkeep //patient/sex\n",
       "<r><patient><surname>Smith</surname><sex>F</sex></patient></r>"},
      {"DefaultNamespace", "mask //surname", "<r xmlns=\"urn:x\"><surname>Smith</surname></r>"},
      {"DeclaredNamespace", "namespace x urn:x\nmask //surname\nmask //x:r/x:surname",
       "<r xmlns=\"urn:x\"><surname>Smith</surname></r>"},
      {"AttributesAndDrops", "pseudonym //patient/@id\ndrop //patient/@nhs //comment",
       "<r><patient id=\"P1\" nhs=\"9434765919\"/><comment>x</comment></r>"},
      {"NoDate", "date-shift //dateofbirth 0..30d", "<p><dateofbirth>14th July</dateofbirth></p>"},
      {"NotMarkup", rules, "Function not recognised"},
      {"Empty", rules, ""},
      {"NothingSelected", rules, "<a>\n  <b x='1'>t</b>\n</a>\n"},
      {"Broken", rules, "<patient><surname>Smith</surname>"},
      {"CarriedBroken", rules, "<r>&lt;patient&gt;&lt;surname&gt;Smith</r>"},
      {"TooDeep", rules + "mask //a//a//surname\n", deep},
      {"DocumentType", rules, "<!DOCTYPE r [<!ENTITY e \"Smith\">]><r><surname>&e;</surname></r>"},
      {"OnePassAndTree", paths + rules,
       std::string(kAnswer).replace(std::string(kAnswer).find("<sex>"), 0,
                                    "<!-- c --><surname>A &amp; B &#233;</surname><patients><patient><sex>F</sex>"
                                    "<notes>x<b>y</b></notes></patient></patients>")},
      {"Tree", paths + rules + "mask //nothing[@here]\n", kAnswer},
      // Many pieces, then the end.
      {"ManyPieces", rules, many},
      // Many pieces' worth of good markup, broken only at the very end.
      {"BrokenAtTheEnd", rules, many.substr(0, many.size() - 1)},
      {"CDataLate", rules, many.substr(0, many.size() - 24) + "<![CDATA[Smith]]>" + many.substr(many.size() - 24)},
  };
}

class PrivacyApplyToTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(PrivacyApplyToTest, SameBytesAsApply) {
  auto whole = MaskOf(GetParam().rules), streamed = MaskOf(GetParam().rules);
  const std::string expected = whole->Apply(GetParam().document);
  std::string got;
  std::size_t pieces = 0;
  streamed->ApplyTo(GetParam().document, [&](std::string_view piece) {
    got += piece;
    ++pieces;
  });
  EXPECT_EQ(got, expected);
  EXPECT_EQ(streamed->LearnedValues(), whole->LearnedValues());
  EXPECT_EQ(streamed->UnmatchedWarnings(), whole->UnmatchedWarnings());
  if (expected.size() > 200000) {
    EXPECT_GT(pieces, 1u) << "a big document is handed out in pieces";
  } else {
    EXPECT_LE(pieces, 1u);
  }
}

TEST_P(PrivacyApplyToTest, LearnOnlyWritesTheDocument) {
  std::string error;
  auto rules = core::ParsePrivacyRules(GetParam().rules, "t.rules", error);
  ASSERT_TRUE(rules) << error;
  PrivacyMask learner(*rules, "test key", true), whole(std::move(*rules), "test key", true);
  std::string got;
  learner.ApplyTo(GetParam().document, [&](std::string_view piece) { got += piece; });
  whole.Learn(GetParam().document);
  EXPECT_EQ(got, GetParam().document);
  EXPECT_EQ(learner.LearnedValues(), whole.LearnedValues());
}

INSTANTIATE_TEST_SUITE_P(Documents, PrivacyApplyToTest, ::testing::ValuesIn(StreamCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// One value under several rules gets each rule's own result, however often it
// comes and however many other values pass between; on either path.
TEST(PrivacyRepeatedValuesTest, EachRuleItsOwnResult) {
  const std::string rules = "pseudonym //a\nmask //b\ndate-shift //c 1..30d\ndate-shift //d 100..200d\n";
  const std::string v = "1961-07-14";
  std::string doc = "<r>";
  for (int round = 0; round < 3; ++round) {
    for (const char* tag : {"a", "b", "c", "d"}) doc += std::string("<") + tag + ">" + v + "</" + tag + ">";
    // Enough other values to push the first out of any small table.
    for (int i = 0; i < 3000; ++i) doc += "<a>Name" + std::to_string(i) + "</a>";
  }
  doc += "</r>";
  for (const std::string& extra : {std::string(), std::string("mask //nothing[@here]\n")}) {
    auto mask = MaskOf(rules + extra);
    std::string expected = "<r>";
    for (int round = 0; round < 3; ++round) {
      expected += "<a>" + mask->Pseudonym(v) + "</a><b>********</b><c>" + *mask->ShiftDate(v, 1, 30) + "</c><d>" +
                  *mask->ShiftDate(v, 100, 200) + "</d>";
      for (int i = 0; i < 3000; ++i) expected += "<a>" + mask->Pseudonym("Name" + std::to_string(i)) + "</a>";
    }
    expected += "</r>";
    EXPECT_EQ(mask->Apply(doc), expected) << (extra.empty() ? "one pass" : "tree");
    EXPECT_NE(*mask->ShiftDate(v, 1, 30), *mask->ShiftDate(v, 100, 200)) << "the rules must differ here";
  }
}

}  // namespace
