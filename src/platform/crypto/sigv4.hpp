// AWS Signature Version 4 ("AWS4-HMAC-SHA256") request signing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::crypto {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

struct SigV4Request {
  std::string_view method;  // upper-cased by the signer
  std::string_view host;    // exactly as the Host header will carry it, port included
  std::string_view path;    // canonical URI, used verbatim
  std::string_view query;   // canonical query string, used verbatim; empty for none
  std::string_view payload; // the exact body bytes
  std::vector<std::pair<std::string, std::string>> headers;  // further headers to sign
  std::string_view region;
  std::string_view service;
  std::chrono::system_clock::time_point timestamp;
};

struct SigV4Headers {
  std::string authorization;
  std::string x_amz_date;
  std::string x_amz_content_sha256;
  std::optional<std::string> x_amz_security_token;
};

// Everything the signer derives, for diagnostics and tests.
struct SigV4Details {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;
  std::string signature;
  SigV4Headers headers;
};

SigV4Headers sigv4_sign(const AwsCredentials& credentials, const SigV4Request& request);
SigV4Details sigv4_sign_details(const AwsCredentials& credentials, const SigV4Request& request);

// The four-step HMAC chain from the secret key to the signing key.
std::string sigv4_signing_key(std::string_view secret_access_key, std::string_view short_date,
                              std::string_view region, std::string_view service);

// "%Y%m%dT%H%M%SZ" of an instant (fractions dropped).
std::string amz_long_date(std::chrono::system_clock::time_point t);

// Percent-encoding as AWS canonical forms want it: unreserved characters
// (A-Z a-z 0-9 - . _ ~) stay, every other byte becomes %XX with uppercase hex;
// "/" stays unless `encode_slash`.
std::string aws_uri_encode(std::string_view text, bool encode_slash);

}  // namespace qv::crypto
