#include "runner/check/SideBySide.h"

#include <libxml/parser.h>

#include <algorithm>
#include <functional>
#include <future>
#include <system_error>

#include "runner/check/CanonicalStream.h"
#include "runner/check/TextDiff.h"
#include "runner/format/XPathQuery.h"

namespace runner {

namespace {

// How far ahead a change looks for the two sides to meet again. A change
// longer than this is shown as changed lines paired, a window at a time,
// which keeps the work linear whatever the answers hold.
constexpr std::size_t kWindow = 160;


std::vector<std::size_t> Hashes(const std::vector<std::string_view>& lines) {
  std::vector<std::size_t> h(lines.size());
  std::transform(lines.begin(), lines.end(), h.begin(), std::hash<std::string_view>());
  return h;
}

// The canonical form of one answer; the text itself when it is not XML.
std::shared_ptr<const std::string> Canonical(const std::string& text, const std::vector<std::string>& ignore, bool& xml,
                                             std::string& error) {
  // Nothing to ignore needs no tree: the form is written as the answer is read.
  if (ignore.empty())
    if (std::optional<std::string> streamed = StreamCanonical(text)) {
      xml = true;
      return std::make_shared<const std::string>(std::move(*streamed));
    }
  std::string parseError;
  const auto doc = AnswerDocument::Parse(text, {}, parseError);
  xml = static_cast<bool>(doc);
  if (!doc) return std::make_shared<const std::string>(text);
  return std::make_shared<const std::string>(doc->Canonical(ignore, error));
}

}  // namespace

namespace {

// `prefix`: the texts are the starts of longer ones, so only the rows whose
// every look ahead stayed inside them are made (the whole texts give the same).
SideBySide Align(std::shared_ptr<const std::string> before, std::shared_ptr<const std::string> after,
                 const std::atomic<bool>* stop, bool prefix) {
  SideBySide s;
  s.leftText = std::move(before);
  s.rightText = std::move(after);
  s.left = SplitLines(*s.leftText);
  s.right = SplitLines(*s.rightText);
  const std::vector<std::size_t> ha = Hashes(s.left), hb = Hashes(s.right);
  const std::size_t n = s.left.size(), m = s.right.size();
  const auto eq = [&](std::size_t i, std::size_t j) { return ha[i] == hb[j] && s.left[i] == s.right[j]; };
  s.rows.reserve(std::max(n, m));
  using Kind = AlignedRow::Kind;
  const auto row = [&](Kind kind, std::size_t i, std::size_t j) {
    s.rows.push_back({kind, kind == Kind::Added ? -1 : static_cast<std::int32_t>(i),
                      kind == Kind::Removed ? -1 : static_cast<std::int32_t>(j)});
  };
  // Removed and added lines paired as changed, the rest on their own.
  bool inChange = false;
  const auto change = [&](std::size_t& i, std::size_t p, std::size_t& j, std::size_t q) {
    if (!inChange) s.changes.push_back(s.rows.size());
    inChange = true;
    const std::size_t both = std::min(p, q);
    for (std::size_t k = 0; k < both; ++k) row(Kind::Changed, i + k, j + k);
    for (std::size_t k = both; k < p; ++k) row(Kind::Removed, i + k, 0);
    for (std::size_t k = both; k < q; ++k) row(Kind::Added, 0, j + k);
    i += p;
    j += q;
  };
  std::size_t i = 0, j = 0, steps = 0;
  // A step looks at most 2 * kWindow + 1 lines ahead on either side.
  const std::size_t margin = prefix ? 2 * kWindow + 2 : 0;
  while (i + margin < n && j + margin < m) {
    if ((++steps & 0xfff) == 0 && stop && *stop) {
      s.stopped = true;
      return s;
    }
    if (eq(i, j)) {
      row(Kind::Same, i++, j++);
      inChange = false;
      continue;
    }
    // The nearest place where two lines in a row meet again.
    std::size_t p = 0, q = 0;
    bool met = false;
    for (std::size_t d = 1; d <= 2 * kWindow && !met; ++d)
      for (std::size_t a = std::min(d, kWindow); !met && a + kWindow >= d; --a) {
        const std::size_t b = d - a;
        if (i + a < n && j + b < m && eq(i + a, j + b) && (i + a + 1 == n || j + b + 1 == m || eq(i + a + 1, j + b + 1))) {
          p = a, q = b, met = true;
        }
        if (a == 0) break;
      }
    if (!met) p = std::min(kWindow, n - i), q = std::min(kWindow, m - j);
    change(i, p, j, q);
  }
  if (prefix) {
    s.partial = true;
    return s;
  }
  if (i < n || j < m) change(i, n - i, j, m - j);
  return s;
}

}  // namespace

SideBySide AlignLines(std::shared_ptr<const std::string> before, std::shared_ptr<const std::string> after,
                      const std::atomic<bool>* stop) {
  return Align(std::move(before), std::move(after), stop, false);
}

std::optional<SideBySide> FirstRows(const std::string& before, const std::string& after, std::size_t bytes) {
  if (before.size() <= bytes || after.size() <= bytes) return std::nullopt;
  std::optional<std::string> left = StreamCanonical(before, bytes);
  std::optional<std::string> right = left ? StreamCanonical(after, bytes) : std::nullopt;
  if (!left || !right) return std::nullopt;
  SideBySide s = Align(std::make_shared<const std::string>(std::move(*left)),
                       std::make_shared<const std::string>(std::move(*right)), nullptr, true);
  if (s.rows.empty()) return std::nullopt;
  return s;
}

SideBySide CompareAnswers(const std::string& before, const std::string& after, const std::vector<std::string>& ignore,
                          const std::atomic<bool>* stop) {
  bool leftXml = true, rightXml = true;
  std::string leftError, rightError;
  std::shared_ptr<const std::string> left, right;
  // The two answers are made canonical side by side: for a big pair that is
  // most of the work. libxml2 sets itself up on first use, and two threads
  // doing that at once leak one of its mutexes: it is set up here first.
  xmlInitParser();
  try {
    auto other = std::async(std::launch::async, [&] { return Canonical(before, ignore, leftXml, leftError); });
    right = Canonical(after, ignore, rightXml, rightError);
    left = other.get();
  } catch (const std::system_error&) {
    left = Canonical(before, ignore, leftXml, leftError);
    right = Canonical(after, ignore, rightXml, rightError);
  }
  if (!leftError.empty() || !rightError.empty()) {
    SideBySide s;
    s.error = leftError.empty() ? rightError : leftError;
    return s;
  }
  if (stop && *stop) {
    SideBySide s;
    s.stopped = true;
    return s;
  }
  SideBySide s = AlignLines(std::move(left), std::move(right), stop);
  s.leftXml = leftXml;
  s.rightXml = rightXml;
  return s;
}

}  // namespace runner
