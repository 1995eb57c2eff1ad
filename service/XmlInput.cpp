#include "service/XmlInput.h"

#include <libxml/dict.h>
#include <libxml/parserInternals.h>

#include <cstring>

#include "common/StringManip.h"

namespace qor {

namespace {

// Whether the answer can be parsed where it lies: text without NULs (the
// in-place input ends at the first) that is UTF-8 by its own account; any
// other encoding needs the input buffer that converts it.
bool CanReadInPlace(const std::string& text) {
  if (text.empty() || std::memchr(text.data(), '\0', text.size())) return false;
  const auto first = static_cast<unsigned char>(text[0]);
  if (first == 0xFE || first == 0xFF) return false;  // a UTF-16 byte order mark
  const std::size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  if (text.compare(at, 5, "<?xml") != 0) return true;
  const std::size_t end = text.find("?>", at);
  const std::string declaration = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  const std::size_t encoding = declaration.find("encoding");
  if (encoding == std::string::npos) return true;
  const std::size_t quote = declaration.find_first_of("\"'", encoding);
  if (quote == std::string::npos) return false;
  const std::string name = StringManip::LowerAscii(
      declaration.substr(quote + 1, declaration.find(declaration[quote], quote + 1) - quote - 1));
  return name == "utf-8" || name == "utf8";
}

}  // namespace

bool StartXmlInput(xmlParserCtxtPtr context, const std::string& text, int options) {
  xmlCtxtReset(context);
  xmlParserInputPtr input = nullptr;
  if (CanReadInPlace(text)) {
    input = xmlNewStringInputStream(context, BAD_CAST text.c_str());
  } else {
    xmlParserInputBufferPtr buffer =
        xmlParserInputBufferCreateMem(text.data(), static_cast<int>(text.size()), XML_CHAR_ENCODING_NONE);
    if (!buffer) return false;
    input = xmlNewIOInputStream(context, buffer, XML_CHAR_ENCODING_NONE);
    if (!input) xmlFreeParserInputBuffer(buffer);
  }
  if (!input) return false;
  if (inputPush(context, input) < 0) {
    xmlFreeInputStream(input);
    return false;
  }
  xmlCtxtUseOptions(context, options);
  return true;
}

namespace {
// Names a kept context's dictionary may hold before it is replaced.
constexpr std::size_t kMostNames = 50000;
}  // namespace

ReusedParser::~ReusedParser() { Discard(); }

xmlParserCtxtPtr ReusedParser::Get() {
  if (context_ && context_->dict && xmlDictSize(context_->dict) > static_cast<int>(kMostNames)) Discard();
  if (!context_) context_ = xmlNewParserCtxt();
  if (context_ && !context_->sax) Discard();
  return context_;
}

void ReusedParser::Discard() {
  if (context_) xmlFreeParserCtxt(context_);
  context_ = nullptr;
}

}  // namespace qor
