/*
 * Parses an XML answer into a libxml2 tree, runs XPath expressions over it and writes it out in a
 * canonical text form that can be compared with a baseline. A successful parse yields an object
 * that owns the tree; queries and the canonical writer read that tree and use node addresses as
 * identities. When the caller gives no namespace prefixes, the parse strips namespaces, so plain
 * names match. Failures come back as an empty result with a message taken from libxml2's last
 * error, which is why it is reset before work starts. Parser, XPath contexts and compiled
 * expressions are kept per thread.
 */
#include "runner/format/XPathQuery.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <map>
#include <set>

#include "runner/format/AnswerInput.h"
#include "common/Handles.h"

namespace runner {

namespace {

// Does nothing, but being installed replaces the handler that prints; libxml2 still records the
// error, so LastError can read it.
void Quiet(void*, xmlErrorPtr) {}

// libxml2 writes its errors to stderr unless told otherwise; the runner says
// them in its own messages. The handler is per thread.
void SilenceLibxml() { xmlSetStructuredErrorFunc(nullptr, Quiet); }

// The last error stays set until it is reset, so a caller resets it before the work whose failure
// it wants to report; otherwise an older message could show up. libxml2 ends its messages with a
// line break, which is trimmed here.
std::string LastError(const char* fallback) {
  const xmlError* e = xmlGetLastError();
  std::string message = e && e->message ? e->message : fallback;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}


// Takes ownership of a string libxml2 allocated: it is copied and freed, so the caller must not
// use the pointer afterwards. Null becomes an empty string.
std::string ToString(xmlChar* text) {
  std::string s = text ? reinterpret_cast<const char*>(text) : "";
  xmlFree(text);
  return s;
}

// Drops every namespace: elements and attributes first let go of theirs,
// then the declarations go.
void StripNamespaces(xmlNode* node) {
  // Siblings are walked by the loop and only children by recursion, so the recursion goes as deep
  // as the tree, however many siblings there are.
  for (xmlNode* n = node; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE) {
      n->ns = nullptr;
      for (xmlAttr* a = n->properties; a; a = a->next) a->ns = nullptr;
    }
    if (n->children) StripNamespaces(n->children);
  }
}
// Must run after StripNamespaces has covered the whole tree: an element's ns can point to a
// declaration held by an ancestor, and freeing that first would leave the pointer dangling.
void FreeDeclarations(xmlNode* node) {
  for (xmlNode* n = node; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && n->nsDef) {
      xmlFreeNsList(n->nsDef);
      n->nsDef = nullptr;
    }
    if (n->children) FreeDeclarations(n->children);
  }
}

// A double quote is escaped in attributes alone, because their values are written between double
// quotes; in text it stands as it is.
void EscapeInto(std::string& out, const char* text, bool attribute) {
  for (const char* p = text; *p; ++p) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      default: out += *p;
    }
  }
}

// Null and empty text count as blank. The four characters are XML's own white space, so a no-break
// space counts as content.
bool Blank(const xmlChar* text) {
  for (const xmlChar* p = text; p && *p; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return false;
  return true;
}

// The prefix is part of the written name when the tree kept its namespaces. An element in a
// default namespace has no prefix and gets its bare name.
std::string NameOf(const xmlNode* n) {
  std::string name;
  if (n->ns && n->ns->prefix) name = std::string(reinterpret_cast<const char*>(n->ns->prefix)) + ":";
  return name + reinterpret_cast<const char*>(n->name);
}
std::string NameOf(const xmlAttr* a) {
  std::string name;
  if (a->ns && a->ns->prefix) name = std::string(reinterpret_cast<const char*>(a->ns->prefix)) + ":";
  return name + reinterpret_cast<const char*>(a->name);
}

// The key an element of an order-insensitive list is sorted by: the text of
// its first child element (or attribute) of that local name.
std::string KeyOf(const xmlNode* n, const std::string& key) {
  // Attributes are searched first, so an attribute wins over a child element of the same name. An
  // element with neither gets an empty key and sorts to the front.
  for (const xmlAttr* a = n->properties; a; a = a->next)
    if (key == reinterpret_cast<const char*>(a->name)) return ToString(xmlNodeGetContent(reinterpret_cast<const xmlNode*>(a)));
  for (const xmlNode* c = n->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && key == reinterpret_cast<const char*>(c->name)) return ToString(xmlNodeGetContent(c));
  return {};
}

// Writes an element so that differences without meaning vanish: attributes are sorted, layout
// between elements is redone, and ignored nodes become a marker. Both collections are held by
// reference or pointer and must outlive the writer; their keys are node addresses, so they must
// come from the very tree being written.
class CanonicalWriter {
 public:
  // `unordered`: elements whose order among their siblings does not count,
  // each with the child name it is sorted by (empty: its whole form).
  explicit CanonicalWriter(const std::set<const void*>& ignored,
                           const std::map<const void*, std::string>* unordered = nullptr)
      : ignored_(ignored), unordered_(unordered) {}

  void Element(const xmlNode* n, int depth, std::string& out) {
    // Iteratively deep documents would recurse too far; past this they are
    // written flat, which still compares.
    const int indent = std::min(depth, 200);
    // Without the cap on the indent, the text for a deeply nested document would grow with the
    // square of its depth.
    out.append(static_cast<std::size_t>(indent) * 2, ' ');
    out += "<" + NameOf(n);
    std::vector<std::pair<std::string, std::string>> attributes;
    for (const xmlAttr* a = n->properties; a; a = a->next) {
      // An ignored attribute keeps its name and loses just its value, so an answer that lacks the
      // attribute still compares as different.
      std::string value = ignored_.count(a) ? kIgnoredMarker : ToString(xmlNodeGetContent(reinterpret_cast<const xmlNode*>(a)));
      attributes.emplace_back(NameOf(a), std::move(value));
    }
    // XML gives attribute order no meaning, so two answers may list the same attributes
    // differently.
    std::sort(attributes.begin(), attributes.end());
    for (const auto& [name, value] : attributes) {
      out += " " + name + "=\"";
      EscapeInto(out, value.c_str(), true);
      out += "\"";
    }
    // Comes after the attributes, which are therefore still compared for an ignored element;
    // everything inside it is replaced by the marker.
    if (ignored_.count(n)) {
      out += ">";
      out += kIgnoredMarker;
      out += "</" + NameOf(n) + ">\n";
      return;
    }
    std::vector<const xmlNode*> children;
    bool onlyText = true;
    // Comments and processing instructions are not collected, so an element that holds nothing
    // else is written as empty.
    for (const xmlNode* c = n->children; c; c = c->next) {
      if (c->type == XML_ELEMENT_NODE) {
        onlyText = false;
        children.push_back(c);
      } else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
        children.push_back(c);
      }
    }
    if (children.empty()) {
      out += "/>\n";
      return;
    }
    // Text without sibling elements is a value, so its white space is kept: an element holding one
    // space differs from an empty one.
    if (onlyText) {
      out += ">";
      for (const xmlNode* c : children) Text(c, out);
      out += "</" + NameOf(n) + ">\n";
      return;
    }
    out += ">\n";
    // Members of an order-insensitive list take the places the list holds,
    // in the order of their keys (then of their forms).
    std::vector<std::pair<std::string, std::string>> sorted;
    std::size_t nextSorted = 0;
    if (unordered_ && !unordered_->empty()) {
      for (const xmlNode* c : children)
        if (const auto u = unordered_->find(c); u != unordered_->end()) {
          // Rendered at its final depth before sorting, so the finished string can be put into any
          // of the list's places unchanged.
          std::string form;
          Element(c, depth + 1, form);
          sorted.emplace_back(u->second.empty() ? form : KeyOf(c, u->second), std::move(form));
        }
      // Keys compare as text, not as numbers, so 10 comes before 9. That is enough here, since the
      // order just has to come out the same for each answer.
      std::stable_sort(sorted.begin(), sorted.end());
    }
    for (const xmlNode* c : children) {
      // There are as many sorted forms as children found in the map, so the index cannot run past
      // the end. With children A, x, B where A has key 2 and B key 1, the output is B, x, A. Lists
      // from different paths under one parent share this one sequence. A filled list also implies
      // that the pointer is not null.
      if (!sorted.empty() && unordered_->count(c)) {
        out += sorted[nextSorted++].second;
      } else if (c->type == XML_ELEMENT_NODE) {
        Element(c, depth + 1, out);
      } else if (!Blank(c->content)) {
        // Text standing beside elements gets a line of its own; blank text there is taken for
        // layout and dropped.
        out.append(static_cast<std::size_t>(std::min(depth + 1, 200)) * 2, ' ');
        Text(c, out);
        out += "\n";
      }
    }
    out.append(static_cast<std::size_t>(indent) * 2, ' ');
    out += "</" + NameOf(n) + ">\n";
  }

 private:
  // Ignoring a single text node masks that node alone; the rest of its element is still compared.
  void Text(const xmlNode* c, std::string& out) {
    if (ignored_.count(c)) out += kIgnoredMarker;
    else EscapeInto(out, reinterpret_cast<const char*>(c->content ? c->content : BAD_CAST ""), false);
  }
  const std::set<const void*>& ignored_;
  const std::map<const void*, std::string>* unordered_;
};


// How deep brackets and parentheses nest outside the expression's string literals.
int NestingDepth(const std::string& expression) {
  // Counts the deepest point, not the number of brackets: a[b[c]] gives 2, a[1][2] gives 1, and
  // a['['] gives 1 because the inner bracket is in a literal.
  int depth = 0, deepest = 0;
  char quote = 0;
  for (const char c : expression) {
    if (quote) {
      // XPath 1.0 literals have no escape character, so the next quote of the same kind ends the
      // literal.
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ')' || c == ']') && depth > 0) {
      // A closing bracket without an opening one is not counted, which keeps the depth from going
      // negative; rejecting such an expression is left to libxml2.
      --depth;
    }
  }
  return deepest;
}

// libxml2 bounds its recursion only when it compiles with a context; without
// one a deeply nested expression overflows the stack. Our own bound comes
// first, so the message is ours and the compiled form stays shallow enough for
// the evaluation's own limit.
qor::XPathCompExprPtr Compile(const std::string& expression, std::string& error) {
  SilenceLibxml();
  xmlResetLastError();
  if (NestingDepth(expression) > kMaxXPathNesting) {
    error = "nested deeper than " + std::to_string(kMaxXPathNesting) + " levels";
    return nullptr;
  }
  // Created once per thread, on the first expression that gets this far. If that fails, later
  // calls on the thread report it too, because the initialisation is not repeated.
  static thread_local qor::XPathContextPtr context(xmlXPathNewContext(nullptr));
  if (!context) {
    error = "out of memory";
    return nullptr;
  }
  qor::XPathCompExprPtr compiled(xmlXPathCtxtCompile(context.get(), BAD_CAST expression.c_str()));
  if (!compiled) error = LastError("not an XPath expression");
  return compiled;
}

}  // namespace

// Compiles and discards the result, so it checks syntax alone: an unknown function or an
// unregistered prefix shows up at evaluation. The error is set just when the result is false.
bool XPathCompiles(const std::string& expression, std::string& error) {
  return Compile(expression, error) != nullptr;
}

// The document owns its nodes, so node pointers given out by Matches are valid only while this
// object lives. An empty namespace map means that the tree was stripped of its namespaces.
struct AnswerDocument::Impl {
  qor::XmlDocPtr doc;
  std::map<std::string, std::string> namespaces;
};

// Defined where Impl is complete, because a unique_ptr cannot delete an incomplete type.
AnswerDocument::~AnswerDocument() = default;

std::unique_ptr<AnswerDocument> AnswerDocument::Parse(const std::string& text,
                                                      const std::map<std::string, std::string>& namespaces,
                                                      std::string& error, core::SchemaPlugs* plugs) {
  SilenceLibxml();
  xmlResetLastError();
  // libxml2 counts sizes in int, so a longer text could not be described to it correctly.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
    error = "the answer is larger than 2 GB";
    return nullptr;
  }
  // One parser context per thread, reset for each answer.
  static thread_local qor::ReusedParser parser;
  xmlParserCtxtPtr context = parser.Get();
  if (!context) {
    error = "out of memory";
    return nullptr;
  }
  qor::XmlDocPtr doc;
  if (StartAnswerInput(context, text)) {
    // Plugged in once the input is set up and before parsing starts; Finish follows whether or not
    // the text was well formed, while the context still holds the document.
    if (plugs) plugs->Plug(context);
    xmlParseDocument(context);
    if (plugs) plugs->Finish();
    // The tree moves out of the context, which is reused for the next answer. Clearing myDoc
    // leaves a single owner, so the tree is not freed twice.
    doc.reset(context->myDoc);
    context->myDoc = nullptr;
    // libxml2 can leave a partial tree after a syntax error; it is dropped so that half an answer
    // is not queried as if it were whole.
    if (!context->wellFormed) doc.reset();
  }
  if (!doc || !xmlDocGetRootElement(doc.get())) {
    error = "the answer is not XML: " + LastError("no root element");
    return nullptr;
  }
  if (doc->intSubset || doc->extSubset) {
    error = "the answer holds a document type declaration";
    return nullptr;
  }
  // In XPath 1.0 an unprefixed name matches just elements in no namespace, so without prefixes
  // from the caller a default namespace in the answer would make /a/b find nothing. With prefixes
  // the tree stays as it came and expressions must use them.
  if (namespaces.empty()) {
    StripNamespaces(xmlDocGetRootElement(doc.get()));
    FreeDeclarations(xmlDocGetRootElement(doc.get()));
  }
  std::unique_ptr<AnswerDocument> answer(new AnswerDocument);
  answer->impl_ = std::make_unique<Impl>();
  answer->impl_->doc = std::move(doc);
  answer->impl_->namespaces = namespaces;
  return answer;
}

namespace {

// The local name of an element or attribute.
std::string LocalName(const xmlNode* n) { return n && n->name ? reinterpret_cast<const char*>(n->name) : ""; }

// "/a/b[2]/c", as the outline's paths are written.
std::string PlaceOf(const xmlNode* node) {
  // Attributes and text are placed by their parent element plus a suffix: the id attribute of the
  // second b under a gives /a/b[2]/@id.
  std::string suffix;
  if (node->type == XML_ATTRIBUTE_NODE) {
    suffix = "/@" + LocalName(node);
    node = node->parent;
  } else if (node->type != XML_ELEMENT_NODE) {
    suffix = node->type == XML_COMMENT_NODE ? "/comment()" : "/text()";
    node = node->parent;
  }
  std::vector<std::string> steps;
  // Climbs until it reaches the document node, which is not an element. The steps are gathered
  // innermost first and reversed below.
  for (const xmlNode* n = node; n && n->type == XML_ELEMENT_NODE; n = n->parent) {
    int position = 0, same = 0;
    // Counts siblings with the same local name, and the position is written only if there are
    // several: children b, c, b give b[1], c and b[2].
    for (const xmlNode* s = n->parent ? n->parent->children : n; s; s = s->next) {
      if (s->type != XML_ELEMENT_NODE || !xmlStrEqual(s->name, n->name)) continue;
      ++same;
      if (s == n) position = same;
    }
    steps.push_back(LocalName(n) + (same > 1 ? "[" + std::to_string(position) + "]" : ""));
  }
  std::string path;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) path += "/" + *it;
  return path + suffix;
}

const xmlNode* ElementOf(const xmlNode* n) {
  return n && n->type != XML_ELEMENT_NODE ? n->parent : n;
}

}  // namespace

std::optional<XPathMatches> AnswerDocument::Matches(const std::string& expression, std::size_t most,
                                                    unsigned long operations, std::string& error) const {
  qor::XPathCompExprPtr compiled = Compile(expression, error);
  if (!compiled) return std::nullopt;
  qor::XPathContextPtr context(xmlXPathNewContext(impl_->doc.get()));
  if (!context) {
    error = "out of memory";
    return std::nullopt;
  }
  for (const auto& [prefix, uri] : impl_->namespaces)
    xmlXPathRegisterNs(context.get(), BAD_CAST prefix.c_str(), BAD_CAST uri.c_str());
  // Bounds the work of one evaluation; libxml2 takes 0 as no limit. The context belongs to this
  // call, so the limit does not carry over to Evaluate's shared one.
  context->opLimit = operations;
  context->opCount = 0;
  xmlResetLastError();
  qor::XPathObjectPtr object(xmlXPathCompiledEval(compiled.get(), context.get()));
  if (!object) {
    // A null object alone does not say why evaluation failed; an operation count that has reached
    // the limit tells a stopped expression from a faulty one.
    error = context->opCount >= operations && operations > 0 ? "the expression took too long and was stopped"
                                                             : LastError("the XPath could not be evaluated");
    return std::nullopt;
  }
  XPathMatches matches;
  constexpr std::size_t kShownText = 300;
  const auto cut = [](std::string text) {
    if (text.size() > kShownText) text = text.substr(0, kShownText) + "...";
    return text;
  };
  // A number, boolean or string has no nodes to list, so its text alone is returned.
  if (object->type != XPATH_NODESET) {
    matches.value = ToString(xmlXPathCastToString(object.get()));
    return matches;
  }
  matches.nodeSet = true;
  const xmlNodeSet* nodes = object->nodesetval;
  matches.count = nodes ? static_cast<std::size_t>(nodes->nodeNr) : 0;
  // At most `most` nodes are described, while count keeps the full number found.
  for (std::size_t i = 0; i < matches.count && i < most; ++i) {
    const xmlNode* node = nodes->nodeTab[i];
    XPathMatch m;
    m.path = PlaceOf(node);
    m.text = cut(ToString(xmlXPathCastNodeToString(const_cast<xmlNode*>(node))));
    m.name = LocalName(ElementOf(node));
    m.node = node;
    matches.shown.push_back(std::move(m));
  }
  // The first node's text is given whole here, unlike the shortened copies in the list, and also
  // when `most` is 0.
  if (matches.count) matches.value = ToString(xmlXPathCastNodeToString(nodes->nodeTab[0]));
  return matches;
}

// Tells which start tag with this local name belongs to the node, counting from 1 in document
// order; a text or attribute node stands for its parent. If a holds b and then c, and c holds
// another b, that inner b gives 2. 0 means not found.
std::size_t AnswerDocument::StartTagOrdinal(const void* node) const {
  const xmlNode* element = ElementOf(static_cast<const xmlNode*>(node));
  if (!element || element->type != XML_ELEMENT_NODE) return 0;
  // In document order: children first, then the next sibling.
  std::size_t ordinal = 0;
  std::vector<const xmlNode*> stack{xmlDocGetRootElement(impl_->doc.get())};
  while (!stack.empty()) {
    const xmlNode* n = stack.back();
    stack.pop_back();
    // The sibling goes on the stack before the children, so the whole subtree is visited first. It
    // is pushed ahead of the type check, or a text node would end the walk along its siblings.
    if (n->next) stack.push_back(n->next);
    if (n->type != XML_ELEMENT_NODE) continue;
    if (xmlStrEqual(n->name, element->name)) ++ordinal;
    if (n == element) return ordinal;
    if (n->children) stack.push_back(n->children);
  }
  return 0;
}

std::optional<XPathResult> AnswerDocument::Evaluate(const std::string& expression, std::string& error) const {
  SilenceLibxml();
  xmlResetLastError();
  // One evaluation context per thread, pointed at each answer in turn: a new
  // one registers every XPath function again, which costs more than a small
  // answer's whole evaluation.
  static thread_local qor::XPathContextPtr shared(xmlXPathNewContext(nullptr));
  xmlXPathContext* context = shared.get();
  if (!context) {
    error = "out of memory";
    return std::nullopt;
  }
  // The shared context still carries the settings of the previous evaluation, so document, node,
  // size and position are set anew; -1 is what a fresh context holds.
  context->doc = impl_->doc.get();
  context->node = nullptr;
  context->contextSize = -1;
  context->proximityPosition = -1;
  // Prefixes registered for an earlier answer would otherwise still resolve for this one.
  xmlXPathRegisteredNsCleanup(context);
  for (const auto& [prefix, uri] : impl_->namespaces)
    xmlXPathRegisterNs(context, BAD_CAST prefix.c_str(), BAD_CAST uri.c_str());
  // Expressions are compiled once per thread: a scenario asks the same ones
  // of every answer.
  static thread_local std::map<std::string, qor::XPathCompExprPtr> compiled;
  // Prefixes are resolved at evaluation, so one compiled form serves answers with different
  // namespace maps. An expression that fails to compile is not stored and reports its error again
  // next time.
  auto found = compiled.find(expression);
  if (found == compiled.end()) {
    qor::XPathCompExprPtr made = Compile(expression, error);
    if (!made) return std::nullopt;
    // Emptied as a whole at 1024 entries to bound memory, and before the insertion, so that
    // `found` points to a live entry.
    if (compiled.size() >= 1024) compiled.clear();
    found = compiled.emplace(expression, std::move(made)).first;
  }
  qor::XPathObjectPtr object(xmlXPathCompiledEval(found->second.get(), context));
  // The context outlives this answer, so it must not keep a pointer to its document. The result's
  // nodes are still valid, as the tree belongs to this object.
  context->doc = nullptr;
  if (!object) {
    error = LastError("the XPath could not be evaluated");
    return std::nullopt;
  }
  XPathResult result;
  switch (object->type) {
    case XPATH_NODESET:
      result.nodeSet = true;
      // An empty node set leaves values empty, which sets it apart from a found node whose text is
      // empty. For several nodes, values holds the first one's text and nodes the count.
      if (object->nodesetval && object->nodesetval->nodeNr > 0) {
        result.nodes = static_cast<std::size_t>(object->nodesetval->nodeNr);
        result.values.push_back(ToString(xmlXPathCastNodeToString(object->nodesetval->nodeTab[0])));
      }
      break;
    case XPATH_BOOLEAN: result.values.push_back(object->boolval ? "true" : "false"); break;
    case XPATH_NUMBER: result.values.push_back(ToString(xmlXPathCastNumberToString(object->floatval))); break;
    case XPATH_STRING:
      result.values.push_back(reinterpret_cast<const char*>(object->stringval ? object->stringval : BAD_CAST ""));
      break;
    default: error = "the XPath gives a value of an unsupported type"; return std::nullopt;
  }
  return result;
}

// Looks at the root's direct children by local name, so it works whether or not namespaces were
// stripped. No value means no such element, while an empty element gives an empty string.
std::optional<std::string> AnswerDocument::CodeText() const {
  const xmlNode* root = xmlDocGetRootElement(impl_->doc.get());
  for (const xmlNode* c = root ? root->children : nullptr; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, BAD_CAST "code"))
      return ToString(xmlNodeGetContent(c));
  return std::nullopt;
}

std::string AnswerDocument::DescText() const {
  std::string error;
  // string() of an empty node set is an empty string, so a missing element is not an error; a
  // failed evaluation also ends as empty text, and its message is dropped.
  const auto r = Evaluate("string(/*/desc)", error);
  return r && !r->values.empty() ? r->values[0] : std::string();
}

std::string AnswerDocument::Canonical(const std::vector<std::string>& ignore, std::string& error) const {
  return Canonical(ignore, {}, error);
}

// Success always yields at least the root element's tag, so an empty result means failure with the
// error set; the scenario writer relies on this to skip a baseline.
std::string AnswerDocument::Canonical(const std::vector<std::string>& ignore,
                                      const std::vector<std::pair<std::string, std::string>>& unordered,
                                      std::string& error) const {
  SilenceLibxml();
  std::set<const void*> ignored;
  std::map<const void*, std::string> lists;
  for (const auto& [path, key] : unordered) {
    qor::XPathContextPtr context(xmlXPathNewContext(impl_->doc.get()));
    for (const auto& [prefix, uri] : impl_->namespaces)
      xmlXPathRegisterNs(context.get(), BAD_CAST prefix.c_str(), BAD_CAST uri.c_str());
    qor::XPathObjectPtr object(xmlXPathEvalExpression(BAD_CAST path.c_str(), context.get()));
    if (!object || object->type != XPATH_NODESET) {
      error = "order-insensitive " + path + ": " + (object ? "the XPath selects no nodes" : LastError("the XPath could not be evaluated"));
      return {};
    }
    // Nodes other than elements are passed over. An element selected by two paths takes the key of
    // the later one.
    if (object->nodesetval)
      for (int i = 0; i < object->nodesetval->nodeNr; ++i)
        if (object->nodesetval->nodeTab[i]->type == XML_ELEMENT_NODE) lists[object->nodesetval->nodeTab[i]] = key;
  }
  for (const std::string& path : ignore) {
    xmlResetLastError();
    qor::XPathContextPtr context(xmlXPathNewContext(impl_->doc.get()));
    for (const auto& [prefix, uri] : impl_->namespaces)
      xmlXPathRegisterNs(context.get(), BAD_CAST prefix.c_str(), BAD_CAST uri.c_str());
    qor::XPathObjectPtr object(xmlXPathEvalExpression(BAD_CAST path.c_str(), context.get()));
    if (!object) {
      error = "ignore " + path + ": " + LastError("the XPath could not be evaluated");
      return {};
    }
    // A number, string or boolean names no node to mask, so it is refused. A path that selects
    // nothing is accepted and simply ignores nothing.
    if (object->type != XPATH_NODESET) {
      error = "ignore " + path + ": the XPath selects no nodes";
      return {};
    }
    // Elements, attributes and text nodes can all go in; the writer looks each one up by address
    // while it walks this same tree.
    if (object->nodesetval)
      for (int i = 0; i < object->nodesetval->nodeNr; ++i) ignored.insert(object->nodesetval->nodeTab[i]);
  }
  std::string out;
  CanonicalWriter(ignored, &lists).Element(xmlDocGetRootElement(impl_->doc.get()), 0, out);
  return out;
}

}  // namespace runner
