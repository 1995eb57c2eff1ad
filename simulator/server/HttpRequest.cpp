/*
 * Looks up headers and query keys in a request, and cuts a raw target into path and query.
 * SplitTarget fills the two strings but decodes only the path; HasQueryKey scans the query as it
 * was sent, so a key is matched byte for byte, escapes included.
 */
#include "simulator/server/HttpRequest.h"

#include "common/StringManip.h"

namespace storesim::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An encoded "/" stays encoded: it is part of a path segment, not a
// separator, so "/Storews%2FStoreSrv.asmx" names no service.
std::string PercentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A malformed or cut-off escape is copied as it stands: "%zz" and "%4" come out unchanged.
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      const char c = static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      if (c != '/') {
        out += c;
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

const std::string* Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (StringManip::SameTextAscii(n, name)) return &v;
  }
  return nullptr;
}

bool Request::HasQueryKey(std::string_view key) const {
  std::string_view q = query;
  while (true) {
    const auto amp = q.find('&');
    const std::string_view part = q.substr(0, amp);
    if (part.substr(0, part.find('=')) == key) return true;
    if (amp == std::string_view::npos) return false;
    q.remove_prefix(amp + 1);
  }
}

void SplitTarget(std::string_view target, std::string& path, std::string& query) {
  std::string_view pathAndQuery = target;
  if (const auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    const auto slash = target.find('/', scheme + 3);
    pathAndQuery = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // Splitting comes before decoding, so "/a%3Fb?c" gives the path "/a?b" and the query "c".
  const auto q = pathAndQuery.find('?');
  path = PercentDecoded(pathAndQuery.substr(0, q));
  query = q == std::string_view::npos ? std::string() : std::string(pathAndQuery.substr(q + 1));
}

}  // namespace storesim::http
