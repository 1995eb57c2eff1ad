#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QorError.h"

// What the credentials prompt is told about a 401 (server) or 407 (proxy).
struct HttpCredentials {
  std::string user, password;
};
struct HttpAuthChallenge {
  std::string url;
  int status = 0;
  std::string realm;  // from the challenge header; empty when none is given
};
// Returns the credentials to send the request again with, or nothing to cancel.
// Called on the sending (worker) thread; it may block until the user answers.
using TCredentialsPrompt = std::function<std::optional<HttpCredentials>(const HttpAuthChallenge&)>;
// Set once at start-up before any worker exists. Unset means cancel.
void SetCredentialsPrompt(TCredentialsPrompt prompt);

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

  // One POST of `body` with the SOAPAction header (given without quotes).
  std::string Send(std::string_view body, const std::string& soapAction);

  static constexpr const char* AgentName = "QorTest/1.0";

 private:
  // The steps of Send.
  void PrepareTransfer(std::string_view body, const std::string& soapAction);
  // Performs the request, sending it again while the prompt supplies
  // credentials for a 401 or 407; returns the final status.
  long PerformAnsweringChallenges(const std::string& soapAction);
  void CheckResponse(long status) const;
  QorError TransportError(int code, const std::string& soapAction) const;
  QorError StatusError(long status) const;

  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::string url_, scheme_, host_, path_;
  int port_ = 0;
};
