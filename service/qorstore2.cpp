#include "service/qorstore2.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include "service/HttpExchange.h"
#include "common/HugeBuffer.h"
#include "service/ServiceSettings.h"
#include "common/StringManip.h"
#include "service/WideText.h"
#include "service/XmlInput.h"
#include "common/Handles.h"

namespace {

constexpr const char* kEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kXsdNs = "http://www.w3.org/2001/XMLSchema";
constexpr const char* kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";

using XmlDoc = qor::XmlDocPtr;

std::optional<qor::TBindingDescription> g_binding;

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
std::string S(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }
std::string_view Name(const xmlNode* n) {
  return n->name ? reinterpret_cast<const char*>(n->name) : "";
}

// The markup of a node as UTF-8, non-ASCII characters kept as they are.
std::string Markup(xmlNode* node) {
  qor::XmlBufferPtr buffer(xmlBufferCreate());
  if (!buffer) return {};
  {
    // Closing the save context flushes it into the buffer.
    qor::XmlSaveCtxtPtr save(xmlSaveToBuffer(buffer.get(), "UTF-8", XML_SAVE_NO_DECL));
    if (!save) return {};
    xmlSaveTree(save.get(), node);
  }
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                     static_cast<std::size_t>(xmlBufferLength(buffer.get())));
}

std::string Content(xmlNode* node) {
  const qor::XmlTextPtr content(xmlNodeGetContent(node));
  return S(content.get());
}

bool IsBlank(const xmlChar* s) {
  if (!s) return true;
  for (; *s; ++s)
    if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return false;
  return true;
}

bool IsBlankRange(const char* s, std::size_t size) {
  return std::all_of(s, s + size, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// Indentation must not count as child nodes. `keep` is a text node whose
// content is still elsewhere.
void DropBlankText(xmlNode* parent, const xmlNode* keep) {
  for (xmlNode* n = parent->children; n;) {
    xmlNode* next = n->next;
    if (n->type == XML_TEXT_NODE && n != keep && IsBlank(n->content)) {
      xmlUnlinkNode(n);
      xmlFreeNode(n);
    } else if (n->type == XML_ELEMENT_NODE) {
      DropBlankText(n, keep);
    }
    n = next;
  }
}

xmlNode* FirstElement(xmlNode* parent) {
  for (xmlNode* n = parent->children; n; n = n->next)
    if (n->type == XML_ELEMENT_NODE) return n;
  return nullptr;
}

xmlNode* ChildElementNamed(xmlNode* parent, std::string_view name) {
  for (xmlNode* n = parent->children; n; n = n->next)
    if (n->type == XML_ELEMENT_NODE && StringManip::SameTextAscii(Name(n), name)) return n;
  return nullptr;
}

constexpr const char* kDoctypeRefused = "A SOAP message must not contain a document type declaration";

// The text gathered for one node, in a block from xmlMalloc: a large one
// becomes the node's content as it is, without a copy.
class PendingText final {
 public:
  PendingText() = default;
  PendingText(const PendingText&) = delete;
  PendingText& operator=(const PendingText&) = delete;
  ~PendingText() { xmlFree(block_); }

  // The most text one node of this reply can hold: its first block is that
  // large (pages never written cost nothing), so it never grows.
  void SetRoom(std::size_t bytes) { room_ = bytes; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  const xmlChar* data() const { return block_; }
  bool Append(const char* text, std::size_t length) {
    if (size_ + length + 1 > capacity_) {
      const std::size_t capacity = std::max({size_ + length + 1, 2 * capacity_, room_ + 1});
      auto* grown = static_cast<xmlChar*>(xmlRealloc(block_, capacity));
      if (!grown) return false;
      block_ = grown;
      capacity_ = capacity;
    }
    std::memcpy(block_ + size_, text, length);
    size_ += length;
    return true;
  }
  // Whether taking the block would keep little room unused.
  bool WorthTaking() const { return size_ >= qor::kHugeBlockFrom && size_ >= capacity_ / 2; }
  // The text, NUL-terminated, for the caller to free with xmlFree.
  xmlChar* Take() {
    block_[size_] = '\0';
    xmlChar* taken = block_;
    block_ = nullptr;
    size_ = capacity_ = 0;
    return taken;
  }
  void Clear() { size_ = 0; }

 private:
  xmlChar* block_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0, room_ = 0;
};

// libxml2 refuses to grow one text node past 10,000,000 bytes unless
// XML_PARSE_HUGE lifts its other limits too, and a large replication answer is
// exactly one such node. So the text of an element is gathered here and added
// to the tree in one piece when the next non-text event comes; everything else
// is built by libxml2's own tree builder, with all its limits in place.
//
// The state of one parse travels in the parser context (_private), so the
// handlers need nothing thread-wide.
// The first large text of a reply parsed in place: it lies in the body at
// [offset, offset + size), and its node stays empty until it is read.
struct BodyText {
  xmlNode* node = nullptr;
  std::size_t offset = 0, size = 0;
};

struct ParseState {
  PendingText pending;
  xmlSAXHandler base{};
  // The first namespace error: libxml2 keeps parsing after it, so the last
  // error would name a later element than the one at fault.
  std::optional<std::string> namespaceError;
  // A body that is ours to write (null: text is gathered into `pending`).
  // Text is never longer than the markup it was read from, so it can be
  // written into the body behind the parser, and a large reply is then held
  // once rather than twice.
  char* body = nullptr;
  bool inBody = false;  // the current text is being written into the body
  std::size_t runStart = 0, runEnd = 0;
  BodyText big;
};

ParseState& StateOf(void* ctx) {
  return *static_cast<ParseState*>(static_cast<xmlParserCtxt*>(ctx)->_private);
}

void FlushText(void* ctx) {
  ParseState& state = StateOf(ctx);
  auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
  if (state.inBody) {
    state.inBody = false;
    const std::size_t size = state.runEnd - state.runStart;
    if (!ctxt->node) return;
    xmlNode* text = nullptr;
    if (size >= qor::kHugeBlockFrom && !state.big.node) {
      text = xmlNewDocTextLen(ctxt->myDoc, nullptr, 0);
      if (text) state.big = BodyText{text, state.runStart, size};
    } else {
      text = xmlNewDocTextLen(ctxt->myDoc, BAD_CAST(state.body + state.runStart), static_cast<int>(size));
    }
    if (text) xmlAddChild(ctxt->node, text);
    return;
  }
  if (state.pending.empty()) return;
  if (ctxt->node) {
    xmlNode* text = nullptr;
    if (state.pending.WorthTaking()) {
      // The node takes the block over (libxml2 frees a node's text with xmlFree).
      text = xmlNewDocTextLen(ctxt->myDoc, nullptr, 0);
      if (text) text->content = state.pending.Take();
    } else {
      text = xmlNewDocTextLen(ctxt->myDoc, state.pending.data(), static_cast<int>(state.pending.size()));
    }
    if (text) xmlAddChild(ctxt->node, text);
  }
  state.pending.Clear();
}

// Writes text into the body behind the parser when that is safe: the parser
// reads the body itself and has consumed everything the text goes over.
// Text read from the body ([ch, ch + len) lies in it) may move back over what
// came before it; text from elsewhere (a reference, libxml2's own buffer)
// needs the parser to have moved past where it goes. The run starts a few
// bytes early, so that a character libxml2 has copied out before stepping
// over it never lies ahead of the text.
bool WriteInBody(xmlParserCtxt* ctxt, ParseState& state, const xmlChar* ch, std::size_t len) {
  constexpr std::size_t kLead = 4;  // the longest UTF-8 character
  const xmlParserInput* input = ctxt->input;
  if (!state.body || ctxt->inputNr != 1 || !input || input->base != BAD_CAST state.body) return false;
  const auto base = reinterpret_cast<std::uintptr_t>(state.body);
  const auto from = reinterpret_cast<std::uintptr_t>(ch);
  const std::size_t consumed = static_cast<std::size_t>(input->cur - input->base);
  const bool fromBody = from >= base && from + len <= reinterpret_cast<std::uintptr_t>(input->end);
  const std::size_t at = fromBody ? from - base : consumed;
  if (!state.inBody) {
    if (!state.pending.empty()) return false;
    const std::size_t keep = state.big.node ? state.big.offset + state.big.size : 0;
    const std::size_t back = kLead + (fromBody ? 0 : len);
    if (at < keep + back) return false;
    state.runStart = state.runEnd = at - back;
    state.inBody = true;
  }
  if (fromBody ? state.runEnd > at : state.runEnd + len > consumed) {
    // Behind no more: the text so far goes on in the pending block.
    state.inBody = false;
    if (!state.pending.Append(state.body + state.runStart, state.runEnd - state.runStart)) xmlStopParser(ctxt);
    return false;
  }
  std::memmove(state.body + state.runEnd, ch, len);
  state.runEnd += len;
  return true;
}

void GatherCharacters(void* ctx, const xmlChar* ch, int len) {
  auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
  if (!ctxt->node || len <= 0) return;
  ParseState& state = StateOf(ctx);
  if (WriteInBody(ctxt, state, ch, static_cast<std::size_t>(len))) return;
  if (!state.pending.Append(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len))) xmlStopParser(ctxt);
}

void GatherStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                        int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                        const xmlChar** attributes) {
  FlushText(ctx);
  StateOf(ctx).base.startElementNs(ctx, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes,
                                   nbDefaulted, attributes);
}

void GatherEndElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
  FlushText(ctx);
  StateOf(ctx).base.endElementNs(ctx, localname, prefix, uri);
}

void GatherCdata(void* ctx, const xmlChar* value, int len) {
  FlushText(ctx);
  StateOf(ctx).base.cdataBlock(ctx, value, len);
}

void GatherComment(void* ctx, const xmlChar* value) {
  FlushText(ctx);
  StateOf(ctx).base.comment(ctx, value);
}

void GatherPi(void* ctx, const xmlChar* target, const xmlChar* data) {
  FlushText(ctx);
  StateOf(ctx).base.processingInstruction(ctx, target, data);
}

void GatherReference(void* ctx, const xmlChar* name) {
  FlushText(ctx);
  StateOf(ctx).base.reference(ctx, name);
}

// Errors go nowhere but here (the context keeps the last one as well).
void NoteError(void* ctx, xmlError* error) {
  if (!ctx || !error || error->domain != XML_FROM_NAMESPACE || error->level < XML_ERR_ERROR) return;
  ParseState& state = StateOf(ctx);
  if (state.namespaceError) return;
  try {
    state.namespaceError = error->message ? error->message : "Namespace error";
  } catch (...) {
  }
}

struct ParsedReply {
  XmlDoc doc;
  BodyText big;  // set only when the body was written
};

// `writable`: the body itself, which the parse may then write text into.
ParsedReply Parse(const std::string& body, std::string* writable = nullptr) {
  if (body.size() > static_cast<std::size_t>(INT_MAX)) throw qor::QorError("Document too large");
  // One context per thread, kept while its parses succeed.
  static thread_local qor::ReusedParser parser;
  xmlParserCtxt* ctxt = parser.Get();
  if (!ctxt) throw qor::QorError("Out of memory");
  // libxml2's own tree builder, as a new context has it.
  static const xmlSAXHandler kTreeBuilder = [] {
    xmlSAXHandler handler{};
    xmlSAXVersion(&handler, 2);
    return handler;
  }();
  ParseState state;
  // The text of a large reply is one node: room for all of it at once.
  state.pending.SetRoom(body.size());
  state.base = kTreeBuilder;
  if (writable == &body && !body.empty()) state.body = writable->data();
  xmlSAXHandler& sax = *ctxt->sax;
  sax = kTreeBuilder;
  sax.characters = GatherCharacters;
  sax.ignorableWhitespace = GatherCharacters;
  sax.startElementNs = GatherStartElement;
  sax.endElementNs = GatherEndElement;
  sax.cdataBlock = GatherCdata;
  sax.comment = GatherComment;
  sax.processingInstruction = GatherPi;
  sax.reference = GatherReference;
  sax.serror = NoteError;
  ctxt->_private = &state;
  // A context that saw a failure is not used again: nothing of that parse
  // can reach the next one.
  struct Release {
    qor::ReusedParser& parser;
    xmlParserCtxt* ctxt;
    bool keep = false;
    ~Release() {
      ctxt->_private = nullptr;
      if (!keep) parser.Discard();
    }
  } release{parser, ctxt};
  // No network, no DTD loading, no entity substitution, default limits.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  if (!qor::StartXmlInput(ctxt, body, options)) throw qor::QorError("Out of memory");
  xmlParseDocument(ctxt);
  XmlDoc doc(ctxt->myDoc);
  ctxt->myDoc = nullptr;
  if (!ctxt->wellFormed) doc.reset();
  // libxml2's messages quote the reply in UTF-8; like a fault's text they
  // reach the console as its 8-bit text.
  if (!doc || !ctxt->wellFormed) {
    const xmlError* error = xmlCtxtGetLastError(ctxt);
    throw qor::QorError(
        qor::LocalFromUtf8(StringManip::WithoutLineEnd(error && error->message ? error->message : "Invalid XML document")));
  }
  // A prefix without a declaration leaves elements that no namespace-aware
  // reader could place: such a reply is as malformed as a broken tag.
  if (!ctxt->nsWellFormed) {
    const xmlError* last = xmlCtxtGetLastError(ctxt);
    throw qor::QorError(qor::LocalFromUtf8(StringManip::WithoutLineEnd(state.namespaceError.value_or(
        last && last->message ? last->message : "Namespace error"))));
  }
  // SOAP messages carry no DTD; refusing one keeps declared entities, internal
  // or external, out of the reply altogether.
  if (doc->intSubset || doc->extSubset) throw qor::QorError(kDoctypeRefused);
  release.keep = true;
  return ParsedReply{std::move(doc), state.big};
}

void CheckHeader(xmlNode* header) {
  for (xmlNode* entry = header->children; entry; entry = entry->next) {
    if (entry->type != XML_ELEMENT_NODE) continue;
    for (xmlAttr* a = entry->properties; a; a = a->next) {
      if (S(a->name) != "mustUnderstand") continue;
      const std::string value = Content(reinterpret_cast<xmlNode*>(a));
      if (value == "1" || StringManip::SameTextAscii(value, "true"))
        throw qor::QorError("Soap header " + qor::LocalFromUtf8(Name(entry)) +
                       " with attribute 'mustUnderstand' set to true was not handled");
    }
  }
}

}  // namespace

std::optional<qor::TStoreSrvOperation> qor::FindStoreSrvOperation(std::string_view name) {
  for (std::size_t i = 0; i < qor::StoreSrvOperations.size(); ++i)
    if (name == qor::StoreSrvOperations[i].Operation) return static_cast<qor::TStoreSrvOperation>(i);
  return std::nullopt;
}

void qor::RegisterStoreSrvSoap() {
  if (g_binding) return;
  g_binding = qor::TBindingDescription{"StoreSrvSoap",
                                  "{B6253757-581A-6A0E-32D7-C7D83A1B3006}",
                                  qor::ServiceNamespace(),
                                  "utf-8",
                                  qor::ServiceNamespace() + "/%operationName%"};
}

const qor::TBindingDescription* qor::StoreSrvSoapBinding() { return g_binding ? &*g_binding : nullptr; }

StoreSrvSoap::StoreSrvSoap(const qor::TBindingDescription& binding)
    : binding_(binding), exchange_(std::make_unique<qor::HttpExchange>()) {}

StoreSrvSoap::~StoreSrvSoap() = default;

void StoreSrvSoap::SetUrl(const std::string& url) { exchange_->SetUrl(url); }

const std::string& StoreSrvSoap::Url() const { return exchange_->Url(); }

std::string StoreSrvSoap::SoapAction(qor::TStoreSrvOperation operation) const {
  const std::string_view name = qor::StoreSrvOperations.at(static_cast<std::size_t>(operation)).Operation;
  std::string action = binding_.SoapAction;
  const std::size_t at = action.find("%operationName%");
  if (at != std::string::npos) action.replace(at, std::string_view("%operationName%").size(), name);
  return action;
}

std::string StoreSrvSoap::RequestDocument(qor::TStoreSrvOperation operation,
                                          std::u16string_view argument) const {
  const qor::TStoreSrvOperationInfo& info = qor::StoreSrvOperations.at(static_cast<std::size_t>(operation));
  XmlDoc doc(xmlNewDoc(X("1.0")));
  if (!doc) throw qor::QorError("Out of memory");
  xmlNode* envelope = xmlNewDocNode(doc.get(), nullptr, X("Envelope"), nullptr);
  xmlDocSetRootElement(doc.get(), envelope);
  xmlNs* soapNs = xmlNewNs(envelope, X(kEnvelopeNs), X("SOAP-ENV"));
  xmlNewNs(envelope, X(kXsdNs), X("xsd"));
  xmlNewNs(envelope, X(kXsiNs), X("xsi"));
  xmlSetNs(envelope, soapNs);
  xmlNode* body = xmlNewChild(envelope, soapNs, X("Body"), nullptr);
  xmlNode* op = xmlNewChild(body, nullptr, X(info.Operation), nullptr);
  xmlNs* serviceNs = xmlNewNs(op, X(binding_.Namespace.c_str()), nullptr);
  xmlSetNs(op, serviceNs);
  xmlNode* param = xmlNewChild(op, serviceNs, X(info.Parameter), nullptr);
  const std::string text = qor::Utf16ToUtf8(argument);
  if (!text.empty())
    xmlAddChild(param, xmlNewDocTextLen(doc.get(), X(text.c_str()), static_cast<int>(text.size())));
  // The declaration names no encoding; the document is UTF-8 without a BOM.
  return "<?xml version=\"1.0\"?>\n" + Markup(envelope);
}

std::u16string StoreSrvSoap::ReadReply(const std::string& body) { return qor::Utf8ToUtf16(ReadReplyUtf8(body)); }

namespace {

// The envelope's answer element (the Body's first element; null when the
// Body is empty), after the envelope's own checks.
xmlNode* EnvelopeAnswer(xmlNode* root) {
  const std::string rootNs = root->ns ? S(root->ns->href) : "";
  if (Name(root) != "Envelope" || rootNs != kEnvelopeNs)
    throw qor::QorError(std::string("DocumentElement ") + kEnvelopeNs + ":Envelope expected, " +
                        qor::LocalFromUtf8(rootNs + ":" + std::string(Name(root))) + " found");
  if (!root->children) throw qor::QorError("Invalid SOAP request");

  xmlNode* header = nullptr;
  xmlNode* soapBody = nullptr;
  for (xmlNode* n = root->children; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (Name(n) == "Header") {
      if (header) throw qor::QorError("Invalid SOAP response");
      header = n;
      CheckHeader(n);
    } else if (Name(n) == "Body") {
      if (soapBody) throw qor::QorError("Invalid SOAP response");
      soapBody = n;
    }
  }
  if (!soapBody || !soapBody->children) return nullptr;
  return FirstElement(soapBody);
}

[[noreturn]] void ThrowFault(xmlNode* fault) {
  xmlNode* code = ChildElementNamed(fault, "faultcode");
  xmlNode* text = ChildElementNamed(fault, "faultstring");
  xmlNode* actor = ChildElementNamed(fault, "faultactor");
  xmlNode* detail = ChildElementNamed(fault, "detail");
  // Failure texts from the reply (UTF-8 in libxml2) reach the console as its 8-bit text.
  throw qor::SoapFault(text ? qor::LocalFromUtf8(Content(text)) : std::string(), code ? Content(code) : std::string(),
                       actor ? Content(actor) : std::string(), detail ? Markup(detail) : std::string());
}

// The answer's result element: its only child element, else the one named
// Result or Return; null when there is none.
xmlNode* ResultElement(xmlNode* answer) {
  int elements = 0;
  for (xmlNode* n = answer->children; n; n = n->next)
    if (n->type == XML_ELEMENT_NODE) ++elements;
  if (elements == 1) return FirstElement(answer);
  for (xmlNode* n = answer->children; n; n = n->next)
    if (n->type == XML_ELEMENT_NODE &&
        (StringManip::SameTextAscii(Name(n), "Result") || StringManip::SameTextAscii(Name(n), "Return")))
      return n;
  return nullptr;
}

// The result text of a parsed reply document (see ReadReplyUtf8). `body`:
// where the large text of an in-place parse lies; a result that is that text
// alone is the body itself, moved to its front.
std::string ReadDocument(ParsedReply parsed, std::string* body = nullptr) {
  const XmlDoc& doc = parsed.doc;
  BodyText big = body ? parsed.big : BodyText{};
  // The large text left in the body is indentation like any other when it is
  // all blanks: it goes as a copied one would, whatever its size.
  if (big.node && IsBlankRange(body->data() + big.offset, big.size)) {
    xmlUnlinkNode(big.node);
    xmlFreeNode(big.node);
    big = BodyText{};
  }
  // Anything else that reads the text finds it in its node.
  const auto restore = [&] {
    if (big.node && !big.node->content)
      xmlNodeAddContentLen(big.node, BAD_CAST(body->data() + big.offset), static_cast<int>(big.size));
  };
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) throw qor::QorError("Invalid SOAP Response");
  DropBlankText(root, big.node);

  xmlNode* answer = EnvelopeAnswer(root);
  if (!answer) return {};
  if (Name(answer) == "Fault") {
    restore();
    ThrowFault(answer);
  }
  xmlNode* result = ResultElement(answer);
  if (!result) {
    restore();
    throw qor::QorError("SOAP Response Packet: result element expected, received \"" +
                        qor::LocalFromUtf8(Markup(answer)) + "\"");
  }

  if (big.node && result->children == big.node && !big.node->next) {
    std::memmove(body->data(), body->data() + big.offset, big.size);
    body->resize(big.size);
    qor::ReleaseSpare(*body);
    return std::move(*body);
  }
  restore();
  if (result->children && !result->children->next && result->children->type == XML_TEXT_NODE) {
    const char* content = reinterpret_cast<const char*>(result->children->content);
    const std::size_t length = content ? std::strlen(content) : 0;
    std::string text;
    qor::ReserveHuge(text, length);
    text.append(content ? content : "", length);
    return text;
  }
  std::string markup;
  for (xmlNode* n = result->children; n; n = n->next) markup += Markup(n);
  return markup;
}

}  // namespace

std::string StoreSrvSoap::ReadReplyUtf8(const std::string& body) { return ReadDocument(Parse(body)); }

std::u16string StoreSrvSoap::Call(qor::TStoreSrvOperation operation, const std::u16string& argument) {
  return qor::Utf8ToUtf16(CallUtf8(operation, argument));
}

std::string StoreSrvSoap::CallLocal(qor::TStoreSrvOperation operation, const std::u16string& argument) {
  return qor::LocalFromUtf8(CallUtf8(operation, argument));
}

std::string StoreSrvSoap::CallUtf8(qor::TStoreSrvOperation operation, const std::u16string& argument) {
  const std::string request = requestBody_ ? *requestBody_ : RequestDocument(operation, argument);
  std::string reply = exchange_->Send(request, SoapAction(operation));
  const auto start = std::chrono::steady_clock::now();
  // The parse time goes into the record whether the reply reads or not.
  struct ParseTimer {
    qor::HttpExchange& exchange;
    std::chrono::steady_clock::time_point start;
    ~ParseTimer() {
      if (qor::ExchangeRecord* record = exchange.Record())
        record->timing.parse =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
  } timer{*exchange_, start};
  ParsedReply parsed = Parse(reply, &reply);
  // The document holds all that is read from here on, unless a large text
  // was left in the body: a big reply is not kept twice while its result is
  // taken out.
  if (!parsed.big.node) std::string().swap(reply);
  return ReadDocument(std::move(parsed), &reply);
}

std::shared_ptr<StoreSrvSoap> NewStoreSrvProxy(const std::string& address) {
  const qor::TBindingDescription* binding = qor::StoreSrvSoapBinding();
  if (!binding) throw qor::QorError("Interface not supported");
  auto proxy = std::make_shared<StoreSrvSoap>(*binding);
  proxy->SetUrl(address.empty() ? qor::DefaultServiceUrl() : address);
  return proxy;
}
