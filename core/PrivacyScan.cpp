#include "core/PrivacyScan.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

namespace core {

namespace fs = std::filesystem;

namespace {

struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using ValueMap = std::unordered_map<std::string, std::string, ViewHash, std::equal_to<>>;

// Values grouped by length, so that each place of a file is looked up once
// per length rather than once per value.
class ValueIndex {
 public:
  explicit ValueIndex(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [real, replacement] : values) {
      if (real.empty()) continue;
      byLength_[real.size()].emplace(real, replacement);
      starts_[static_cast<unsigned char>(real[0])] = true;
      longest_ = std::max(longest_, real.size());
    }
    for (const auto& [length, set] : byLength_) lengths_.push_back(length);
  }
  std::size_t Longest() const { return longest_; }
  // Hits starting in [from, to) of `data`.
  void Find(std::string_view data, std::size_t from, std::size_t to, std::uint64_t base, const std::string& file,
            std::vector<LeakHit>& hits) const {
    for (std::size_t i = from; i < to; ++i) {
      if (!starts_[static_cast<unsigned char>(data[i])]) continue;
      for (std::size_t length : lengths_) {
        if (i + length > data.size()) break;
        const auto& set = byLength_.at(length);
        const auto found = set.find(data.substr(i, length));
        if (found != set.end()) hits.push_back({file, base + i, found->second});
      }
    }
  }

 private:
  std::map<std::size_t, ValueMap> byLength_;
  bool starts_[256] = {};
  std::vector<std::size_t> lengths_;
  std::size_t longest_ = 0;
};

void ScanFile(const fs::path& path, const ValueIndex& index, std::vector<LeakHit>& hits,
              std::vector<std::string>& errors) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Gone since the folder was listed (SQLite's -shm and -wal go when the
    // last connection closes): it holds nothing any more.
    std::error_code gone;
    if (!fs::exists(fs::symlink_status(path, gone))) return;
    errors.push_back(path.string() + ": cannot be read");
    return;
  }
  // Read in parts that overlap by the longest value, so a value across two
  // parts is found once.
  constexpr std::size_t kPart = std::size_t{4} << 20;
  const std::size_t overlap = index.Longest() ? index.Longest() - 1 : 0;
  std::string buffer;
  std::uint64_t base = 0;  // file offset of buffer[0]
  std::vector<char> chunk(kPart);
  bool more = true;
  while (more) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    more = got == chunk.size();
    buffer.append(chunk.data(), got);
    // Starts that a later part cannot still extend are searched now.
    const std::size_t last = more ? (buffer.size() > overlap ? buffer.size() - overlap : 0) : buffer.size();
    index.Find(buffer, 0, last, base, path.string(), hits);
    buffer.erase(0, last);
    base += last;
  }
  if (in.bad()) errors.push_back(path.string() + ": read failed");
}

}  // namespace

std::vector<LeakHit> ScanForLeaks(const std::vector<std::string>& paths,
                                  const std::vector<std::pair<std::string, std::string>>& values,
                                  std::vector<std::string>& errors) {
  const ValueIndex index(values);
  std::vector<LeakHit> hits;
  std::set<fs::path> files;
  for (const std::string& p : paths) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) {
      files.insert(p);
      continue;
    }
    if (!fs::is_directory(p, ec)) {
      errors.push_back(p + ": no such file or folder");
      continue;
    }
    for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code fileEc;
      if (it->is_regular_file(fileEc)) files.insert(it->path());
    }
    if (ec) errors.push_back(p + ": " + ec.message());
  }
  for (const fs::path& f : files) ScanFile(f, index, hits, errors);
  return hits;
}

}  // namespace core
