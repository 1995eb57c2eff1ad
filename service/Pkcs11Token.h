#pragma once

#include <optional>
#include <string>

// A client certificate and key on a smart card or HSM, named by a PKCS#11
// URI (RFC 7512, "pkcs11:token=...;object=..."), reached through OpenSSL's
// pkcs11 engine (libengine-pkcs11-openssl) as libcurl uses it. The token's
// PIN comes from $QOR_CERT_PASSWORD only; nothing here keeps it.
namespace qor {

bool IsPkcs11Uri(const std::string& text);

// Whether the engine finds the certificate and the key (logging in with
// `pin` when the key needs it; null for none, `pinGiven` when a prompt gave
// it rather than $QOR_CERT_PASSWORD): the fault's message naming the URI, or
// nothing. Never asks on the terminal.
std::optional<std::string> CheckPkcs11(const std::string& certUri, const std::string& keyUri, const char* pin,
                                       bool pinGiven = false);

}  // namespace qor
