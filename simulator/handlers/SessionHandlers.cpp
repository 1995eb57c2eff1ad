// Logging in and out.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "simulator/store/StoreState.h"

namespace storesim::handlers {

namespace {

// Digest both sides first so that the comparison takes the same time
// whatever the lengths and contents.
bool SameSecret(std::string_view given, std::string_view expected) {
  unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
  unsigned int na = 0, nb = 0;
  const bool okA = EVP_Digest(given.data(), given.size(), a, &na, EVP_sha256(), nullptr) == 1;
  const bool okB = EVP_Digest(expected.data(), expected.size(), b, &nb, EVP_sha256(), nullptr) == 1;
  if (!okA || !okB || na != nb) return false;
  return CRYPTO_memcmp(a, b, na) == 0;
}

}  // namespace

std::string SessionFailure(const Call& c, SessionState state) {
  switch (state) {
    case SessionState::Missing:
      return c.Fail(kCodeNoToken, "no session token given; log in first");
    case SessionState::Unknown:
      return c.Fail(kCodeUnknownToken, "unknown session token; log in again");
    case SessionState::Expired:
      return c.Fail(kCodeExpired, "the session has timed out; log in again");
    case SessionState::Live:
      break;
  }
  return c.Fail(kCodeInternal, "session state");
}

std::string Login(StoreState& s, const Call& c) {
  const bool userOk = SameSecret(c.Value("username"), s.settings.user);
  const bool passwordOk = SameSecret(c.Value("password"), s.settings.password);
  if (!(userOk & passwordOk)) return c.Fail(kCodeLoginFailed, "the user name or password is wrong");
  auto token = s.sessions.Open(s.settings.user);
  if (!token) return c.Fail(kCodeInternal, "no random source for a session token");
  return AnswerWriter(c.root).Field("token", *token).Finish();
}

std::string Logout(StoreState& s, const Call& c) {
  const SessionState state = s.sessions.End(c.Value("token"));
  if (state != SessionState::Live) return SessionFailure(c, state);
  return AnswerWriter(c.root).Finish();
}

}  // namespace storesim::handlers
