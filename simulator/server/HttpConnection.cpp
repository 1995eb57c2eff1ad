#include "simulator/server/HttpConnection.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

namespace storesim::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// The part of a generated body held at once: what the socket is given per write.
constexpr std::size_t kPieceBytes = 64 * 1024;
// A refused client may still be sending; it gets this long to read the refusal.
constexpr auto kDrainTime = std::chrono::seconds(2);

const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// The status line and headers; the body is sent after them as it is.
std::string ReplyHead(const Reply& r, std::uint64_t bodySize, bool keepAlive, std::chrono::milliseconds idle) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(bodySize) + "\r\n";
  if (keepAlive) {
    out += "Connection: Keep-Alive\r\nKeep-Alive: timeout=" +
           std::to_string(std::max<long long>(1, idle.count() / 1000)) + "\r\n\r\n";
  } else {
    out += "Connection: close\r\n\r\n";
  }
  return out;
}

double MillisecondsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string_view Buffered(const beast::flat_buffer& b) {
  return {static_cast<const char*>(b.data().data()), b.size()};
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, Shared& shared)
    : shared_(shared),
      socket_(std::move(socket)),
      deadline_(socket_.get_executor()),
      timer_(socket_.get_executor()) {
  if (shared_.tls) tls_ = std::make_unique<beast::ssl_stream<asio::ip::tcp::socket>>(std::move(socket_), *shared_.tls);
}

template <class Buffers, class Handler>
void Connection::ReadSome(const Buffers& buffers, Handler&& handler) {
  if (tls_) return tls_->async_read_some(buffers, std::forward<Handler>(handler));
  socket_.async_read_some(buffers, std::forward<Handler>(handler));
}

template <class Buffers, class Handler>
void Connection::WriteSomeAsync(const Buffers& buffers, Handler&& handler) {
  if (tls_) return tls_->async_write_some(buffers, std::forward<Handler>(handler));
  socket_.async_write_some(buffers, std::forward<Handler>(handler));
}

Connection::~Connection() {
  // A server stopping mid-exchange still logs it, as a reply handed to the
  // socket may not have had its completion run.
  Log();
}

void Connection::Start() {
  // Sends tried at once must not block the thread (the asynchronous ones never do).
  error_code ignored;
  Socket().non_blocking(true, ignored);
  idleSince_ = Clock::now();
  if (tls_) return Handshake();
  ReadRequest();
}

void Connection::Handshake() {
  // The handshake is part of the request head's time: a client that connects
  // and says nothing is dropped as one that sends half a head.
  Due(Clock::now() + shared_.settings.headTimeout);
  tls_->async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](const error_code& ec) {
    if (self->closed_) return;
    if (ec) {
      // Logged, as nothing else tells why a client got no reply.
      self->exchange_ = Exchange{};
      self->exchange_.note = "TLS handshake failed: " + ec.message();
      self->logged_ = false;
      self->Log();
      // The alert is out; closing with the client's first request still
      // unread would reset the connection and lose it, so the client gets
      // a moment to read it while what it sends is dropped.
      error_code ignored;
      self->Socket().shutdown(asio::socket_base::shutdown_send, ignored);
      self->Due(Clock::now() + kDrainTime);
      return self->DrainRaw();
    }
    ++self->shared_.handshakes;
    self->idleSince_ = Clock::now();
    self->ReadRequest();
  });
}

void Connection::ReadRequest() {
  if (closed_) return;
  if (!parser_) {
    parser_.emplace(shared_.settings.limits, shared_.budget);
    parser_->eager(true);
    continueSent_ = false;
    phase_ = buffer_.size() > 0 ? Phase::Head : Phase::Idle;
    if (phase_ == Phase::Head) headStart_ = Clock::now();
  }
  switch (ParseBuffered()) {
    case Parsed::Complete: return Process();
    case Parsed::Failed: return;
    case Parsed::NeedMore: break;
  }
  if (phase_ == Phase::Body && parser_->request().expectsContinue && !continueSent_) return SendContinue();
  const ServerSettings& s = shared_.settings;
  std::size_t want = 64 * 1024;
  if (phase_ == Phase::Idle) {
    Due(idleSince_ + s.idleTimeout);
    // An idle connection holds a small buffer; a busy one grows it.
    want = std::clamp<std::size_t>(buffer_.capacity() - buffer_.size(), 1024, want);
  } else {
    Due(phase_ == Phase::Head ? headStart_ + s.headTimeout : bodyStart_ + s.bodyTimeout);
  }
  reading_ = true;
  ReadSome(buffer_.prepare(want), [self = shared_from_this()](const error_code& ec, std::size_t n) { self->OnRead(ec, n); });
}

void Connection::OnRead(const error_code& ec, std::size_t bytes) {
  reading_ = false;
  if (closed_) return;
  if (timedOut_) {
    timedOut_ = false;
    return Refuse(408, phase_ == Phase::Head ? "the request head did not arrive in time"
                                             : "the request body did not arrive in time");
  }
  if (ec) return Close();  // gone (or idle too long) before a whole request arrived
  buffer_.commit(bytes);
  if (phase_ == Phase::Idle && bytes > 0) {
    phase_ = Phase::Head;
    headStart_ = Clock::now();  // blank lines before the request count too
  }
  ReadRequest();
}

bool Connection::SkipBlankLines() {
  // Some clients end a body with an extra CR LF; blank lines before a request
  // line are passed over, as Beast's parser would refuse them.
  while (buffer_.size() > 0) {
    const std::string_view b = Buffered(buffer_);
    if (b.starts_with("\r\n")) {
      buffer_.consume(2);
    } else if (b.front() == '\n') {
      buffer_.consume(1);
    } else {
      return b != "\r";
    }
  }
  return false;
}

Connection::Parsed Connection::ParseBuffered() {
  RequestParser& p = *parser_;
  if (!p.got_some() && !SkipBlankLines()) return Parsed::NeedMore;
  while (buffer_.size() > 0) {
    if (!p.is_header_done()) {
      const std::string_view b = Buffered(buffer_);
      const auto end = b.find("\r\n\r\n");
      if (end != std::string_view::npos && RequestParser::FoldsALine(b.substr(0, end + 2))) {
        Refuse(400, "folded header lines are not accepted");
        return Parsed::Failed;
      }
    }
    error_code ec;
    const std::size_t used = p.put(buffer_.data(), ec);
    buffer_.consume(used);
    if (p.is_header_done() && phase_ != Phase::Body) {
      phase_ = Phase::Body;
      bodyStart_ = Clock::now();
    }
    if (ec == beast::http::error::need_more) return Parsed::NeedMore;
    if (ec) {
      const Refusal r = p.RefusalFor(ec);
      Refuse(r.status, r.text);
      return Parsed::Failed;
    }
    if (p.is_done()) return Parsed::Complete;
    if (used == 0) break;
  }
  return Parsed::NeedMore;
}

void Connection::Due(Clock::time_point due) {
  due_ = due;
  if (due >= armedFor_) return;  // the timer wakes earlier and looks again
  armedFor_ = due;
  deadline_.expires_at(due);
  deadline_.async_wait([self = shared_from_this()](const error_code& ec) { self->OnDeadline(ec); });
}

void Connection::OnDeadline(const error_code& ec) {
  if (ec == asio::error::operation_aborted || closed_) return;  // re-armed earlier, or closed
  armedFor_ = Clock::time_point::max();
  if (Clock::now() < due_) return Due(due_);
  due_ = Clock::time_point::max();
  if (reading_ && phase_ != Phase::Idle) {
    // A refusal goes out first: the read is cancelled and answered 408.
    timedOut_ = true;
    error_code ignored;
    Socket().cancel(ignored);
    return;
  }
  // Idle too long, a reply the client stopped reading, or a refused client
  // done draining.
  Log();
  Close();
}

void Connection::SendContinue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  continueSent_ = true;
  Due(Clock::now() + shared_.settings.idleTimeout);
  auto sent = [self = shared_from_this()](const error_code& ec, std::size_t) {
    if (ec) return self->Close();
    self->ReadRequest();
  };
  if (tls_) return asio::async_write(*tls_, asio::buffer(kContinue.data(), kContinue.size()), std::move(sent));
  asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()), std::move(sent));
}

void Connection::Process() {
  due_ = Clock::time_point::max();  // no deadline while the handler and a delay run
  const Request& req = parser_->request();
  replyStart_ = Clock::now();
  keepAlive_ = req.keepAlive;
  headOnly_ = req.method == "HEAD";
  refused_ = false;
  exchange_ = Exchange{};
  exchange_.method = req.method;
  exchange_.handled = true;
  logged_ = false;
  Reply reply = shared_.handler(req);
  parser_.reset();  // the request and its share of the budget
  if (reply.delay.count() > 0) {
    waiting_ = true;
    delayed_ = std::move(reply);
    timer_.expires_at(replyStart_ + delayed_.delay);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->closed_) return;
      self->waiting_ = false;
      self->Deliver(std::move(self->delayed_));
    });
    return;
  }
  Deliver(std::move(reply));
}

void Connection::Refuse(int status, const std::string& text) {
  exchange_ = Exchange{};
  exchange_.method = parser_ ? parser_->request().method : std::string();
  exchange_.handled = false;
  logged_ = false;
  headOnly_ = false;
  refused_ = true;
  parser_.reset();
  due_ = Clock::time_point::max();
  Reply reply = shared_.errorReply(status, text);
  reply.close = true;
  Deliver(std::move(reply));
}

void Connection::Deliver(Reply reply) {
  exchange_.operation = reply.operation;
  exchange_.note = reply.note;
  switch (reply.delivery) {
    case Reply::Delivery::Drop:
      Log();
      return Close();
    case Reply::Delivery::Hang:
      waiting_ = true;
      due_ = Clock::time_point::max();
      return WaitForLeave();
    case Reply::Delivery::Normal:
    case Reply::Delivery::Slow:
      break;
  }
  if (reply.source && !prepared_ && shared_.runAside) {
    // Sizing a generated body can take a while: not on this thread, which
    // serves other connections too.
    waiting_ = true;
    auto source = reply.source;
    auto held = std::make_shared<Reply>(std::move(reply));
    shared_.runAside([self = shared_from_this(), source, held] {
      source->Prepare();
      asio::post(self->Executor(), [self, held] {
        if (self->closed_) return;
        self->waiting_ = false;
        self->prepared_ = true;
        self->Deliver(std::move(*held));
      });
    });
    return;
  }
  if (reply.source && !prepared_) reply.source->Prepare();
  prepared_ = false;
  exchange_.status = reply.status;
  closeAfter_ = reply.close || !keepAlive_ || shared_.stopping;
  const std::uint64_t size = reply.source ? reply.source->Size() : reply.body.size();
  head_ = ReplyHead(reply, size, !closeAfter_, shared_.settings.idleTimeout);
  if (!headOnly_) {
    body_ = std::move(reply.body);
    source_ = std::move(reply.source);
  }
  pos_ = 0;
  dripPiece_ = 0;
  if (reply.delivery == Reply::Delivery::Slow) {
    const auto pieces = static_cast<std::uint64_t>(std::max(1, shared_.settings.slowPieces));
    dripPiece_ = static_cast<std::size_t>(std::max<std::uint64_t>(1, (head_.size() + size + pieces - 1) / pieces));
  }
  WriteSome();
}

void Connection::WriteSome() {
  if (closed_) return;
  if (pos_ >= head_.size() + body_.size()) {
    // The next piece of a generated body, made only now that the socket took the last.
    head_.clear();
    body_.clear();
    pos_ = 0;
    if (source_) source_->Next(body_, kPieceBytes);
    if (body_.empty()) return ReplySent();
  }
  std::size_t room = dripPiece_ ? dripPiece_ : head_.size() + body_.size();
  std::array<asio::const_buffer, 2> parts{};  // an unused one stays empty
  std::size_t count = 0, at = pos_;
  for (const std::string* s : {&head_, &body_}) {
    if (at >= s->size()) {
      at -= s->size();
      continue;
    }
    const std::size_t n = std::min(s->size() - at, room);
    parts[count++] = asio::const_buffer(s->data() + at, n);
    room -= n;
    at = 0;
    if (room == 0) break;
  }
  // A client that stops reading is dropped after the idle time.
  Due(Clock::now() + shared_.settings.idleTimeout);
  if (!dripPiece_ && !sendingNow_ && !tls_) {
    // Most replies fit the socket at once: sent straight away, they cost no
    // trip through the event loop and its poll. Not while inside such a send
    // already, so that pipelined requests do not nest without end; not over
    // TLS, whose records go out through the stream's own writes.
    error_code ec;
    const std::size_t n = socket_.write_some(parts, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      sendingNow_ = true;
      OnWritten(ec, n);
      sendingNow_ = false;
      return;
    }
  }
  WriteSomeAsync(parts, [self = shared_from_this()](const error_code& ec, std::size_t n) { self->OnWritten(ec, n); });
}

void Connection::OnWritten(const error_code& ec, std::size_t bytes) {
  if (closed_) return;
  if (ec) {
    Log();
    return Close();
  }
  pos_ += bytes;
  if (!dripPiece_) return WriteSome();
  if (pos_ >= head_.size() + body_.size() && !source_) return WriteSome();  // all out: no last pause
  timer_.expires_after(shared_.settings.slowInterval);
  timer_.async_wait([self = shared_from_this()](const error_code& e) {
    if (!e) self->WriteSome();
  });
}

void Connection::ReplySent() {
  Log();
  std::string().swap(head_);
  std::string().swap(body_);
  source_.reset();
  pos_ = 0;
  if (closeAfter_) {
    if (!refused_) return Close();
    // The client may still be sending the refused request; let it read the
    // reply before the connection goes, instead of resetting it.
    error_code ignored;
    Socket().shutdown(asio::socket_base::shutdown_send, ignored);
    Due(Clock::now() + kDrainTime);
    buffer_.clear();
    return Drain();
  }
  idleSince_ = Clock::now();
  ReadRequest();
}

void Connection::Drain() {
  buffer_.consume(buffer_.size());
  ReadSome(buffer_.prepare(4096), [self = shared_from_this()](const error_code& ec, std::size_t) {
    if (ec || self->closed_) return self->Close();
    self->Drain();
  });
}

void Connection::DrainRaw() {
  Socket().async_read_some(buffer_.prepare(4096), [self = shared_from_this()](const error_code& ec, std::size_t) {
    if (ec || self->closed_) return self->Close();
    self->buffer_.clear();
    self->DrainRaw();
  });
}

void Connection::WaitForLeave() {
  // A hung call is never answered; whatever the client sends is ignored
  // until it leaves.
  buffer_.consume(buffer_.size());
  ReadSome(buffer_.prepare(4096), [self = shared_from_this()](const error_code& ec, std::size_t) {
    if (ec || self->closed_) return self->Close();
    self->WaitForLeave();
  });
}

void Connection::Log() {
  if (logged_) return;
  logged_ = true;
  exchange_.milliseconds = exchange_.handled ? MillisecondsSince(replyStart_) : 0;
  if (shared_.logger) shared_.logger(exchange_);
}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  if (waiting_) {
    waiting_ = false;
    Log();
  }
  error_code ignored;
  deadline_.cancel();
  timer_.cancel();
  Socket().close(ignored);
  parser_.reset();
  std::string().swap(head_);
  std::string().swap(body_);
  source_.reset();
}

}  // namespace storesim::http
