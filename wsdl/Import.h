#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "wsdl/Wsdl.h"

// Writing what a WSDL describes as this console's files: a templates file
// (xml.blank.schema.txt, one line per operation), service.txt (the ports'
// endpoints and SOAP versions, each operation's action and style) and the
// schemas it holds (schemas/schema-N.xsd).
namespace wsdl {

struct ImportSummary {
  bool ok = false;
  std::string error;                     // when not ok: nothing was written
  int imported = 0;
  std::vector<std::string> notImported;  // "Divide: not imported: the type Ratio is not declared"
  std::size_t schemas = 0;
  std::string endpoint;
  // "25 operations imported, 2 not, 1 schemas; endpoint URL"
  std::string Text() const;
};

// `innerSchema(operation)` names the schema of the document an operation
// carries as its one string argument (empty: none), as this service's do.
ImportSummary ImportTo(const std::string& source, const std::filesystem::path& dir,
                       const std::function<std::string(const std::string&)>& innerSchema,
                       const ReadOptions& options = {});

}  // namespace wsdl
