#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Reading HTTP/1.x requests from a byte stream, a piece at a time, with every
// part bounded: the head by lines and bytes, the body by a byte limit that
// holds for chunked bodies as well.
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
};

// Feeds bytes in; tells when the head and the whole request have arrived, or
// why the request is refused (with the status to answer).
class RequestReader final {
 public:
  enum class State { Empty, Head, Body, Complete, Failed };

  explicit RequestReader(Limits limits) : limits_(limits) {}

  // Consumes bytes until the request is complete or has failed; returns how
  // many were used (the rest belong to the next request).
  std::size_t Feed(const char* data, std::size_t size);

  State state() const { return state_; }
  int failureStatus() const { return failureStatus_; }
  const std::string& failureText() const { return failureText_; }
  Request& request() { return request_; }
  // Starts over for the next request on the connection.
  void Reset();

 private:
  enum class BodyMode { None, Length, ChunkSize, ChunkData, ChunkDataEnd, Trailer };

  void Fail(int status, std::string text);
  void OnHeadLine(std::string_view line);
  void ReadRequestLine(std::string_view line);
  void ReadHeaderLine(std::string_view line);
  void FinishHead();
  // Gives a whole line (without its CR LF) out of partial input, or false
  // while it is incomplete; size limits apply to the part gathered so far.
  bool TakeLine(const char*& p, const char* end, std::size_t maxLine, std::string_view& line);
  std::size_t FeedBody(const char* data, std::size_t size);

  Limits limits_;
  State state_ = State::Empty;
  Request request_;
  std::string line_;
  std::size_t headBytes_ = 0;
  std::size_t headerLines_ = 0;
  bool sawRequestLine_ = false;
  BodyMode bodyMode_ = BodyMode::None;
  std::size_t remaining_ = 0;  // of a Content-Length body or of a chunk
  std::size_t trailerLines_ = 0;
  int failureStatus_ = 0;
  std::string failureText_;
};

}  // namespace storesim::http
