/*
 * Watches a libcurl transfer's TLS handshake through OpenSSL and turns a failure into a message
 * that says what to change. WatchTls must be called before the transfer: it has libcurl hand over
 * each SSL_CTX, where a pointer to the caller's TlsPeerSeen is stored and a verify callback
 * installed. The callback notes the certificates and the first verification error there. After the
 * transfer, ExplainTlsFailure combines those notes with libcurl's result code and error text.
 */
#include "service/TlsPeer.h"

#include <cstdio>
#include <ctime>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qor {

namespace {

// The slot number is reserved once per process and shared by OnSslContext, which stores the
// pointer, and OnVerify, which reads it back; both must use the same one.
int SeenIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string NameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The memory BIO's data has no terminating NUL, so the length is needed, and it must be copied
  // before the BIO is freed.
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return text;
}

std::string TimeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

std::string NamesOf(X509* cert) {
  std::string names;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, i);
    std::string one;
    if (n->type == GEN_DNS) {
      one.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                 static_cast<std::size_t>(ASN1_STRING_length(n->d.dNSName)));
    } else if (n->type == GEN_IPADD && ASN1_STRING_length(n->d.iPAddress) == 4) {
      const unsigned char* ip = ASN1_STRING_get0_data(n->d.iPAddress);
      one = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
            std::to_string(ip[3]);
    }
    if (!one.empty()) names += (names.empty() ? "" : ", ") + one;
  }
  GENERAL_NAMES_free(sans);
  return names;
}

CertificateSummary Summary(X509* cert) {
  CertificateSummary s;
  s.subject = NameText(X509_get_subject_name(cert));
  s.issuer = NameText(X509_get_issuer_name(cert));
  s.notBefore = TimeText(X509_get0_notBefore(cert));
  s.notAfter = TimeText(X509_get0_notAfter(cert));
  s.names = NamesOf(cert);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  X509_digest(cert, EVP_sha256(), digest, &size);
  static const char* hex = "0123456789ABCDEF";
  for (unsigned int i = 0; i < size; ++i) {
    if (i) s.sha256 += ':';
    // High half of the byte first: 0xAF becomes "AF", and the 32 bytes make 95 characters with
    // their colons.
    s.sha256 += hex[digest[i] >> 4];
    s.sha256 += hex[digest[i] & 15];
  }
  return s;
}

// Builds a pin in the form libcurl takes: the base64 of the SHA-256 of the DER public key. As only
// the key is hashed, a renewed certificate with the same key keeps its pin. The 32 bytes encode to
// 44 characters and a NUL, which fit in b64.
std::string PinOf(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  if (n <= 0) return "";
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(der, static_cast<std::size_t>(n), digest, &size, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, static_cast<int>(size));
  return "sha256//" + std::string(reinterpret_cast<char*>(b64));
}

// Looks on and changes nothing: libcurl's (and OpenSSL's) verdict stands.
int OnVerify(int ok, X509_STORE_CTX* store) {
  // OpenSSL passes the callback only the store context, so the way back to the notes goes from
  // there to the connection, then its SSL_CTX, then the slot.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* seen = ssl ? static_cast<TlsPeerSeen*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SeenIndex())) : nullptr;
  if (!seen) return ok;
  // The first error is kept, since later ones often only follow from it.
  if (!ok && seen->verifyError == 0) seen->verifyError = X509_STORE_CTX_get_error(store);
  // The callback runs several times for one chain, so the certificates are noted on the first call
  // only. The leaf goes in first: ExplainTlsFailure takes the front of the chain as the server's
  // own certificate.
  if (seen->chain.empty()) {
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf) {
      seen->chain.push_back(Summary(leaf));
      seen->serverPin = PinOf(leaf);
    }
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
    for (int i = 0; sent && i < sk_X509_num(sent); ++i) {
      // What the server sent normally includes the leaf again, maybe as another object, hence the
      // comparison by content as well as by pointer.
      X509* c = sk_X509_value(sent, i);
      if (c != leaf && X509_cmp(c, leaf) != 0) seen->chain.push_back(Summary(c));
    }
  }
  return ok;
}

CURLcode OnSslContext(CURL*, void* sslCtx, void* data) {
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  auto* seen = static_cast<TlsPeerSeen*>(data);
  SSL_CTX_set_ex_data(ctx, SeenIndex(), seen);
  // Passes the mode libcurl chose straight back, so that only the callback changes and not whether
  // the peer is verified.
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), OnVerify);
  // libcurl has already loaded the client certificate when it calls this; without one the subject
  // stays empty.
  if (X509* mine = SSL_CTX_get0_certificate(ctx)) seen->clientSubject = NameText(X509_get_subject_name(mine));
  return CURLE_OK;
}

bool Has(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

std::string Described(const CertificateSummary& c) {
  return "subject " + c.subject + ", issuer " + c.issuer + ", valid " + c.notBefore + " to " + c.notAfter;
}

}  // namespace

// Only the pointer is kept, so `seen` must outlive every transfer made on the handle while it is
// set.
void WatchTls(CURL* easy, TlsPeerSeen* seen) {
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, seen);
}

// Tries the most specific cause first: the verification error, then the host name, the pin, and
// last the wording of libcurl's text. An empty result means no explanation was found, leaving the
// caller with libcurl's own text.
std::string ExplainTlsFailure(CURLcode rc, const std::string& curlText, const TlsPeerSeen& seen,
                              const std::string& host, const TlsSettings& tls) {
  const std::string cert = seen.chain.empty() ? std::string("no certificate seen") : Described(seen.chain.front());
  const std::string asked = "; host asked for: " + host;
  switch (seen.verifyError) {
    case 0:
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "TLS: the server's certificate has expired (" + cert + ")" + asked;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "TLS: the server's certificate is not valid yet (" + cert + ")" + asked;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      if (rc == CURLE_PEER_FAILED_VERIFICATION)
        return "TLS: the server's certificate is from a CA this program does not trust (" + cert + ")" + asked +
               "; use --cacert with your organisation's CA";
      break;
    default:
      if (rc == CURLE_PEER_FAILED_VERIFICATION)
        return "TLS: the server's certificate is refused: " +
               std::string(X509_verify_cert_error_string(seen.verifyError)) + " (" + cert + ")" + asked;
  }
  // A wrong host name is libcurl's own finding after the chain has verified, so verifyError does
  // not show it and the text has to.
  if (rc == CURLE_PEER_FAILED_VERIFICATION && Has(curlText, "host name")) {
    const std::string names = seen.chain.empty() ? "" : seen.chain.front().names;
    return "TLS: the server's certificate is not for " + host + ": it names " +
           (names.empty() ? "no host" : names) + " (" + cert + ")";
  }
  if (rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH)
    return "TLS: the server's public key does not match --pin " + tls.pin + "; the server's pin is " +
           seen.serverPin + " (" + cert + ")" + asked;
  // Send and receive errors count too: in TLS 1.3 the server may refuse the client certificate
  // after the client has finished its handshake, so the alert arrives with the first data.
  const bool tlsCode = rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR ||
                       rc == CURLE_SSL_CIPHER || rc == CURLE_SSL_CERTPROBLEM;
  if (!tlsCode) return "";
  if (Has(curlText, "certificate required"))
    return "TLS: the server requires a client certificate and none was given (use --cert)" + asked;
  if (Has(curlText, "unknown ca") || Has(curlText, "bad certificate") || Has(curlText, "certificate unknown") ||
      Has(curlText, "unsupported certificate") || Has(curlText, "access denied")) {
    return "TLS: the server refused the client certificate " +
           (seen.clientSubject.empty() ? std::string("(none given)") : seen.clientSubject) + " (" + cert + ")" +
           asked;
  }
  // The --tls-min hint appears only when a minimum was set, as the option cannot be the cause
  // otherwise.
  if (Has(curlText, "protocol version") || Has(curlText, "unsupported protocol") ||
      Has(curlText, "no protocols available"))
    return "TLS: the server and this program share no TLS version" +
           (tls.minVersion.empty() ? std::string() : " (--tls-min " + tls.minVersion + ")") + asked;
  if (Has(curlText, "handshake failure") || Has(curlText, "no shared cipher") || Has(curlText, "no cipher"))
    return "TLS: the server and this program share no cipher" +
           (tls.ciphers.empty() ? std::string() : " (--ciphers " + tls.ciphers + ")") + asked;
  return "";
}

}  // namespace qor
