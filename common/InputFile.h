#pragma once

#include <cstddef>
#include <string>

namespace qor {

// Reads the whole of a file the user named as an input (a scenario, its data,
// a baseline, an environment). Only a regular file is read: a FIFO without a
// writer would block before any output, a device such as /dev/zero never
// ends, and a folder would read as empty. A file larger than `limit` bytes is
// refused rather than read. False and `error` (in words, with the system's
// reason where it gave one) otherwise.
bool ReadInputFile(const std::string& path, std::size_t limit, std::string& text, std::string& error);

// "64 MB", "1 GB": a limit as the messages and the README state it.
std::string LimitText(std::size_t bytes);

}  // namespace qor
