#include "loaders/s3.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "http/blocking.hpp"
#include "http/status.hpp"
#include "http/url.hpp"
#include "html/patterns.hpp"
#include "loaders/web.hpp"
#include "text/unicode.hpp"
#include "text/xml_unescape.hpp"
#include "trace/trace.hpp"

namespace qv::loaders {

namespace {

constexpr const char* kTarget = "quorvane_loaders::s3";
// Hex SHA-256 of the empty payload.
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The tag's text decoded; none when missing or not valid character data.
std::optional<std::string> tag_value(std::string_view fragment, std::string_view name) {
  auto raw = xml_tag_text(fragment, name);
  if (!raw) return std::nullopt;
  try {
    return text::xml_unescape(*raw);
  } catch (const text::XmlUnescapeError&) {
    return std::nullopt;
  }
}

std::string_view strip_scheme(std::string_view s) {
  if (s.starts_with("https://")) s.remove_prefix(8);
  if (s.starts_with("http://")) s.remove_prefix(7);
  return s;
}

bool keep_entry(const S3Config& c, const S3Entry& e) {
  if (e.size > c.max_file_size_bytes) return false;
  for (const std::string& ex : c.exclude_paths)
    if (e.key.find(ex) != std::string::npos) return false;
  if (c.extensions.empty()) return true;
  const std::string lower = text::to_lower(e.key);
  return std::any_of(c.extensions.begin(), c.extensions.end(),
                     [&](const std::string& ext) { return lower.ends_with(ext); });
}

}  // namespace

std::optional<std::string_view> xml_tag_text(std::string_view fragment, std::string_view name) {
  const std::string open = fmt::format("<{}>", name);
  const std::string close = fmt::format("</{}>", name);
  const std::size_t start = fragment.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t from = start + open.size();
  const std::size_t end = fragment.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return fragment.substr(from, end - from);
}

S3ListingPage parse_s3_listing(std::string_view body) {
  S3ListingPage page;
  std::size_t pos = 0;
  const html::Finder contents(html::patterns::s3_contents, body);
  while (auto m = contents.find(pos)) {
    pos = m->end() > m->start() ? m->end() : m->end() + 1;
    std::string_view fragment = m->str(body, 1);
    std::optional<std::string> key = tag_value(fragment, "Key");
    if (!key || key->empty()) continue;
    S3Entry e;
    e.key = std::move(*key);
    if (auto size = xml_tag_text(fragment, "Size")) e.size = parse_decimal_u64(*size).value_or(0);
    e.last_modified = tag_value(fragment, "LastModified").value_or("");
    std::string etag = tag_value(fragment, "ETag").value_or("");
    const std::size_t first = etag.find_first_not_of('"');
    if (first == std::string::npos) {
      etag.clear();
    } else {
      etag = etag.substr(first, etag.find_last_not_of('"') - first + 1);
    }
    e.etag = std::move(etag);
    page.entries.push_back(std::move(e));
  }
  if (auto m = html::find_first(html::patterns::s3_is_truncated, body)) page.truncated = text::to_lower(text::trim(m->str(body, 1))) == "true";
  if (auto m = html::find_first(html::patterns::s3_continuation_token, body)) {
    try {
      page.continuation_token = text::xml_unescape(m->str(body, 1));
    } catch (const text::XmlUnescapeError& e) {
      throw LoaderError::other(fmt::format("s3 list read: continuation token: {}", e.what()));
    }
  }
  return page;
}

http::Headers s3_signed_headers(const S3Config& config, std::string_view host, std::string_view path,
                                std::string_view query) {
  crypto::SigV4Request req;
  req.method = "GET";
  req.host = host;
  req.path = path;
  req.query = query;
  req.payload = "";
  req.region = config.region;
  req.service = "s3";
  req.timestamp = std::chrono::system_clock::now();
  crypto::SigV4Headers signed_headers = crypto::sigv4_sign(config.credentials, req);
  http::Headers out;
  out.push_back({"host", std::string(host)});
  out.push_back({"x-amz-content-sha256", signed_headers.x_amz_content_sha256.empty() ? kEmptySha256
                                                                                     : signed_headers.x_amz_content_sha256});
  out.push_back({"x-amz-date", std::move(signed_headers.x_amz_date)});
  out.push_back({"authorization", std::move(signed_headers.authorization), true});
  if (signed_headers.x_amz_security_token)
    out.push_back({"x-amz-security-token", std::move(*signed_headers.x_amz_security_token), true});
  return out;
}

std::vector<Document> S3Loader::load() const {
  const S3Config& c = config_;
  std::optional<http::blocking::Client> client;
  try {
    http::blocking::Options options;
    options.timeout = c.timeout;
    options.path_as_is = true;
    client.emplace(http::blocking::Client::create(std::move(options)));
  } catch (const http::HttpError& e) {
    throw LoaderError::other(fmt::format("s3 build: {}", e.text()));
  }

  // A trailing slash on base_url is dropped so the path sent is the one signed.
  const std::string endpoint = c.base_url ? std::string(http::strip_trailing_slashes(*c.base_url))
                                          : fmt::format("https://s3.{}.amazonaws.com", c.region);
  const std::string_view authority_and_path = strip_scheme(endpoint);
  const std::size_t slash = authority_and_path.find('/');
  const std::string host(authority_and_path.substr(0, slash));
  const std::string path_prefix(slash == std::string_view::npos ? std::string_view{} : authority_and_path.substr(slash));
  const std::string url_base(std::string_view(endpoint).substr(0, endpoint.size() - path_prefix.size()));
  const std::string bucket_path = path_prefix + "/" + c.bucket;
  const std::uint64_t page_size = std::clamp<std::uint64_t>(c.max_files, 1, 1000);

  std::vector<Document> docs;
  std::optional<std::string> token;
  for (;;) {
    std::vector<std::string> params{"list-type=2", fmt::format("max-keys={}", page_size)};
    if (c.prefix) params.push_back("prefix=" + crypto::aws_uri_encode(*c.prefix, true));
    if (token) params.push_back("continuation-token=" + crypto::aws_uri_encode(*token, true));
    std::sort(params.begin(), params.end());
    std::string query;
    for (const std::string& p : params) {
      if (!query.empty()) query.push_back('&');
      query += p;
    }
    const http::Headers headers = s3_signed_headers(c, host, bucket_path, query);
    std::optional<http::blocking::Reply> reply;
    try {
      reply.emplace(client->get(fmt::format("{}{}?{}", url_base, bucket_path, query), headers));
    } catch (const http::HttpError& e) {
      throw LoaderError::other(fmt::format("s3 list send: {}", e.text()));
    }
    std::string body;
    try {
      body = body_text(reply->body());
    } catch (const http::HttpError& e) {
      throw LoaderError::other(fmt::format("s3 list read: {}", e.text()));
    }
    if (reply->status() < 200 || reply->status() > 299)
      throw LoaderError::other(fmt::format("s3 list {}: {}", reply->status(), body));

    S3ListingPage page = parse_s3_listing(body);
    for (S3Entry& e : page.entries) {
      if (docs.size() >= c.max_files) return docs;
      if (!keep_entry(c, e)) continue;
      const std::string object_path = bucket_path + "/" + crypto::aws_uri_encode(e.key, false);
      const http::Headers object_headers = s3_signed_headers(c, host, object_path, "");
      std::optional<http::blocking::Reply> object;
      try {
        object.emplace(client->get(url_base + object_path, object_headers,
                                   static_cast<std::size_t>(std::min<std::uint64_t>(c.max_file_size_bytes, SIZE_MAX))));
      } catch (const http::HttpError& err) {
        throw LoaderError::other(fmt::format("s3 get send: {}", err.text()));
      }
      if (object->status() < 200 || object->status() > 299) {
        trace::event(trace::Level::Warn, kTarget, "s3 get failed; skipping",
                     {{"key", e.key}, {"status", http::status_line(object->status())}});
        continue;
      }
      std::string content;
      try {
        content = object->body();
      } catch (const http::HttpError& err) {
        // The listed size can be stale: a body past the limit is skipped, not cut.
        if (err.kind() == http::HttpError::Kind::TooLarge) {
          trace::event(trace::Level::Warn, kTarget, "s3 object larger than max_file_size_bytes; skipping",
                       {{"key", e.key}});
          continue;
        }
        throw LoaderError::other(fmt::format("s3 get read: {}", err.text()));
      }
      if (!text::is_valid_utf8(content)) {
        trace::event(trace::Level::Debug, kTarget, "s3: non-UTF-8 object, skipping", {{"key", e.key}});
        continue;
      }
      Document d;
      d.content = std::move(content);
      const std::string source = fmt::format("s3://{}/{}", c.bucket, e.key);
      d.id = source;
      d.metadata["key"] = e.key;
      d.metadata["size"] = e.size;
      d.metadata["last_modified"] = std::move(e.last_modified);
      d.metadata["etag"] = std::move(e.etag);
      d.metadata["bucket"] = c.bucket;
      d.metadata["source"] = source;
      docs.push_back(std::move(d));
    }
    if (!page.truncated || docs.size() >= c.max_files || !page.continuation_token) return docs;
    token = std::move(page.continuation_token);
  }
}

}  // namespace qv::loaders
