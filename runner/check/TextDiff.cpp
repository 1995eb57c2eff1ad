/*
 * Builds a unified diff in three stages: equal lines at both ends are set aside, Middle turns the
 * rest into a list of edits, and UnifiedDiff groups that list into hunks. Setting the ends aside
 * first keeps the quadratic table of Middle small when a change is local. Edits hold views into
 * the two input texts, which must stay alive and unchanged while they are used.
 */
#include "runner/check/TextDiff.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace runner {

// A final line end adds no empty line: "a" and "a\n" both give one line, "a\n\n" gives two. A CR
// before the LF stays in the line.
std::vector<std::string_view> SplitLines(const std::string& text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.emplace_back(text.data() + start, text.size() - start);
      break;
    }
    lines.emplace_back(text.data() + start, end - start);
    start = end + 1;
  }
  return lines;
}

namespace {

struct Edit {
  char kind;  // ' ', '-', '+'
  std::string_view line;
};

// The edit script of the middle part, where the two differ. A longest common
// subsequence for parts of up to 4 million cell pairs; beyond that the part
// is shown as removed and added whole, which stays readable once trimmed.
void Middle(const std::vector<std::string_view>& a, std::size_t a0, std::size_t a1,
            const std::vector<std::string_view>& b, std::size_t b0, std::size_t b1, std::vector<Edit>& out) {
  const std::size_t n = a1 - a0, m = b1 - b0;
  // 2000 lines against 2000 is exactly the limit and still gets a table, about 16 MB of 4-byte
  // cells.
  if (n * m > 4'000'000) {
    for (std::size_t i = a0; i < a1; ++i) out.push_back({'-', a[i]});
    for (std::size_t j = b0; j < b1; ++j) out.push_back({'+', b[j]});
    return;
  }
  // Cell (i, j) is the length of the longest common subsequence of a from i and b from j. The
  // extra row and column stay 0 for an exhausted side, and filling from the end lets the walk
  // below go forwards.
  std::vector<std::uint32_t> table((n + 1) * (m + 1), 0);
  const auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * (m + 1) + j]; };
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = m; j-- > 0;)
      at(i, j) = a[a0 + i] == b[b0 + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
  std::size_t i = 0, j = 0;
  // With x, y against y, z the walk gives -x, then y as equal, then +z. On a tie the removal goes
  // first, so removed lines stand before added ones.
  while (i < n && j < m) {
    if (a[a0 + i] == b[b0 + j]) {
      out.push_back({' ', a[a0 + i]});
      ++i, ++j;
    } else if (at(i + 1, j) >= at(i, j + 1)) {
      out.push_back({'-', a[a0 + i++]});
    } else {
      out.push_back({'+', b[b0 + j++]});
    }
  }
  for (; i < n; ++i) out.push_back({'-', a[a0 + i]});
  for (; j < m; ++j) out.push_back({'+', b[b0 + j]});
}

}  // namespace

std::string UnifiedDiff(const std::string& before, const std::string& after, const std::string& beforeName,
                        const std::string& afterName, int context, int maxLines) {
  if (before == after) return {};
  const auto a = SplitLines(before), b = SplitLines(after);
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  // Subtracting prefix stops a line from being counted at both ends: for x, x against x the prefix
  // is 1 and the suffix 0.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
    ++suffix;
  std::vector<Edit> edits;
  // With 10 equal lines in front and a context of 3, keepFrom is 7 and the line numbers start at
  // 8.
  const std::size_t keepFrom = prefix > static_cast<std::size_t>(context) ? prefix - context : 0;
  for (std::size_t i = keepFrom; i < prefix; ++i) edits.push_back({' ', a[i]});
  Middle(a, prefix, a.size() - suffix, b, prefix, b.size() - suffix, edits);
  for (std::size_t k = 0; k < suffix && k < static_cast<std::size_t>(context); ++k)
    edits.push_back({' ', a[a.size() - suffix + k]});

  // Hunks: runs of changes with their context; equal runs longer than twice
  // the context split them.
  std::string out = "--- " + beforeName + "\n+++ " + afterName + "\n";
  int written = 0;
  std::size_t lineA = keepFrom + 1, lineB = keepFrom + 1;
  std::size_t k = 0;
  while (k < edits.size()) {
    std::size_t first = k;
    while (first < edits.size() && edits[first].kind == ' ') ++first;
    if (first == edits.size()) break;
    // Context never reaches back before k, where the previous hunk ended, so no line is printed
    // twice. Adding k on the right avoids an unsigned subtraction below zero.
    const std::size_t start = first > static_cast<std::size_t>(context) + k ? first - context : k;
    for (std::size_t s = k; s < start; ++s) ++lineA, ++lineB;
    std::size_t end = first, equalRun = 0;
    for (std::size_t e = first; e < edits.size(); ++e) {
      if (edits[e].kind == ' ') {
        // With a context of 3, six equal lines between two changes keep them in one hunk; the
        // seventh ends it.
        if (++equalRun > static_cast<std::size_t>(2 * context)) break;
      } else {
        equalRun = 0;
        end = e + 1;
      }
    }
    const std::size_t stop = std::min(edits.size(), end + context);
    std::size_t countA = 0, countB = 0;
    for (std::size_t e = start; e < stop; ++e) {
      if (edits[e].kind != '+') ++countA;
      if (edits[e].kind != '-') ++countB;
    }
    out += "@@ -" + std::to_string(lineA) + "," + std::to_string(countA) + " +" + std::to_string(lineB) + "," +
           std::to_string(countB) + " @@\n";
    for (std::size_t e = start; e < stop; ++e) {
      // The limit counts body lines over all hunks, not headers. The remainder counts only changed
      // lines, through the end of the edit list.
      if (written == maxLines) {
        std::size_t rest = 0;
        for (std::size_t r = e; r < edits.size(); ++r) rest += edits[r].kind != ' ';
        out += "... " + std::to_string(rest) + " more changed lines not shown\n";
        return out;
      }
      out += edits[e].kind;
      out.append(edits[e].line);
      out += '\n';
      ++written;
    }
    lineA += countA;
    lineB += countB;
    k = stop;
  }
  return out;
}

}  // namespace runner
