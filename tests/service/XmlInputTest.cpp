// The parser context a thread keeps: documents read through it as through a
// fresh one, and the names it has seen do not pile up without bound.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <string>

#include "service/XmlInput.h"

namespace {

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// Parses `text` with the kept context; the document, or null when it is not
// well-formed.
std::unique_ptr<xmlDoc, DocFree> Read(qor::ReusedParser& parser, const std::string& text) {
  xmlParserCtxtPtr context = parser.Get();
  if (!context || !qor::StartXmlInput(context, text, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING))
    return nullptr;
  xmlParseDocument(context);
  std::unique_ptr<xmlDoc, DocFree> doc(context->myDoc);
  context->myDoc = nullptr;
  if (!context->wellFormed) doc.reset();
  return doc;
}

// Element names a peer chooses: one document with `count` of them.
std::string ManyNames(int count, int from) {
  std::string text = "<r>";
  for (int i = from; i < from + count; ++i) text += "<n" + std::to_string(i) + "/>";
  return text + "</r>";
}

TEST(ReusedParserTest, NamesFromPeersDoNotPileUp) {
  qor::ReusedParser parser;
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(Read(parser, ManyNames(20000, round * 20000)));
    // What the next document is read with holds at most the bound and
    // what one document brought.
    ASSERT_NE(parser.Get(), nullptr);
    EXPECT_LE(xmlDictSize(parser.Get()->dict), 50000 + 20000 + 16);
  }
  // 80,000 names were seen; the context was made afresh on the way.
  EXPECT_LT(xmlDictSize(parser.Get()->dict), 50000);
}

TEST(ReusedParserTest, ADocumentOutlivesItsContext) {
  qor::ReusedParser parser;
  auto doc = Read(parser, "<a><b>text</b></a>");
  ASSERT_TRUE(doc);
  parser.Discard();
  ASSERT_TRUE(Read(parser, ManyNames(10, 0)));
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(root->name), "a");
  EXPECT_STREQ(reinterpret_cast<const char*>(root->children->name), "b");
}

TEST(ReusedParserTest, AFailureLeavesNothingForTheNextDocument) {
  qor::ReusedParser parser;
  EXPECT_FALSE(Read(parser, "<a><b></a>"));
  EXPECT_FALSE(Read(parser, "<a>\xFF</a>"));
  auto doc = Read(parser, "<ok>1</ok>");
  ASSERT_TRUE(doc);
  EXPECT_STREQ(reinterpret_cast<const char*>(xmlDocGetRootElement(doc.get())->name), "ok");
}

}  // namespace
