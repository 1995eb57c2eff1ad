#include "wsdl/Import.h"

#include <fstream>
#include <set>

namespace wsdl {

namespace {

namespace fs = std::filesystem;

// The console's name of a leaf: the session token is filled from the form.
std::string PlaceholderOf(const std::string& name) { return name == "token" ? "token.value" : name; }

// An inner document as the console's templates write it: no namespace, a
// placeholder per leaf.
void WriteInner(const Element& e, std::string& out) {
  out += "<" + e.name + ">";
  if (e.children.empty()) out += "<#" + PlaceholderOf(e.name) + ">";
  for (const Element& c : e.children) WriteInner(c, out);
  out += "</" + e.name + ">";
}

// Whether the operation carries its argument as one string (an XML document
// inside), as this service does.
bool CarriesOneString(const Operation& op) {
  return op.input && op.input->children.size() == 1 && op.input->children[0].children.empty() &&
         op.input->children[0].type == "string";
}

bool WriteFile(const fs::path& file, const std::string& text, std::string& error) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) error = "cannot write " + file.string();
  return static_cast<bool>(out);
}

}  // namespace

std::string ImportSummary::Text() const {
  return std::to_string(imported) + " operations imported, " + std::to_string(notImported.size()) + " not, " +
         std::to_string(schemas) + " schemas; endpoint " + endpoint;
}

ImportSummary ImportTo(const std::string& source, const fs::path& dir,
                       const std::function<std::string(const std::string&)>& innerSchema, const ReadOptions& options) {
  ImportSummary summary;
  auto d = Read(source, summary.error, options);
  if (!d) return summary;
  std::error_code ec;
  fs::create_directories(dir / "schemas", ec);
  if (ec) {
    summary.error = "cannot make " + (dir / "schemas").string() + ": " + ec.message();
    return summary;
  }
  // The first port that has an operation gives it (a service's SOAP 1.1 and
  // 1.2 ports name the same operations).
  std::string templates, service = "# " + source + "\n";
  std::set<std::string> seen;
  for (const Port& port : d->ports) {
    service += "port=" + port.service + "." + port.name + " endpoint=" + port.address + " soap=" + port.soapVersion + "\n";
    for (const Operation& op : port.operations) {
      if (!seen.insert(op.name).second) continue;
      std::string line, problem;
      if (op.problem.empty() && CarriesOneString(op)) {
        // The inner document's template comes from its schema.
        const std::string xsd = innerSchema ? innerSchema(op.name) : std::string();
        if (xsd.empty()) {
          problem = "its argument is one string holding a document that no schema describes";
        } else if (auto inner = ReadSchemaElement(xsd, problem)) {
          WriteInner(*inner, line);
        }
      } else {
        line = RequestTemplate(op, problem);
      }
      service += op.name + ".action=" + op.soapAction + "\n" + op.name + ".style=" + op.style + "\n";
      if (line.empty()) {
        summary.notImported.push_back(op.name + ": not imported: " + problem);
        continue;
      }
      templates += op.name + "=" + line + "\r\n";  // as the shipped templates file
      ++summary.imported;
    }
  }
  if (!WriteFile(dir / "xml.blank.schema.txt", templates, summary.error) ||
      !WriteFile(dir / "service.txt", service, summary.error))
    return summary;
  for (std::size_t i = 0; i < d->schemas.size(); ++i)
    if (!WriteFile(dir / "schemas" / ("schema-" + std::to_string(i + 1) + ".xsd"), d->schemas[i], summary.error))
      return summary;
  summary.schemas = d->schemas.size();
  summary.endpoint = d->ports.front().address;
  summary.ok = true;
  return summary;
}

}  // namespace wsdl
