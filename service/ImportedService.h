#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

// Another SOAP service, as qor-import described it in service.txt beside its
// templates file: its endpoint, SOAP version and each operation's action.
// Installed once at start-up, before any worker, and read-only afterwards
// (as FunctionList); a worker calls an operation of it that the catalogue
// does not name.
namespace qor {

struct ImportedService {
  std::string endpoint;
  bool soap12 = false;
  std::map<std::string, std::string, std::less<>> actions;  // operation -> SOAP action
};

// Reads service.txt; nothing (and no error) when there is no such file.
std::optional<ImportedService> LoadImportedService(const std::string& path, std::string& error);
void InstallImportedService(ImportedService service);
// Null when none was installed.
const ImportedService* InstalledImportedService();

// Installs the service.txt beside `templatesFile` when there is one; its
// endpoint then, else empty (`error` says why a file there is not usable).
std::string InstallImportedServiceBeside(const std::string& templatesFile, std::string& error);

// The request of an imported call: `body` (a filled template) in a SOAP 1.1
// or 1.2 envelope.
std::string ImportedEnvelope(bool soap12, std::string_view body);
// The answer of an imported call: the content of the reply's Body, as it
// came. A SOAP 1.1 or 1.2 Fault throws SoapFault (its faultstring or Reason,
// its faultcode or Code value with the Subcode value after a space); a reply
// that is not a SOAP envelope throws QorError.
std::string ReadImportedReply(const std::string& reply);

}  // namespace qor
