// The S3 loader: the UTF-8 objects of one bucket (ListObjectsV2 + GetObject,
// path-style, Signature Version 4), on AWS or any S3-compatible endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/sigv4.hpp"
#include "http/client.hpp"
#include "loaders/loader.hpp"

namespace qv::loaders {

struct S3Config {
  crypto::AwsCredentials credentials;
  std::string region;
  std::string bucket;
  std::vector<std::string> extensions;  // lower case with a leading dot; empty keeps all
  std::vector<std::string> exclude_paths{".git/", "node_modules/"};
  std::optional<std::string> prefix;
  std::optional<std::string> base_url;
  std::chrono::seconds timeout{30};
  std::uint64_t max_files = 500;
  std::uint64_t max_file_size_bytes = 10'485'760;
};

// One Contents entry of a listing page, its texts XML-unescaped.
struct S3Entry {
  std::string key;
  std::uint64_t size = 0;
  std::string last_modified;
  std::string etag;  // surrounding double quotes removed
};

// A ListObjectsV2 reply body: entries without a usable key are left out.
struct S3ListingPage {
  std::vector<S3Entry> entries;
  bool truncated = false;
  std::optional<std::string> continuation_token;
};

// Throws LoaderError::other("s3 list read: ...") for a continuation token
// that does not unescape (going on would end the listing silently).
S3ListingPage parse_s3_listing(std::string_view body);

// The text between the first "<name>" and the next "</name>", verbatim.
std::optional<std::string_view> xml_tag_text(std::string_view fragment, std::string_view name);

// host, x-amz-content-sha256, x-amz-date, authorization and, with a session
// token, x-amz-security-token, for a GET of `path`?`query` signed now.
http::Headers s3_signed_headers(const S3Config& config, std::string_view host, std::string_view path,
                                std::string_view query);

class S3Loader final : public Loader {
 public:
  explicit S3Loader(S3Config config) : config_(std::move(config)) {}
  std::vector<Document> load() const override;
  const S3Config& config() const noexcept { return config_; }

 private:
  S3Config config_;
};

}  // namespace qv::loaders
