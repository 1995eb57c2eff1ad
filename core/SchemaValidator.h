#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct _xmlParserCtxt;

// Checking a document against an XML Schema while it is read: libxml2's
// validator is plugged into the one parse of the text, which builds no tree
// and reads UTF-8 text where it lies (no copy).
namespace core {

// One place where the document breaks the schema (or is not XML at all).
struct SchemaIssue {
  int line = 0;          // 1-based; 0 when unknown
  int column = 0;        // 1-based; 0 when unknown
  std::string path;      // the element's instance path, "/findpatient/patients/patient[3]/dateofbirth"
  std::string message;   // libxml2's own words, without the element's name in front
  // "PATH: MESSAGE" (or MESSAGE alone when there is no path).
  std::string Text() const;
};

struct SchemaVerdict {
  bool wellFormed = true;
  bool valid = true;
  std::vector<SchemaIssue> issues;  // at most the limit given
  std::size_t total = 0;            // every issue found, also those past the limit
  // One issue a line, and "... and N more" when the limit cut the list.
  std::string Text() const;
};

// A compiled schema; validating with it from several threads at once is safe.
class SchemaPlugs;

class CompiledSchema final {
 public:
  // Compiles the schema at `path`. Null and `error` (naming the file, and its
  // line where the schema breaks a rule) for a missing file, a directory, a
  // schema that does not compile, or one that imports or includes from the
  // network (refused: nothing is fetched).
  static std::shared_ptr<const CompiledSchema> Load(const std::string& path, std::string& error);
  ~CompiledSchema();
  CompiledSchema(const CompiledSchema&) = delete;
  CompiledSchema& operator=(const CompiledSchema&) = delete;

  const std::string& Path() const { return path_; }

  // Validates `text`, keeping at most `limit` issues (counting all).
  SchemaVerdict Validate(const std::string& text, std::size_t limit = kDefaultIssueLimit) const;
  // The same for text that is part of a larger buffer (a reply frame): pushed
  // to the parser 64 KB at a time, never copied whole.
  SchemaVerdict ValidateStreamed(std::string_view text, std::size_t limit = kDefaultIssueLimit) const;

  static constexpr std::size_t kDefaultIssueLimit = 100;

 private:
  friend class SchemaPlugs;
  CompiledSchema() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string path_;
};

// Validations plugged into a parse that someone else runs (the runner's one
// reading of an answer, into a document or followed in one pass): Plug once
// the parser context has its input and handler, before xmlParseDocument;
// Finish right after it, which gives the context's handler and user data
// back as they were. The issues are those Validate gives.
class SchemaPlugs final {
 public:
  explicit SchemaPlugs(std::vector<std::shared_ptr<const CompiledSchema>> schemas,
                       std::size_t limit = CompiledSchema::kDefaultIssueLimit);
  ~SchemaPlugs();
  SchemaPlugs(const SchemaPlugs&) = delete;
  SchemaPlugs& operator=(const SchemaPlugs&) = delete;

  bool Plug(::_xmlParserCtxt* context);
  void Finish();
  // One verdict per schema, in the order given; after Finish.
  const std::vector<SchemaVerdict>& Verdicts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The shipped schema of a catalogue function's answer (or request) document
// in `schemasDir`: "answers/findpatient.xsd". Empty when there is none.
std::string ShippedSchema(const std::string& schemasDir, std::string_view function, bool request = false);

// The folder of the shipped schemas: "schemas" beside the program (a build),
// else share/qortest/schemas of an installation.
std::string DefaultSchemasFolder();

// Whether a schema location would be fetched from the network.
bool IsNetworkLocation(std::string_view url);

}  // namespace core
