#include "crypto/trust_roots.hpp"

#include <cstdlib>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace qv::crypto {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v && *v) return std::string(v);
  return std::nullopt;
}

}  // namespace

TrustRoots trust_roots() {
  // The names come from OpenSSL itself: SSL_CERT_FILE and SSL_CERT_DIR.
  return {env(X509_get_default_cert_file_env()), env(X509_get_default_cert_dir_env())};
}

void load_trust_roots(X509_STORE* store) {
  const TrustRoots roots = trust_roots();
  X509_STORE_load_file(store, roots.file ? roots.file->c_str() : X509_get_default_cert_file());
  X509_STORE_load_path(store, roots.dir ? roots.dir->c_str() : X509_get_default_cert_dir());
  // A missing default file is usual; its error must not linger for the next OpenSSL call.
  ERR_clear_error();
}

}  // namespace qv::crypto
