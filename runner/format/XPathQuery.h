#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/SchemaValidator.h"

// XPath 1.0 (libxml2) over an answer document.
namespace runner {

// Brackets and parentheses nested deeper than this are refused: no real
// expression needs it, and libxml2 would recurse once per level.
inline constexpr int kMaxXPathNesting = 200;

// Whether `expression` is valid XPath 1.0; `error` says why not.
bool XPathCompiles(const std::string& expression, std::string& error);

// What an expression gave: a node set (how many nodes, and the first one's
// string value) or a single string, number or boolean as its string value.
// Only the first node's value is kept: a count over 157,000 records would
// otherwise copy the whole answer once more.
struct XPathResult {
  bool nodeSet = false;
  std::size_t nodes = 0;
  std::vector<std::string> values;  // the first node's; the one value otherwise
  std::size_t Count() const { return nodeSet ? nodes : values.size(); }
};

// An answer that the runner's expectations and captures are asked of.
class ParsedAnswer {
 public:
  virtual ~ParsedAnswer() = default;
  // Evaluates `expression`; nothing and `error` when it fails.
  virtual std::optional<XPathResult> Evaluate(const std::string& expression, std::string& error) const = 0;
  // The text of the root's first <code> child, the answer's result code.
  virtual std::optional<std::string> CodeText() const = 0;
  // The text of the root's first <desc> child; empty without one.
  virtual std::string DescText() const = 0;

  // What the schemas plugged into its reading said, one verdict each.
  std::vector<core::SchemaVerdict> schemaVerdicts;
};

// One node an expression selected, for a person to look at: its place as
// "/a/b[2]/c" (the position among same-named siblings where there are
// several; "/@name" for an attribute, "/text()" for text) and its string
// value cut to a few hundred characters.
struct XPathMatch {
  std::string path;
  std::string text;
  std::string name;            // the element's local name (an attribute's or text's element)
  const void* node = nullptr;  // for StartTagOrdinal, while the document lives
};
struct XPathMatches {
  bool nodeSet = false;
  std::size_t count = 0;             // every node selected
  std::vector<XPathMatch> shown;     // the first `most` of them
  std::string value;                 // a string, number or boolean result; the first node's whole value
};

class AnswerDocument : public ParsedAnswer {
 public:
  // Parses the answer. Without namespaces the document is matched as if it
  // had none, so //LoginResult finds a node under a default namespace; with
  // them (prefix -> URI), matching is strict. No network, no entities
  // substituted, no document type accepted. Nothing and `error` on failure.
  // `plugs`, when given, validate in the same parse.
  static std::unique_ptr<AnswerDocument> Parse(const std::string& text,
                                               const std::map<std::string, std::string>& namespaces,
                                               std::string& error, core::SchemaPlugs* plugs = nullptr);
  ~AnswerDocument() override;
  AnswerDocument(const AnswerDocument&) = delete;
  AnswerDocument& operator=(const AnswerDocument&) = delete;

  std::optional<XPathResult> Evaluate(const std::string& expression, std::string& error) const override;
  std::optional<std::string> CodeText() const override;
  std::string DescText() const override;

  // Evaluates `expression` and describes up to `most` of its nodes. At most
  // `operations` steps of libxml2's evaluation are taken, so an expression
  // that would run for hours ends with an error instead.
  // Which start tag of its name the element of a matched node is in
  // document order (1 for the first <b> of the document), to find it in the
  // text; 0 when there is none.
  std::size_t StartTagOrdinal(const void* node) const;
  std::optional<XPathMatches> Matches(const std::string& expression, std::size_t most, unsigned long operations,
                                      std::string& error) const;

  // The document as indented XML with attributes in name order, the nodes
  // `ignore` selects replaced by a marker: the form baselines are kept and
  // compared in. Empty and `error` when an ignore path fails.
  std::string Canonical(const std::vector<std::string>& ignore, std::string& error) const;
  // The same, with the elements each `unordered` path selects (path, key
  // child name; empty: by their whole form) sorted among their siblings: a
  // list whose order may differ between two services.
  std::string Canonical(const std::vector<std::string>& ignore,
                        const std::vector<std::pair<std::string, std::string>>& unordered, std::string& error) const;

 private:
  AnswerDocument() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline constexpr const char* kIgnoredMarker = "(ignored)";

}  // namespace runner
