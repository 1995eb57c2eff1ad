/*
 * Reads a small text description of a SOAP service into one process-wide slot, and wraps and
 * unwraps the envelopes of calls to it. A load fills a local value that is handed over only once
 * the file has parsed, so a bad file leaves the installed service as it was. Installing takes no
 * lock, so it must be finished before other threads ask for the pointer. The envelope functions
 * touch none of that state and work from their arguments alone.
 */
#include "service/ImportedService.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fstream>
#include <sstream>

#include "common/Handles.h"
#include "service/qorstore2.h"

namespace qor {

namespace {

ImportedService gService;
// Tells an installed service from the empty one gService starts as.
bool gInstalled = false;

constexpr const char* kEnvelope11 = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kEnvelope12 = "http://www.w3.org/2003/05/soap-envelope";

std::string Text(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// Looks at direct children only and compares the local name, whatever the namespace. A null node
// gives null, so lookups can be chained without a check at each step.
xmlNodePtr FirstElement(xmlNodePtr node, const char* name = nullptr) {
  for (xmlNodePtr c = node ? node->children : nullptr; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && (!name || Text(c->name) == name)) return c;
  return nullptr;
}

std::string Content(xmlNodePtr node) {
  XmlTextPtr text(node ? xmlNodeGetContent(node) : nullptr);
  return Text(text.get());
}

}  // namespace

std::optional<ImportedService> LoadImportedService(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  ImportedService service;
  bool port = false;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("port=", 0) == 0) {
      if (port) break;  // the first port gives the operations
      port = true;
      const std::size_t e = line.find(" endpoint="), v = line.find(" soap=");
      if (e == std::string::npos || v == std::string::npos || v < e) {
        error = path + ":" + std::to_string(number) + ": a port line is port=NAME endpoint=URL soap=1.1|1.2";
        return std::nullopt;
      }
      service.endpoint = line.substr(e + 10, v - e - 10);
      service.soap12 = line.substr(v + 6) == "1.2";
      continue;
    }
    const std::size_t eq = line.find('=');
    // The .action must end right at the first '=': in "Get.action=urn:a=b" the dot is at 3 and the
    // '=' at 10, so Get maps to urn:a=b. Other lines are skipped without an error, and a repeated
    // operation keeps its last action.
    const std::size_t dot = line.rfind(".action", eq);
    if (eq != std::string::npos && dot != std::string::npos && dot + 7 == eq)
      service.actions[line.substr(0, dot)] = line.substr(eq + 1);
  }
  if (!port) {
    error = path + ": names no port";
    return std::nullopt;
  }
  return service;
}

void InstallImportedService(ImportedService service) {
  gService = std::move(service);
  gInstalled = true;
}

const ImportedService* InstalledImportedService() { return gInstalled ? &gService : nullptr; }

std::string InstallImportedServiceBeside(const std::string& templatesFile, std::string& error) {
  const std::size_t slash = templatesFile.rfind('/');
  // The slash is kept so the name can follow it; a path without one means service.txt in the
  // working directory.
  const std::string file = (slash == std::string::npos ? std::string() : templatesFile.substr(0, slash + 1)) + "service.txt";
  auto service = LoadImportedService(file, error);
  if (!service) return {};
  // Copied first, because the next line moves the service away.
  std::string endpoint = service->endpoint;
  InstallImportedService(std::move(*service));
  return endpoint;
}

std::string ImportedEnvelope(bool soap12, std::string_view body) {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"";
  out += soap12 ? kEnvelope12 : kEnvelope11;
  out += "\"><soap:Body>";
  out += body;
  out += "</soap:Body></soap:Envelope>";
  return out;
}

std::string ReadImportedReply(const std::string& reply) {
  XmlDocPtr doc(xmlReadMemory(reply.data(), static_cast<int>(reply.size()), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE));
  xmlNodePtr root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  const std::string ns = root && root->ns ? Text(root->ns->href) : "";
  if (!root || Text(root->name) != "Envelope" || (ns != kEnvelope11 && ns != kEnvelope12))
    throw QorError("The reply is not a SOAP envelope");
  xmlNodePtr body = FirstElement(root, "Body");
  if (!body) throw QorError("The reply's envelope has no Body");
  xmlNodePtr first = FirstElement(body);
  if (first && Text(first->name) == "Fault") {
    // SOAP 1.2 nests its code and reason one level deeper than 1.1 does. A part that is absent
    // becomes empty text.
    if (ns == kEnvelope12) {
      xmlNodePtr code = FirstElement(first, "Code");
      std::string value = Content(FirstElement(code, "Value"));
      if (xmlNodePtr sub = FirstElement(code, "Subcode")) value += " " + Content(FirstElement(sub, "Value"));
      xmlNodePtr reason = FirstElement(first, "Reason");
      throw SoapFault(Content(FirstElement(reason, "Text")), value, Content(FirstElement(first, "Role")),
                      Content(FirstElement(first, "Detail")));
    }
    throw SoapFault(Content(FirstElement(first, "faultstring")), Content(FirstElement(first, "faultcode")),
                    Content(FirstElement(first, "faultactor")), Content(FirstElement(first, "detail")));
  }
  std::string out;
  XmlBufferPtr buffer(xmlBufferCreate());
  for (xmlNodePtr c = body->children; c && buffer; c = c->next) {
    // xmlNodeDump appends, so without this each child would be repeated before the next.
    xmlBufferEmpty(buffer.get());
    xmlNodeDump(buffer.get(), doc.get(), c, 0, 0);
    out.append(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())), xmlBufferLength(buffer.get()));
  }
  return out;
}

}  // namespace qor
