#include "HttpExchange.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "QorError.h"
#include "StringManip.h"

namespace {

TCredentialsPrompt g_prompt;

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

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

// The status line and headers of the last response received; a redirect,
// proxy CONNECT or authentication round before it is forgotten.
struct ResponseHead {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;

  std::vector<std::string> All(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : headers)
      if (StringManip::SameTextAscii(n, name)) values.push_back(v);
    return values;
  }
};

// libcurl calls these from C: an exception must not unwind through it. A
// failure (out of memory on a huge reply) returns 0, which libcurl reports as
// a write error of the transfer.
std::size_t OnHeaderUnguarded(char* data, std::size_t size, std::size_t count, void* user) {
  auto* head = static_cast<ResponseHead*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    *head = ResponseHead{};
    // "HTTP/1.1 404 Not Found"
    const std::size_t sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      std::string_view rest = line.substr(sp1 + 1);
      const std::size_t sp2 = rest.find(' ');
      head->status = std::atoi(std::string(rest.substr(0, sp2)).c_str());
      head->reason = sp2 == std::string_view::npos ? std::string() : TrimSpaces(rest.substr(sp2 + 1));
    }
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    head->headers.emplace_back(TrimSpaces(line.substr(0, colon)), TrimSpaces(line.substr(colon + 1)));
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
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;
  }
}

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

}  // namespace

void SetCredentialsPrompt(TCredentialsPrompt prompt) { g_prompt = std::move(prompt); }

struct HttpExchange::Handle {
  std::unique_ptr<CURL, CurlDeleter> curl{curl_easy_init()};
  char error[CURL_ERROR_SIZE] = {};
  std::string requestUrl;
  // What one send builds and receives.
  std::unique_ptr<curl_slist, CurlSlistDeleter> headers;
  ResponseHead head;
  std::string response;
};

HttpExchange::HttpExchange() : handle_(std::make_unique<Handle>()) {
  if (!handle_->curl) throw QorError("Operation aborted");
}

HttpExchange::~HttpExchange() = default;

void HttpExchange::SetUrl(const std::string& url) {
  if (url.empty()) {
    url_.clear(), scheme_.clear(), host_.clear(), path_.clear();
    handle_->requestUrl.clear();
    port_ = 0;
    return;
  }
  const auto invalid = [&] {
    return QorError("Invalid url '" + url + "' - only supports 'http' and 'https' schemes");
  };
  if (!HasHostAsWritten(url)) throw invalid();
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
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

QorError HttpExchange::TransportError(int code, const std::string& soapAction) const {
  std::string text = handle_->error[0] ? handle_->error : curl_easy_strerror(static_cast<CURLcode>(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return QorError(text + " - URL:" + url_ + " - SOAPAction:" + soapAction);
}

QorError HttpExchange::StatusError(long status) const {
  return QorError(handle_->head.reason + " (" + std::to_string(status) + ") - '" + url_ + "'");
}

void HttpExchange::PrepareTransfer(std::string_view body, const std::string& soapAction) {
  // Only the two SOAP headers are ours; the empty "Accept:" and "Expect:"
  // stop libcurl from adding its own.
  handle_->headers.reset();
  for (const std::string& line :
       {"SOAPAction: \"" + soapAction + "\"", std::string("Content-Type: text/xml"),
        std::string("Accept:"), std::string("Expect:")}) {
    curl_slist* next = curl_slist_append(handle_->headers.get(), line.c_str());
    if (!next) throw QorError("Operation aborted");
    (void)handle_->headers.release();
    handle_->headers.reset(next);
  }

  CURL* h = handle_->curl.get();
  curl_easy_setopt(h, CURLOPT_URL, handle_->requestUrl.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, handle_->error);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_USERAGENT, AgentName);
  // Each send opens its own connection and closes it at the end, failure or
  // not, so the next send always connects anew.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, handle_->headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &handle_->head);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &handle_->response);
  // Every send starts without credentials; only the prompt supplies them.
  curl_easy_setopt(h, CURLOPT_USERNAME, nullptr);
  curl_easy_setopt(h, CURLOPT_PASSWORD, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
}

long HttpExchange::PerformAnsweringChallenges(const std::string& soapAction) {
  CURL* h = handle_->curl.get();
  while (true) {
    handle_->response.clear();
    handle_->head = ResponseHead{};
    handle_->error[0] = '\0';
    const CURLcode rc = curl_easy_perform(h);
    // A proxy that wants credentials for the tunnel of an https URL answers
    // the CONNECT with 407, which libcurl reports as a failed connect.
    long connectStatus = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
    // Any other refusal of the tunnel is the proxy's answer, told like a
    // status of the service itself rather than as libcurl's connect failure.
    if (rc != CURLE_OK && connectStatus >= 300 && connectStatus != 407) throw StatusError(connectStatus);
    if (rc != CURLE_OK && connectStatus != 407) throw TransportError(rc, soapAction);
    long status = connectStatus;
    if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 401 && status != 407) return status;

    const bool proxy = status == 407;
    const std::vector<std::string> challenges =
        handle_->head.All(proxy ? "Proxy-Authenticate" : "WWW-Authenticate");
    std::optional<HttpCredentials> credentials;
    if (g_prompt) credentials = g_prompt(HttpAuthChallenge{url_, static_cast<int>(status), RealmOf(challenges)});
    if (!credentials) throw QorError("Operation aborted");
    curl_easy_setopt(h, proxy ? CURLOPT_PROXYUSERNAME : CURLOPT_USERNAME, credentials->user.c_str());
    curl_easy_setopt(h, proxy ? CURLOPT_PROXYPASSWORD : CURLOPT_PASSWORD, credentials->password.c_str());
    curl_easy_setopt(h, proxy ? CURLOPT_PROXYAUTH : CURLOPT_HTTPAUTH, OfferedAuth(challenges));
  }
}

void HttpExchange::CheckResponse(long status) const {
  if (status >= 300 && status != 500) throw StatusError(status);
  const std::vector<std::string> contentType = handle_->head.All("Content-Type");
  if (!contentType.empty() && (StringManip::SameTextAscii(contentType.front(), "text/plain") ||
                               StringManip::SameTextAscii(contentType.front(), "text/html")))
    throw QorError("Received content of invalid Content-Type setting: " + contentType.front() +
                   " - SOAP expects \"text/xml\"");
}

std::string HttpExchange::Send(std::string_view body, const std::string& soapAction) {
  if (url_.empty()) {
    std::snprintf(handle_->error, sizeof handle_->error, "No URL set");
    throw TransportError(CURLE_URL_MALFORMAT, soapAction);
  }
  PrepareTransfer(body, soapAction);
  CheckResponse(PerformAnsweringChallenges(soapAction));
  return std::move(handle_->response);
}
