#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <chrono>
#include <string_view>
#include <utility>

#include "service/ExchangeRecord.h"
#include "common/QorError.h"
#include "service/TlsSettings.h"

namespace qor {
class ConnectionCache;

// What the credentials prompt is told about a 401 (server) or 407 (proxy).
struct HttpCredentials {
  std::string user, password;
};
struct HttpAuthChallenge {
  std::string url;    // credentials in it masked
  int status = 0;
  std::string realm;  // from the challenge header; empty when none is given
  // Set when the request is cancelled while the prompt is up: the prompt
  // should then close as if cancelled.
  std::shared_ptr<const qor::CancelSignal> cancel;
};
// Returns the credentials to send the request again with, or nothing to cancel.
// Called on the sending (worker) thread; it may block until the user answers.
using TCredentialsPrompt = std::function<std::optional<HttpCredentials>(const HttpAuthChallenge&)>;

// One HTTP endpoint with its own libcurl easy handle: POSTs a SOAP request and
// returns the response body. Never shared between threads. Every failure is a
// QorError carrying the message text; the exchange stays usable after it.
class HttpExchange final {
 public:
  HttpExchange();
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // Empty clears the URL. Anything but an http or https URL throws
  // "Invalid url '%s' - only supports 'http' and 'https' schemes" and keeps
  // the URL set before.
  void SetUrl(const std::string& url);
  const std::string& Url() const { return url_; }
  const std::string& Scheme() const { return scheme_; }
  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  const std::string& Path() const { return path_; }

  // Asked for a 401/407; unset (the default) means cancel.
  void SetCredentialsPrompt(TCredentialsPrompt prompt) { prompt_ = std::move(prompt); }
  // Connect, idle and whole-exchange limits of every send (see ExchangeLimits).
  void SetLimits(const qor::ExchangeLimits& limits) { limits_ = limits; }
  // Headers and authentication of every send besides the SOAP ones.
  void SetExtras(qor::RequestExtras extras) { extras_ = std::move(extras); }
  // Whom https sends trust, the client certificate, pin, version and ciphers.
  void SetTls(const qor::TlsSettings& tls) { tls_ = tls; }
  // Keeps connections in `cache` from one send to the next (none: each send
  // connects anew and closes at its end).
  void SetConnections(std::shared_ptr<qor::ConnectionCache> cache);
  // A send in progress ends with "Cancelled by the user" once it is cancelled.
  void SetCancelSignal(std::shared_ptr<qor::CancelSignal> cancel) { cancel_ = std::move(cancel); }
  // Told what each round sends, as soon as its headers have gone out.
  void SetSentRequest(std::shared_ptr<qor::SentRequest> sent) { sent_ = std::move(sent); }
  // Filled in by every send with what went over the wire; not owned.
  void SetRecord(qor::ExchangeRecord* record) { record_ = record; }
  qor::ExchangeRecord* Record() const { return record_; }

  // One POST of `body` with the SOAPAction header (given without quotes).
  std::string Send(std::string_view body, const std::string& soapAction);
  // SOAP 1.2 sends (an imported service's): the action goes in the Content-Type
  // "application/soap+xml; charset=utf-8; action=...", with no SOAPAction header.
  void SetSoap12(bool soap12) { soap12_ = soap12; }

  static constexpr const char* AgentName = "QorTest/1.0";

  // The state of one send, shared with libcurl's callbacks (in the .cpp).
  struct Round;

 private:
  // The steps of Send.
  struct Handle;
  void Configure(std::string_view body, Round& round);
  void ConfigureTls();
  // One HTTP round under the limits; throws for a limit or a cancel.
  int PerformRound(Round& round);
  // Why a transfer ended before libcurl ended it.
  enum class Stop { None, Cancelled, Idle, Total };
  // Runs the round's transfer until libcurl ends it (its code in `rc`) or a
  // limit or a cancel stops it.
  Stop Transfer(Round& round, CURLcode& rc);
  // The round's HTTP status, or the failure it ended in, thrown.
  int StatusOf(Round& round, Stop stop, CURLcode rc);
  // Asks for credentials for a 401/407; throws "Operation aborted" on cancel.
  void Authenticate(int status, const Round& round);
  void RecordRound(const Round& round);
  void ThrowIfCancelled(const std::string& soapAction);
  QorError TransportError(std::string_view description, const std::string& soapAction) const;
  QorError StatusError(long status, const Round& round) const;

  std::unique_ptr<Handle> handle_;
  TCredentialsPrompt prompt_;
  qor::ExchangeLimits limits_;
  qor::RequestExtras extras_;
  qor::TlsSettings tls_;
  std::shared_ptr<qor::CancelSignal> cancel_;
  std::shared_ptr<qor::SentRequest> sent_;
  qor::ExchangeRecord* record_ = nullptr;
  bool soap12_ = false;
  std::string url_, scheme_, host_, path_;
  int port_ = 0;
};

}  // namespace qor
