#include "runner/check/CanonicalStream.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/format/AnswerInput.h"
#include "common/Handles.h"

namespace runner {

namespace {

void Quiet(void*, xmlErrorPtr) {}

// Runs without a character to escape are copied whole: most text has none.
void Escape(std::string& out, std::string_view text, bool attribute) {
  const char* special = attribute ? "&<>\"" : "&<>";
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t at = text.find_first_of(special, from);
    out.append(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    switch (text[at]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += "&quot;";
    }
    from = at + 1;
  }
}

bool Blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// One open element: what its children were so far decides how it closes.
struct Open {
  std::string name;
  int depth = 0;
  bool elementChild = false;
  bool text = false;        // a text node since the last child element (or the start)
};

struct Writer {
  std::string out;
  std::vector<Open> open;
  std::string pending;  // the text node being read, raw
  bool gaveUp = false;
  std::size_t limit = SIZE_MAX;
  bool cut = false;  // stopped at the limit

  void Close(const std::string& name) {
    out += "</";
    out += name;
    out += ">\n";
  }

  void Indent(int depth) { out.append(static_cast<std::size_t>(std::min(depth, 200)) * 2, ' '); }

  // A text node among child elements: on a line of its own unless blank.
  void FlushMixedText(const Open& e) {
    if (e.text && !Blank(pending)) {
      Indent(e.depth + 1);
      Escape(out, pending, false);
      out += '\n';
    }
    pending.clear();
  }

  void Start(const xmlChar* localname, int nbAttributes, const xmlChar** attributes) {
    if (!open.empty()) {
      Open& parent = open.back();
      if (!parent.elementChild) {
        out += ">\n";
        parent.elementChild = true;
      }
      FlushMixedText(parent);
      parent.text = false;
    }
    Open e;
    e.name = reinterpret_cast<const char*>(localname);
    e.depth = static_cast<int>(open.size());
    Indent(e.depth);
    out += '<';
    out += e.name;
    std::vector<std::pair<std::string_view, std::string_view>> sorted;
    sorted.reserve(static_cast<std::size_t>(nbAttributes));
    for (int i = 0; i < nbAttributes; ++i) {
      const xmlChar** a = attributes + 5 * i;  // localname, prefix, URI, value, end
      const std::string_view value(reinterpret_cast<const char*>(a[3]), static_cast<std::size_t>(a[4] - a[3]));
      // The tree decodes what the reader leaves encoded there.
      if (value.find('&') != std::string_view::npos) {
        gaveUp = true;
        return;
      }
      sorted.emplace_back(reinterpret_cast<const char*>(a[0]), value);
    }
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [name, value] : sorted) {
      out += ' ';
      out += name;
      out += "=\"";
      Escape(out, value, true);
      out += '"';
    }
    open.push_back(std::move(e));
  }

  void End() {
    if (open.empty()) return;
    Open& e = open.back();
    if (e.elementChild) {
      FlushMixedText(e);
      Indent(e.depth);
      Close(e.name);
    } else if (e.text) {
      out += '>';
      Escape(out, pending, false);
      pending.clear();
      Close(e.name);
    } else {
      out += "/>\n";
    }
    open.pop_back();
  }

  void Characters(const xmlChar* text, int length) {
    if (open.empty()) return;
    open.back().text = true;
    pending.append(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
  }
};

Writer* Of(void* context) { return static_cast<Writer*>(static_cast<xmlParserCtxtPtr>(context)->_private); }

void GiveUp(void* context) {
  Of(context)->gaveUp = true;
  xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
}

xmlSAXHandler Handler() {
  xmlSAXHandler h;
  std::memset(&h, 0, sizeof h);
  h.initialized = XML_SAX2_MAGIC;
  h.startElementNs = [](void* c, const xmlChar* localname, const xmlChar*, const xmlChar*, int, const xmlChar**,
                        int nbAttributes, int nbDefaulted, const xmlChar** attributes) {
    Writer* w = Of(c);
    if (nbDefaulted > 0) return GiveUp(c);
    w->Start(localname, nbAttributes, attributes);
    if (w->gaveUp) GiveUp(c);
  };
  h.endElementNs = [](void* c, const xmlChar*, const xmlChar*, const xmlChar*) {
    Writer* w = Of(c);
    w->End();
    if (w->out.size() >= w->limit && !w->open.empty()) {
      w->cut = true;
      xmlStopParser(static_cast<xmlParserCtxtPtr>(c));
    }
  };
  h.characters = [](void* c, const xmlChar* text, int length) { Of(c)->Characters(text, length); };
  h.ignorableWhitespace = h.characters;
  h.cdataBlock = [](void* c, const xmlChar*, int) { GiveUp(c); };
  h.comment = [](void* c, const xmlChar*) { GiveUp(c); };
  h.processingInstruction = [](void* c, const xmlChar*, const xmlChar*) { GiveUp(c); };
  h.internalSubset = [](void* c, const xmlChar*, const xmlChar*, const xmlChar*) { GiveUp(c); };
  h.externalSubset = [](void* c, const xmlChar*, const xmlChar*, const xmlChar*) { GiveUp(c); };
  h.reference = [](void* c, const xmlChar*) { GiveUp(c); };
  h.getEntity = [](void* c, const xmlChar*) -> xmlEntityPtr {
    GiveUp(c);
    return nullptr;
  };
  h.serror = Quiet;
  return h;
}


}  // namespace

std::optional<std::string> StreamCanonical(const std::string& text, std::size_t limit) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  xmlSetStructuredErrorFunc(nullptr, Quiet);
  static const xmlSAXHandler handler = Handler();
  qor::XmlParserCtxtPtr context(xmlNewParserCtxt());
  if (!context || !StartAnswerInput(context.get(), text)) return std::nullopt;
  *context->sax = handler;
  Writer writer;
  writer.limit = limit;
  writer.out.reserve(std::min(text.size() + text.size() / 4, limit == SIZE_MAX ? SIZE_MAX : limit + 4096));
  context->userData = context.get();
  context->_private = &writer;
  xmlParseDocument(context.get());
  if (writer.gaveUp) return std::nullopt;
  if (writer.cut) return std::move(writer.out);
  if (!context->wellFormed || !writer.open.empty() || writer.out.empty()) return std::nullopt;
  return std::move(writer.out);
}

}  // namespace runner
