/*
 * Follows absolute element paths through SAX events, so that a big answer is queried without
 * building its tree. Each path becomes a list of steps, and a stack of bit sets, one entry per
 * open element, tells which steps have matched so far. Parse does all the work and Evaluate only
 * looks up what it recorded, so a path has to be given to Parse first. ReadAnswer chooses between
 * this pass and an AnswerDocument. The parser context is reused within a thread, so handlers and
 * userData are set anew for each answer.
 */
#include "runner/check/StreamedAnswer.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "runner/format/AnswerInput.h"

namespace runner {

namespace {

struct Step {
  bool descendant = false;  // after "//"
  std::string name;         // "*" for any
};

// A path of n steps uses bits 0 to n, so 63 steps fill all 64 bits; one more would shift past the
// word, which is undefined.
constexpr std::size_t kMaxSteps = 63;  // the states of a path fit one word

// Bytes from 0x80 up pass undecoded, which lets UTF-8 names through. A colon does not pass, so a
// prefixed name ends the match in StepsOf.
bool NameChar(char c, bool first) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalpha(u) || c == '_' || u >= 0x80) return true;
  return !first && (std::isdigit(u) || c == '-' || c == '.');
}

// The steps of a plain path; empty when it is not one.
std::vector<Step> StepsOf(const std::string& path) {
  std::vector<Step> steps;
  std::size_t at = 0;
  bool descendant = false;
  if (path.compare(0, 2, "//") == 0) {
    descendant = true;
    at = 2;
  } else if (path.compare(0, 1, "/") == 0) {
    at = 1;
  } else {
    return {};  // relative: the document's evaluation has no context node
  }
  while (true) {
    Step step{descendant, {}};
    if (at < path.size() && path[at] == '*') {
      step.name = "*";
      ++at;
    } else {
      const std::size_t from = at;
      while (at < path.size() && NameChar(path[at], at == from)) ++at;
      // No name where one is due, as in "/", "/a/" or "///a", makes the whole path not plain.
      if (at == from) return {};
      step.name = path.substr(from, at - from);
    }
    steps.push_back(std::move(step));
    if (steps.size() > kMaxSteps) return {};
    if (at == path.size()) return steps;
    if (path.compare(at, 2, "//") == 0) {
      descendant = true;
      at += 2;
    } else if (path[at] == '/') {
      descendant = false;
      at += 1;
    } else {
      return {};
    }
  }
}

struct PathState {
  std::string path;
  std::vector<Step> steps;
  // A stack whose bottom entry stands for the document itself. Bit s set means that the first s
  // steps have matched down to that element.
  std::vector<std::uint64_t> open;  // per open element: the steps matched so far
  std::size_t nodes = 0;
  std::string first;
};

// The SAX pass: each open element carries, per path, the set of step counts
// that a chain of its ancestors has matched.
struct Pass {
  xmlParserCtxtPtr context = nullptr;
  std::vector<PathState> paths;
  int depth = 0;                        // of the element being read; the root is 1
  bool declaration = false;             // a document type was declared
  // Unset until a child of the root has that name; an empty element gives an empty string instead.
  std::optional<std::string> code, desc;
  // Texts being gathered: where to and the depth of the element whose text it is.
  std::vector<std::pair<std::string*, int>> gathering;

  // For "//a/b" the document's state is 1. An element a gives 3: bit 0 stays because step 0 is a
  // descendant step, and bit 1 is the match. A child b of it gives 5, and bit 2, the number of
  // steps, says the path is matched whole.
  void Start(const xmlChar* localname) {
    ++depth;
    const char* name = reinterpret_cast<const char*>(localname);
    for (PathState& p : paths) {
      const std::uint64_t from = p.open.back();
      std::uint64_t to = 0;
      for (std::size_t s = 0; s < p.steps.size(); ++s) {
        if (!(from & (std::uint64_t{1} << s))) continue;
        const Step& step = p.steps[s];
        // A descendant step may still match further down, so its bit is handed on; the bit of a
        // child step ends at this level.
        if (step.descendant) to |= std::uint64_t{1} << s;
        if (step.name == "*" || step.name == name) to |= std::uint64_t{1} << (s + 1);
      }
      p.open.push_back(to);
      if (to & (std::uint64_t{1} << p.steps.size())) {
        // Every match is counted, but only the first has its text kept. The pointer holds because
        // paths does not change during the parse.
        if (p.nodes++ == 0) gathering.emplace_back(&p.first, depth);
      }
    }
    if (depth == 2) {
      // The first element of each name wins; a later one leaves the text alone.
      if (!code && std::strcmp(name, "code") == 0) gathering.emplace_back(&code.emplace(), depth);
      if (!desc && std::strcmp(name, "desc") == 0) gathering.emplace_back(&desc.emplace(), depth);
    }
  }
  void End() {
    for (PathState& p : paths) p.open.pop_back();
    // Must come before depth falls: entries of the closing element go, those of its ancestors stay
    // and so also receive the text of nested elements.
    std::erase_if(gathering, [&](const auto& g) { return g.second == depth; });
    --depth;
  }
  // The parser may deliver one text in several pieces, hence append.
  void Text(const xmlChar* text, int length) {
    for (auto& [out, at] : gathering) out->append(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
  }
};

Pass& PassOf(void* user) { return *static_cast<Pass*>(user); }

void OnStart(void* user, const xmlChar* localname, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
             const xmlChar**) {
  PassOf(user).Start(localname);
}
void OnEnd(void* user, const xmlChar*, const xmlChar*, const xmlChar*) { PassOf(user).End(); }
void OnText(void* user, const xmlChar* text, int length) { PassOf(user).Text(text, length); }
void OnDocumentType(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
  Pass& pass = PassOf(user);
  // Parse tests this flag before well-formedness, so the stopped parse is reported as a
  // declaration and not as broken XML.
  pass.declaration = true;
  xmlStopParser(pass.context);
}

// Keeps libxml2 from printing to stderr; the error is still recorded for LastError.
void Quiet(void*, xmlErrorPtr) {}

std::string LastError(const char* fallback) {
  const xmlError* e = xmlGetLastError();
  std::string message = e && e->message ? e->message : fallback;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

}  // namespace

bool IsPlainPath(const std::string& expression) { return !StepsOf(expression).empty(); }

struct StreamedAnswer::Impl {
  std::vector<PathState> paths;
  std::optional<std::string> code;
  std::string desc;
};

StreamedAnswer::StreamedAnswer() : impl_(std::make_unique<Impl>()) {}
StreamedAnswer::~StreamedAnswer() = default;

std::unique_ptr<StreamedAnswer> StreamedAnswer::Parse(const std::string& text, const std::vector<std::string>& paths,
                                                      std::string& error, core::SchemaPlugs* plugs) {
  xmlSetStructuredErrorFunc(nullptr, Quiet);
  // An error left by an earlier parse on this thread would otherwise be reported for this answer.
  xmlResetLastError();
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
    error = "the answer is larger than 2 GB";
    return nullptr;
  }
  Pass pass;
  for (const std::string& path : paths) {
    // The initial state has only bit 0 set, no step matched, so the first step is tried on the
    // root and Start always finds an entry to read.
    PathState p{path, StepsOf(path), {std::uint64_t{1}}, 0, {}};
    if (p.steps.empty()) {
      error = path + " is not a plain path";
      return nullptr;
    }
    pass.paths.push_back(std::move(p));
  }
  // One context per thread whose handler only follows the elements and
  // their text; the parser's own checks are those of a document's parse.
  static thread_local qor::ReusedParser parser;
  xmlParserCtxtPtr context = parser.Get();
  if (!context || !context->sax) {
    error = "out of memory";
    return nullptr;
  }
  // Clearing the table drops the callbacks that build a tree. The magic number is then needed for
  // libxml2 to call the namespace-aware element handlers.
  std::memset(context->sax, 0, sizeof(xmlSAXHandler));
  context->sax->initialized = XML_SAX2_MAGIC;
  context->sax->startElementNs = OnStart;
  context->sax->endElementNs = OnEnd;
  // Blanks too, as a document keeps them.
  context->sax->characters = OnText;
  context->sax->ignorableWhitespace = OnText;
  context->sax->cdataBlock = OnText;
  context->sax->internalSubset = OnDocumentType;
  if (!StartAnswerInput(context, text)) {
    error = "out of memory";
    return nullptr;
  }
  context->userData = &pass;
  pass.context = context;
  if (plugs) plugs->Plug(context);
  xmlParseDocument(context);
  if (plugs) plugs->Finish();
  // The context outlives pass, which is local, so the pointer to it must not stay behind;
  // libxml2's own default is the context itself.
  context->userData = context;
  const bool wellFormed = context->wellFormed;
  if (pass.declaration) {
    error = "the answer holds a document type declaration";
    return nullptr;
  }
  if (!wellFormed) {
    error = "the answer is not XML: " + LastError("no root element");
    return nullptr;
  }
  std::unique_ptr<StreamedAnswer> answer(new StreamedAnswer);
  answer->impl_->paths = std::move(pass.paths);
  answer->impl_->code = std::move(pass.code);
  // A missing desc reads as empty, while a missing code stays unset and can be told apart.
  answer->impl_->desc = pass.desc.value_or("");
  return answer;
}

// Paths are compared as written. One that selected nothing succeeds with 0 nodes and no value; one
// that selected 500 gives 500 nodes but a single value.
std::optional<XPathResult> StreamedAnswer::Evaluate(const std::string& expression, std::string& error) const {
  for (const PathState& p : impl_->paths) {
    if (p.path != expression) continue;
    XPathResult result;
    result.nodeSet = true;
    result.nodes = p.nodes;
    if (p.nodes) result.values.push_back(p.first);
    return result;
  }
  error = expression + " was not followed through the answer";
  return std::nullopt;
}

std::unique_ptr<ParsedAnswer> ReadAnswer(const std::string& text, const std::vector<std::string>& paths,
                                         const std::map<std::string, std::string>& namespaces, bool needDocument,
                                         std::string& error, core::SchemaPlugs* plugs) {
  // Below this a document costs little and is quicker to build than to
  // decide against.
  constexpr std::size_t kOnePassFrom = 1 << 20;
  // Checking the paths here keeps Parse from refusing one as not plain: a single predicate sends
  // the answer to the document parser. An empty list counts as plain.
  const bool onePass = text.size() >= kOnePassFrom && namespaces.empty() && !needDocument &&
                       std::all_of(paths.begin(), paths.end(), [](const std::string& p) { return IsPlainPath(p); });
  std::unique_ptr<ParsedAnswer> answer;
  if (onePass) answer = StreamedAnswer::Parse(text, paths, error, plugs);
  else answer = AnswerDocument::Parse(text, namespaces, error, plugs);
  if (answer && plugs) answer->schemaVerdicts = plugs->Verdicts();
  return answer;
}

std::optional<std::string> StreamedAnswer::CodeText() const { return impl_->code; }
std::string StreamedAnswer::DescText() const { return impl_->desc; }

}  // namespace runner
