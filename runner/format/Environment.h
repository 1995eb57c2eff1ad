#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "service/TlsSettings.h"

// A named set of values a run starts from: the service URL and the values of
// parameters (the user name among them), never a password. Kept by the
// console, written to a file that qor-run --env reads.
namespace runner {

struct Environment {
  std::string name;
  std::string url;  // empty: none
  std::vector<std::pair<std::string, std::string>> values;  // in the order given
  // Paths and names of its TLS (tls.cacert, tls.capath, tls.cert, tls.key,
  // tls.pin, tls.min, tls.ciphers); never a passphrase, never "insecure".
  qor::TlsSettings tls;

  // The value of `name`, or empty.
  std::string Value(const std::string& name) const;
  std::map<std::string, std::string> ValueMap() const;
};

// True for a name that reads like a password ("password", "Passwd",
// "user_pwd", "passphrase", "secret" ...): such a value is never kept.
bool LooksLikePassword(const std::string& name);
// True for an environment variable's name that reads like a secret's
// (QOR_PASSWORD, API_KEY, AccessToken, DB_PASS, CLIENT_SECRET, CREDENTIALS):
// its value is masked wherever it would be shown or written.
bool ReadsAsSecret(const std::string& name);
// `url` without the user information of its authority (user:password@).
std::string UrlWithoutUserInfo(const std::string& url);
// True for a name a value can have: a letter or "_" first, then letters,
// digits, "_", "." or "-" (as a placeholder or $name is written).
bool IsValueName(const std::string& name);

// The file's text:
//   # a comment
//   environment = Test ward
//   url = http://host:8080/Storews/StoreSrv.asmx
//   username = demo
//   patientid = 12345
//   surname = " two blanks kept "
// One NAME = VALUE a line, blanks around both dropped; a value between
// double quotes keeps its blanks. "environment", "url" and the tls.* names
// are settings, every other name a value.
std::string EnvironmentText(const Environment& environment);
// Reads that text; throws ParseError ("file:line:column: message") at the
// first fault: no "=", a bad or repeated name, a name that reads like a password.
Environment ParseEnvironment(const std::string& path, const std::string& text);
Environment LoadEnvironment(const std::string& path);

}  // namespace runner
