#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qor {

// Reads the whole of a file the user named as an input (a scenario, its data,
// a baseline, an environment). Only a regular file is read: a FIFO without a
// writer would block before any output, a device such as /dev/zero never
// ends, and a folder would read as empty. A file larger than `limit` bytes is
// refused rather than read. False and `error` (in words, with the system's
// reason where it gave one) otherwise.
bool ReadInputFile(const std::string& path, std::size_t limit, std::string& text, std::string& error);

// The same checks and limit, the file handed over in parts as it is read
// (so that a large file need not be held whole); `part` may be called before
// a later failure.
bool ReadInputFileInParts(const std::string& path, std::size_t limit,
                          const std::function<void(std::string_view part)>& part, std::string& error);

// "64 MB", "1 GB": a limit as the messages and the README state it.
std::string LimitText(std::size_t bytes);

}  // namespace qor
