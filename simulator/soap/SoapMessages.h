#pragma once

#include <string>
#include <string_view>

#include "simulator/store/StoreOperations.h"

namespace storesim {

inline constexpr std::string_view kSoapEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";

enum class FaultCode { Client, Server };

// A request that cannot be served, as it goes back to the caller.
struct SoapFault {
  FaultCode code = FaultCode::Client;
  std::string text;
};

// What a well-formed call carries: the operation and its argument text.
struct SoapCall {
  Operation operation = Operation::Login;
  std::string argument;
};

// Outcome of reading one request: a call, or a fault.
struct SoapRequestReading {
  bool ok = false;
  SoapCall call;
  SoapFault fault;
};

// Reads a request strictly in the console's wire format: text/xml, a SOAP 1.1
// Envelope whose Body holds exactly one operation element in the service
// namespace, wrapping exactly its parameter element, whose content is the
// argument as character data; the quoted SOAPAction names the same operation.
SoapRequestReading ReadSoapRequest(std::string_view body, std::string_view contentType,
                                   std::string_view soapAction, bool hasSoapAction);

// The answer envelope: <OpResponse><OpResult>escaped answer</OpResult></OpResponse>.
std::string BuildSoapAnswer(Operation op, std::string_view answerDocument);
// The same envelope around an answer written in parts: what comes before
// the escaped answer, and what after it.
std::string SoapAnswerStart(Operation op);
std::string SoapAnswerEnd(Operation op);
// A SOAP 1.1 Fault envelope.
std::string BuildSoapFault(const SoapFault& fault);

// The WSDL 1.1 description of the 27 operations, document/literal wrapped,
// with the given endpoint address.
std::string BuildWsdl(std::string_view address);

inline constexpr std::string_view kXmlContentType = "text/xml; charset=utf-8";

}  // namespace storesim
