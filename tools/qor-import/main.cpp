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
#include <string>
#include <vector>

#include <curl/curl.h>

#include "service/TlsSettings.h"
#include <cstdlib>
#include "core/SchemaValidator.h"
#include "wsdl/Import.h"

namespace {

namespace fs = std::filesystem;

// Goes to stdout ahead of the help text, and to stderr after each error in the command line's
// form. A failed TLS settings check or an unreadable description prints its message alone.
constexpr const char* kUsage =
    "usage: qor-import [TLS OPTIONS] WSDL_FILE_OR_URL -o DIR\n"
    "       qor-import [TLS OPTIONS] --diff OLD NEW\n"
    "       qor-import --help | --version\n";

// %TLS% is a placeholder that main replaces with the shared TLS option text before printing, so it
// has to stay in this text exactly once.
constexpr const char* kHelp =
    "Reads a WSDL 1.1 description (a file or an http(s) URL) and writes to DIR the templates\n"
    "file xml.blank.schema.txt (one line per operation), service.txt (endpoints, SOAP\n"
    "versions, actions) and the schemas it holds; qor-call and qor-run call its operations\n"
    "with --templates DIR/xml.blank.schema.txt.\n\n"
    "  -o DIR               the folder to write to\n"
    "  --diff OLD NEW       list what changed for a caller between two descriptions\n"
    "  --help, --version\n\n"
    "An https URL is read with the TLS settings the calls take (the passphrase or PIN\n"
    "from $QOR_CERT_PASSWORD):\n"
    "%TLS%\n"
    "Exit status: 0 done, 2 a usage error or a description that cannot be read,\n"
    "4 with --diff a change that breaks callers.\n";

// Kept apart from 2 so that a script can tell a breaking change from a description that could not
// be read.
constexpr int kExitBreaking = 4;

// Reads OLD and then NEW, stopping at the first one that fails, so NEW is not read when OLD is
// unreadable. The list and its totals go to stdout, errors to stderr.
int Diff(const std::string& oldWsdl, const std::string& newWsdl, const wsdl::ReadOptions& options) {
  std::string error;
  auto before = wsdl::Read(oldWsdl, error, options);
  if (!before) {
    std::cerr << "qor-import: " << error << "\n";
    return 2;
  }
  auto after = wsdl::Read(newWsdl, error, options);
  if (!after) {
    std::cerr << "qor-import: " << error << "\n";
    return 2;
  }
  const auto changes = wsdl::Compare(*before, *after);
  int breaking = 0;
  for (const auto& c : changes) {
    std::cout << (c.breaking ? "breaking: " : "harmless: ") << c.text << "\n";
    // The flag adds 1 or 0. With three changes of which one is breaking, the last line reads "3
    // changes, 1 breaking" and the status is 4; with no changes it reads "0 changes, 0 breaking"
    // and the status is 0.
    breaking += c.breaking;
  }
  std::cout << changes.size() << (changes.size() == 1 ? " change, " : " changes, ") << breaking << " breaking\n";
  return breaking ? kExitBreaking : 0;
}

// Hands the work to wsdl::ImportTo, along with a callback that looks up the shipped schema for an
// operation name, and turns the summary into output and an exit status.
int Import(const std::string& source, const fs::path& dir, const wsdl::ReadOptions& options) {
  const wsdl::ImportSummary summary = wsdl::ImportTo(
      source, dir,
      [](const std::string& operation) { return core::ShippedSchema(core::DefaultSchemasFolder(), operation, true); },
      options);
  if (!summary.ok) {
    std::cerr << "qor-import: " << summary.error << "\n";
    return 2;
  }
  // Operations left out are reported on stderr but do not change the status: the import still
  // returns 0.
  for (const std::string& line : summary.notImported) std::cerr << "qor-import: " << line << "\n";
  std::cout << summary.Text() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // libcurl's global setup has to come before other use of the library, and descriptions may be
  // fetched from a URL further down.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help and version are recognised only as the sole argument. Beside other words they reach the
  // loop below and end as an unexpected argument with status 2.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::string help = kHelp;
    // The 5 is the length of "%TLS%". If the placeholder were missing, find would give npos and
    // replace would throw std::out_of_range.
    help.replace(help.find("%TLS%"), 5, qor::TlsOptionsUsage());
    std::cout << kUsage << "\n" << help;
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "qor-import " << QOR_VERSION << "\n";
    return 0;
  }
  wsdl::ReadOptions options;
  std::string source, dir;
  std::vector<std::string> diff;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string tlsError;
    if (const qor::TlsOptionRead tls = qor::ReadTlsOption(args, i, options.tls, tlsError);
        tls != qor::TlsOptionRead::kNotTls) {
      if (tls == qor::TlsOptionRead::kBad) {
        std::cerr << "qor-import: " << tlsError << "\n" << kUsage;
        return 2;
      }
      // A TLS option is finished here; without this it would go on to the tests below and be
      // rejected as unexpected.
      continue;
    }
    if (args[i] == "--diff") {
      // Both words must exist after the option: with --diff at index 0, two arguments give 2 >= 2
      // and fail, three give 2 >= 3 and pass.
      if (i + 2 >= args.size()) {
        std::cerr << "qor-import: --diff needs OLD and NEW\n" << kUsage;
        return 2;
      }
      diff = {args[i + 1], args[i + 2]};
      i += 2;
    } else if (args[i] == "-o" && i + 1 < args.size()) {
      // An -o that is the last word fails the bounds test above and falls through to the
      // unexpected argument error. When -o is repeated, the last folder counts.
      dir = args[++i];
    } else if (!args[i].starts_with("-") && source.empty()) {
      source = args[i];
    } else {
      std::cerr << "qor-import: unexpected argument " << args[i] << "\n" << kUsage;
      return 2;
    }
  }
  // Every certificate, key and passphrase is tried before anything is fetched.
  if (const auto problem = qor::CheckTlsSettings(options.tls)) {
    std::cerr << "qor-import: " << *problem << "\n";
    return 2;
  }
  // diff is either empty or holds exactly two entries, so the indexing below stays in range.
  if (!diff.empty()) {
    if (!source.empty() || !dir.empty()) {
      std::cerr << "qor-import: --diff takes OLD and NEW only\n" << kUsage;
      return 2;
    }
    return Diff(diff[0], diff[1], options);
  }
  if (source.empty() || dir.empty()) {
    std::cerr << "qor-import: give a WSDL and -o DIR\n" << kUsage;
    return 2;
  }
  return Import(source, dir, options);
}
