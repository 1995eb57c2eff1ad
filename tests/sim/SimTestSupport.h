#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <httplib.h>

#include "simulator/StoreSimulator.h"
#include "tests/support/TestHost.h"

// What a test sees of one HTTP exchange.
struct WireReply {
  bool transportOk = false;
  int status = 0;
  std::string contentType;
  std::string body;
};

// The console's request, byte for byte in its shape: XML declaration without
// encoding, the three prefixes, the operation element with the service
// namespace as default namespace, the parameter element with escaped text.
std::string ConsoleEnvelope(std::string_view operation, std::string_view parameter,
                            std::string_view argument);
std::string ConsoleSoapAction(std::string_view operation);

using qortest::StartQuietSimulator;

// Sends requests to one simulator the way the console does.
class SimClient final {
 public:
  explicit SimClient(int port);
  // One call of an operation with its own parameter element.
  WireReply Call(std::string_view operation, std::string_view argument);
  WireReply Post(std::string_view path, const httplib::Headers& headers, std::string_view body,
                 std::string_view contentType);
  WireReply Get(std::string_view pathAndQuery);
  // Logs in as demo/demo and returns the token ("" on failure).
  std::string Login(std::string_view user = "demo", std::string_view password = "demo");

 private:
  int port_;
};

// A plain TCP connection to 127.0.0.1, for requests and behaviours no HTTP
// client library produces. Reads wait at most a guard time, so that a
// faulty server fails the test instead of hanging it.
class RawConnection final {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // False when the bytes could not all be sent (the server has closed).
  bool Send(std::string_view bytes);
  void ShutdownWrite();
  void Close();
  // Everything until the server closes the connection.
  std::string ReadUntilClosed(std::chrono::milliseconds guard = std::chrono::seconds(20));
  // One reply: its head and a Content-Length body; what arrived if the server closed first.
  std::string ReadReply(std::chrono::milliseconds guard = std::chrono::seconds(20));
  // True when data or the end of the stream arrives within the wait.
  bool Readable(std::chrono::milliseconds wait);
  // How many reads brought data during the last ReadUntilClosed or ReadReply.
  int pieces() const { return pieces_; }

 private:
  // Reads until `whole` says the text read is complete, the peer closes or
  // `guard` runs out.
  std::string ReadWhile(std::chrono::milliseconds guard, const std::function<bool(std::string&)>& whole);

 public:

 private:
  int fd_ = -1;
  int pieces_ = 0;
  std::string buffered_;
};

// A POST of the operation as raw HTTP/1.1 bytes with a Content-Length.
std::string RawCall(std::string_view operation, std::string_view argument,
                    std::string_view extraHeaders = "");
// The status of a raw reply ("HTTP/1.1 413 ..." gives 413), 0 when there is none.
int RawStatus(std::string_view reply);
// The body of a raw reply (after the blank line).
std::string RawBody(std::string_view reply);

// The answer document of a 200 reply: the text of the single result element
// inside the answer element. Empty with ok=false when the reply is not shaped so.
struct AnswerReading {
  bool ok = false;
  std::string answerElement;  // local name of the Body's first child
  std::string resultElement;  // local name of its only child
  std::string namespaceUri;   // of the answer element
  std::string document;
};
AnswerReading ReadAnswer(std::string_view body);

struct FaultReading {
  bool ok = false;
  std::string faultcode;
  std::string faultstring;
};
FaultReading ReadFault(std::string_view body);

// The text of the first <name>...</name> of a document ("" when absent).
std::string Element(std::string_view document, std::string_view name);
// The answer code, or -1 when there is none.
int Code(std::string_view document);

// The templates file's line for a function, with every placeholder filled
// from values ("token.value" included) the way the console fills them.
std::string FilledTemplate(std::string_view function, const std::map<std::string, std::string>& values);
