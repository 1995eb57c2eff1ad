#include "HttpRequest.h"

#include <algorithm>
#include <cstring>

#include "StringManip.h"

namespace storesim::http {

namespace {

using StringManip::SameTextAscii;

constexpr std::size_t kMaxChunkLine = 1024;
constexpr std::size_t kMaxTargetBytes = 8192;

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Calls f for each comma-separated element of a header value, trimmed.
template <typename F>
void ForEachElement(std::string_view value, F f) {
  while (true) {
    const auto comma = value.find(',');
    f(TrimBlanks(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

bool ReadDecimal(std::string_view s, std::size_t& out) {
  if (s.empty() || s.size() > 18) return false;
  std::size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::size_t>(c - '0');
  }
  out = v;
  return true;
}

}  // namespace

const std::string* Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (SameTextAscii(n, name)) return &v;
  }
  return nullptr;
}

// Keys are compared undecoded and case-sensitively: "a=1&wsdl" holds "a" and "wsdl", not "WSDL".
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

void RequestReader::Reset() {
  state_ = State::Empty;
  request_ = Request{};
  line_.clear();
  headBytes_ = headerLines_ = trailerLines_ = remaining_ = 0;
  sawRequestLine_ = false;
  bodyMode_ = BodyMode::None;
  failureStatus_ = 0;
  failureText_.clear();
}

void RequestReader::Fail(int status, std::string text) {
  state_ = State::Failed;
  failureStatus_ = status;
  failureText_ = std::move(text);
}

bool RequestReader::TakeLine(const char*& p, const char* end, std::size_t maxLine, std::string_view& line) {
  const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  const char* stop = nl ? nl + 1 : end;
  const auto taken = static_cast<std::size_t>(stop - p);
  if (state_ == State::Head) {
    headBytes_ += taken;
    if (headBytes_ > limits_.maxHeadBytes) {
      Fail(431, "the request head is larger than " + std::to_string(limits_.maxHeadBytes) + " bytes");
      return false;
    }
  }
  if (line_.size() + taken > maxLine + 2) {
    Fail(state_ == State::Head ? 431 : 400, "a line of the request is too long");
    return false;
  }
  line_.append(p, stop);
  p = stop;
  if (!nl) return false;
  line_.pop_back();
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  line = line_;
  return true;
}

std::size_t RequestReader::Feed(const char* data, std::size_t size) {
  const char* p = data;
  const char* end = data + size;
  while (p < end && (state_ == State::Empty || state_ == State::Head)) {
    state_ = State::Head;
    std::string_view line;
    if (!TakeLine(p, end, limits_.maxHeadBytes, line)) break;
    OnHeadLine(line);
    line_.clear();
  }
  if (state_ == State::Body && p < end) p += FeedBody(p, static_cast<std::size_t>(end - p));
  return static_cast<std::size_t>(p - data);
}

void RequestReader::OnHeadLine(std::string_view line) {
  if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos) {
    Fail(400, "a line of the request head holds a control character");
  } else if (!sawRequestLine_) {
    // Blank lines before a request are tolerated, as after a body some clients send one.
    if (line.empty()) {
      headBytes_ = 0;
      state_ = State::Empty;
      return;
    }
    ReadRequestLine(line);
  } else if (line.empty()) {
    FinishHead();
  } else {
    ReadHeaderLine(line);
  }
}

void RequestReader::ReadRequestLine(std::string_view line) {
  sawRequestLine_ = true;
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Fail(400, "the request line is not METHOD TARGET VERSION");
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method)) return Fail(400, "the request method is not a token");
  if (target.empty() || target.size() > kMaxTargetBytes) return Fail(400, "the request target is empty or too long");
  if (version == "HTTP/1.1") {
    request_.minorVersion = 1;
  } else if (version == "HTTP/1.0") {
    request_.minorVersion = 0;
  } else {
    return Fail(400, "the HTTP version must be HTTP/1.0 or HTTP/1.1");
  }
  request_.method = std::string(method);
  request_.target = std::string(target);
  std::string_view pathAndQuery = target;
  if (const auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    const auto slash = target.find('/', scheme + 3);
    pathAndQuery = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  const auto q = pathAndQuery.find('?');
  request_.path = PercentDecoded(pathAndQuery.substr(0, q));
  if (q != std::string_view::npos) request_.query = std::string(pathAndQuery.substr(q + 1));
}

void RequestReader::ReadHeaderLine(std::string_view line) {
  if (++headerLines_ > limits_.maxHeaderLines) {
    return Fail(431, "the request head has more than " + std::to_string(limits_.maxHeaderLines) +
                         " header lines");
  }
  if (line.front() == ' ' || line.front() == '\t') return Fail(400, "folded header lines are not accepted");
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
    return Fail(400, "a header line is not NAME: VALUE");
  }
  request_.headers.emplace_back(std::string(line.substr(0, colon)),
                                std::string(TrimBlanks(line.substr(colon + 1))));
}

void RequestReader::FinishHead() {
  bool haveLength = false;
  std::size_t length = 0;
  bool chunked = false;
  for (const auto& [name, value] : request_.headers) {
    if (SameTextAscii(name, "Content-Length")) {
      bool bad = false;
      ForEachElement(value, [&](std::string_view v) {
        std::size_t n = 0;
        if (!ReadDecimal(v, n) || (haveLength && n != length)) bad = true;
        haveLength = true;
        length = n;
      });
      if (bad) return Fail(400, "the Content-Length headers are malformed or differ");
    } else if (SameTextAscii(name, "Transfer-Encoding")) {
      if (chunked || !SameTextAscii(TrimBlanks(value), "chunked")) {
        return Fail(400, "the only transfer coding accepted is chunked");
      }
      chunked = true;
    } else if (SameTextAscii(name, "Connection")) {
      ForEachElement(value, [&](std::string_view v) {
        if (SameTextAscii(v, "close")) request_.keepAlive = false;
      });
    } else if (SameTextAscii(name, "Expect")) {
      request_.expectsContinue = SameTextAscii(TrimBlanks(value), "100-continue");
    }
  }
  if (request_.minorVersion == 0) {
    bool keep = false;
    if (const std::string* c = request_.Header("Connection")) {
      ForEachElement(*c, [&](std::string_view v) { keep = keep || SameTextAscii(v, "keep-alive"); });
    }
    request_.keepAlive = keep;
    request_.expectsContinue = false;
    if (chunked) return Fail(400, "HTTP/1.0 has no chunked bodies");
  }
  if (chunked && haveLength) return Fail(400, "a request cannot have both Content-Length and chunked coding");
  if (haveLength && length > limits_.maxBodyBytes) return Fail(413, "the request body is larger than the limit");
  if (chunked) {
    bodyMode_ = BodyMode::ChunkSize;
  } else if (length > 0) {
    bodyMode_ = BodyMode::Length;
    remaining_ = length;
    request_.body.reserve(length);
  } else {
    request_.expectsContinue = false;
    state_ = State::Complete;
    return;
  }
  state_ = State::Body;
}

std::size_t RequestReader::FeedBody(const char* data, std::size_t size) {
  const char* p = data;
  const char* end = data + size;
  while (p < end && state_ == State::Body) {
    std::string_view line;
    switch (bodyMode_) {
      case BodyMode::Length:
      case BodyMode::ChunkData: {
        const std::size_t n = std::min(remaining_, static_cast<std::size_t>(end - p));
        request_.body.append(p, n);
        p += n;
        remaining_ -= n;
        if (remaining_ == 0) {
          if (bodyMode_ == BodyMode::Length) {
            state_ = State::Complete;
          } else {
            bodyMode_ = BodyMode::ChunkDataEnd;
          }
        }
        break;
      }
      case BodyMode::ChunkSize: {
        if (!TakeLine(p, end, kMaxChunkLine, line)) break;
        const std::string_view digits = TrimBlanks(line.substr(0, line.find(';')));
        std::size_t n = 0;
        if (digits.empty() || digits.size() > 15) return Fail(400, "a chunk size is malformed"), p - data;
        for (char c : digits) {
          const int v = HexValue(c);
          if (v < 0) return Fail(400, "a chunk size is malformed"), p - data;
          n = n * 16 + static_cast<std::size_t>(v);
        }
        line_.clear();
        // Refused as soon as the announced chunk would pass the limit.
        if (n > limits_.maxBodyBytes - request_.body.size()) {
          return Fail(413, "the request body is larger than the limit"), p - data;
        }
        remaining_ = n;
        bodyMode_ = n == 0 ? BodyMode::Trailer : BodyMode::ChunkData;
        break;
      }
      case BodyMode::ChunkDataEnd:
        if (!TakeLine(p, end, 0, line)) break;
        line_.clear();
        if (!line.empty()) return Fail(400, "a chunk does not end with CR LF"), p - data;
        bodyMode_ = BodyMode::ChunkSize;
        break;
      case BodyMode::Trailer:
        if (!TakeLine(p, end, limits_.maxHeadBytes, line)) break;
        line_.clear();
        if (line.empty()) {
          state_ = State::Complete;
        } else if (++trailerLines_ > limits_.maxHeaderLines) {
          return Fail(431, "the request has too many trailer lines"), p - data;
        }
        break;
      case BodyMode::None:
        state_ = State::Complete;
        break;
    }
  }
  return static_cast<std::size_t>(p - data);
}

}  // namespace storesim::http
