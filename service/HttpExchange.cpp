#include "service/HttpExchange.h"

#include "service/ConnectionCache.h"
#include "common/HugeBuffer.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "service/CurlTls.h"
#include "service/TlsPeer.h"
#include "common/QorError.h"
#include "common/StringManip.h"
#include "common/Handles.h"

namespace {

using CurlString = qor::CurlTextPtr;

std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK) return {};
  CurlString holder(raw);
  return raw ? std::string(raw) : std::string();
}

std::string TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

using Clock = std::chrono::steady_clock;

// The most an announced Content-Length reserves when no cap is set.
constexpr std::uint64_t kMaxUpFront = std::uint64_t{1} << 30;

// The status line and headers of the last response received; a redirect,
// proxy CONNECT or authentication round before it is forgotten.
struct ResponseHead {
  int status = 0;
  std::string reason;
  std::string statusLine;
  std::string raw;  // the header lines as received
  std::vector<std::pair<std::string, std::string>> headers;

  std::vector<std::string> All(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : headers)
      if (StringManip::SameTextAscii(n, name)) values.push_back(v);
    return values;
  }
};

// The schemes a challenge offers, so that libcurl answers with one of them
// straight away instead of probing first.
long OfferedAuth(const std::vector<std::string>& challenges) {
  long mask = 0;
  for (const std::string& c : challenges) {
    const std::string scheme = StringManip::LowerAscii(StringManip::TextBefore(c, " "));
    if (scheme == "basic") mask |= CURLAUTH_BASIC;
    else if (scheme == "digest") mask |= CURLAUTH_DIGEST;
    else if (scheme == "ntlm") mask |= CURLAUTH_NTLM;
    else if (scheme == "negotiate") mask |= CURLAUTH_NEGOTIATE;
  }
  return mask ? mask : static_cast<long>(CURLAUTH_ANY);
}

std::string RealmOf(const std::vector<std::string>& challenges) {
  for (const std::string& c : challenges) {
    const std::string lower = StringManip::LowerAscii(c);
    const std::size_t at = lower.find("realm=");
    if (at == std::string::npos) continue;
    std::string_view v = std::string_view(c).substr(at + 6);
    if (!v.empty() && v.front() == '"') {
      v.remove_prefix(1);
      return std::string(v.substr(0, v.find('"')));
    }
    return std::string(v.substr(0, v.find_first_of(", ")));
  }
  return {};
}

// libcurl forgives what is no http URL ("http:/host/x", "http:///x" with the
// path taken for the host), so the text itself must read scheme "://" host.
bool HasHostAsWritten(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return false;
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const std::string_view host =
      authority.starts_with('[') ? authority.substr(0, authority.find(']') + 1) : authority.substr(0, authority.find(':'));
  return !host.empty();
}

std::string Seconds(std::chrono::milliseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(limit.count()) / 1000.0);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + " s";
}

double Ms(CURL* h, CURLINFO info) {
  curl_off_t us = 0;
  curl_easy_getinfo(h, info, &us);
  return static_cast<double>(us) / 1000.0;
}

}  // namespace

struct qor::HttpExchange::Handle {
  // First, so that it goes last: the easy handle lets go of it as it goes.
  std::shared_ptr<qor::ConnectionCache> connections;
  qor::CurlEasyPtr curl{curl_easy_init()};
  qor::CurlMultiPtr multi{curl_multi_init()};
  char error[CURL_ERROR_SIZE] = {};
  std::string requestUrl;
  qor::TlsPeerSeen tlsSeen;  // what the last handshake showed
};

namespace {

// The body as it arrives. Up to kSpillFrom it grows in one string; past that
// it goes on in pieces that are joined at the end and freed as they are
// joined, so that a long reply without a length never holds much more than
// itself (doubling one string briefly holds the old half beside the new whole).
class ReplyBody final {
 public:
  static constexpr std::size_t kSpillFrom = std::size_t{64} << 20, kPiece = std::size_t{64} << 20;

  std::uint64_t Size() const { return head_.size() + spilled_; }
  bool Empty() const { return Size() == 0; }
  // Room for an announced length; best effort, since the length may lie.
  void Reserve(std::size_t bytes) noexcept {
    try {
      qor::ReserveHuge(head_, bytes);
    } catch (const std::bad_alloc&) {
    }
  }
  void Append(const char* data, std::size_t n) {
    if (pieces_.empty()) {
      if (head_.size() + n <= head_.capacity()) {
        head_.append(data, n);
        return;
      }
      if (head_.size() + n <= kSpillFrom) {
        qor::ReserveHuge(head_, std::min(std::max(head_.size() + n, head_.capacity() * 2), kSpillFrom));
        head_.append(data, n);
        return;
      }
    }
    if (pieces_.empty() || pieces_.back().capacity() - pieces_.back().size() < n) {
      pieces_.emplace_back();
      qor::ReserveHuge(pieces_.back(), std::max(kPiece, n));
    }
    pieces_.back().append(data, n);
    spilled_ += n;
  }
  std::string Take() {
    if (!pieces_.empty()) {
      qor::ReserveHuge(head_, static_cast<std::size_t>(Size()));
      for (std::string& piece : pieces_) {
        head_.append(piece);
        std::string().swap(piece);
      }
    }
    std::string body = std::move(head_);
    Clear();
    return body;
  }
  void Clear() {
    head_.clear();
    pieces_.clear();
    spilled_ = 0;
  }
  // A copy of the first `most` bytes.
  std::string Prefix(std::size_t most) const {
    std::string out = head_.substr(0, most);
    for (const std::string& piece : pieces_) {
      if (out.size() >= most) break;
      out.append(piece, 0, most - out.size());
    }
    return out;
  }

 private:
  std::string head_;
  std::vector<std::string> pieces_;
  std::uint64_t spilled_ = 0;
};

}  // namespace

// What one send keeps across its rounds, and what libcurl's callbacks fill.
struct qor::HttpExchange::Round {
  Clock::time_point sendStart = Clock::now();
  Clock::time_point lastActivity = sendStart;
  ResponseHead head;
  ReplyBody body;
  std::string headersOut;  // the request header block of this round
  std::uint64_t bytesSent = 0, bytesReceived = 0;
  std::string soapAction;
  std::string maskedBody;  // the request body as it may be shown
  qor::CurlSlistPtr headers;
  std::uint64_t maxBody = 0;  // 0: no limit
  bool tooLarge = false;      // the body passed maxBody, or its Content-Length would
  bool headEnded = false;     // the blank line after the last response's headers came
};

namespace {

// libcurl calls these from C: an exception must not unwind through it. A
// failure (out of memory on a huge reply) returns 0, which libcurl reports as
// a write error of the transfer.
std::size_t OnHeaderUnguarded(char* data, std::size_t size, std::size_t count, void* user) {
  auto* round = static_cast<qor::HttpExchange::Round*>(user);
  ResponseHead* head = &round->head;
  const std::size_t n = size * count;
  round->lastActivity = Clock::now();
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    *head = ResponseHead{};
    head->statusLine = TrimSpaces(line);
    // "HTTP/1.1 404 Not Found"
    const std::size_t sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      std::string_view rest = line.substr(sp1 + 1);
      const std::size_t sp2 = rest.find(' ');
      head->status = std::atoi(std::string(rest.substr(0, sp2)).c_str());
      head->reason = sp2 == std::string_view::npos ? std::string() : TrimSpaces(rest.substr(sp2 + 1));
    }
    head->raw.append(line);
    return n;
  }
  head->raw.append(line);
  round->headEnded = line == "\r\n" || line == "\n";
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    head->headers.emplace_back(TrimSpaces(line.substr(0, colon)), TrimSpaces(line.substr(colon + 1)));
    // A announced length sizes the body once instead of letting it grow by doubling.
    if (StringManip::SameTextAscii(head->headers.back().first, "Content-Length")) {
      const std::string& value = head->headers.back().second;
      char* end = nullptr;
      errno = 0;
      const unsigned long long length = std::strtoull(value.c_str(), &end, 10);
      if (!value.empty() && *end == '\0' && errno == 0 && value.front() != '-') {
        if (round->maxBody != 0 && length > round->maxBody) {
          round->tooLarge = true;
          return 0;
        }
        // Best effort and bounded: a length that lies costs no more than the
        // cap, and memory that cannot be had up front is grown into instead.
        if (round->body.Empty())
          round->body.Reserve(static_cast<std::size_t>(
              std::min<std::uint64_t>(length, round->maxBody != 0 ? round->maxBody : kMaxUpFront)));
      }
    }
  }
  return n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  try {
    return OnHeaderUnguarded(data, size, count, user);
  } catch (...) {
    return 0;
  }
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  try {
    auto* round = static_cast<qor::HttpExchange::Round*>(user);
    if (round->maxBody != 0 && round->body.Size() + size * count > round->maxBody) {
      round->tooLarge = true;
      return 0;
    }
    round->body.Append(data, size * count);
    round->lastActivity = Clock::now();
    return size * count;
  } catch (...) {
    return 0;
  }
}

// Sees every byte of the protocol: the request header block as sent, and the
// traffic each way.
int OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) noexcept {
  try {
    auto* round = static_cast<qor::HttpExchange::Round*>(user);
    switch (type) {
      case CURLINFO_HEADER_OUT:
        round->headersOut.append(data, size);
        [[fallthrough]];
      case CURLINFO_DATA_OUT:
        round->bytesSent += size;
        round->lastActivity = Clock::now();
        break;
      case CURLINFO_HEADER_IN:
      case CURLINFO_DATA_IN:
        round->bytesReceived += size;
        round->lastActivity = Clock::now();
        break;
      default:
        break;
    }
  } catch (...) {
  }
  return 0;
}

}  // namespace

qor::HttpExchange::HttpExchange() : handle_(std::make_unique<Handle>()) {
  if (!handle_->curl || !handle_->multi) throw qor::QorError("Operation aborted");
}

qor::HttpExchange::~HttpExchange() = default;

void qor::HttpExchange::SetUrl(const std::string& url) {
  if (url.empty()) {
    url_.clear(), scheme_.clear(), host_.clear(), path_.clear();
    handle_->requestUrl.clear();
    port_ = 0;
    return;
  }
  const auto invalid = [&] {
    return qor::QorError("Invalid url '" + qor::MaskUrlCredentials(url) + "' - only supports 'http' and 'https' schemes");
  };
  if (!HasHostAsWritten(url)) throw invalid();
  qor::CurlUrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    throw invalid();
  const std::string scheme = StringManip::LowerAscii(UrlPart(u.get(), CURLUPART_SCHEME));
  const std::string host = UrlPart(u.get(), CURLUPART_HOST);
  if ((scheme != "http" && scheme != "https") || host.empty()) throw invalid();
  const std::string port = UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);

  url_ = url;
  scheme_ = scheme;
  host_ = host;
  port_ = std::atoi(port.c_str());
  path_ = UrlPart(u.get(), CURLUPART_PATH);
  // The exchange connects with no user name and no password of its own, also
  // when the URL carries some; the server asks for them through the prompt.
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  handle_->requestUrl = UrlPart(u.get(), CURLUPART_URL);
}

qor::QorError qor::HttpExchange::TransportError(std::string_view description, const std::string& soapAction) const {
  return qor::QorError(StringManip::WithoutLineEnd(description) + " - URL:" + qor::MaskUrlCredentials(url_) +
                       " - SOAPAction:" + soapAction);
}

qor::QorError qor::HttpExchange::StatusError(long status, const Round& round) const {
  return qor::QorError(round.head.reason + " (" + std::to_string(status) + ") - '" + qor::MaskUrlCredentials(url_) + "'");
}

void qor::HttpExchange::Configure(std::string_view body, Round& round) {
  CURL* h = handle_->curl.get();
  // Only the two SOAP headers are ours; the empty "Accept:" and "Expect:"
  // stop libcurl from adding its own.
  const std::vector<std::string> soapHeaders =
      soap12_ ? std::vector<std::string>{"Content-Type: application/soap+xml; charset=utf-8; action=\"" +
                                             round.soapAction + "\"",
                                         "Accept:", "Expect:"}
              : std::vector<std::string>{"SOAPAction: \"" + round.soapAction + "\"", "Content-Type: text/xml",
                                         "Accept:", "Expect:"};
  for (const std::string& line : soapHeaders) {
    curl_slist* next = curl_slist_append(round.headers.get(), line.c_str());
    if (!next) throw qor::QorError("Operation aborted");
    (void)round.headers.release();
    round.headers.reset(next);
  }
  // A caller's own headers, only when it gives some.
  for (const std::string& line : extras_.headers) {
    curl_slist* next = curl_slist_append(round.headers.get(), line.c_str());
    if (!next) throw qor::QorError("Operation aborted");
    (void)round.headers.release();
    round.headers.reset(next);
  }
  curl_easy_setopt(h, CURLOPT_URL, handle_->requestUrl.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, handle_->error);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_USERAGENT, AgentName);
  // Each send opens its own connection and closes it at the end, failure or
  // not, so the next send always connects anew; a caller with a connection
  // cache (a scenario's user) keeps its connections from one send to the next.
  if (handle_->connections && handle_->connections->Share()) {
    curl_easy_setopt(h, CURLOPT_SHARE, handle_->connections->Share());
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, round.headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &round);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &round);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &round);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  // libcurl's own connect limit; 0 would mean its default of 300 s, so "no
  // limit" is the largest value it takes.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   limits_.connect.count() > 0 ? static_cast<long>(limits_.connect.count()) : 0x7fffffffL);
  // Every send starts without credentials; only the prompt supplies them.
  curl_easy_setopt(h, CURLOPT_USERNAME, nullptr);
  curl_easy_setopt(h, CURLOPT_PASSWORD, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  // ... unless the caller gives them, as qor-run's `auth` line does.
  if (!extras_.auth.empty()) {
    if (extras_.auth == "bearer") {
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<unsigned long>(CURLAUTH_BEARER));
      curl_easy_setopt(h, CURLOPT_XOAUTH2_BEARER, extras_.password.c_str());
    } else {
      const unsigned long scheme = extras_.auth == "basic"    ? CURLAUTH_BASIC
                                   : extras_.auth == "digest" ? CURLAUTH_DIGEST
                                   : extras_.auth == "ntlm"   ? CURLAUTH_NTLM
                                                              : CURLAUTH_ANY;
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, scheme);
      curl_easy_setopt(h, CURLOPT_USERNAME, extras_.user.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, extras_.password.c_str());
    }
  }
  ConfigureTls();
}

void qor::HttpExchange::ConfigureTls() {
  qor::ApplyTlsOptions(handle_->curl.get(), tls_);
  qor::WatchTls(handle_->curl.get(), &handle_->tlsSeen);
}

int qor::HttpExchange::PerformRound(Round& round) {
  round.body.Clear();
  round.tooLarge = false;
  round.headEnded = false;
  round.maxBody = limits_.maxReplyBytes;
  round.headersOut.clear();
  round.head = ResponseHead{};
  round.lastActivity = Clock::now();
  handle_->error[0] = '\0';
  handle_->tlsSeen.Clear();
  CURLcode rc = CURLE_OK;
  const Stop stop = Transfer(round, rc);
  RecordRound(round);
  return StatusOf(round, stop, rc);
}

qor::HttpExchange::Stop qor::HttpExchange::Transfer(Round& round, CURLcode& rc) {
  CURL* h = handle_->curl.get();
  CURLM* m = handle_->multi.get();
  Stop stop = Stop::None;
  if (curl_multi_add_handle(m, h) != CURLM_OK) throw qor::QorError("Operation aborted");
  bool published = false;
  if (cancel_) cancel_->SetWake([m] { curl_multi_wakeup(m); });
  while (true) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (sent_ && !published && !round.headersOut.empty()) {
      sent_->Set(qor::MaskAuthorization(round.headersOut), round.maskedBody);
      published = true;
    }
    int queued = 0;
    if (CURLMsg* msg = curl_multi_info_read(m, &queued); msg && msg->msg == CURLMSG_DONE) {
      rc = msg->data.result;
      break;
    }
    const Clock::time_point now = Clock::now();
    if (cancel_ && cancel_->IsCancelled()) stop = Stop::Cancelled;
    else if (limits_.total.count() > 0 && now - round.sendStart >= limits_.total) stop = Stop::Total;
    else if (limits_.idle.count() > 0 && now - round.lastActivity >= limits_.idle) stop = Stop::Idle;
    if (stop != Stop::None) break;
    // Limits are looked at every 100 ms at least; a cancel wakes the wait.
    curl_multi_poll(m, nullptr, 0, 100, nullptr);
  }
  if (cancel_) cancel_->SetWake(nullptr);
  curl_multi_remove_handle(m, h);
  return stop;
}

int qor::HttpExchange::StatusOf(Round& round, Stop stop, CURLcode rc) {
  CURL* h = handle_->curl.get();
  const auto ended = [&](qor::ExchangeState state, const std::string& description) {
    if (record_) record_->state = state;
    return TransportError(description, round.soapAction);
  };
  switch (stop) {
    case Stop::Cancelled: ThrowIfCancelled(round.soapAction); break;
    case Stop::Total: throw ended(qor::ExchangeState::TimedOut, "The exchange took longer than " + Seconds(limits_.total));
    case Stop::Idle: throw ended(qor::ExchangeState::TimedOut, "No data received for " + Seconds(limits_.idle));
    case Stop::None: break;
  }
  if (round.tooLarge) {
    const std::uint64_t mb = std::uint64_t{1} << 20;
    throw TransportError("The reply is larger than the reply-size limit of " +
                             (limits_.maxReplyBytes % mb == 0 ? std::to_string(limits_.maxReplyBytes / mb) + " MB"
                                                              : std::to_string(limits_.maxReplyBytes) + " bytes"),
                         round.soapAction);
  }
  // libcurl refuses a header line over its limit as if memory ran out.
  if (rc == CURLE_OUT_OF_MEMORY && !round.headEnded)
    throw TransportError("A reply header line is longer than the limit of " +
                             std::to_string(CURL_MAX_HTTP_HEADER / 1024) + " KB",
                         round.soapAction);
  // No limit of libcurl's own is set but the connect limit.
  if (rc == CURLE_OPERATION_TIMEDOUT)
    throw ended(qor::ExchangeState::TimedOut, "No connection within " + Seconds(limits_.connect));

  long status = 0;
  // A proxy that wants credentials for the tunnel of an https URL answers
  // the CONNECT with 407, which libcurl reports as a failed connect.
  long connectStatus = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
  // Any other refusal of the tunnel is the proxy's answer, told like a
  // status of the service itself rather than as libcurl's connect failure.
  if (rc != CURLE_OK && connectStatus >= 300 && connectStatus != 407) throw StatusError(connectStatus, round);
  if (rc != CURLE_OK && connectStatus != 407) {
    const std::string said = handle_->error[0] ? handle_->error : curl_easy_strerror(rc);
    if (const std::string why = qor::ExplainTlsFailure(rc, said, handle_->tlsSeen, host_, tls_); !why.empty())
      throw TransportError(why + " [" + said + "]", round.soapAction);
  }
  if (rc != CURLE_OK && connectStatus != 407)
    throw TransportError(handle_->error[0] ? handle_->error : curl_easy_strerror(rc), round.soapAction);
  if (rc == CURLE_OK)
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  else
    status = connectStatus;
  return static_cast<int>(status);
}

void qor::HttpExchange::RecordRound(const Round& round) {
  if (!record_) return;
  CURL* h = handle_->curl.get();
  qor::ExchangeRecord& r = *record_;
  r.requestHeaders = qor::MaskAuthorization(round.headersOut);
  r.statusLine = round.head.statusLine;
  r.httpStatus = round.head.status;
  r.replyHeaders = qor::MaskAuthorization(round.head.raw);
  r.replyBodyBytes = round.body.Size();
  // An error status's body is the service's answer all the same (a fault, an
  // error page): kept for a caller that judges it, since the binding turns
  // it into an error text.
  r.errorReplyBody = round.head.status >= 300 ? round.body.Prefix(qor::kErrorReplyBodyKept) : std::string();
  r.bytesSent = round.bytesSent;
  r.bytesReceived = round.bytesReceived;
  r.timing.nameLookup = Ms(h, CURLINFO_NAMELOOKUP_TIME_T);
  r.timing.connect = Ms(h, CURLINFO_CONNECT_TIME_T);
  r.timing.tls = Ms(h, CURLINFO_APPCONNECT_TIME_T);
  r.timing.firstByte = Ms(h, CURLINFO_STARTTRANSFER_TIME_T);
  r.timing.total = Ms(h, CURLINFO_TOTAL_TIME_T);
  if (handle_->connections && scheme_ == "https") {
    // A kept connection made no handshake: its record shows the one that
    // opened it.
    long connects = 0;
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    if (connects == 0 && handle_->tlsSeen.chain.empty()) handle_->tlsSeen = handle_->connections->PeerOf(host_);
    else if (!handle_->tlsSeen.chain.empty()) handle_->connections->KeepPeer(host_, handle_->tlsSeen);
  }
  r.serverChain = handle_->tlsSeen.chain;
  r.clientCertificate = handle_->tlsSeen.clientSubject;
  r.certificateUnchecked = tls_.insecure && scheme_ == "https";
}

void qor::HttpExchange::SetConnections(std::shared_ptr<qor::ConnectionCache> cache) {
  handle_->connections = std::move(cache);
}

void qor::HttpExchange::ThrowIfCancelled(const std::string& soapAction) {
  if (!cancel_ || !cancel_->IsCancelled()) return;
  if (record_) record_->state = qor::ExchangeState::Cancelled;
  throw TransportError("Cancelled by the user", soapAction);
}

void qor::HttpExchange::Authenticate(int status, const Round& round) {
  CURL* h = handle_->curl.get();
  const bool proxy = status == 407;
  const std::vector<std::string> challenges = round.head.All(proxy ? "Proxy-Authenticate" : "WWW-Authenticate");
  const std::string realm = RealmOf(challenges);
  // Where nobody can be asked, say what was wanted rather than "aborted".
  if (!prompt_)
    throw qor::QorError(round.head.reason + " (" + std::to_string(status) + ") - '" + qor::MaskUrlCredentials(url_) +
                        "': the " + (proxy ? "proxy" : "service") + " asks for credentials" +
                        (realm.empty() ? std::string() : " (realm \"" + realm + "\")") + " and none were given");
  std::optional<qor::HttpCredentials> credentials =
      prompt_(qor::HttpAuthChallenge{qor::MaskUrlCredentials(url_), status, realm, cancel_});
  ThrowIfCancelled(round.soapAction);
  if (!credentials) throw qor::QorError("Operation aborted");
  curl_easy_setopt(h, proxy ? CURLOPT_PROXYUSERNAME : CURLOPT_USERNAME, credentials->user.c_str());
  curl_easy_setopt(h, proxy ? CURLOPT_PROXYPASSWORD : CURLOPT_PASSWORD, credentials->password.c_str());
  curl_easy_setopt(h, proxy ? CURLOPT_PROXYAUTH : CURLOPT_HTTPAUTH, OfferedAuth(challenges));
}

std::string qor::HttpExchange::Send(std::string_view body, const std::string& soapAction) {
  if (record_) {
    record_->requestBody = qor::MaskPasswordElements(body);
    record_->requestBodyBytes = body.size();
  }
  if (url_.empty()) throw TransportError("No URL set", soapAction);
  ThrowIfCancelled(soapAction);
  Round round;
  round.soapAction = soapAction;
  if (sent_) round.maskedBody = record_ ? record_->requestBody : qor::MaskPasswordElements(body);
  Configure(body, round);
  int status = 0;
  while (true) {
    status = PerformRound(round);
    if (status != 401 && status != 407) break;
    Authenticate(status, round);
  }

  if (status >= 300 && status != 500) throw StatusError(status, round);

  const std::vector<std::string> contentType = round.head.All("Content-Type");
  if (!contentType.empty() && (StringManip::SameTextAscii(contentType.front(), "text/plain") ||
                               StringManip::SameTextAscii(contentType.front(), "text/html")))
    throw qor::QorError("Received content of invalid Content-Type setting: " + contentType.front() +
                   " - SOAP expects \"text/xml\"");
  return round.body.Take();
}
