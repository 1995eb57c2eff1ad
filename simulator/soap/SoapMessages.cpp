/*
 * Turns SOAP 1.1 request bytes into an operation and its argument, and writes the envelopes and
 * the WSDL that go back. Reading runs as a chain of steps over one parsed tree, each handing the
 * next a node or the operation, and the first step that returns a text ends it as a Client fault.
 * Writing shares one envelope start and end between answers and faults. The names that reading
 * demands, answers carry and the WSDL announces all come from the same operation table and service
 * namespace, so they must change together.
 */
#include "simulator/soap/SoapMessages.h"

#include <memory>
#include <optional>

#include "common/StringManip.h"
#include "simulator/soap/XmlSafe.h"
#include "common/Handles.h"

namespace storesim {

namespace {

// Each step of reading a request gives the fault text when it fails.
using StepFault = std::optional<std::string>;

// The result's ok stays false by default, which is what marks it as a fault.
SoapRequestReading Fault(std::string text) {
  SoapRequestReading r;
  r.fault = {FaultCode::Client, std::move(text)};
  return r;
}

// Drops parameters and case: "Text/XML; charset=utf-8" gives "text/xml". Without a semicolon find
// returns npos and substr keeps the whole value.
std::string MediaType(std::string_view contentType) {
  return StringManip::LowerAscii(StringManip::Trim(contentType.substr(0, contentType.find(';'))));
}

using XmlCharPtr = qor::XmlTextPtr;

bool MustUnderstand(const xmlNode* entry) {
  // Only an attribute in the envelope namespace counts, not a bare mustUnderstand. libxml2 returns
  // a copy that the caller must free, hence the owning pointer; the temporary namespace string
  // lives until the call is done.
  const XmlCharPtr value(xmlGetNsProp(entry, BAD_CAST "mustUnderstand",
                                      BAD_CAST std::string(kSoapEnvelopeNs).c_str()));
  if (!value) return false;
  const std::string v = StringManip::LowerAscii(reinterpret_cast<const char*>(value.get()));
  return v == "1" || v == "true";
}

// Leaves Envelope and Body open, so whatever is appended next must be followed by kEnvelopeEnd.
// The SOAP-ENV prefix declared here is the one the fault elements and fault codes rely on.
void AppendEnvelopeStart(std::string& out) {
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
  out += "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"";
  out += kSoapEnvelopeNs;
  out += "\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
         " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><SOAP-ENV:Body>";
}

constexpr std::string_view kEnvelopeEnd = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// The Envelope's Body, after an optional Header none of whose entries must be understood.
StepFault FindSoapBody(const xmlNode* envelope, const xmlNode*& soapBody) {
  if (LocalName(envelope) != "Envelope" || NamespaceUri(envelope) != kSoapEnvelopeNs) {
    return "the root element must be the SOAP 1.1 Envelope, not " + QualifiedForMessage(envelope);
  }
  // Only text directly under the Envelope is looked at, and blank text passes, so an indented
  // request is still accepted.
  if (HasNonBlankText(envelope)) return "the Envelope holds text outside its Body";
  soapBody = nullptr;
  const auto envelopeChildren = ChildElements(envelope);
  for (std::size_t i = 0; i < envelopeChildren.size(); ++i) {
    const xmlNode* child = envelopeChildren[i];
    const bool inSoapNs = NamespaceUri(child) == kSoapEnvelopeNs;
    // A Header is taken only as the first child; a second one, or one after the Body, ends in the
    // last branch as an unexpected element.
    if (inSoapNs && LocalName(child) == "Header" && i == 0) {
      for (const xmlNode* entry : ChildElements(child)) {
        if (MustUnderstand(entry)) {
          return "the header entry " + QualifiedForMessage(entry) +
                 " must be understood, and the service understands no header entries";
        }
      }
    } else if (inSoapNs && LocalName(child) == "Body" && !soapBody) {
      // Once this is set, a further Body fails the condition above and is refused too.
      soapBody = child;
    } else {
      return "unexpected element " + QualifiedForMessage(child) +
             " in the Envelope; expected an optional Header, then one Body";
    }
  }
  if (!soapBody) return "the Envelope has no Body";
  if (HasNonBlankText(soapBody)) return "the Body holds text outside the operation element";
  return std::nullopt;
}

// The one operation element of the Body, and which operation it names.
StepFault FindOperationElement(const xmlNode* soapBody, const xmlNode*& opElement, Operation& op) {
  const auto bodyChildren = ChildElements(soapBody);
  // The count comes first because front() needs a non-empty list.
  if (bodyChildren.size() != 1) {
    return "the Body must hold exactly one operation element, found " +
           std::to_string(bodyChildren.size());
  }
  opElement = bodyChildren.front();
  const std::string opName(LocalName(opElement));
  if (NamespaceUri(opElement) != ServiceNamespace()) {
    return "the operation element " + QualifiedForMessage(opElement) +
           " is not in the service namespace " + std::string(ServiceNamespace());
  }
  const auto found = FindOperation(opName);
  if (!found) return "unknown operation '" + opName + "'";
  op = *found;
  return std::nullopt;
}

StepFault CheckSoapAction(const OperationInfo& info, std::string_view soapAction, bool hasSoapAction) {
  // The quotes are part of the header's value. For namespace N and operation X the header must be
  // "N/X" with its quotes, compared byte for byte, so an unquoted or differently cased value is
  // refused.
  const std::string expectedAction =
      "\"" + std::string(ServiceNamespace()) + "/" + std::string(info.name) + "\"";
  if (!hasSoapAction) return "the SOAPAction header is missing; expected " + expectedAction;
  if (soapAction != expectedAction) {
    return "the SOAPAction header '" + std::string(soapAction) +
           "' does not match the operation; expected " + expectedAction;
  }
  return std::nullopt;
}

// The argument: the character data of the operation's one parameter element.
StepFault ReadArgument(const OperationInfo& info, const xmlNode* opElement, std::string& argument) {
  const std::string opName(LocalName(opElement));
  if (HasNonBlankText(opElement)) {
    return "the operation element " + opName + " holds text outside its parameter element";
  }
  const auto params = ChildElements(opElement);
  if (params.size() != 1 || LocalName(params.front()) != info.parameter ||
      NamespaceUri(params.front()) != ServiceNamespace()) {
    // The message names the first element and counts the rest: three parameters starting with a
    // give "a and 2 more", without any namespace part.
    std::string found = params.empty() ? std::string("none") : QualifiedForMessage(params.front());
    if (params.size() > 1) found += " and " + std::to_string(params.size() - 1) + " more";
    return "operation " + opName + " takes exactly one parameter element " +
           std::string(info.parameter) + " in the service namespace, found " + found;
  }
  const xmlNode* param = params.front();
  // TextContent would walk into child elements and join their text without the tags, so markup
  // that was not escaped has to be refused before it is called.
  if (!ChildElements(param).empty()) {
    return "the parameter element " + std::string(info.parameter) +
           " must hold the argument as escaped text, not as elements";
  }
  // The parser has already undone the escaping, so the argument comes out as plain text, joined
  // from text and CDATA pieces.
  argument = TextContent(param);
  return std::nullopt;
}

}  // namespace

SoapRequestReading ReadSoapRequest(std::string_view body, std::string_view contentType,
                                   std::string_view soapAction, bool hasSoapAction) {
  if (MediaType(contentType) != "text/xml") {
    return Fault("Content-Type must be text/xml, not '" + std::string(contentType) + "'");
  }
  // Owns the tree that soapBody and opElement point into, so it must live until ReadArgument has
  // copied the argument out.
  ParsedXml parsed = ParseUntrustedXml(body);
  if (!parsed.doc) return Fault("the request is not well-formed XML: " + parsed.error);

  const xmlNode* soapBody = nullptr;
  const xmlNode* opElement = nullptr;
  SoapRequestReading reading;
  // A reference into the result: FindOperationElement fills the call directly. Until it succeeds
  // this holds only the default operation, so Info(op) must not be used earlier.
  Operation& op = reading.call.operation;
  if (auto f = FindSoapBody(xmlDocGetRootElement(parsed.doc.get()), soapBody)) return Fault(*f);
  if (auto f = FindOperationElement(soapBody, opElement, op)) return Fault(*f);
  if (auto f = CheckSoapAction(Info(op), soapAction, hasSoapAction)) return Fault(*f);
  if (auto f = ReadArgument(Info(op), opElement, reading.call.argument)) return Fault(*f);
  reading.ok = true;
  return reading;
}

// Opens the Response and Result elements that SoapAnswerEnd closes in reverse order. The default
// namespace set on the Response also covers the Result inside it. BuildSoapAnswer uses the same
// pair as an answer sent in parts, so both forms carry the same envelope.
std::string SoapAnswerStart(Operation op) {
  const OperationInfo& info = Info(op);
  std::string out;
  AppendEnvelopeStart(out);
  out += '<';
  out += info.name;
  out += "Response xmlns=\"";
  out += EscapeAttribute(ServiceNamespace());
  out += "\"><";
  out += info.name;
  out += "Result>";
  return out;
}

std::string SoapAnswerEnd(Operation op) {
  const OperationInfo& info = Info(op);
  std::string out = "</";
  out += info.name;
  out += "Result></";
  out += info.name;
  out += "Response>";
  out += kEnvelopeEnd;
  return out;
}

std::string BuildSoapAnswer(Operation op, std::string_view answerDocument) {
  std::string out;
  // An estimate that spares regrowth: half the document again for escaping and 512 bytes for the
  // envelope. A document of 1000 bytes reserves 2012; the string still grows if that is too
  // little.
  out.reserve(answerDocument.size() + answerDocument.size() / 2 + 512);
  out += SoapAnswerStart(op);
  AppendEscapedText(out, answerDocument);
  out += SoapAnswerEnd(op);
  return out;
}

std::string BuildSoapFault(const SoapFault& fault) {
  std::string out;
  AppendEnvelopeStart(out);
  out += "<SOAP-ENV:Fault><faultcode>";
  // The fault code is a qualified name, so its prefix must be the one AppendEnvelopeStart
  // declares.
  out += fault.code == FaultCode::Client ? "SOAP-ENV:Client" : "SOAP-ENV:Server";
  out += "</faultcode><faultstring>";
  // A fault quotes the request (its path, Content-Type, SOAPAction), whose
  // bytes may be anything; the fault stays well-formed XML.
  AppendEscapedText(out, XmlCharsOnly(fault.text));
  out += "</faultstring></SOAP-ENV:Fault>";
  out += kEnvelopeEnd;
  return out;
}

// The sections refer to each other by name: the port to the binding, the binding to the portType,
// its operations to the messages, and those to the schema elements. Renaming one end means
// renaming the other.
std::string BuildWsdl(std::string_view address) {
  const std::string ns = EscapeAttribute(ServiceNamespace());
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  out += "<wsdl:definitions xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\""
         " xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\""
         " xmlns:s=\"http://www.w3.org/2001/XMLSchema\" xmlns:tns=\"" + ns +
         "\" targetNamespace=\"" + ns + "\">\n";
  // Qualified form puts the child elements in the service namespace too, as ReadArgument demands
  // of the parameter.
  out += "  <wsdl:types>\n    <s:schema elementFormDefault=\"qualified\" targetNamespace=\"" + ns +
         "\">\n";
  // Called twice for each operation. An operation X with parameter p gives an element X holding p,
  // and XResponse holding XResult, the same names that SoapAnswerStart writes.
  auto wrapper = [&out](std::string_view element, std::string_view child) {
    out += "      <s:element name=\"";
    out += element;
    out += "\"><s:complexType><s:sequence><s:element minOccurs=\"1\" maxOccurs=\"1\" name=\"";
    out += child;
    out += "\" type=\"s:string\"/></s:sequence></s:complexType></s:element>\n";
  };
  for (const auto& op : Operations()) {
    wrapper(op.name, op.parameter);
    wrapper(std::string(op.name) + "Response", std::string(op.name) + "Result");
  }
  out += "    </s:schema>\n  </wsdl:types>\n";
  // The two messages point at the wrapper elements declared above through the tns prefix, which
  // stands for the service namespace.
  for (const auto& op : Operations()) {
    const std::string n(op.name);
    out += "  <wsdl:message name=\"" + n + "SoapIn\"><wsdl:part name=\"parameters\" element=\"tns:" +
           n + "\"/></wsdl:message>\n";
    out += "  <wsdl:message name=\"" + n +
           "SoapOut\"><wsdl:part name=\"parameters\" element=\"tns:" + n +
           "Response\"/></wsdl:message>\n";
  }
  out += "  <wsdl:portType name=\"StoreSrvSoap\">\n";
  for (const auto& op : Operations()) {
    const std::string n(op.name);
    out += "    <wsdl:operation name=\"" + n + "\"><wsdl:input message=\"tns:" + n +
           "SoapIn\"/><wsdl:output message=\"tns:" + n + "SoapOut\"/></wsdl:operation>\n";
  }
  out += "  </wsdl:portType>\n";
  out += "  <wsdl:binding name=\"StoreSrvSoap\" type=\"tns:StoreSrvSoap\">\n"
         "    <soap:binding transport=\"http://schemas.xmlsoap.org/soap/http\" style=\"document\"/>\n";
  for (const auto& op : Operations()) {
    const std::string n(op.name);
    // The quotes around soapAction here only delimit the attribute. CheckSoapAction wants the same
    // namespace, slash and name, but with quotes inside the header value.
    out += "    <wsdl:operation name=\"" + n + "\"><soap:operation soapAction=\"" + ns + "/" + n +
           "\" style=\"document\"/><wsdl:input><soap:body use=\"literal\"/></wsdl:input>"
           "<wsdl:output><soap:body use=\"literal\"/></wsdl:output></wsdl:operation>\n";
  }
  out += "  </wsdl:binding>\n";
  // The address is escaped as an attribute value, so an ampersand in its query becomes an entity
  // and the document stays well-formed.
  out += "  <wsdl:service name=\"StoreSrv\">\n    <wsdl:port name=\"StoreSrvSoap\" "
         "binding=\"tns:StoreSrvSoap\"><soap:address location=\"" +
         EscapeAttribute(address) + "\"/></wsdl:port>\n  </wsdl:service>\n";
  out += "</wsdl:definitions>\n";
  return out;
}

}  // namespace storesim
