// Escaping text for XML and parsing untrusted documents with a parser that
// each thread reuses.
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "simulator/soap/XmlSafe.h"

namespace {

using namespace storesim;

// The escaping written the plain way, a character at a time.
std::string PlainEscape(std::string_view text) {
  // The expected value for the tests below. Four byte values become references and the rest pass
  // unchanged, so the 4 bytes "&<>\r" turn into 5 + 4 + 4 + 5 = 18.
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // An XML parser turns a literal carriage return into a line feed, so only a character
      // reference brings it through a round trip.
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

struct EscapeCase {
  std::string name, text;
};
// GoogleTest finds this through argument-dependent lookup and prints the case's name instead of
// its raw bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, AsThePlainWayAndSizedAlike) {
  const std::string& text = GetParam().text;
  std::string out = "kept>";  // appended to, never overwritten
  AppendEscapedText(out, text);
  EXPECT_EQ(out, "kept>" + PlainEscape(text));
  EXPECT_EQ(EscapedTextSize(text), PlainEscape(text).size());
}

std::string Markup(std::size_t bytes) {
  // One repeat is 50 bytes and the last is cut to fit: Markup(12305) builds 247 repeats, 12350
  // bytes, and ends in "<pati". That does no harm, as the result is only escaped and not parsed.
  std::string s;
  while (s.size() < bytes) s += "<patient><name>O'Brien &amp; Co</name>\r\n</patient>";
  s.resize(bytes);
  return s;
}

// Several lengths sit around multiples of 4096. In EscapeAtBlockEdge '<' is byte 4095 and '>' byte
// 4096, so the pair straddles the edge, and the final '&' is byte 8192. NulAndHighBytes passes its
// length, 7, because a string built from the bare literal would end at the NUL. The case names
// become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeTest,
    ::testing::Values(EscapeCase{"Empty", ""}, EscapeCase{"NothingToEscape", "plain text 'and' \"quotes\""},
                      EscapeCase{"EveryEscape", "&<>\r"}, EscapeCase{"OnlyAmpersands", std::string(100, '&')},
                      EscapeCase{"NulAndHighBytes", std::string("a\0b\xff\xc3\xbc<", 7)},
                      EscapeCase{"MarkupOverBlocks", Markup(3 * 4096 + 17)},
                      EscapeCase{"EscapeAtBlockEdge", std::string(4095, 'x') + "<>" + std::string(4095, 'y') + "&"},
                      EscapeCase{"PlainBlockThenMarkup", std::string(4096, 'x') + Markup(5000)}),
    [](const auto& info) { return info.param.name; });

TEST(Escape, RandomTextsAsThePlainWay) {
  // The fixed seed lets a failing round be repeated. Four of the alphabet's twelve characters need
  // escaping, and lengths up to 9000 reach past 8192.
  std::mt19937 rng(20261216);
  const std::string alphabet = "ab <>&\r\n\"'\x01\xff";
  for (int round = 0; round < 200; ++round) {
    std::string text(std::uniform_int_distribution<std::size_t>(0, 9000)(rng), ' ');
    for (char& c : text) c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    std::string out;
    AppendEscapedText(out, text);
    ASSERT_EQ(out, PlainEscape(text)) << "round " << round;
    ASSERT_EQ(EscapedTextSize(text), out.size()) << "round " << round;
  }
}

std::string RootName(const ParsedXml& parsed) {
  // Falls back to the parser's message, so a failed comparison shows why the document was refused.
  return parsed.doc ? std::string(LocalName(xmlDocGetRootElement(parsed.doc.get()))) : parsed.error;
}

TEST(UntrustedXml, EachParseStandsAloneAfterFailures) {
  // The same thread's parser serves one document after another: a refusal
  // or an error leaves nothing behind for the next.
  EXPECT_EQ(RootName(ParseUntrustedXml("<a><b>1</b></a>")), "a");
  EXPECT_EQ(ParseUntrustedXml("<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>").error, "a DOCTYPE is not allowed");
  EXPECT_EQ(RootName(ParseUntrustedXml("<c/>")), "c");
  const ParsedXml broken = ParseUntrustedXml("<a>\n<b></a>");
  EXPECT_FALSE(broken.doc);
  EXPECT_NE(broken.error.find("(line 2)"), std::string::npos) << broken.error;
  const ParsedXml next = ParseUntrustedXml("<d attr=\"v\">text</d>");
  ASSERT_TRUE(next.doc) << next.error;
  EXPECT_EQ(TextContent(xmlDocGetRootElement(next.doc.get())), "text");
  EXPECT_EQ(ParseUntrustedXml("").error.empty(), false);
}

TEST(UntrustedXml, DocumentsOutliveTheParserThatMadeThem) {
  // Names are compared only after all 50 parses, so a document still tied to its parser's state
  // would show up here.
  std::vector<ParsedXml> docs;
  for (int i = 0; i < 50; ++i) docs.push_back(ParseUntrustedXml("<r" + std::to_string(i) + "><x>v</x></r" +
                                                                std::to_string(i) + ">"));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(RootName(docs[static_cast<std::size_t>(i)]), "r" + std::to_string(i));
}

TEST(UntrustedXml, ManyNamesFromClientsAreNotAllKept) {
  // Every document names new elements; the parser is made afresh now and
  // then, and every document still reads right, one made before too.
  const ParsedXml kept = ParseUntrustedXml("<kept><child>text</child></kept>");
  for (int i = 0; i < 3000; ++i) {
    std::string doc = "<root>";
    // Numbers run on from one document to the next, n0 to n4 and then n5 to n9, giving 15000
    // distinct names by the end.
    for (int j = 0; j < 5; ++j) doc += "<n" + std::to_string(i * 5 + j) + "/>";
    doc += "</root>";
    const ParsedXml parsed = ParseUntrustedXml(doc);
    ASSERT_TRUE(parsed.doc) << i << ": " << parsed.error;
    ASSERT_EQ(ChildElements(xmlDocGetRootElement(parsed.doc.get())).size(), 5u);
  }
  ASSERT_TRUE(kept.doc) << kept.error;
  EXPECT_EQ(RootName(kept), "kept");
  EXPECT_EQ(TextContent(ChildElements(xmlDocGetRootElement(kept.doc.get())).at(0)), "text");
}

TEST(UntrustedXml, ThreadsParseAtOnce) {
  std::vector<std::thread> threads;
  // Each thread counts in its own element and the vector is not resized, so no lock is needed; the
  // counts are read after the joins.
  std::vector<int> good(8, 0);
  for (std::size_t t = 0; t < good.size(); ++t) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 300; ++i) {
        const std::string name = "t" + std::to_string(t);
        const ParsedXml parsed = ParseUntrustedXml(i % 10 == 0 ? "<" + name + ">" : "<" + name + ">1</" + name + ">");
        // Every tenth document is left unclosed and must fail with a message. The other 270 must
        // give back the thread's own name, which would expose results mixed up between threads.
        if (i % 10 == 0 ? !parsed.doc && !parsed.error.empty() : RootName(parsed) == name) ++good[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const int g : good) EXPECT_EQ(g, 300);
}

}  // namespace
