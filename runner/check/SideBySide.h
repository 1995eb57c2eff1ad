#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Two answers compared as a reader compares them: each in the runner's
// canonical form (attributes in name order, indentation its own, ignored
// nodes marked), then lined up side by side.
namespace runner {

struct AlignedRow {
  enum class Kind : std::uint8_t { Same, Changed, Removed, Added };
  Kind kind = Kind::Same;
  std::int32_t left = -1, right = -1;  // line numbers from 0; -1: none on that side
};

struct SideBySide {
  // The texts compared; the lines point into them.
  std::shared_ptr<const std::string> leftText, rightText;
  std::vector<std::string_view> left, right;
  std::vector<AlignedRow> rows;
  std::vector<std::size_t> changes;  // the first row of each run of changed rows
  bool leftXml = true, rightXml = true;  // false: compared as plain text
  std::string error;                  // an ignore path that failed
  bool stopped = false;
  bool partial = false;  // the first rows only (FirstRows)
};

// Lines up `before` and `after` by line: equal lines side by side, a change
// as its removed and added lines paired. Linear in the lines for answers that
// differ in scattered places; `stop` ends it early (stopped).
SideBySide AlignLines(std::shared_ptr<const std::string> before, std::shared_ptr<const std::string> after,
                      const std::atomic<bool>* stop = nullptr);

// Both answers in canonical form with `ignore` (XPath, namespaces ignored)
// applied, then lined up. An answer that is not XML is compared as it is.
SideBySide CompareAnswers(const std::string& before, const std::string& after, const std::vector<std::string>& ignore,
                          const std::atomic<bool>* stop = nullptr);

// The first rows of CompareAnswers(before, after, {}), the same rows it
// gives, from the start of each canonical form (about `bytes` of it): a
// first screen of a big pair long before the whole is compared. Nothing
// when the answers are small or not both plain XML.
std::optional<SideBySide> FirstRows(const std::string& before, const std::string& after, std::size_t bytes);

}  // namespace runner
