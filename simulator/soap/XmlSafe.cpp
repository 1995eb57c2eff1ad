#include "simulator/soap/XmlSafe.h"

#include <array>
#include <climits>
#include <cstring>
#include <mutex>

#include <libxml/dict.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include "common/Handles.h"

namespace storesim {

namespace {

using ParserCtxtPtr = qor::XmlParserCtxtPtr;

struct ParseFlags {
  bool sawDoctype = false;
};

// Called for every <!DOCTYPE ...>; stops the parse before any declaration in it
// is read.
void RefuseDoctype(void* userData, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(userData);
  static_cast<ParseFlags*>(ctxt->_private)->sawDoctype = true;
  xmlStopParser(ctxt);
}

// libxml2 reports errors through a global hook as well; keep them off stderr.
void SilentError(void*, const char*, ...) {}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

void InitXml() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetGenericErrorFunc(nullptr, SilentError);
  });
}

namespace {

// Names a thread's parser may remember from past documents before it is made
// afresh: the documents come from clients, and their names are theirs to pick.
constexpr int kMaxRememberedNames = 4096;

// A parser per serving thread, reused: making one takes libxml2's global
// locks (a dictionary's seed, its reference count), which the serving
// threads would otherwise take in turns on every call.
xmlParserCtxt* ThreadParser() {
  thread_local ParserCtxtPtr ctxt;
  if (ctxt && xmlDictSize(ctxt->dict) > kMaxRememberedNames) ctxt.reset();
  if (!ctxt) {
    ctxt.reset(xmlNewParserCtxt());
    if (ctxt && !ctxt->sax) ctxt.reset();  // out of memory: tried again next time
    if (ctxt) ctxt->sax->internalSubset = RefuseDoctype;
  }
  return ctxt.get();
}

// Lets go of the text a parse copied in and of its error, once read.
struct ParserRelease {
  void operator()(xmlParserCtxt* ctxt) const {
    xmlCtxtReset(ctxt);
    ctxt->_private = nullptr;
  }
};

}  // namespace

ParsedXml ParseUntrustedXml(std::string_view text) {
  InitXml();
  ParsedXml result;
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    result.error = "document too large";
    return result;
  }
  const std::unique_ptr<xmlParserCtxt, ParserRelease> ctxt(ThreadParser());
  if (!ctxt) {
    result.error = "out of memory";
    return result;
  }
  ParseFlags flags;
  ctxt->_private = &flags;
  // Deliberately without XML_PARSE_NOENT, XML_PARSE_DTDLOAD, XML_PARSE_DTDATTR
  // and XML_PARSE_HUGE. The document keeps its own names (NODICT): sharing the
  // parser's dictionary would take a global lock when the document is made and
  // again when it is freed.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NODICT;
  XmlDocPtr doc(xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()),
                                  nullptr, nullptr, options));
  if (flags.sawDoctype) {
    result.error = "a DOCTYPE is not allowed";
    return result;
  }
  if (!doc || !ctxt->wellFormed) {
    const xmlError* err = xmlCtxtGetLastError(ctxt.get());
    result.error = (err && err->message) ? Trimmed(err->message) : "not well-formed";
    if (err && err->line > 0) result.error += " (line " + std::to_string(err->line) + ")";
    return result;
  }
  if (!xmlDocGetRootElement(doc.get())) {
    result.error = "no root element";
    return result;
  }
  result.doc = std::move(doc);
  return result;
}

namespace {

bool IsXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The length of the well-formed UTF-8 sequence at the start of s, and its
// character; 0 when the bytes are not one.
std::size_t DecodeUtf8(std::string_view s, char32_t& c) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return c = b0, 1;
  std::size_t n = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) n = 2, c = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) n = 3, c = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) n = 4, c = b0 & 0x07, min = 0x10000;
  else return 0;
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms and surrogates are not UTF-8.
  if (c < min || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string XmlCharsOnly(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t c = 0;
    const std::size_t n = DecodeUtf8(text, c);
    if (n == 0 || !IsXmlChar(c)) {
      out += kReplacement;
      text.remove_prefix(n == 0 ? 1 : n);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

namespace {

// Each character as it is written escaped: up to 8 bytes, and how many count.
struct Escaped {
  char bytes[8];
  unsigned char size;
};

constexpr std::array<Escaped, 256> kEscaped = [] {
  std::array<Escaped, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c].bytes[0] = static_cast<char>(c);
    table[c].size = 1;
  }
  auto set = [&table](unsigned char c, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) table[c].bytes[i] = text[i];
    table[c].size = static_cast<unsigned char>(text.size());
  };
  set('&', "&amp;");
  set('<', "&lt;");
  set('>', "&gt;");
  set('\r', "&#13;");
  return table;
}();

}  // namespace

std::uint64_t EscapedTextSize(std::string_view text) {
  std::uint64_t size = 0;
  for (const char c : text) size += kEscaped[static_cast<unsigned char>(c)].size;
  return size;
}

void AppendEscapedText(std::string& out, std::string_view text) {
  // Big answers pass through here a few times over, with markup every few
  // bytes: the string is grown once a block and written in place, every
  // character by a table, without a branch that markup would mispredict.
  constexpr std::size_t kBlock = 4096;
  constexpr std::size_t kSlack = sizeof(Escaped::bytes);  // a whole entry is copied each time
  for (std::size_t from = 0; from < text.size(); from += kBlock) {
    const std::string_view block = text.substr(from, kBlock);
    const std::size_t at = out.size();
    const auto size = static_cast<std::size_t>(EscapedTextSize(block));
    if (size == block.size()) {
      out.append(block);
      continue;
    }
    out.resize(at + size + kSlack);
    char* w = out.data() + at;
    for (const char c : block) {
      const Escaped& e = kEscaped[static_cast<unsigned char>(c)];
      std::memcpy(w, e.bytes, sizeof e.bytes);
      w += e.size;
    }
    out.resize(at + size);
  }
}

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  AppendEscapedText(out, text);
  return out;
}

std::string EscapeAttribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\r': out += "&#13;"; break;
      case '\n': out += "&#10;"; break;
      case '\t': out += "&#9;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string_view LocalName(const xmlNode* node) {
  return node && node->name ? reinterpret_cast<const char*>(node->name) : "";
}

std::string_view NamespaceUri(const xmlNode* node) {
  return node && node->ns && node->ns->href ? reinterpret_cast<const char*>(node->ns->href) : "";
}

std::vector<xmlNode*> ChildElements(const xmlNode* node) {
  std::vector<xmlNode*> out;
  for (xmlNode* child = node->children; child; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) out.push_back(child);
  }
  return out;
}

bool HasNonBlankText(const xmlNode* node) {
  for (const xmlNode* child = node->children; child; child = child->next) {
    if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
      if (!xmlIsBlankNode(child)) return true;
    }
  }
  return false;
}

std::string TextContent(const xmlNode* node) {
  std::string out;
  for (const xmlNode* child = node->children; child; child = child->next) {
    if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content) {
      out += reinterpret_cast<const char*>(child->content);
    } else if (child->type == XML_ELEMENT_NODE) {
      out += TextContent(child);
    }
  }
  return out;
}

std::string QualifiedForMessage(const xmlNode* node) {
  std::string out;
  if (auto ns = NamespaceUri(node); !ns.empty()) {
    out += '{';
    out += ns;
    out += '}';
  }
  out += LocalName(node);
  return out;
}

}  // namespace storesim
