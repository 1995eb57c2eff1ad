/*
 * Turns the text of a privacy rules file into a PrivacyRules value, or into one error message that
 * points at the first fault. Each line is cut into words with their columns; its first word then
 * makes it a namespace declaration or a rule. Every selector is compiled with libxml2 and run on a
 * tiny document while the file is being parsed, so a bad one is refused here and not while
 * masking. A selector is checked against the namespaces gathered so far, so a namespace line has
 * to stand above the rules that use its prefix.
 */
#include "core/PrivacyRules.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cctype>
#include <charconv>
#include <memory>

#include "common/InputFile.h"
#include "common/Handles.h"

namespace core {

namespace {

// libxml2 prints its errors to stderr by default; these empty handlers silence it, since
// CheckSelector words its own message.
void Quiet(void*, xmlErrorPtr) {}
void QuietGeneric(void*, const char*, ...) {}

struct Token {
  std::string text;
  // Counted from 1, for the COLUMN part of an error message.
  int column = 0;
};

// Splits a line into words at blanks outside quotes and brackets, so that a
// predicate such as [. = 'a b'] stays one selector; `#` at the start of a
// word begins the comment.
bool Words(std::string_view line, std::vector<Token>& words, int& badColumn, std::string& error) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    // Reached only between words, so a # inside a word, as in //a#b, stays part of that word.
    if (line[i] == '#') return true;
    Token t;
    t.column = static_cast<int>(i) + 1;
    int depth = 0;
    char quote = 0;
    while (i < line.size()) {
      const char c = line[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '[' || c == '(') {
        ++depth;
      } else if ((c == ']' || c == ')') && depth > 0) {
        // A closing bracket with no opening one leaves the depth at 0 and is kept in the word, so
        // the XPath compiler gets to judge it.
        --depth;
      } else if (depth == 0 && (c == ' ' || c == '\t' || c == '\r')) {
        break;
      }
      t.text += c;
      ++i;
    }
    // Only an open quote is a fault here. An open bracket just makes the word run to the end of
    // the line, blanks included.
    if (quote) {
      badColumn = t.column;
      error = "a quoted string in the selector is not closed";
      return false;
    }
    words.push_back(std::move(t));
  }
  return true;
}

std::optional<PrivacyAction> ActionNamed(const std::string& word) {
  if (word == "pseudonym") return PrivacyAction::Pseudonym;
  if (word == "date-shift") return PrivacyAction::DateShift;
  if (word == "mask") return PrivacyAction::Mask;
  if (word == "drop") return PrivacyAction::Drop;
  if (word == "keep") return PrivacyAction::Keep;
  return std::nullopt;
}

bool NameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool NameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// "-5..30d" -> -5, 30.
bool ParseRange(const std::string& word, int& low, int& high, std::string& error) {
  const auto dots = word.find("..");
  if (dots == std::string::npos || word.size() < 4 || word.back() != 'd') {
    error = "date-shift needs a range of days as its last word, such as 0..30d, not \"" + word + "\"";
    return false;
  }
  // For "-5..30d" the size is 7 and dots is 2, so a is the first two characters, "-5", and b is 7
  // - 2 - 3 = 2 characters from index 4, "30".
  const std::string a = word.substr(0, dots), b = word.substr(dots + 2, word.size() - dots - 3);
  auto number = [](const std::string& s, int& v) {
    if (s.empty()) return false;
    const char* first = s.data();
    // std::from_chars takes a minus sign but not a plus, so a leading plus is stepped over.
    if (*first == '+') ++first;
    const auto [p, ec] = std::from_chars(first, s.data() + s.size(), v);
    // Stopping short of the end refuses trailing characters, as in "3x"; a number too large for
    // int is refused through ec.
    return ec == std::errc() && p == s.data() + s.size();
  };
  if (!number(a, low) || !number(b, high)) {
    error = "the date-shift range \"" + word + "\" is not two whole numbers of days such as 0..30d";
    return false;
  }
  if (low > high) {
    error = "the date-shift range \"" + word + "\" starts after it ends";
    return false;
  }
  // With low <= high already established, one bound on each end is enough to keep both within the
  // limit.
  if (low < -kMaxDateShiftDays || high > kMaxDateShiftDays) {
    error = "the date-shift range \"" + word + "\" reaches past " + std::to_string(kMaxDateShiftDays) + " days";
    return false;
  }
  return true;
}

// The prefix of every qualified name in `xpath` outside quotes ("s" of
// "s:patient"); axes ("child::") are not prefixes.
std::vector<std::string> Prefixes(const std::string& xpath) {
  std::vector<std::string> found;
  char quote = 0;
  for (std::size_t i = 0; i < xpath.size(); ++i) {
    const char c = xpath[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c != ':') continue;
    // Steps over both colons of an axis. In child::s:patient the pair after child is skipped, and
    // the later single colon yields "s".
    if (i + 1 < xpath.size() && xpath[i + 1] == ':') {
      ++i;
      continue;
    }
    // Walks back from the colon over name characters to find where the prefix begins.
    std::size_t s = i;
    while (s > 0 && NameChar(xpath[s - 1])) --s;
    if (s < i && NameStart(xpath[s])) found.push_back(xpath.substr(s, i - s));
  }
  return found;
}

// Compiles the selector and runs it on a small document, so that a
// selector that is not XPath, or gives a number or string instead of nodes,
// is refused before any call.
bool CheckSelector(const std::string& xpath, const std::map<std::string, std::string>& namespaces, std::string& error) {
  xmlSetStructuredErrorFunc(nullptr, Quiet);
  xmlSetGenericErrorFunc(nullptr, QuietGeneric);
  // Checked before compiling because libxml2 resolves prefixes only on evaluation, where an
  // undeclared one would end in the vaguer "not a valid XPath expression" message.
  for (const auto& prefix : Prefixes(xpath)) {
    if (!namespaces.count(prefix)) {
      error = "the prefix \"" + prefix + "\" of \"" + xpath + "\" is not declared by a namespace line";
      return false;
    }
  }
  qor::XPathCompExprPtr compiled(
      xmlXPathCompile(BAD_CAST xpath.c_str()));
  if (!compiled) {
    error = "\"" + xpath + "\" is not a valid XPath expression";
    return false;
  }
  // The length passed below is sizeof less one, to leave out the terminating NUL.
  static const char kProbe[] = "<p/>";
  qor::XmlDocPtr doc(
      xmlReadMemory(kProbe, sizeof kProbe - 1, nullptr, nullptr, XML_PARSE_NONET));
  if (!doc) return true;
  qor::XPathContextPtr context(xmlXPathNewContext(doc.get()));
  // The evaluation context starts without the file's prefixes, so each declared one is registered
  // before the selector runs.
  for (const auto& [prefix, uri] : namespaces) xmlXPathRegisterNs(context.get(), BAD_CAST prefix.c_str(), BAD_CAST uri.c_str());
  qor::XPathObjectPtr result(
      xmlXPathCompiledEval(compiled.get(), context.get()));
  if (!result) {
    error = "\"" + xpath + "\" is not a valid XPath expression";
    return false;
  }
  // An empty node set passes: //surname finds nothing in the probe but still has the right type,
  // whereas count(//surname) gives a number and is refused.
  if (result->type != XPATH_NODESET) {
    error = "\"" + xpath + "\" gives a value, not elements or attributes";
    return false;
  }
  return true;
}

}  // namespace

// Gives back the same words that ActionNamed accepts, so the two lists have to change together.
const char* PrivacyActionName(PrivacyAction action) {
  switch (action) {
    case PrivacyAction::Pseudonym: return "pseudonym";
    case PrivacyAction::DateShift: return "date-shift";
    case PrivacyAction::Mask: return "mask";
    case PrivacyAction::Drop: return "drop";
    case PrivacyAction::Keep: return "keep";
  }
  return "?";
}

std::optional<PrivacyRules> ParsePrivacyRules(std::string_view text, const std::string& fileName, std::string& error) {
  PrivacyRules rules;
  rules.file = fileName;
  int lineNumber = 0;
  std::size_t start = 0;
  // Reads lineNumber by reference, so it reports the line being parsed; its nullopt converts to
  // the function's empty result.
  auto fail = [&](int column, const std::string& what) {
    error = fileName + ":" + std::to_string(lineNumber) + ":" + std::to_string(column) + ": " + what;
    return std::nullopt;
  };
  // With <= an empty text still gets one pass, as a single empty line. The last line has end equal
  // to text.size(), which leaves the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    ++lineNumber;
    start = end + 1;
    // Selectors reach libxml2 as C strings, which would end at a NUL and leave the rest of the
    // selector unchecked.
    if (line.find('\0') != std::string_view::npos) return fail(1, "the line holds a NUL byte");
    std::vector<Token> words;
    int badColumn = 0;
    std::string what;
    if (!Words(line, words, badColumn, what)) return fail(badColumn, what);
    if (words.empty()) {
      if (end == text.size()) break;
      continue;
    }
    const Token& head = words.front();
    if (head.text == "namespace") {
      if (words.size() != 3) return fail(head.column, "a namespace line is \"namespace PREFIX URI\"");
      const std::string& prefix = words[1].text;
      // Index 0 is valid because Words never yields an empty word.
      bool good = NameStart(prefix[0]);
      for (char c : prefix) good = good && NameChar(c);
      if (!good) return fail(words[1].column, "\"" + prefix + "\" is not a namespace prefix");
      if (rules.namespaces.count(prefix)) return fail(words[1].column, "the prefix \"" + prefix + "\" is declared twice");
      rules.namespaces[prefix] = words[2].text;
      if (end == text.size()) break;
      continue;
    }
    const auto action = ActionNamed(head.text);
    if (!action) {
      return fail(head.column, "unknown action \"" + head.text +
                                   "\"; a rule begins with pseudonym, date-shift, mask, drop, keep or namespace");
    }
    PrivacyRule rule;
    rule.action = *action;
    rule.line = lineNumber;
    rule.where = fileName + ":" + std::to_string(lineNumber);
    // One past the last selector; date-shift lowers it by one, since its last word is the range.
    // "date-shift 0..30d" thus leaves 1 and is refused below for naming no element.
    std::size_t last = words.size();
    if (*action == PrivacyAction::DateShift) {
      if (words.size() < 2) return fail(head.column, "date-shift needs selectors and a range of days such as 0..30d");
      const Token& range = words.back();
      if (!ParseRange(range.text, rule.minDays, rule.maxDays, what)) return fail(range.column, what);
      --last;
    }
    if (last < 2) return fail(head.column, std::string(head.text) + " names no element to apply to");
    for (std::size_t i = 1; i < last; ++i) {
      const Token& w = words[i];
      PrivacySelector s;
      s.written = w.text;
      s.column = w.column;
      bool bare = NameStart(w.text[0]);
      for (char c : w.text) bare = bare && (NameChar(c) || c == ':');
      s.xpath = bare ? "//" + w.text : w.text;
      if (!CheckSelector(s.xpath, rules.namespaces, what)) return fail(w.column, what);
      rule.selectors.push_back(std::move(s));
    }
    rules.rules.push_back(std::move(rule));
    if (end == text.size()) break;
  }
  return rules;
}

// The path doubles as the file name in parse errors, so those carry line and column, while a read
// failure names the path alone.
std::optional<PrivacyRules> LoadPrivacyRules(const std::string& path, std::string& error) {
  std::string text, why;
  if (!qor::ReadInputFile(path, std::size_t{1} << 20, text, why)) {
    error = path + ": cannot read the privacy rules: " + why;
    return std::nullopt;
  }
  return ParsePrivacyRules(text, path, error);
}

}  // namespace core
