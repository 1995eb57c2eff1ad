/*
 * Turns the events of Beast's HTTP parser into a Request, and a failed parse into a status and
 * text for the reply. The request line sets defaults that header fields then adjust; rules that
 * need the whole head, such as the Host count, wait for its end. Body bytes are charged to a
 * BodyBudget before they are stored, and given back by ReleaseBody, at the latest from the
 * destructor. A callback that sets ec stops the parse, and RefusalFor then supplies the answer.
 */
#include "simulator/server/RequestParser.h"

#include <boost/beast/http/error.hpp>

#include "common/StringManip.h"

namespace storesim::http {

namespace {

namespace bhttp = boost::beast::http;
using StringManip::SameTextAscii;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f for each comma-separated element of a header value, trimmed.
template <typename F>
void ForEachElement(std::string_view value, F f) {
  // With no comma left, substr(0, npos) yields the rest, so f runs at least once, even on an empty
  // value.
  while (true) {
    const auto comma = value.find(',');
    f(TrimBlanks(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

bool BodyBudget::Take(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Testing bytes against the limit first keeps the subtraction from wrapping. With a limit of
    // 100 and 70 used, a request for 40 fails because 70 > 60. A failed exchange reloads used, so
    // the test runs again on the fresh value.
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void BodyBudget::Give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

RequestParser::RequestParser(const Limits& limits, BodyBudget& budget) : limits_(limits), budget_(budget) {
  header_limit(static_cast<std::uint32_t>(limits_.maxHeadBytes));
  body_limit(limits_.maxBodyBytes);
}

RequestParser::~RequestParser() { ReleaseBody(); }

// Zeroing budgetTaken_ lets this run twice, as when the destructor follows an earlier call,
// without giving bytes back twice. The swap drops the body's storage, which clear() would keep.
void RequestParser::ReleaseBody() {
  budget_.Give(budgetTaken_);
  budgetTaken_ = 0;
  std::string().swap(request_.body);
}

bool RequestParser::FoldsALine(std::string_view head) {
  // A line feed that is the last byte of head does not count, as the byte after it is not there to
  // test.
  for (std::size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    if (at + 1 < head.size() && (head[at + 1] == ' ' || head[at + 1] == '\t')) return true;
  }
  return false;
}

// The code put in ec only makes Beast stop; RefusalFor looks at refusal_ first, so bad_field does
// not hide the real status.
void RequestParser::Refuse(int status, std::string text, error_code& ec) {
  refusal_ = {status, std::move(text)};
  ec = bhttp::error::bad_field;
}

bool RequestParser::TakeBudget(std::size_t bytes, error_code& ec) {
  if (!budget_.Take(bytes)) {
    Refuse(503, "the memory for request bodies in flight is spent; try again later", ec);
    return false;
  }
  // Counted only after a successful Take, so that ReleaseBody returns exactly what this parser
  // holds.
  budgetTaken_ += bytes;
  return true;
}

void RequestParser::on_request_impl(verb, string_view methodText, string_view target, int version,
                                    error_code& ec) {
  if (version != 10 && version != 11) return Refuse(400, "the HTTP version must be HTTP/1.0 or HTTP/1.1", ec);
  if (target.size() > limits_.maxTargetBytes) return Refuse(400, "the request target is empty or too long", ec);
  request_.minorVersion = version % 10;
  // HTTP/1.1 persists unless told to close, HTTP/1.0 closes unless asked to persist; a Connection
  // field read later can change this.
  request_.keepAlive = version == 11;
  request_.method = std::string(View(methodText));
  request_.target = std::string(View(target));
  SplitTarget(request_.target, request_.path, request_.query);
}

void RequestParser::on_field_impl(field name, string_view nameText, string_view value, error_code& ec) {
  if (is_header_done()) {
    // A trailer of a chunked body: bounded, and otherwise ignored.
    if (++trailers_ > limits_.maxHeaderLines) Refuse(431, "the request has too many trailer lines", ec);
    return;
  }
  // With the default limit of 100, the 101st line is refused before it is stored.
  if (++fields_ > limits_.maxHeaderLines) {
    return Refuse(431, "the request head has more than " + std::to_string(limits_.maxHeaderLines) +
                           " header lines", ec);
  }
  const std::string_view v = View(value);
  switch (name) {
    case field::host:
      ++hosts_;
      break;
    case field::content_length:
      sawLength_ = true;
      break;
    case field::transfer_encoding:
      // Beast takes any coding list that ends in chunked, and none at all
      // as a body-less request; only plain chunked is served.
      if (!SameTextAscii(TrimBlanks(v), "chunked")) {
        return Refuse(400, "the only transfer coding accepted is chunked", ec);
      }
      chunked_ = true;
      break;
    case field::connection:
      ForEachElement(v, [this](std::string_view e) {
        if (SameTextAscii(e, "close")) request_.keepAlive = false;
        // Only HTTP/1.0 can turn keepAlive on here, so in HTTP/1.1 "close, keep-alive" still
        // closes.
        if (SameTextAscii(e, "keep-alive") && request_.minorVersion == 0) request_.keepAlive = true;
      });
      break;
    case field::expect:
      request_.expectsContinue = SameTextAscii(TrimBlanks(v), "100-continue");
      break;
    default:
      break;
  }
  request_.headers.emplace_back(std::string(View(nameText)), std::string(v));
}

void RequestParser::on_header_impl(error_code& ec) {
  if (request_.minorVersion == 1 && hosts_ != 1) {
    return Refuse(400, "an HTTP/1.1 request needs exactly one Host header, not " + std::to_string(hosts_), ec);
  }
  if (request_.minorVersion == 0) {
    // HTTP/1.0 has no interim 100 reply, so an Expect header from such a client is ignored.
    request_.expectsContinue = false;
    if (chunked_) return Refuse(400, "HTTP/1.0 has no chunked bodies", ec);
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) {
  // A chunked body has no length here; its chunks are charged one by one in on_chunk_header_impl.
  if (!length || *length == 0) return;
  // Charged before the reserve, so a refused body allocates nothing.
  if (!TakeBudget(static_cast<std::size_t>(*length), ec)) return;
  request_.body.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  request_.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) {
  // Chunks of 5 and 3 bytes take 8 in all; the closing chunk of size 0 takes nothing.
  if (size > 0) TakeBudget(static_cast<std::size_t>(size), ec);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  request_.body.append(body.data(), body.size());
  return body.size();
}

Refusal RequestParser::RefusalFor(const error_code& ec) const {
  if (refusal_.status != 0) return refusal_;
  using E = bhttp::error;
  if (ec == E::header_limit) {
    return {431, "the request head is larger than " + std::to_string(limits_.maxHeadBytes) + " bytes"};
  }
  if (ec == E::body_limit) return {413, "the request body is larger than the limit"};
  if (ec == E::bad_content_length || ec == E::multiple_content_length) {
    return {400, "the Content-Length headers are malformed, differ or come with chunked coding"};
  }
  if (ec == E::bad_transfer_encoding) return {400, "the only transfer coding accepted is chunked, without a Content-Length"};
  if (ec == E::bad_chunk || ec == E::bad_chunk_extension) return {400, "a chunk of the body is malformed"};
  if (ec == E::bad_version) return {400, "the HTTP version must be HTTP/1.0 or HTTP/1.1"};
  if (ec == E::bad_method) return {400, "the request method is not a token"};
  if (ec == E::bad_target) return {400, "the request target is malformed"};
  if (ec == E::bad_field || ec == E::bad_value) return {400, "a header line is not NAME: VALUE"};
  if (ec == E::bad_line_ending) return {400, "a line of the request head does not end with CR LF"};
  return {400, "the request is not HTTP/1.x: " + ec.message()};
}

}  // namespace storesim::http
