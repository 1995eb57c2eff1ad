#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "simulator/server/HttpRequest.h"

// Reading one HTTP/1.x request with Beast's parser: Beast does the framing
// (request line, fields, Content-Length, chunks, trailers, the head and body
// limits); this adds the checks Beast leaves to its user and builds a Request.
namespace storesim::http {

// The memory that request bodies in flight may take together.
class BodyBudget final {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  // False, taking nothing, when the bytes would pass the limit.
  bool Take(std::size_t bytes);
  void Give(std::size_t bytes);
  std::size_t InUse() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// Why a request is refused: the status and a text for the fault.
struct Refusal {
  int status = 0;
  std::string text;
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(const Limits& limits, BodyBudget& budget);
  ~RequestParser() override;
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  Request& request() { return request_; }
  // What to answer after put() failed with the error.
  Refusal RefusalFor(const boost::beast::error_code& ec) const;
  // Gives back what the body took of the budget (once the request is served).
  void ReleaseBody();

  // A complete head in `bytes` that folds a header line; Beast would join
  // the lines, which lets a request mean different things to different servers.
  static bool FoldsALine(std::string_view head);

 private:
  using error_code = boost::beast::error_code;
  using field = boost::beast::http::field;
  using verb = boost::beast::http::verb;
  using string_view = boost::beast::string_view;

  void on_request_impl(verb method, string_view methodText, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field name, string_view nameText, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  // Records our own refusal and stops the parse.
  void Refuse(int status, std::string text, error_code& ec);
  bool TakeBudget(std::size_t bytes, error_code& ec);

  Limits limits_;
  BodyBudget& budget_;
  Request request_;
  std::size_t fields_ = 0, trailers_ = 0, hosts_ = 0;
  std::size_t budgetTaken_ = 0;
  bool chunked_ = false, sawLength_ = false;
  Refusal refusal_;
};

}  // namespace storesim::http
