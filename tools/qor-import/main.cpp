// qor-import: a templates file, the schemas and the endpoint of a SOAP
// service from its WSDL; and --diff, what changed between two WSDLs for a
// caller.
//
//   qor-import WSDL_FILE_OR_URL -o DIR
//   qor-import --diff OLD NEW
//
// Exit status: 0 done (some operations may be said not imported), 2 a usage
// error or an input that cannot be read as WSDL 1.1, 4 with --diff a change
// that breaks callers.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "core/SchemaValidator.h"
#include "common/StringManip.h"
#include "wsdl/Wsdl.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: qor-import WSDL_FILE_OR_URL -o DIR\n"
    "       qor-import --diff OLD NEW\n";

constexpr int kExitBreaking = 4;

// The console's name of a leaf: the session token is filled from the form.
std::string PlaceholderOf(const std::string& name) { return name == "token" ? "token.value" : name; }

// An inner document as the console's templates write it: no namespace, a
// placeholder per leaf.
void WriteInner(const wsdl::Element& e, std::string& out) {
  out += "<" + e.name + ">";
  if (e.children.empty()) out += "<#" + PlaceholderOf(e.name) + ">";
  for (const wsdl::Element& c : e.children) WriteInner(c, out);
  out += "</" + e.name + ">";
}

// Whether the operation carries its argument as one string (an XML document
// inside), as this service does.
bool CarriesOneString(const wsdl::Operation& op) {
  return op.input && op.input->children.size() == 1 && op.input->children[0].children.empty() &&
         op.input->children[0].type == "string";
}

int Diff(const std::string& oldWsdl, const std::string& newWsdl) {
  std::string error;
  auto before = wsdl::Read(oldWsdl, error);
  if (!before) {
    std::cerr << "qor-import: " << error << "\n";
    return 2;
  }
  auto after = wsdl::Read(newWsdl, error);
  if (!after) {
    std::cerr << "qor-import: " << error << "\n";
    return 2;
  }
  const auto changes = wsdl::Compare(*before, *after);
  int breaking = 0;
  for (const auto& c : changes) {
    std::cout << (c.breaking ? "breaking: " : "harmless: ") << c.text << "\n";
    breaking += c.breaking;
  }
  std::cout << changes.size() << (changes.size() == 1 ? " change, " : " changes, ") << breaking << " breaking\n";
  return breaking ? kExitBreaking : 0;
}

int Import(const std::string& source, const fs::path& dir) {
  std::string error;
  auto d = wsdl::Read(source, error);
  if (!d) {
    std::cerr << "qor-import: " << error << "\n";
    return 2;
  }
  std::error_code ec;
  fs::create_directories(dir / "schemas", ec);
  if (ec) {
    std::cerr << "qor-import: cannot make " << (dir / "schemas").string() << ": " << ec.message() << "\n";
    return 2;
  }
  // The first port that has an operation gives it (a service's SOAP 1.1 and
  // 1.2 ports name the same operations).
  std::string templates, service = "# " + source + "\n";
  std::set<std::string> seen;
  int imported = 0, refused = 0;
  for (const wsdl::Port& port : d->ports) {
    service += "port=" + port.service + "." + port.name + " endpoint=" + port.address + " soap=" + port.soapVersion + "\n";
    for (const wsdl::Operation& op : port.operations) {
      if (!seen.insert(op.name).second) continue;
      std::string line, problem;
      if (op.problem.empty() && CarriesOneString(op)) {
        // The inner document's template comes from its shipped schema.
        const std::string xsd = core::ShippedSchema(core::DefaultSchemasFolder(), op.name, true);
        if (xsd.empty()) {
          problem = "its argument is one string holding a document that no schema describes";
        } else if (auto inner = wsdl::ReadSchemaElement(xsd, problem)) {
          WriteInner(*inner, line);
        }
      } else {
        line = wsdl::RequestTemplate(op, problem);
      }
      service += op.name + ".action=" + op.soapAction + "\n" + op.name + ".style=" + op.style + "\n";
      if (line.empty()) {
        std::cerr << "qor-import: " << op.name << ": not imported: " << problem << "\n";
        ++refused;
        continue;
      }
      templates += op.name + "=" + line + "\r\n";  // as the shipped templates file
      ++imported;
    }
  }
  const auto write = [&](const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::cerr << "qor-import: cannot write " << file.string() << "\n";
      return false;
    }
    return true;
  };
  if (!write(dir / "xml.blank.schema.txt", templates) || !write(dir / "service.txt", service)) return 2;
  for (std::size_t i = 0; i < d->schemas.size(); ++i)
    if (!write(dir / "schemas" / ("schema-" + std::to_string(i + 1) + ".xsd"), d->schemas[i])) return 2;
  std::cout << imported << " operations imported, " << refused << " not, " << d->schemas.size()
            << " schemas; endpoint " << d->ports.front().address << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (!args.empty() && args[0] == "--diff") {
    if (args.size() != 3) {
      std::cerr << "qor-import: --diff needs OLD and NEW\n" << kUsage;
      return 2;
    }
    return Diff(args[1], args[2]);
  }
  std::string source, dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o" && i + 1 < args.size()) dir = args[++i];
    else if (!args[i].starts_with("-") && source.empty()) source = args[i];
    else {
      std::cerr << "qor-import: unexpected argument " << args[i] << "\n" << kUsage;
      return 2;
    }
  }
  if (source.empty() || dir.empty()) {
    std::cerr << "qor-import: give a WSDL and -o DIR\n" << kUsage;
    return 2;
  }
  return Import(source, dir);
}
