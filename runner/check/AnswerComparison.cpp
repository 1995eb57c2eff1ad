#include "runner/check/AnswerComparison.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <cstdlib>
#include <set>

#include "runner/check/SideBySide.h"
#include "runner/check/TextDiff.h"
#include "runner/format/XPathQuery.h"

namespace runner {

namespace {

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(" \t", at)) != std::string::npos) {
    const std::size_t end = text.find_first_of(" \t", at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end;
  }
  return out;
}

bool NumberStart(std::string_view s, std::size_t i) {
  if (i >= s.size()) return false;
  if (std::isdigit(static_cast<unsigned char>(s[i]))) return true;
  return (s[i] == '-' || s[i] == '+') && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]));
}

// The element path of each line of a canonical form: "/a/b/c", prefixes
// dropped, for a reader to group differences by.
std::vector<std::string> LinePaths(const std::vector<std::string_view>& lines) {
  std::vector<std::string> stack, out;
  out.reserve(lines.size());
  const auto joined = [&] {
    std::string p;
    for (const std::string& n : stack) p += "/" + n;
    return p;
  };
  for (std::string_view line : lines) {
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos) {
      out.push_back(joined());
      continue;
    }
    const std::size_t depth = indent / 2;
    std::string_view rest = line.substr(indent);
    if (rest.starts_with("</")) {
      if (stack.size() > depth + 1) stack.resize(depth + 1);
      out.push_back(joined());
      if (stack.size() > depth) stack.resize(depth);
      continue;
    }
    if (!rest.starts_with("<")) {
      out.push_back(joined());
      continue;
    }
    std::size_t end = rest.find_first_of(" />", 1);
    std::string name(rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    if (const std::size_t colon = name.find(':'); colon != std::string::npos) name.erase(0, colon + 1);
    if (stack.size() > depth) stack.resize(depth);
    stack.push_back(name);
    out.push_back(joined());
    // An element written on one line ends on it.
    if (rest.ends_with("/>") || rest.find("</") != std::string_view::npos) stack.pop_back();
  }
  return out;
}

// "//patient/nhsnumber": the last two names of a path, as a person names a field.
std::string Shown(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  const std::size_t last = path.rfind('/');
  if (last == std::string::npos || last == 0) return path.empty() ? "/" : path;
  const std::size_t before = path.rfind('/', last - 1);
  if (before == std::string::npos || before == 0) return path;
  return "/" + path.substr(before);
}

// What a line of an answer that is not XML (an error page) is filed under.
constexpr const char* kTextPath = "(not XML)";

std::string Canonical(const std::string& text, const std::vector<std::string>& ignore,
                      const std::vector<std::pair<std::string, std::string>>& unordered, bool& xml, std::string& error) {
  std::string parseError;
  const auto doc = AnswerDocument::Parse(text, {}, parseError);
  xml = static_cast<bool>(doc);
  if (!doc) return text;
  return doc->Canonical(ignore, unordered, error);
}

}  // namespace

bool CloseEnough(std::string_view a, std::string_view b, double tolerance) {
  std::size_t i = 0, j = 0;
  std::string x, y;
  while (i < a.size() && j < b.size()) {
    if (NumberStart(a, i) && NumberStart(b, j)) {
      x.assign(a.substr(i, 64));
      y.assign(b.substr(j, 64));
      char* endX = nullptr;
      char* endY = nullptr;
      const double u = std::strtod(x.c_str(), &endX), v = std::strtod(y.c_str(), &endY);
      if (!(std::fabs(u - v) <= tolerance)) return false;
      i += static_cast<std::size_t>(endX - x.c_str());
      j += static_cast<std::size_t>(endY - y.c_str());
      continue;
    }
    if (a[i++] != b[j++]) return false;
  }
  return i == a.size() && j == b.size();
}

bool AddCompareRule(std::vector<std::string>& words, CompareRules& rules, std::string& error) {
  if (words.empty()) {
    error = "ignore needs an XPath, numeric-tolerance N or order-insensitive XPATH [by NAME]";
    return false;
  }
  // One text with blanks is its own list of words.
  if (words.front().find_first_of(" \t") != std::string::npos) {
    std::vector<std::string> inner = Words(words.front());
    words.erase(words.begin());
    if (!AddCompareRule(inner, rules, error)) return false;
    if (!inner.empty()) {
      error = "ignore: unexpected " + inner.front();
      return false;
    }
    return true;
  }
  const std::string first = words.front();
  words.erase(words.begin());
  if (first == "numeric-tolerance") {
    if (words.empty()) {
      error = "ignore numeric-tolerance needs a number such as 0.001";
      return false;
    }
    char* end = nullptr;
    const double n = std::strtod(words.front().c_str(), &end);
    if (words.front().empty() || *end != '\0' || !(n >= 0) || !std::isfinite(n)) {
      error = "ignore numeric-tolerance needs a number such as 0.001, not " + words.front();
      return false;
    }
    rules.tolerance = n;
    words.erase(words.begin());
    return true;
  }
  std::string path = first;
  std::string key;
  const bool list = first == "order-insensitive";
  if (list) {
    if (words.empty()) {
      error = "ignore order-insensitive needs an XPath, such as //patient by patientid";
      return false;
    }
    path = words.front();
    words.erase(words.begin());
    if (!words.empty() && words.front() == "by") {
      if (words.size() < 2) {
        error = "ignore order-insensitive " + path + " by: name the child the list is matched by";
        return false;
      }
      key = words[1];
      words.erase(words.begin(), words.begin() + 2);
    }
  }
  if (!XPathCompiles(path, error)) {
    error = "ignore " + path + ": " + error;
    return false;
  }
  if (list) rules.unordered.emplace_back(path, key);
  else rules.ignore.push_back(path);
  return true;
}

AnswerComparison CompareAnswerPair(const std::string& a, const std::string& b, const CompareRules& rules,
                                   const std::vector<std::string>& volatilePaths, const std::string& nameA,
                                   const std::string& nameB) {
  AnswerComparison c;
  std::vector<std::string> ignore = rules.ignore;
  ignore.insert(ignore.end(), volatilePaths.begin(), volatilePaths.end());
  std::string errorA, errorB;
  bool xmlA = true, xmlB = true;
  const std::string left = Canonical(a, ignore, rules.unordered, xmlA, errorA);
  std::string right = Canonical(b, ignore, rules.unordered, xmlB, errorB);
  if (!errorA.empty() || !errorB.empty()) {
    c.same = false;
    c.error = errorA.empty() ? errorB : errorA;
    return c;
  }
  const auto leftText = std::make_shared<const std::string>(left);
  const auto rightText = std::make_shared<const std::string>(right);
  const SideBySide aligned = AlignLines(leftText, rightText);
  const std::vector<std::string> pathsA =
      xmlA ? LinePaths(aligned.left) : std::vector<std::string>(aligned.left.size(), kTextPath);
  const std::vector<std::string> pathsB =
      xmlB ? LinePaths(aligned.right) : std::vector<std::string>(aligned.right.size(), kTextPath);
  std::set<std::string> seen, differ;
  for (const std::string& p : pathsA) seen.insert(Shown(p));
  for (const std::string& p : pathsB) seen.insert(Shown(p));
  // Lines that differ only in numbers within the tolerance count as the same:
  // the right side takes the left's text, so the diff shows only the rest.
  std::vector<std::string> rightLines(aligned.right.begin(), aligned.right.end());
  bool tolerated = false;
  for (const AlignedRow& row : aligned.rows) {
    if (row.kind == AlignedRow::Kind::Same) continue;
    if (row.kind == AlignedRow::Kind::Changed && rules.tolerance > 0 &&
        CloseEnough(aligned.left[static_cast<std::size_t>(row.left)], aligned.right[static_cast<std::size_t>(row.right)],
                    rules.tolerance)) {
      rightLines[static_cast<std::size_t>(row.right)] = std::string(aligned.left[static_cast<std::size_t>(row.left)]);
      tolerated = true;
      continue;
    }
    if (row.left >= 0) differ.insert(Shown(pathsA[static_cast<std::size_t>(row.left)]));
    if (row.right >= 0) differ.insert(Shown(pathsB[static_cast<std::size_t>(row.right)]));
  }
  c.seen.assign(seen.begin(), seen.end());
  c.paths.assign(differ.begin(), differ.end());
  c.same = differ.empty();
  if (c.same) return c;
  if (tolerated) {
    right.clear();
    for (const std::string& line : rightLines) right += line + "\n";
  }
  c.diff = UnifiedDiff(left, right, nameA, nameB);
  return c;
}

}  // namespace runner
