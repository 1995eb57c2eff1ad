/*
 * Builds the SOAP request for a function and its argument, and does the reverse for a request
 * typed by hand. Building goes through the service binding and the function catalogue. Reading
 * parses the text with libxml2, steps from the Envelope to the Body, the call and its parameter,
 * and returns an empty optional with `error` set at the first step that fails.
 */
#include "core/RequestEnvelope.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <memory>

#include "service/WideText.h"
#include "service/qorThread.h"
#include "service/qorstore2.h"
#include "common/qorCommon.h"
#include "common/Handles.h"

namespace core {

namespace {


const xmlNode* FirstElement(const xmlNode* n) {
  for (; n; n = n->next)
    if (n->type == XML_ELEMENT_NODE) return n;
  return nullptr;
}

void Quiet(void*, xmlErrorPtr) {}

}  // namespace

std::string RequestEnvelope(const std::string& function, const std::string& argument) {
  const qor::TBindingDescription* binding = qor::StoreSrvSoapBinding();
  const int index = FunctionList.IndexOfName(function);
  if (!binding || index < 0) return {};
  const StoreSrvSoap soap(*binding);
  return soap.RequestDocument(qor::DispatchOperation(index), qor::ToWide(argument));
}

std::optional<std::string> ArgumentOfEnvelope(const std::string& envelope, std::string& error) {
  xmlSetStructuredErrorFunc(nullptr, Quiet);
  // Clears the error of an earlier parse on this thread, so that the failure branch cannot report
  // it as this text's.
  xmlResetLastError();
  qor::XmlDocPtr doc(xmlReadMemory(envelope.data(), static_cast<int>(envelope.size()), "request",
                                                     nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) {
    const xmlError* e = xmlGetLastError();
    std::string message = e && e->message ? e->message : "not XML";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    error = e ? "line " + std::to_string(e->line) + ", column " + std::to_string(e->int2) + ": " + message : message;
    return std::nullopt;
  }
  if (doc->intSubset || doc->extSubset) {
    error = "a request holds no document type declaration";
    return std::nullopt;
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  const xmlNode* body = nullptr;
  // Names are compared without their prefix, so soap:Body and Body both match; FirstElement steps
  // over the white space between tags.
  for (const xmlNode* n = FirstElement(root ? root->children : nullptr); n; n = FirstElement(n->next))
    if (xmlStrEqual(n->name, BAD_CAST "Body")) body = n;
  if (!root || !xmlStrEqual(root->name, BAD_CAST "Envelope") || !body) {
    error = "no SOAP Envelope with a Body";
    return std::nullopt;
  }
  const xmlNode* call = FirstElement(body->children);
  const xmlNode* parameter = call ? FirstElement(call->children) : nullptr;
  if (!parameter) {
    error = "no call with a parameter in the Body";
    return std::nullopt;
  }
  // The content comes back with escapes resolved (&amp; as &) in libxml2's memory, so it is
  // copied, then freed. An empty parameter gives an empty argument, not an error.
  xmlChar* text = xmlNodeGetContent(parameter);
  std::string argument = text ? reinterpret_cast<const char*>(text) : "";
  xmlFree(text);
  // The frame carries the console's 8-bit text, as the grid's argument is.
  return qor::LocalFromUtf8(std::move(argument));
}

}  // namespace core
