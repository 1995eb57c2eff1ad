#pragma once

#include <string>
#include <string_view>

// Service replies as tests write them.
namespace qortest {

// <soap:Envelope> around `inner` (give the Header and Body yourself).
std::string SoapEnvelope(std::string_view inner);
// <soap:Envelope><soap:Body> around `content`.
std::string SoapBody(std::string_view content);
// The service's answer to `operation` as the service sends it: declaration,
// answer element in the service namespace, the document escaped in the result.
std::string SoapAnswer(std::string_view operation, std::string_view document);

}  // namespace qortest
