// Which roots a TLS client trusts. As with OpenSSL's defaults (and so
// Python's ssl): SSL_CERT_FILE names a PEM file of roots and SSL_CERT_DIR a
// folder of PEM roots under their subject-hash names (`openssl rehash`),
// each used in place of its own default when set. The environment is read
// at each call, so a change applies to the connections made after it.
// Verification itself is never turned off here.
#pragma once

#include <optional>
#include <string>

#include <openssl/types.h>

namespace qv::crypto {

struct TrustRoots {
  std::optional<std::string> file;  // none: the TLS library's default file
  std::optional<std::string> dir;   // none: its default folder
};

// The roots the environment asks for (an empty variable counts as unset).
TrustRoots trust_roots();

// Loads trust_roots() into `store`, the defaults where a variable is unset.
// A file or folder that cannot be read adds nothing (the peer is then
// refused), as OpenSSL's own defaults behave.
void load_trust_roots(X509_STORE* store);

}  // namespace qv::crypto
