#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One HTTP/1.x request as the simulator's handlers see it, and the limits a
// request must keep to.
namespace storesim::http {

struct Request {
  std::string method, target, path, query;
  int minorVersion = 1;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keepAlive = true;
  bool expectsContinue = false;

  // The first header of the name, compared without regard to ASCII case.
  const std::string* Header(std::string_view name) const;
  // True when the query holds the key, as "key" or "key=value".
  bool HasQueryKey(std::string_view key) const;
};

struct Limits {
  std::size_t maxHeadBytes = 64 * 1024;
  std::size_t maxHeaderLines = 100;
  std::size_t maxBodyBytes = 16u * 1024u * 1024u;
  std::size_t maxTargetBytes = 8192;
};

// Splits a request target (origin or absolute form) into its path, with
// percent escapes decoded except an encoded "/", and its raw query.
void SplitTarget(std::string_view target, std::string& path, std::string& query);

}  // namespace storesim::http
