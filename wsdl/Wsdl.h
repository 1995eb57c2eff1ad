#pragma once

#include "service/TlsSettings.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A WSDL 1.1 description read into what a caller needs: the services, their
// ports (endpoint, SOAP 1.1 or 1.2 binding) and operations (SOAP action,
// style, the request and answer elements), with the element trees of the
// schemas it holds, so that each request can be written as a template.
namespace wsdl {

// An element of a request or answer, as its schema declares it.
struct Element {
  std::string name;
  std::string ns;            // its namespace ("" unqualified)
  std::string type;          // a simple type's name ("string", "int", "date" ...); empty: complex
  int minOccurs = 1;
  int maxOccurs = 1;         // -1: unbounded
  std::vector<Element> children;
  std::string problem;       // why it cannot be written as a template (xs:any, a type not found ...)
};

struct Operation {
  std::string name;
  std::string soapAction;
  std::string style;         // "document" or "rpc"
  std::string ns;            // rpc: the body's namespace
  std::optional<Element> input, output;  // document: the part's element; rpc: a wrapper of the parts
  std::string problem;       // why the operation cannot be called as a template (encoded use ...)
};

struct Port {
  std::string service, name;
  std::string address;       // the endpoint URL
  std::string soapVersion;   // "1.1" or "1.2"
  std::vector<Operation> operations;
};

struct Description {
  std::string source;        // file or URL it was read from
  std::string targetNamespace;
  std::vector<Port> ports;
  std::vector<std::string> schemas;  // the schemas it holds, each a whole xs:schema document
};

struct ReadOptions {
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds totalTimeout{30000};
  std::size_t maxBytes = 16 * 1024 * 1024;
  // Trust, client certificate and limits of an https URL, as the calls take them.
  qor::TlsSettings tls;
};

// Reads the WSDL at a file path or an http(s) URL, following its wsdl:import
// and xs:import/xs:include of local or same-server files. Nothing and `error`
// for an unreachable URL (waits bounded), a document that is not WSDL 1.1
// (WSDL 2.0 is said as such), an import cycle, or bad XML.
std::optional<Description> Read(const std::string& fileOrUrl, std::string& error, const ReadOptions& options = {});

// The first global element of the XML Schema in `xsdFile`, as a tree.
std::optional<Element> ReadSchemaElement(const std::string& xsdFile, std::string& error);

// The request template of an operation: the SOAP body's content with a
// placeholder "<#name>" per leaf element, a repeated element written once,
// an optional one marked by a comment before it. Empty and `problem` when
// some part cannot be written.
std::string RequestTemplate(const Operation& operation, std::string& problem);

// What changed from `before` to `after` for a caller.
struct Change {
  bool breaking = false;
  std::string text;  // "FindPatient: request element surname removed"
};
std::vector<Change> Compare(const Description& before, const Description& after);

}  // namespace wsdl
