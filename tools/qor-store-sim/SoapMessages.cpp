#include "SoapMessages.h"

#include <algorithm>
#include <cctype>

#include "XmlSafe.h"

namespace storesim {

namespace {

// Each fault found while reading is put down to the client; ok keeps its default of false.
SoapRequestReading Fault(std::string text) {
  SoapRequestReading r;
  r.fault = {FaultCode::Client, std::move(text)};
  return r;
}

std::string MediaType(std::string_view contentType) {
  std::string media(contentType.substr(0, contentType.find(';')));
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  media.erase(media.begin(), std::find_if(media.begin(), media.end(), notSpace));
  media.erase(std::find_if(media.rbegin(), media.rend(), notSpace).base(), media.end());
  std::transform(media.begin(), media.end(), media.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return media;
}

bool IsTrue(const xmlChar* value) {
  if (!value) return false;
  std::string v(reinterpret_cast<const char*>(value));
  std::transform(v.begin(), v.end(), v.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return v == "1" || v == "true";
}

// Leaves Envelope and Body open; the caller appends the content and then kEnvelopeEnd.
void AppendEnvelopeStart(std::string& out) {
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
  out += "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"";
  out += kSoapEnvelopeNs;
  out += "\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
         " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><SOAP-ENV:Body>";
}

// Closes what AppendEnvelopeStart opened, innermost first, with the same prefix; change the two
// together.
constexpr std::string_view kEnvelopeEnd = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

}  // namespace

SoapRequestReading ReadSoapRequest(std::string_view body, std::string_view contentType,
                                   std::string_view soapAction, bool hasSoapAction) {
  const std::string media = MediaType(contentType);
  if (media != "text/xml") {
    return Fault("Content-Type must be text/xml, not '" + std::string(contentType) + "'");
  }
  ParsedXml parsed = ParseUntrustedXml(body);
  if (!parsed.doc) return Fault("the request is not well-formed XML: " + parsed.error);

  const xmlNode* envelope = xmlDocGetRootElement(parsed.doc.get());
  if (LocalName(envelope) != "Envelope" || NamespaceUri(envelope) != kSoapEnvelopeNs) {
    return Fault("the root element must be the SOAP 1.1 Envelope, not " +
                 QualifiedForMessage(envelope));
  }
  if (HasNonBlankText(envelope)) return Fault("the Envelope holds text outside its Body");

  const xmlNode* soapBody = nullptr;
  const auto envelopeChildren = ChildElements(envelope);
  for (std::size_t i = 0; i < envelopeChildren.size(); ++i) {
    const xmlNode* child = envelopeChildren[i];
    const bool inSoapNs = NamespaceUri(child) == kSoapEnvelopeNs;
    if (inSoapNs && LocalName(child) == "Header" && i == 0) {
      for (const xmlNode* entry : ChildElements(child)) {
        xmlChar* mu = xmlGetNsProp(entry, BAD_CAST "mustUnderstand",
                                   BAD_CAST std::string(kSoapEnvelopeNs).c_str());
        const bool mustUnderstand = IsTrue(mu);
        xmlFree(mu);
        if (mustUnderstand) {
          return Fault("the header entry " + QualifiedForMessage(entry) +
                       " must be understood, and the service understands no header entries");
        }
      }
    } else if (inSoapNs && LocalName(child) == "Body" && !soapBody) {
      soapBody = child;
    } else {
      return Fault("unexpected element " + QualifiedForMessage(child) +
                   " in the Envelope; expected an optional Header, then one Body");
    }
  }
  if (!soapBody) return Fault("the Envelope has no Body");
  if (HasNonBlankText(soapBody)) return Fault("the Body holds text outside the operation element");

  const auto bodyChildren = ChildElements(soapBody);
  if (bodyChildren.size() != 1) {
    return Fault("the Body must hold exactly one operation element, found " +
                 std::to_string(bodyChildren.size()));
  }
  const xmlNode* opElement = bodyChildren.front();
  const std::string opName(LocalName(opElement));
  if (NamespaceUri(opElement) != ServiceNamespace()) {
    return Fault("the operation element " + QualifiedForMessage(opElement) +
                 " is not in the service namespace " + std::string(ServiceNamespace()));
  }
  const auto op = FindOperation(opName);
  if (!op) return Fault("unknown operation '" + opName + "'");
  const OperationInfo& info = Info(*op);

  const std::string expectedAction =
      "\"" + std::string(ServiceNamespace()) + "/" + std::string(info.name) + "\"";
  if (!hasSoapAction) {
    return Fault("the SOAPAction header is missing; expected " + expectedAction);
  }
  if (soapAction != expectedAction) {
    return Fault("the SOAPAction header '" + std::string(soapAction) +
                 "' does not match the operation; expected " + expectedAction);
  }

  if (HasNonBlankText(opElement)) {
    return Fault("the operation element " + opName + " holds text outside its parameter element");
  }
  const auto params = ChildElements(opElement);
  if (params.size() != 1 || LocalName(params.front()) != info.parameter ||
      NamespaceUri(params.front()) != ServiceNamespace()) {
    std::string found = params.empty() ? std::string("none") : QualifiedForMessage(params.front());
    if (params.size() > 1) found += " and " + std::to_string(params.size() - 1) + " more";
    return Fault("operation " + opName + " takes exactly one parameter element " +
                 std::string(info.parameter) + " in the service namespace, found " + found);
  }
  const xmlNode* param = params.front();
  if (!ChildElements(param).empty()) {
    return Fault("the parameter element " + std::string(info.parameter) +
                 " must hold the argument as escaped text, not as elements");
  }

  SoapRequestReading reading;
  reading.ok = true;
  reading.call.operation = *op;
  reading.call.argument = TextContent(param);
  return reading;
}

std::string BuildSoapAnswer(Operation op, std::string_view answerDocument) {
  const OperationInfo& info = Info(op);
  std::string out;
  out.reserve(answerDocument.size() + answerDocument.size() / 2 + 512);
  AppendEnvelopeStart(out);
  out += '<';
  out += info.name;
  out += "Response xmlns=\"";
  out += EscapeAttribute(ServiceNamespace());
  out += "\"><";
  out += info.name;
  out += "Result>";
  AppendEscapedText(out, answerDocument);
  out += "</";
  out += info.name;
  out += "Result></";
  out += info.name;
  out += "Response>";
  out += kEnvelopeEnd;
  return out;
}

std::string BuildSoapFault(const SoapFault& fault) {
  std::string out;
  AppendEnvelopeStart(out);
  out += "<SOAP-ENV:Fault><faultcode>";
  out += fault.code == FaultCode::Client ? "SOAP-ENV:Client" : "SOAP-ENV:Server";
  out += "</faultcode><faultstring>";
  AppendEscapedText(out, fault.text);
  out += "</faultstring></SOAP-ENV:Fault>";
  out += kEnvelopeEnd;
  return out;
}

// The sections refer to each other by name through the tns prefix: the service to the binding, the
// binding to the portType, its operations to the messages, and those to the schema elements. A
// name changed in one section must change in those that refer to it.
std::string BuildWsdl(std::string_view address) {
  const std::string ns = EscapeAttribute(ServiceNamespace());
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  out += "<wsdl:definitions xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\""
         " xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\""
         " xmlns:s=\"http://www.w3.org/2001/XMLSchema\" xmlns:tns=\"" + ns +
         "\" targetNamespace=\"" + ns + "\">\n";
  // Qualified child elements agree with ReadArgument, which wants the parameter in the service
  // namespace.
  out += "  <wsdl:types>\n    <s:schema elementFormDefault=\"qualified\" targetNamespace=\"" + ns +
         "\">\n";
  // Declares an element that wraps exactly one string child, the shape ReadArgument accepts and
  // SoapAnswerStart writes.
  auto wrapper = [&out](std::string_view element, std::string_view child) {
    out += "      <s:element name=\"";
    out += element;
    out += "\"><s:complexType><s:sequence><s:element minOccurs=\"1\" maxOccurs=\"1\" name=\"";
    out += child;
    out += "\" type=\"s:string\"/></s:sequence></s:complexType></s:element>\n";
  };
  for (const auto& op : Operations()) {
    // Login, for example, yields the element Login with the child xmlLogin, and LoginResponse with
    // the child LoginResult.
    wrapper(op.name, op.parameter);
    wrapper(std::string(op.name) + "Response", std::string(op.name) + "Result");
  }
  out += "    </s:schema>\n  </wsdl:types>\n";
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
    // The action stands here without the inner quotes that CheckSoapAction expects; those belong
    // to the HTTP header's value.
    out += "    <wsdl:operation name=\"" + n + "\"><soap:operation soapAction=\"" + ns + "/" + n +
           "\" style=\"document\"/><wsdl:input><soap:body use=\"literal\"/></wsdl:input>"
           "<wsdl:output><soap:body use=\"literal\"/></wsdl:output></wsdl:operation>\n";
  }
  out += "  </wsdl:binding>\n";
  // The address is escaped because a character such as & in it would break the attribute.
  out += "  <wsdl:service name=\"StoreSrv\">\n    <wsdl:port name=\"StoreSrvSoap\" "
         "binding=\"tns:StoreSrvSoap\"><soap:address location=\"" +
         EscapeAttribute(address) + "\"/></wsdl:port>\n  </wsdl:service>\n";
  out += "</wsdl:definitions>\n";
  return out;
}

}  // namespace storesim
