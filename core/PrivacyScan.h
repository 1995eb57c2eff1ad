#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The leak scan: whether any file a run wrote holds a real value the
// privacy rules replace.
namespace core {

struct LeakHit {
  std::string file;
  std::uint64_t offset = 0;
  std::string replacement;  // what the rules make of the value: says which it is, not what
};

// Reads every regular file under each of `paths` (a file is read itself),
// whatever it holds (a SQLite database and its -wal are read as bytes), for
// each real value of `values` (real -> replacement). Hits in file order,
// then offset. A path that cannot be read is in `errors`.
std::vector<LeakHit> ScanForLeaks(const std::vector<std::string>& paths,
                                  const std::vector<std::pair<std::string, std::string>>& values,
                                  std::vector<std::string>& errors);

}  // namespace core
