#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

#include "service/ExchangeLimits.h"
#include "common/IsoTime.h"

namespace qor {

// What a request in flight has sent so far (the header block and body of its
// latest round, masked), for the user to look at while it waits. Written by
// the worker, read from any thread.
class SentRequest final {
 public:
  void Set(std::string headers, std::string body);
  // Nothing until the request has gone out.
  std::optional<std::pair<std::string, std::string>> Get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<std::string, std::string>> sent_;
};

enum class ExchangeState : std::uint8_t { InFlight, Done, Failed, TimedOut, Cancelled };
const char* StateName(ExchangeState state);

// libcurl's timing phases of the last HTTP round, from the start of that round,
// plus the time spent reading the reply document. Milliseconds.
struct ExchangeTiming {
  double nameLookup = 0, connect = 0, tls = 0, firstByte = 0, total = 0;
  double parse = 0;
};

// One certificate as the user is shown it.
struct CertificateSummary {
  std::string subject, issuer;   // RFC 2253 ("CN=host,O=Ward")
  std::string notBefore, notAfter;  // "2027-01-04 17:51:35 UTC"
  std::string sha256;            // fingerprint, hex pairs with ':'
  std::string names;             // its DNS and IP names, ", "-separated
};

// What one request did on the wire, for the user to look at. Holds no
// password: the Login password and credentials in the URL are masked, and so
// are the values of authorisation headers.
struct ExchangeRecord {
  std::uint64_t sequence = 0;
  std::string function;
  std::string url;
  std::string argument;        // the request's XML argument, masked
  std::chrono::system_clock::time_point started{};
  std::string requestHeaders;  // the header block of the last round, as sent
  std::string requestBody;     // masked
  std::uint64_t requestBodyBytes = 0;  // as sent
  std::string statusLine;      // "HTTP/1.1 200 OK"
  int httpStatus = 0;
  std::string replyHeaders;    // the header block of the last response
  std::uint64_t replyBodyBytes = 0;
  // The body of a reply with an HTTP status of 300 or more, up to
  // kErrorReplyBodyKept bytes; empty for any other.
  std::string errorReplyBody;
  ExchangeTiming timing;
  double elapsedMs = 0;        // from start to reply, all rounds
  std::uint64_t bytesSent = 0, bytesReceived = 0;  // on the wire, all rounds
  std::int32_t resultCode = 0;  // the worker's: 0, or its error document's code
  // The service's own answer: the code its reply carried (AnswerCodeOf), or a
  // SOAP fault's faultcode; empty when it gave none.
  std::string answerCode;
  bool soapFault = false;      // the service answered with a SOAP fault
  std::string environment;     // the console's environment of the request, if any
  ExchangeState state = ExchangeState::InFlight;
  std::string failure;         // the failure text when the request failed
  // https: the chain the server sent (its own first) and the subject of the
  // client certificate given; empty over plain HTTP.
  std::vector<CertificateSummary> serverChain;
  std::string clientCertificate;
};

// The record in a readable form without the bodies: request line and headers
// ("> "), status line and reply headers ("< "), then timing, sizes and state
// ("* "). For a trace on a terminal and the console's details.
std::string DescribeExchange(const ExchangeRecord& record);

// Every text of a record that may carry a secret or a patient's detail, for
// a mask to go over before the record is written anywhere: one list, so a
// field added to the record is masked by every writer at once.
template <class Mask>
void MaskRecordTexts(ExchangeRecord& record, Mask&& mask) {
  for (std::string* text : {&record.url, &record.argument, &record.requestHeaders, &record.requestBody,
                            &record.replyHeaders, &record.errorReplyBody, &record.failure})
    *text = mask(std::move(*text));
}

inline constexpr std::size_t kErrorReplyBodyKept = std::size_t{1} << 20;

inline constexpr std::string_view kMask = "********";

// The code a service's answer carries: the text of its first <code> element
// (trimmed), looked for in the answer's first 64 KB, where the service puts
// it ahead of any data; empty when there is none.
std::string AnswerCodeOf(std::string_view replyData);

// `url` with the password of its user information replaced by the mask.
std::string MaskUrlCredentials(std::string_view url);
// Whether a name reads like a password's (password, passwd, passphrase, pwd,
// secret, in any case, or "pass"): such values are never written anywhere.
bool LooksLikePasswordName(std::string_view name);
// A request body with the text of every password element of the argument
// (an element whose local name reads like a password, raw or escaped once or
// more) replaced by the mask.
std::string MaskPasswordElements(std::string_view body);
// A header block with the values of Authorization and Proxy-Authorization
// replaced by their scheme and the mask.
std::string MaskAuthorization(std::string_view headers);

}  // namespace qor
