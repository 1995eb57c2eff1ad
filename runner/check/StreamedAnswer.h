#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner/format/XPathQuery.h"

namespace runner {

// Whether `expression` is an absolute plain path of element names
// ("//patient", "/a/b//c", "*" for any name): no predicates, axes,
// attributes, prefixes or functions, so that it can be matched while the
// answer streams past.
bool IsPlainPath(const std::string& expression);

// Plain paths answered in one pass over the answer, without a document: a
// document of many small records takes about ten times the answer, the pass
// only the first value each path selects. Namespaces are ignored, as in an
// AnswerDocument parsed without any.
class StreamedAnswer : public ParsedAnswer {
 public:
  // Parses `text`, matching `paths` (each plain). Nothing and `error` when
  // the answer is not XML or holds a document type declaration.
  static std::unique_ptr<StreamedAnswer> Parse(const std::string& text, const std::vector<std::string>& paths,
                                               std::string& error, core::SchemaPlugs* plugs = nullptr);
  ~StreamedAnswer() override;

  // Only the paths given to Parse.
  std::optional<XPathResult> Evaluate(const std::string& expression, std::string& error) const override;
  std::optional<std::string> CodeText() const override;
  std::string DescText() const override;

 private:
  StreamedAnswer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The answer as a step asks it: a big answer, without declared namespaces,
// asked only plain `paths` and no whole document (`needDocument`: a
// baseline), is followed in one pass; any other is parsed into a document.
// `plugs`, when given, validate in the same one reading, and their verdicts
// go with the answer.
std::unique_ptr<ParsedAnswer> ReadAnswer(const std::string& text, const std::vector<std::string>& paths,
                                         const std::map<std::string, std::string>& namespaces, bool needDocument,
                                         std::string& error, core::SchemaPlugs* plugs = nullptr);

}  // namespace runner
