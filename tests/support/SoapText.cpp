/*
 * Builds the text of a service reply from the inside out: SoapAnswer hands its answer element to
 * SoapBody, which hands the body to SoapEnvelope.
 */
#include "tests/support/SoapText.h"

#include "service/ServiceAccess.h"
#include "common/StringManip.h"

namespace qortest {

std::string SoapEnvelope(std::string_view inner) {
  return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">" + std::string(inner) +
         "</soap:Envelope>";
}

std::string SoapBody(std::string_view content) {
  return SoapEnvelope("<soap:Body>" + std::string(content) + "</soap:Body>");
}

std::string SoapAnswer(std::string_view operation, std::string_view document) {
  const std::string op(operation);
  // Only `document` is escaped, as it travels as text; `operation` must be a valid element name.
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>" +
         SoapBody("<" + op + "Response xmlns=\"" + qor::ServiceNamespace() + "\"><" + op + "Result>" +
                  StringManip::EscapeMarkup(document) + "</" + op + "Result></" + op + "Response>");
}

}  // namespace qortest
