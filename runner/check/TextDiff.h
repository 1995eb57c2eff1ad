#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace runner {

// The lines of `text`, without their line ends; views into `text`.
std::vector<std::string_view> SplitLines(const std::string& text);

// A unified diff of two texts by line ("--- before", "+++ after", hunks with
// `context` lines around each change); empty when they are equal. Long runs
// of changes are cut after `maxLines` lines of output, saying how many more.
std::string UnifiedDiff(const std::string& before, const std::string& after, const std::string& beforeName,
                        const std::string& afterName, int context = 3, int maxLines = 200);

}  // namespace runner
