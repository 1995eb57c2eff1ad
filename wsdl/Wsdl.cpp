/*
 * Turns a WSDL 1.1 document and the schemas it pulls in into plain element trees, then writes
 * request templates from those trees and compares two descriptions. Reading has two phases. First
 * every document is loaded and its declarations are indexed under {namespace}name keys. Then the
 * SOAP ports are walked and each message is expanded through those indexes, so a declaration may
 * stand before or after its use. The indexes hold raw libxml2 nodes owned by the reader's
 * documents, while the results are copied strings that outlive them. A load failure ends the whole
 * read, but a construct that cannot be expressed is noted on its element or operation and reading
 * goes on.
 */
#include "wsdl/Wsdl.h"
#include "service/TlsPeer.h"
#include "service/CurlTls.h"

#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/uri.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "common/Handles.h"

namespace wsdl {

namespace {

constexpr const char* kWsdl11 = "http://schemas.xmlsoap.org/wsdl/";
constexpr const char* kWsdl20 = "http://www.w3.org/ns/wsdl";
constexpr const char* kSoap11 = "http://schemas.xmlsoap.org/wsdl/soap/";
constexpr const char* kSoap12 = "http://schemas.xmlsoap.org/wsdl/soap12/";
constexpr const char* kXsd = "http://www.w3.org/2001/XMLSchema";

bool IsUrl(const std::string& s) { return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0; }

// A null libxml2 string becomes an empty one, so callers test for empty instead of null.
std::string Text(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// xmlGetProp returns an allocated copy, which the owning pointer releases. A missing attribute and
// an empty one both come back as "".
std::string Attr(xmlNodePtr node, const char* name) {
  qor::XmlTextPtr value(xmlGetProp(node, BAD_CAST name));
  return Text(value.get());
}

// Matches by namespace URI and local name, so the prefix a document chose does not matter. Null
// nodes, text nodes and elements without a namespace do not match.
bool Is(xmlNodePtr node, const char* ns, const char* name) {
  return node && node->type == XML_ELEMENT_NODE && node->ns && Text(node->ns->href) == ns &&
         Text(node->name) == name;
}

// Direct children only, in document order. A null node gives an empty list, which lets lookups be
// chained without a check between them.
std::vector<xmlNodePtr> Children(xmlNodePtr node, const char* ns, const char* name) {
  std::vector<xmlNodePtr> out;
  for (xmlNodePtr c = node ? node->children : nullptr; c; c = c->next)
    if (Is(c, ns, name)) out.push_back(c);
  return out;
}

xmlNodePtr Child(xmlNodePtr node, const char* ns, const char* name) {
  auto all = Children(node, ns, name);
  return all.empty() ? nullptr : all.front();
}

// A QName attribute's value as {namespace}local.
std::string QName(xmlNodePtr node, const std::string& value) {
  // With tns bound to urn:a, "tns:Patient" becomes "{urn:a}Patient", the same form as the index
  // keys. The prefix is looked up from the node itself, because a binding may be declared or
  // changed on any ancestor.
  const std::size_t colon = value.find(':');
  const std::string prefix = colon == std::string::npos ? "" : value.substr(0, colon);
  const std::string local = colon == std::string::npos ? value : value.substr(colon + 1);
  // A null prefix asks for the default namespace, which is what an unprefixed QName value means.
  // With no binding found the result is "{}local".
  xmlNsPtr ns = xmlSearchNs(node->doc, node, prefix.empty() ? nullptr : BAD_CAST prefix.c_str());
  return "{" + (ns ? Text(ns->href) : std::string()) + "}" + local;
}

std::string LocalOf(const std::string& qname) {
  const std::size_t close = qname.find('}');
  return close == std::string::npos ? qname : qname.substr(close + 1);
}
// Gives "" for "{}Patient" as well as for a name without braces.
std::string NsOf(const std::string& qname) {
  const std::size_t close = qname.find('}');
  return qname.size() > 1 && qname[0] == '{' && close != std::string::npos ? qname.substr(1, close - 1) : "";
}

// libcurl takes a returned count smaller than the one it delivered as a failure and stops with
// CURLE_WRITE_ERROR. A body of exactly the limit still passes.
std::size_t WriteBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* out = static_cast<std::pair<std::string*, std::size_t>*>(user);
  if (out->first->size() + size * n > out->second) return 0;  // past the limit: the transfer fails
  out->first->append(data, size * n);
  return size * n;
}

bool Fetch(const std::string& url, const ReadOptions& options, std::string& text, std::string& error) {
  qor::CurlEasyPtr curl(curl_easy_init());
  if (!curl) {
    error = url + ": cannot start a transfer";
    return false;
  }
  // Zeroed so that an empty first byte shows libcurl wrote no detail, in which case the generic
  // text for the code is used.
  char message[CURL_ERROR_SIZE] = {};
  // The callback gets the target string and the limit through this one pointer, so the pair must
  // live until the transfer ends.
  std::pair<std::string*, std::size_t> sink{&text, options.maxBytes};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same two protocols, so a server cannot send the read on to a file or
  // another scheme.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  qor::ApplyTlsOptions(c, options.tls);
  qor::TlsPeerSeen seen;
  // Has to be set up before the transfer runs: what it gathers in `seen` goes into the explanation
  // of a failure below.
  qor::WatchTls(c, &seen);
  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    // The error is refined in steps: libcurl's own text first, then the TLS explanation if there
    // is one, then the size limit. The later text replaces the earlier.
    error = url + ": " + (message[0] ? message : curl_easy_strerror(code));
    // A TLS failure in words, as a call tells it.
    qor::CurlUrlPtr parsed(curl_url());
    char* host = nullptr;
    if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      // Takes ownership of the string curl_url_get allocated. `host` stays valid for the call
      // below because this owner lives to the end of the block.
      const qor::CurlTextPtr hostText(host);
      if (const std::string why = qor::ExplainTlsFailure(code, message[0] ? message : curl_easy_strerror(code), seen,
                                                         host, options.tls);
          !why.empty())
        error = url + ": " + why;
    }
    // WriteBody refusing data is what raises this code here, so it can be reported as the size
    // limit.
    if (code == CURLE_WRITE_ERROR) error = url + ": larger than " + std::to_string(options.maxBytes) + " bytes";
    return false;
  }
  // A transfer that succeeds can still carry an error page, which would otherwise be parsed as the
  // document. After redirects this is the status of the last response.
  if (status != 200) {
    error = url + ": HTTP status " + std::to_string(status);
    return false;
  }
  return true;
}

bool Load(const std::string& location, const ReadOptions& options, std::string& text, std::string& error) {
  if (IsUrl(location)) return Fetch(location, options, text, error);
  std::ifstream in(location, std::ios::binary);
  if (!in) {
    error = location + ": cannot be read";
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  if (text.size() > options.maxBytes) {
    error = location + ": larger than " + std::to_string(options.maxBytes) + " bytes";
    return false;
  }
  return true;
}

// With base "wsdl/a.wsdl", "types.xsd" becomes "wsdl/types.xsd", and an absolute URL stays as it
// is. The result also identifies the document in the cycle and already-read checks, so locations
// must be resolved before they are compared. If no URI can be built the text is used unchanged.
std::string Resolve(const std::string& relative, const std::string& base) {
  qor::XmlTextPtr uri(xmlBuildURI(BAD_CAST relative.c_str(), BAD_CAST base.c_str()));
  return uri ? Text(uri.get()) : relative;
}

// One schema's global declarations.
struct Schema {
  std::string targetNamespace;
  // From elementFormDefault: whether local elements belong to the target namespace when they carry
  // no form attribute of their own.
  bool qualified = false;
};

// State of one read. ReadDefinitions or ReadSchema must have filled the indexes before Build,
// MessageTree or Make is used, since those only look names up.
struct Reader {
  ReadOptions options;
  // Owns every parsed tree. The node pointers in the maps and in `services` point into these
  // documents, so none may be dropped while the reader is in use.
  std::vector<qor::XmlDocPtr> docs;
  std::vector<std::string> stack;  // being read, for cycles
  // Locations read to the end. A document reached by two paths, as when a and b both import c, is
  // read once and is not a cycle.
  std::set<std::string> done;
  // Keyed by "{namespace}name". Entries are added with emplace, so the first declaration of a name
  // is kept and later duplicates are ignored.
  std::map<std::string, xmlNodePtr> messages, portTypes, bindings, elements, complexTypes, simpleTypes;
  std::map<xmlNodePtr, Schema> schemaOf;  // a declaration's schema element -> its settings
  std::vector<xmlNodePtr> services;
  std::vector<std::string> schemaTexts;
  std::string targetNamespace;
  std::string error;

  xmlDocPtr Parse(const std::string& location) {
    std::string text;
    if (!Load(location, options, text, error)) return nullptr;
    // NONET stops libxml2 from going to the network by itself, so the documents followed here come
    // through Load with its limits and TLS settings. The error flags keep the parser from
    // printing, and the message is taken from xmlGetLastError instead.
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), location.c_str(), nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
    if (!doc) {
      const xmlError* e = xmlGetLastError();
      error = location + ": not XML" + (e && e->message ? ": " + Text(BAD_CAST e->message) : std::string());
      while (!error.empty() && error.back() == '\n') error.pop_back();
      return nullptr;
    }
    docs.emplace_back(doc);
    return doc;
  }

  std::string CycleText(const std::string& again) const {
    std::string text = "import cycle: ";
    // Starts at the repeated location and leaves out what led to it. With a, b, c being read and b
    // met again, the text is "b imports c imports b".
    auto at = std::find(stack.begin(), stack.end(), again);
    for (; at != stack.end(); ++at) text += *at + " imports ";
    return text + again;
  }

  bool ReadSchema(xmlNodePtr schema, const std::string& base) {
    Schema s{Attr(schema, "targetNamespace"), Attr(schema, "elementFormDefault") == "qualified"};
    // Recorded before any tree is built, because Build finds an element's namespace settings
    // through its enclosing schema node.
    schemaOf[schema] = s;
    for (xmlNodePtr c = schema->children; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      const std::string key = "{" + s.targetNamespace + "}" + Attr(c, "name");
      if (Is(c, kXsd, "element")) elements.emplace(key, c);
      else if (Is(c, kXsd, "complexType")) complexTypes.emplace(key, c);
      else if (Is(c, kXsd, "simpleType")) simpleTypes.emplace(key, c);
      else if (Is(c, kXsd, "import") || Is(c, kXsd, "include")) {
        const std::string where = Attr(c, "schemaLocation");
        // An import may name just a namespace, whose schema is then expected elsewhere, for
        // example beside this one in the same types section. If it is not there, the use of a name
        // reports it as not declared.
        if (where.empty()) continue;
        const std::string location = Resolve(where, base);
        // Tested before `done`, since a document still on the stack is not finished and reading it
        // again would recurse without end.
        if (std::find(stack.begin(), stack.end(), location) != stack.end()) {
          error = CycleText(location);
          return false;
        }
        if (done.count(location)) continue;
        // Pushed before parsing so that the nested read sees it. The failure returns below leave
        // it there, which does no harm because every caller gives up the whole read.
        stack.push_back(location);
        xmlDocPtr doc = Parse(location);
        if (!doc) return false;
        xmlNodePtr root = xmlDocGetRootElement(doc);
        if (!Is(root, kXsd, "schema")) {
          error = location + ": not an XML Schema";
          return false;
        }
        if (!ReadSchema(root, location)) return false;
        KeepText(root);
        stack.pop_back();
        done.insert(location);
      }
    }
    return true;
  }

  // The schema as a document of its own, with the namespaces it uses declared on it.
  void KeepText(xmlNodePtr schema) {
    // A schema inside a WSDL often relies on prefixes declared on the definitions element. Those
    // used only within attribute values, such as type="tns:Patient", are not carried over by
    // copying the node, so the bindings in scope are added to the new root. Without them the text
    // would not work as a schema of its own.
    qor::XmlDocPtr copy(xmlNewDoc(BAD_CAST "1.0"));
    xmlNodePtr root = xmlDocCopyNode(schema, copy.get(), 1);
    if (!root) return;
    // From here the copied document owns the root and frees it.
    xmlDocSetRootElement(copy.get(), root);
    if (xmlNsPtr* all = xmlGetNsList(schema->doc, schema)) {
      for (xmlNsPtr* n = all; *n; ++n)
        if (!xmlSearchNs(copy.get(), root, (*n)->prefix)) xmlNewNs(root, (*n)->href, (*n)->prefix);
      // Only the array is ours to free. The namespaces it points to belong to the source document.
      xmlFree(all);
    }
    // Points the copied nodes at namespace declarations within the new tree.
    xmlReconciliateNs(copy.get(), root);
    xmlChar* out = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(copy.get(), &out, &size, "UTF-8", 1);
    if (out) schemaTexts.emplace_back(reinterpret_cast<char*>(out), static_cast<std::size_t>(size));
    xmlFree(out);
  }

  // Reads imports before the document's own content, depth first, so imported services come
  // earlier in the list. `first` marks the document the caller asked for, whose target namespace
  // describes the whole result.
  bool ReadDefinitions(const std::string& location, bool first) {
    stack.push_back(location);
    xmlDocPtr doc = Parse(location);
    if (!doc) return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    const std::string rootNs = root && root->ns ? Text(root->ns->href) : "";
    // Tested ahead of the general root check so that a 2.0 document gets its own message.
    if (rootNs == kWsdl20) {
      error = location + ": a WSDL 2.0 description; only WSDL 1.1 is read";
      return false;
    }
    if (!Is(root, kWsdl11, "definitions")) {
      error = location + ": not a WSDL document (its root element is " + (root ? Text(root->name) : "missing") +
              (rootNs.empty() ? "" : " of " + rootNs) + ")";
      return false;
    }
    if (first) targetNamespace = Attr(root, "targetNamespace");
    // Each document's declarations are filed under its own target namespace, not that of the
    // importing one.
    const std::string tns = Attr(root, "targetNamespace");
    for (xmlNodePtr imp : Children(root, kWsdl11, "import")) {
      const std::string where = Resolve(Attr(imp, "location"), location);
      if (std::find(stack.begin(), stack.end(), where) != stack.end()) {
        error = CycleText(where);
        return false;
      }
      if (done.count(where)) continue;
      if (!ReadDefinitions(where, false)) return false;
    }
    for (xmlNodePtr types : Children(root, kWsdl11, "types"))
      for (xmlNodePtr schema : Children(types, kXsd, "schema")) {
        if (!ReadSchema(schema, location)) return false;
        KeepText(schema);
      }
    const auto keep = [&](const char* name, std::map<std::string, xmlNodePtr>& into) {
      for (xmlNodePtr n : Children(root, kWsdl11, name)) into.emplace("{" + tns + "}" + Attr(n, "name"), n);
    };
    keep("message", messages);
    keep("portType", portTypes);
    keep("binding", bindings);
    for (xmlNodePtr s : Children(root, kWsdl11, "service")) services.push_back(s);
    stack.pop_back();
    done.insert(location);
    return true;
  }

  // ---- element trees ----
  void Content(xmlNodePtr particle, Element& into, std::set<std::string>& visiting, int depth, bool optional) {
    // Adds the elements below a particle to `into`. Nested groupings are flattened into the same
    // child list, so only a real element raises the depth. `optional` is passed down: an element
    // in a sequence inside a choice is optional too, whatever its own minOccurs says.
    for (xmlNodePtr c = particle->children; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      if (Is(c, kXsd, "element")) {
        Element e = Build(c, visiting, depth + 1);
        if (optional) e.minOccurs = 0;
        into.children.push_back(std::move(e));
      } else if (Is(c, kXsd, "sequence") || Is(c, kXsd, "all")) {
        Content(c, into, visiting, depth, optional || Attr(c, "minOccurs") == "0");
      } else if (Is(c, kXsd, "choice")) {
        Content(c, into, visiting, depth, true);  // one of them: each optional
      } else if (Is(c, kXsd, "any")) {
        // The walk goes on after a problem, and a later one in the same element replaces this
        // text.
        into.problem = "xs:any (any element) in " + into.name;
      } else if (Is(c, kXsd, "group")) {
        into.problem = "a model group reference in " + into.name;
      }
    }
  }

  // Fills `into` from a complex type: child elements for element content, or a type name for
  // simple content. A type with attributes alone leaves both empty.
  void ComplexType(xmlNodePtr type, Element& into, std::set<std::string>& visiting, int depth) {
    for (xmlNodePtr c = type->children; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      if (Is(c, kXsd, "sequence") || Is(c, kXsd, "all") || Is(c, kXsd, "choice")) {
        // Passes the type and not the grouping `c`, so that Content sees the grouping itself.
        // Given `c`, it would miss that a top-level choice, or a sequence with minOccurs="0",
        // makes its elements optional.
        Content(type, into, visiting, depth, false);
        return;
      }
      if (Is(c, kXsd, "simpleContent")) {
        xmlNodePtr ext = c->children;
        while (ext && ext->type != XML_ELEMENT_NODE) ext = ext->next;
        // The first element child is the extension or restriction. Its base gives the text's type,
        // and attributes are not part of the tree.
        into.type = ext ? LocalOf(QName(ext, Attr(ext, "base"))) : "string";
        return;
      }
      if (Is(c, kXsd, "complexContent")) {
        xmlNodePtr ext = Child(c, kXsd, "extension");
        if (!ext) ext = Child(c, kXsd, "restriction");
        if (!ext) return;
        const std::string base = QName(ext, Attr(ext, "base"));
        // An extension lists only what it adds, so the base's elements are put in first: base {id}
        // extended by {name} gives id, name. A restriction repeats the content it keeps, so its
        // base is not read.
        if (Is(ext, kXsd, "extension")) {
          auto it = complexTypes.find(base);
          if (it == complexTypes.end()) {
            into.problem = "the type " + LocalOf(base) + " is not declared";
            return;
          }
          if (!visiting.insert(base).second) {
            into.problem = "the type " + LocalOf(base) + " contains itself";
            return;
          }
          ComplexType(it->second, into, visiting, depth);
          // Removed once the base is expanded, so that the same type may appear again beside it.
          // Only a type still being expanded counts as containing itself.
          visiting.erase(base);
        }
        Content(ext, into, visiting, depth, false);
        return;
      }
    }
  }

  // Expands one element declaration. What cannot be expressed is written to the element's
  // `problem` and the element is still returned, so callers have to check with ProblemIn.
  Element Build(xmlNodePtr decl, std::set<std::string>& visiting, int depth) {
    Element e;
    const std::string ref = Attr(decl, "ref");
    const std::string min = Attr(decl, "minOccurs"), max = Attr(decl, "maxOccurs");
    e.minOccurs = min.empty() ? 1 : std::atoi(min.c_str());
    e.maxOccurs = max.empty() ? 1 : max == "unbounded" ? -1 : std::atoi(max.c_str());
    // `visiting` holds named types, so it does not notice an element with an unnamed type that
    // refers back to itself. This limit ends that recursion: depth 32 is still expanded, 33 is
    // not.
    if (depth > 32) {
      e.name = Attr(decl, "name");
      e.problem = "elements nested deeper than 32";
      return e;
    }
    if (!ref.empty()) {
      const std::string key = QName(decl, ref);
      auto it = elements.find(key);
      if (it == elements.end()) {
        e.name = LocalOf(key);
        e.problem = "the element " + LocalOf(key) + " is not declared";
        return e;
      }
      Element target = Build(it->second, visiting, depth);
      // How often the element occurs is said where it is referred to, not on the global
      // declaration, so the reference's values replace the target's.
      target.minOccurs = e.minOccurs;
      target.maxOccurs = e.maxOccurs;
      return target;
    }
    e.name = Attr(decl, "name");
    // Global elements always belong to the target namespace. For a local one its own form
    // attribute decides, then the schema's default. Otherwise its namespace stays empty.
    const bool global = decl->parent && Is(decl->parent, kXsd, "schema");
    xmlNodePtr schema = decl;
    while (schema && !Is(schema, kXsd, "schema")) schema = schema->parent;
    const Schema settings = schema && schemaOf.count(schema) ? schemaOf[schema] : Schema{};
    const std::string form = Attr(decl, "form");
    if (global || form == "qualified" || (form.empty() && settings.qualified)) e.ns = settings.targetNamespace;
    const std::string type = Attr(decl, "type");
    if (!type.empty()) {
      const std::string key = QName(decl, type);
      if (NsOf(key) == kXsd) {
        e.type = LocalOf(key);
        if (e.type == "anyType") e.problem = "the element " + e.name + " may hold anything (xs:anyType)";
      } else if (auto ct = complexTypes.find(key); ct != complexTypes.end()) {
        // The key was put in by an outer call, which also removes it, so this return must leave it
        // in place.
        if (!visiting.insert(key).second) {
          e.problem = "the type " + LocalOf(key) + " contains itself";
          return e;
        }
        ComplexType(ct->second, e, visiting, depth);
        visiting.erase(key);
      } else if (auto st = simpleTypes.find(key); st != simpleTypes.end()) {
        // One step only: a type restricting xs:string gives "string", and one restricting another
        // named type gives that type's name. A list or union has no restriction and counts as
        // "string".
        xmlNodePtr r = Child(st->second, kXsd, "restriction");
        e.type = r ? LocalOf(QName(r, Attr(r, "base"))) : "string";
      } else {
        e.problem = "the type " + LocalOf(key) + " is not declared";
      }
      return e;
    }
    if (xmlNodePtr ct = Child(decl, kXsd, "complexType")) {
      ComplexType(ct, e, visiting, depth);
    } else if (xmlNodePtr st = Child(decl, kXsd, "simpleType")) {
      xmlNodePtr r = Child(st, kXsd, "restriction");
      e.type = r ? LocalOf(QName(r, Attr(r, "base"))) : "string";
    } else {
      // A declaration without a type accepts any content, so no single placeholder could stand for
      // it.
      e.type = "anyType";
      e.problem = "the element " + e.name + " has no type";
    }
    return e;
  }

  // A problem anywhere in the tree, the first.
  static std::string ProblemIn(const Element& e) {
    if (!e.problem.empty()) return e.problem;
    for (const Element& c : e.children)
      if (auto p = ProblemIn(c); !p.empty()) return p;
    return {};
  }

  // Builds the tree for one message. A tree may be returned together with a non-empty `problem`,
  // so a result alone does not mean it can be written as a template.
  std::optional<Element> MessageTree(const std::string& messageKey, const std::string& style, const std::string& wrapper,
                                     const std::string& ns, std::string& problem) {
    auto it = messages.find(messageKey);
    if (it == messages.end()) {
      problem = "the message " + LocalOf(messageKey) + " is not declared";
      return std::nullopt;
    }
    std::set<std::string> visiting;
    auto parts = Children(it->second, kWsdl11, "part");
    if (style == "document") {
      // In document style the part's element is the whole body content, so there must be exactly
      // one part and it must name an element.
      if (parts.size() != 1 || Attr(parts[0], "element").empty()) {
        problem = "a document-style message of other than one element part";
        return std::nullopt;
      }
      const std::string key = QName(parts[0], Attr(parts[0], "element"));
      auto el = elements.find(key);
      if (el == elements.end()) {
        problem = "the element " + LocalOf(key) + " is not declared";
        return std::nullopt;
      }
      Element e = Build(el->second, visiting, 0);
      problem = ProblemIn(e);
      return e;
    }
    // In rpc style no schema declares the body's outer element. It is made here from the
    // operation's name and the binding's namespace, with one child per part.
    Element w;
    w.name = wrapper;
    w.ns = ns;
    for (xmlNodePtr part : parts) {
      Element p;
      p.name = Attr(part, "name");
      const std::string type = Attr(part, "type"), element = Attr(part, "element");
      if (!element.empty()) {
        auto el = elements.find(QName(part, element));
        // A part that names an element is replaced by it completely, the part's own name included.
        // Depth starts at 1 because the wrapper is level 0.
        if (el != elements.end()) p = Build(el->second, visiting, 1);
        else p.problem = "the element " + LocalOf(QName(part, element)) + " is not declared";
      } else {
        const std::string key = QName(part, type);
        if (NsOf(key) == kXsd) {
          p.type = LocalOf(key);
        } else if (auto ct = complexTypes.find(key); ct != complexTypes.end()) {
          ComplexType(ct->second, p, visiting, 1);
        } else if (auto st = simpleTypes.find(key); st != simpleTypes.end()) {
          xmlNodePtr r = Child(st->second, kXsd, "restriction");
          p.type = r ? LocalOf(QName(r, Attr(r, "base"))) : "string";
        } else {
          p.problem = "the type " + LocalOf(key) + " is not declared";
        }
      }
      w.children.push_back(std::move(p));
    }
    problem = ProblemIn(w);
    return w;
  }

  Description Make() {
    Description d;
    d.targetNamespace = targetNamespace;
    d.schemas = schemaTexts;
    for (xmlNodePtr service : services) {
      for (xmlNodePtr portNode : Children(service, kWsdl11, "port")) {
        Port port;
        port.service = Attr(service, "name");
        port.name = Attr(portNode, "name");
        const char* soapNs = nullptr;
        if (xmlNodePtr a = Child(portNode, kSoap11, "address")) port.address = Attr(a, "location"), soapNs = kSoap11;
        // With both addresses present the SOAP 1.2 one is kept.
        if (xmlNodePtr a = Child(portNode, kSoap12, "address")) port.address = Attr(a, "location"), soapNs = kSoap12;
        if (!soapNs) continue;  // an HTTP or other binding: not SOAP
        auto b = bindings.find(QName(portNode, Attr(portNode, "binding")));
        if (b == bindings.end()) continue;
        xmlNodePtr sb = Child(b->second, soapNs, "binding");
        if (!sb) continue;
        // Comparing pointers is enough, as soapNs was set from these same constants.
        port.soapVersion = soapNs == kSoap12 ? "1.2" : "1.1";
        // WSDL 1.1 makes document the default style. An operation's own style attribute overrides
        // the binding's.
        const std::string defaultStyle = Attr(sb, "style").empty() ? "document" : Attr(sb, "style");
        auto pt = portTypes.find(QName(b->second, Attr(b->second, "type")));
        for (xmlNodePtr bop : Children(b->second, kWsdl11, "operation")) {
          Operation op;
          op.name = Attr(bop, "name");
          op.style = defaultStyle;
          if (xmlNodePtr so = Child(bop, soapNs, "operation")) {
            op.soapAction = Attr(so, "soapAction");
            if (!Attr(so, "style").empty()) op.style = Attr(so, "style");
          }
          // Child accepts null, so a binding operation without an input simply leaves `body` null.
          xmlNodePtr body = Child(Child(bop, kWsdl11, "input"), soapNs, "body");
          if (body && Attr(body, "use") == "encoded") op.problem = "SOAP encoding (use=\"encoded\") is not written as a template";
          if (body) op.ns = Attr(body, "namespace");
          xmlNodePtr pop = nullptr;
          if (pt != portTypes.end())
            for (xmlNodePtr o : Children(pt->second, kWsdl11, "operation"))
              if (Attr(o, "name") == op.name) pop = o;
          if (!pop) {
            if (op.problem.empty()) op.problem = "the operation is not in its port type";
          } else {
            // A problem in the answer is dropped on purpose: a request template can be written
            // without it. For the request, an encoding problem found earlier takes precedence.
            std::string problem, ignored;
            if (xmlNodePtr in = Child(pop, kWsdl11, "input"))
              op.input = MessageTree(QName(in, Attr(in, "message")), op.style, op.name, op.ns, problem);
            if (xmlNodePtr out = Child(pop, kWsdl11, "output"))
              op.output = MessageTree(QName(out, Attr(out, "message")), op.style, op.name + "Response", op.ns, ignored);
            if (op.problem.empty()) op.problem = problem;
          }
          port.operations.push_back(std::move(op));
        }
        d.ports.push_back(std::move(port));
      }
    }
    return d;
  }
};

// `names` is shared by the whole template to keep placeholders distinct.
void Write(const Element& e, const std::string& parentNs, std::set<std::string>& names, std::string& out) {
  if (e.minOccurs == 0) out += "<!--optional-->";
  if (e.maxOccurs == -1 || e.maxOccurs > 1) out += "<!--repeats-->";
  out += "<" + e.name;
  // Declared only where the namespace changes. An unqualified child of a urn:a parent gets
  // xmlns="", without which it would inherit urn:a.
  if (e.ns != parentNs) out += " xmlns=\"" + e.ns + "\"";
  out += ">";
  if (e.children.empty()) {
    std::string name = e.name;
    // Two leaves named Id give the placeholders Id and Id2.
    for (int n = 2; !names.insert(name).second; ++n) name = e.name + std::to_string(n);
    out += "<#" + name + ">";
  } else {
    for (const Element& c : e.children) Write(c, e.ns, names, out);
  }
  out += "</" + e.name + ">";
}

// Compares two versions of an element and then their children, matched by local name. The same
// change can break one direction and not the other, so `request` decides which.
void CompareTrees(const std::string& where, const Element& a, const Element& b, bool request,
                  std::vector<Change>& out) {
  const auto find = [](const Element& in, const std::string& name) -> const Element* {
    for (const Element& c : in.children)
      if (c.name == name) return &c;
    return nullptr;
  };
  const std::string path = where + "/" + b.name;
  // Skipped when either side is complex. Its differences then show as children added or removed.
  if (a.type != b.type && !a.type.empty() && !b.type.empty()) {
    const bool narrowed = a.type == "string" || a.type == "anyType";
    const bool widened = b.type == "string" || b.type == "anyType";
    // A request's narrower type refuses what callers send; an answer's wider one what they read.
    const bool breaking = request ? !widened : !narrowed;
    out.push_back({breaking, path + ": type " + a.type + " became " + b.type +
                                 (narrowed ? " (narrowed)" : widened ? " (widened)" : "")});
  }
  if (request && a.minOccurs == 0 && b.minOccurs > 0) out.push_back({true, path + ": now required"});
  if (request && a.minOccurs > 0 && b.minOccurs == 0) out.push_back({false, path + ": now optional"});
  if (request && (a.maxOccurs == -1 || a.maxOccurs > 1) && b.maxOccurs == 1)
    out.push_back({true, path + ": no longer repeats"});
  for (const Element& c : b.children) {
    if (const Element* before = find(a, c.name)) {
      CompareTrees(path, *before, c, request, out);
    } else if (request) {
      // Existing callers do not send the new element, so it breaks them only if it is required. In
      // an answer an extra element is reported as not breaking.
      out.push_back({c.minOccurs > 0, path + ": " + (c.minOccurs > 0 ? "required" : "optional") + " element " +
                                          c.name + " added"});
    } else {
      out.push_back({false, path + ": element " + c.name + " added"});
    }
  }
  for (const Element& c : a.children)
    if (!find(b, c.name)) out.push_back({true, path + ": element " + c.name + " removed"});
}

}  // namespace

std::optional<Description> Read(const std::string& fileOrUrl, std::string& error, const ReadOptions& options) {
  Reader reader;
  reader.options = options;
  if (!reader.ReadDefinitions(fileOrUrl, true)) {
    error = reader.error;
    return std::nullopt;
  }
  // Make copies what it needs out of the nodes, so the description stays valid after the reader
  // and its documents are gone.
  Description d = reader.Make();
  d.source = fileOrUrl;
  if (d.ports.empty()) {
    error = fileOrUrl + ": no SOAP 1.1 or 1.2 port in any service";
    return std::nullopt;
  }
  return d;
}

std::optional<Element> ReadSchemaElement(const std::string& xsdFile, std::string& error) {
  Reader reader;
  // ReadSchema expects its own location on the stack already. Without this, an import leading back
  // to the file would not be seen as a cycle.
  reader.stack.push_back(xsdFile);
  xmlDocPtr doc = reader.Parse(xsdFile);
  if (!doc) {
    error = reader.error;
    return std::nullopt;
  }
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (!Is(root, kXsd, "schema")) {
    error = xsdFile + ": not an XML Schema";
    return std::nullopt;
  }
  if (!reader.ReadSchema(root, xsdFile)) {
    error = reader.error;
    return std::nullopt;
  }
  // Taken from this file's own children, not from schemas it imports. The tree returned may carry
  // a problem inside it.
  xmlNodePtr first = Child(root, kXsd, "element");
  if (!first) {
    error = xsdFile + ": declares no element";
    return std::nullopt;
  }
  std::set<std::string> visiting;
  return reader.Build(first, visiting, 0);
}

std::string RequestTemplate(const Operation& operation, std::string& problem) {
  // Also clears what the caller passed in, so an empty `problem` means the template was written.
  problem = operation.problem;
  if (!problem.empty()) return {};
  if (!operation.input) {
    problem = "the operation has no input";
    return {};
  }
  std::set<std::string> names;
  std::string out;
  // Starting from an empty parent namespace makes a qualified root declare its own.
  Write(*operation.input, "", names, out);
  return out;
}

std::vector<Change> Compare(const Description& before, const Description& after) {
  // Operations are matched by name across all ports. One offered over both SOAP versions is
  // compared once, through the first port that has it. The pointers refer into the two
  // descriptions, and the sorted maps give a stable order: removals first, then the rest by name.
  std::map<std::string, const Operation*> a, b;
  for (const Port& p : before.ports)
    for (const Operation& o : p.operations) a.emplace(o.name, &o);
  for (const Port& p : after.ports)
    for (const Operation& o : p.operations) b.emplace(o.name, &o);
  std::vector<Change> out;
  for (const auto& [name, op] : a)
    if (!b.count(name)) out.push_back({true, name + ": operation removed"});
  for (const auto& [name, op] : b) {
    auto old = a.find(name);
    if (old == a.end()) {
      out.push_back({false, name + ": operation added"});
      continue;
    }
    const Operation& x = *old->second;
    if (x.soapAction != op->soapAction)
      out.push_back({true, name + ": SOAP action " + x.soapAction + " became " + op->soapAction});
    // A side without a tree, in either description, is passed over without reporting a change.
    if (x.input && op->input) CompareTrees(name + " request", *x.input, *op->input, true, out);
    if (x.output && op->output) CompareTrees(name + " answer", *x.output, *op->output, false, out);
  }
  return out;
}

}  // namespace wsdl
