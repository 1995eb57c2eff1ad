/*
 * Compiles XML Schemas with libxml2 and checks documents against them during a single parse. Load
 * turns a schema file into a shared CompiledSchema; RunValidation then reads a text with a parser
 * of its own, while SchemaPlugs hooks into a parser context that its caller runs, between Plug and
 * Finish. In both, OnStart and OnEnd keep a Walk of the open elements, and OnValidityError joins
 * its path to the parser's position and adds an issue to the verdict through a Target. One entity
 * loader for the whole process keeps schemas off the network.
 */
#include "core/SchemaValidator.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlschemas.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "common/StringManip.h"
#include "service/XmlInput.h"

namespace core {

namespace {

// ---- refusing the network ----------------------------------------------------

// The refusals of the schema being compiled on this thread, if any.
thread_local std::vector<std::string>* tRefused = nullptr;
xmlExternalEntityLoader gPreviousLoader = nullptr;

// The loader serves the whole process, so parses other than schema compiles are refused too. A
// refusal is noted only while Load has pointed tRefused at its list; the null return makes the
// load fail in libxml2.
xmlParserInputPtr LocalOnlyLoader(const char* url, const char* id, xmlParserCtxtPtr context) {
  if (url && IsNetworkLocation(url)) {
    if (tRefused) tRefused->push_back(url);
    return nullptr;  // nothing is fetched, whoever asks
  }
  return gPreviousLoader ? gPreviousLoader(url, id, context) : nullptr;
}

// Installed once for the process: a loader swapped in and out around each
// compile would race with parses on other threads.
void RefuseNetworkEntities() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    // The order matters: were the new loader installed first, the saved one would be
    // LocalOnlyLoader itself, and a local file would send it into endless recursion.
    gPreviousLoader = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(LocalOnlyLoader);
  });
}

std::string Trimmed(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// ---- compiling ---------------------------------------------------------------

struct CompileErrors {
  std::vector<std::string> lines;
};

void OnCompileError(void* data, xmlErrorPtr error) {
  auto* errors = static_cast<CompileErrors*>(data);
  // Warnings do not stop a schema from compiling; after 20 lines the rest is dropped.
  if (!error || error->level == XML_ERR_WARNING || errors->lines.size() >= 20) return;
  std::string where = error->file ? error->file : "";
  if (error->line > 0) where += ":" + std::to_string(error->line);
  errors->lines.push_back((where.empty() ? "" : where + ": ") + Trimmed(error->message));
}

// Empty functions rather than null ones: given null, libxml2 falls back to its default handler,
// which prints to stderr.
void QuietGeneric(void*, const char*, ...) {}
void QuietStructured(void*, xmlErrorPtr) {}

// ---- validating --------------------------------------------------------------

// The element path of the document as the parse walks it. The plug calls these
// before the validator, so an element's end is taken off only at the next tag:
// what the validator says at the end tag still names the element.
struct Walk {
  // One open element. `children` counts the child elements seen so far by local name, which gives
  // the next one its index.
  struct Frame {
    std::string name;
    std::size_t index = 1;
    std::map<std::string, std::size_t, std::less<>> children;
  };
  std::vector<Frame> frames;
  bool endPending = false;
  xmlParserCtxtPtr parser = nullptr;

  // Takes off the element whose end tag was seen last. With b inside a, the end of b leaves the
  // path at /a/b; the end of a first takes b off, giving /a.
  void Settle() {
    if (endPending && !frames.empty()) frames.pop_back();
    endPending = false;
  }
  // The first child of a name shows no index: two patient children of list read /list/patient and
  // /list/patient[2].
  std::string Path() const {
    std::string path;
    for (const Frame& f : frames) {
      path += '/';
      path += f.name;
      if (f.index > 1) path += "[" + std::to_string(f.index) + "]";
    }
    return path;
  }
};

// Where one schema's issues go.
struct Target {
  Walk* walk = nullptr;
  SchemaVerdict* verdict = nullptr;
  std::size_t limit = 0;
  // Counts each issue but keeps only the first `limit`: with 130 found and 100 kept,
  // SchemaVerdict::Text ends in "... and 30 more".
  void Add(SchemaIssue issue) {
    ++verdict->total;
    if (verdict->issues.size() < limit) verdict->issues.push_back(std::move(issue));
  }
};

void OnStart(void* data, const xmlChar* localname, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
             const xmlChar**) {
  auto* walk = static_cast<Walk*>(data);
  // An element that has ended must go first, or the new one would be counted as its child rather
  // than its sibling.
  walk->Settle();
  const std::string name = reinterpret_cast<const char*>(localname);
  std::size_t index = 1;
  if (!walk->frames.empty()) index = ++walk->frames.back().children[name];
  walk->frames.push_back({name, index, {}});
}

void OnEnd(void* data, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* walk = static_cast<Walk*>(data);
  walk->Settle();
  walk->endPending = true;
}

// "Element 'dateofbirth': '1956-13-01' is not ..." -> the words after the name,
// which the path already gives.
std::string WithoutElementName(std::string message) {
  if (message.rfind("Element '", 0) == 0) {
    const std::size_t end = message.find("': ");
    if (end != std::string::npos) message.erase(0, end + 3);
  }
  return message;
}

void OnValidityError(void* data, xmlErrorPtr error) {
  auto* target = static_cast<Target*>(data);
  Walk* walk = target->walk;
  if (!error || error->level == XML_ERR_WARNING) return;
  target->verdict->valid = false;
  SchemaIssue issue;
  // The position is where the parser has read to. The error's own line serves when there is no
  // parser input, and the column then stays 0.
  if (walk->parser && walk->parser->input) {
    issue.line = walk->parser->input->line;
    issue.column = walk->parser->input->col;
  } else {
    issue.line = error->line;
  }
  issue.path = walk->Path();
  issue.message = WithoutElementName(Trimmed(error->message));
  target->Add(std::move(issue));
}

int Locate(void* data, const char** file, unsigned long* line) {
  auto* walk = static_cast<Walk*>(data);
  if (file) *file = nullptr;
  if (line) *line = walk->parser && walk->parser->input ? static_cast<unsigned long>(walk->parser->input->line) : 0;
  return 0;
}

struct ParserHolder {
  xmlParserCtxtPtr p = nullptr;
  ~ParserHolder() {
    if (p) xmlFreeParserCtxt(p);
  }
};
struct ValidHolder {
  xmlSchemaValidCtxtPtr v = nullptr;
  ~ValidHolder() {
    if (v) xmlSchemaFreeValidCtxt(v);
  }
};

}  // namespace

bool IsNetworkLocation(std::string_view url) {
  const std::string lower = StringManip::LowerAscii(std::string(url.substr(0, 8)));
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0 || lower.rfind("ftp://", 0) == 0;
}

std::string SchemaIssue::Text() const { return path.empty() ? message : path + ": " + message; }

std::string SchemaVerdict::Text() const {
  std::string out;
  for (const auto& issue : issues) {
    if (issue.line > 0) out += std::to_string(issue.line) + ":" + std::to_string(issue.column) + ": ";
    out += issue.Text();
    out += '\n';
  }
  if (total > issues.size()) out += "... and " + std::to_string(total - issues.size()) + " more\n";
  return out;
}

struct CompiledSchema::Impl {
  xmlSchemaPtr schema = nullptr;
  ~Impl() {
    if (schema) xmlSchemaFree(schema);
  }
};

// Defined here, where Impl is complete; unique_ptr cannot delete an incomplete type.
CompiledSchema::~CompiledSchema() = default;

std::shared_ptr<const CompiledSchema> CompiledSchema::Load(const std::string& path, std::string& error) {
  namespace fs = std::filesystem;
  RefuseNetworkEntities();
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    error = path + ": no such schema file";
    return nullptr;
  }
  if (fs::is_directory(status)) {
    error = path + ": is a directory, not a schema file";
    return nullptr;
  }
  if (IsNetworkLocation(path)) {
    error = path + ": a schema is read from a local file only";
    return nullptr;
  }
  // Both lists are locals that callbacks write to through pointers, so the handlers and tRefused
  // must be put back before Load returns.
  std::vector<std::string> refused;
  CompileErrors errors;
  tRefused = &refused;
  // Parser errors of the schema file itself come through the generic handlers.
  xmlGenericErrorFunc oldGeneric = xmlGenericError;
  void* oldGenericContext = xmlGenericErrorContext;
  xmlStructuredErrorFunc oldStructured = xmlStructuredError;
  void* oldStructuredContext = xmlStructuredErrorContext;
  xmlSetGenericErrorFunc(nullptr, QuietGeneric);
  xmlSetStructuredErrorFunc(&errors, OnCompileError);
  xmlSchemaParserCtxtPtr parser = xmlSchemaNewParserCtxt(path.c_str());
  xmlSchemaPtr schema = nullptr;
  if (parser) {
    xmlSchemaSetParserStructuredErrors(parser, OnCompileError, &errors);
    schema = xmlSchemaParse(parser);
    xmlSchemaFreeParserCtxt(parser);
  }
  xmlSetGenericErrorFunc(oldGenericContext, oldGeneric);
  xmlSetStructuredErrorFunc(oldStructuredContext, oldStructured);
  tRefused = nullptr;
  // Checked before the compile result: libxml2 can skip an import it could not load and still
  // return a schema, which would then validate with parts missing.
  if (!refused.empty()) {
    if (schema) xmlSchemaFree(schema);
    error = path + ": imports or includes " + refused.front() +
            " from the network; refused, nothing was fetched (keep the schema beside it and name the file)";
    return nullptr;
  }
  if (!schema) {
    error = errors.lines.empty() ? path + ": not a schema that compiles" : errors.lines.front();
    for (std::size_t i = 1; i < errors.lines.size(); ++i) error += "\n" + errors.lines[i];
    return nullptr;
  }
  std::shared_ptr<CompiledSchema> compiled(new CompiledSchema());
  compiled->impl_ = std::make_unique<Impl>();
  compiled->impl_->schema = schema;
  compiled->path_ = path;
  return compiled;
}

namespace {

// One validation: `text` parsed in place when it is a NUL-ended string,
// else pushed to the parser a part at a time (each part taken in, parsed and
// let go, so the answer is never held twice).
SchemaVerdict RunValidation(xmlSchemaPtr schema, std::string_view text, const std::string* whole, std::size_t limit) {
  SchemaVerdict verdict;
  // Ends a run that the schema cannot judge: adds one issue after those already found, if the
  // limit allows, and returns a copy of the verdict.
  auto notXml = [&](std::string message, int line, int column) {
    verdict.wellFormed = false;
    verdict.valid = false;
    ++verdict.total;
    if (verdict.issues.size() < limit) verdict.issues.push_back({line, column, {}, std::move(message)});
    return verdict;
  };
  if (text.empty()) return notXml("the document is empty", 0, 0);
  if (whole && text.size() > static_cast<std::size_t>(INT32_MAX))
    return notXml("the document is larger than 2 GB", 0, 0);

  // Only the walk's own callbacks: no tree is built.
  xmlSAXHandler handler{};
  // xmlSchemaSAXPlug refuses a handler without this SAX2 mark, and the parser calls the Ns
  // callbacks only with it.
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = OnStart;
  handler.endElementNs = OnEnd;
  handler.serror = QuietStructured;
  // Declared ahead of the two holders, so that the walk and target outlive the contexts that point
  // at them.
  Walk walk;
  Target target{&walk, &verdict, limit};

  ParserHolder parser;
  constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_HUGE;
  if (whole) {
    parser.p = xmlNewParserCtxt();
    if (!parser.p || !parser.p->sax || !qor::StartXmlInput(parser.p, *whole, kOptions)) return notXml("out of memory", 0, 0);
    *parser.p->sax = handler;
  } else {
    parser.p = xmlCreatePushParserCtxt(&handler, nullptr, nullptr, 0, nullptr);
    if (!parser.p) return notXml("out of memory", 0, 0);
    xmlCtxtUseOptions(parser.p, kOptions);
  }
  ValidHolder valid;
  valid.v = xmlSchemaNewValidCtxt(schema);
  if (!valid.v) return notXml("out of memory", 0, 0);
  walk.parser = parser.p;
  // The plug saves this user data and passes it on to OnStart and OnEnd, so it must be set before
  // plugging.
  parser.p->userData = &walk;
  xmlSchemaSetValidStructuredErrors(valid.v, OnValidityError, &target);
  xmlSchemaValidateSetLocator(valid.v, Locate, &walk);
  xmlSchemaSAXPlugPtr plug = xmlSchemaSAXPlug(valid.v, &parser.p->sax, &parser.p->userData);
  if (!plug) return notXml("out of memory", 0, 0);

  xmlStructuredErrorFunc oldStructured = xmlStructuredError;
  void* oldStructuredContext = xmlStructuredErrorContext;
  xmlSetStructuredErrorFunc(nullptr, QuietStructured);
  if (whole) {
    xmlParseDocument(parser.p);
  } else {
    constexpr std::size_t kPart = 64 * 1024;
    std::string_view rest = text;
    // A text of 150 KB goes in as 64, 64 and 22 KB. A fatal error clears wellFormed, and the rest
    // is not fed.
    while (!rest.empty() && parser.p->wellFormed) {
      const std::size_t n = std::min(kPart, rest.size());
      xmlParseChunk(parser.p, rest.data(), static_cast<int>(n), 0);
      rest.remove_prefix(n);
    }
    // The closing call is what makes the parser report a document that breaks off early.
    if (parser.p->wellFormed) xmlParseChunk(parser.p, nullptr, 0, 1);
  }
  xmlSetStructuredErrorFunc(oldStructuredContext, oldStructured);
  const bool wellFormed = parser.p->wellFormed != 0;
  const int schemaStatus = xmlSchemaIsValid(valid.v);
  xmlSchemaSAXUnplug(plug);
  parser.p->userData = parser.p;

  if (!wellFormed) {
    const xmlError* last = xmlCtxtGetLastError(parser.p);
    return notXml("not well-formed XML: " + Trimmed(last ? last->message : ""), last ? last->line : 0,
                  last ? last->int2 : 0);
  }
  // xmlSchemaIsValid gives 1 for valid, 0 for not valid and -1 for an internal error. This covers
  // a failure for which no error callback came, so that `valid` does not stay true.
  if (schemaStatus != 1 && verdict.total == 0) {
    verdict.valid = false;
    ++verdict.total;
    if (limit > 0) verdict.issues.push_back({0, 0, {}, "the document does not match the schema"});
  }
  return verdict;
}

}  // namespace

SchemaVerdict CompiledSchema::Validate(const std::string& text, std::size_t limit) const {
  return RunValidation(impl_->schema, text, &text, limit);
}

// The null `whole` picks the push parser, as a slice of a buffer need not end in NUL.
SchemaVerdict CompiledSchema::ValidateStreamed(std::string_view text, std::size_t limit) const {
  return RunValidation(impl_->schema, text, nullptr, limit);
}

namespace {

// The plugs of the parse on this thread: the element path is followed by
// callbacks that then call the context's own, with its own user data.
thread_local Walk* tPluggedWalk = nullptr;
thread_local const xmlSAXHandler* tPluggedSaved = nullptr;

void ForwardStart(void* data, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri, int nbNamespaces,
                  const xmlChar** namespaces, int nbAttributes, int nbDefaulted, const xmlChar** attributes) {
  if (tPluggedWalk) OnStart(tPluggedWalk, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes, nbDefaulted,
                            attributes);
  if (tPluggedSaved && tPluggedSaved->startElementNs)
    tPluggedSaved->startElementNs(data, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes, nbDefaulted,
                                  attributes);
}

void ForwardEnd(void* data, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
  if (tPluggedWalk) OnEnd(tPluggedWalk, localname, prefix, uri);
  if (tPluggedSaved && tPluggedSaved->endElementNs) tPluggedSaved->endElementNs(data, localname, prefix, uri);
}

}  // namespace

// `valid`, `plugs` and `targets` grow together, one entry for each validation context made;
// `verdicts` has one for each schema.
struct SchemaPlugs::Impl {
  std::vector<std::shared_ptr<const CompiledSchema>> schemas;
  std::size_t limit = 0;
  Walk walk;
  xmlParserCtxtPtr context = nullptr;
  xmlSAXHandlerPtr handler = nullptr;  // the context's, its content replaced while plugged
  xmlSAXHandler saved{};
  std::vector<xmlSchemaValidCtxtPtr> valid;
  std::vector<xmlSchemaSAXPlugPtr> plugs;
  std::vector<SchemaVerdict> verdicts;
  std::vector<Target> targets;
  bool plugged = false;
};

SchemaPlugs::SchemaPlugs(std::vector<std::shared_ptr<const CompiledSchema>> schemas, std::size_t limit)
    : impl_(std::make_unique<Impl>()) {
  impl_->schemas = std::move(schemas);
  impl_->limit = limit;
  impl_->verdicts.resize(impl_->schemas.size());
}

SchemaPlugs::~SchemaPlugs() {
  // The plugs must come off before their contexts are freed. If the caller has not called Finish,
  // this still touches the parser context, which must then be alive.
  Finish();
  for (xmlSchemaValidCtxtPtr v : impl_->valid) xmlSchemaFreeValidCtxt(v);
}

const std::vector<SchemaVerdict>& SchemaPlugs::Verdicts() const { return impl_->verdicts; }

bool SchemaPlugs::Plug(xmlParserCtxtPtr context) {
  Impl& m = *impl_;
  // One set of plugs at a time on a thread: the Forward callbacks find their walk through a single
  // thread-local.
  if (m.plugged || !context || !context->sax || tPluggedWalk) return false;
  m.context = context;
  m.handler = context->sax;
  m.saved = *context->sax;
  // The handler's content changes, not the pointer to it. Callbacks other than the two for
  // elements stay as they were, and those two are forwarded, so the caller's parse still gets its
  // events.
  xmlSAXHandler forwarding = m.saved;
  forwarding.initialized = XML_SAX2_MAGIC;
  forwarding.startElementNs = ForwardStart;
  forwarding.endElementNs = ForwardEnd;
  *context->sax = forwarding;
  m.walk.parser = context;
  tPluggedWalk = &m.walk;
  tPluggedSaved = &m.saved;
  m.plugged = true;
  // libxml2 holds pointers to the entries, so the vector must not regrow while they are added.
  m.targets.reserve(m.schemas.size());
  for (std::size_t i = 0; i < m.schemas.size(); ++i) {
    xmlSchemaValidCtxtPtr v = xmlSchemaNewValidCtxt(m.schemas[i]->impl_->schema);
    if (!v) continue;
    m.valid.push_back(v);
    m.targets.push_back({&m.walk, &m.verdicts[i], m.limit});
    xmlSchemaSetValidStructuredErrors(v, OnValidityError, &m.targets.back());
    xmlSchemaValidateSetLocator(v, Locate, &m.walk);
    // Each plug wraps the handler and user data the one before it left, with the Forward callbacks
    // innermost. A failed plug is held as null to keep the indexes in step with `valid`.
    if (xmlSchemaSAXPlugPtr plug = xmlSchemaSAXPlug(v, &context->sax, &context->userData)) m.plugs.push_back(plug);
    else m.plugs.push_back(nullptr);
  }
  return true;
}

void SchemaPlugs::Finish() {
  Impl& m = *impl_;
  if (!m.plugged) return;
  m.plugged = false;
  std::vector<int> status(m.valid.size(), 1);
  // Last plugged, first unplugged: each puts back the handler and data it found, so another order
  // would leave the context pointing at a plug already gone.
  for (std::size_t i = m.valid.size(); i-- > 0;) {
    status[i] = xmlSchemaIsValid(m.valid[i]);
    if (m.plugs[i]) xmlSchemaSAXUnplug(m.plugs[i]);
  }
  *m.handler = m.saved;
  tPluggedWalk = nullptr;
  tPluggedSaved = nullptr;
  const bool wellFormed = m.context->wellFormed != 0;
  const xmlError* last = wellFormed ? nullptr : xmlCtxtGetLastError(m.context);
  for (std::size_t i = 0; i < m.verdicts.size(); ++i) {
    SchemaVerdict& v = m.verdicts[i];
    if (!wellFormed) {
      v = SchemaVerdict{};
      v.wellFormed = v.valid = false;
      v.total = 1;
      v.issues.push_back({last ? last->line : 0, last ? last->int2 : 0, {},
                          "not well-formed XML: " + Trimmed(last ? last->message : "")});
    } else if ((i >= status.size() || status[i] != 1) && v.total == 0) {
      v.valid = false;
      v.total = 1;
      v.issues.push_back({0, 0, {}, "the document does not match the schema"});
    }
  }
}

std::string DefaultSchemasFolder() {
  namespace fs = std::filesystem;
  static const std::string folder = [] {
    std::error_code ec;
    // Linux's link to the running program. If it cannot be read, `dir` is empty and the first two
    // candidates are relative to the working directory.
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    const fs::path dir = ec ? fs::path() : program.parent_path();
    for (const fs::path& candidate :
         {dir / "schemas", dir / ".." / "share" / "qortest" / "schemas", fs::path(QOR_DATA_DIR) / "schemas"}) {
      std::error_code e2;
      if (fs::is_directory(candidate, e2)) return candidate.lexically_normal().string();
    }
    // No candidate exists: a path is still returned, though there is no folder at it.
    return (dir / "schemas").string();
  }();
  return folder;
}

std::string ShippedSchema(const std::string& schemasDir, std::string_view function, bool request) {
  if (function.empty()) return {};
  // Letters and digits only, so a name holding a slash or dots cannot lead out of the folder.
  for (char c : function) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
  }
  // FindPatient gives answers/findpatient.xsd, or requests/findpatient.xsd when `request` is set.
  std::filesystem::path file = std::filesystem::path(schemasDir) / (request ? "requests" : "answers") /
                               (StringManip::LowerAscii(std::string(function)) + ".xsd");
  std::error_code ec;
  return std::filesystem::is_regular_file(file, ec) ? file.string() : std::string();
}

}  // namespace core
