#include "http/url.hpp"

#include <curl/curl.h>

namespace qv::http {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string encode(std::string_view in) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string encode_path_segment(std::string_view segment) { return encode(segment); }

std::string encode_query_value(std::string_view value) { return encode(value); }

std::string_view strip_trailing_slashes(std::string_view base) noexcept {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

std::string join_url(std::string_view base, std::string_view path) {
  std::string out;
  out.reserve(base.size() + path.size());
  out.append(base);
  out.append(path);
  return out;
}

std::string append_query(std::string url, const std::vector<std::pair<std::string, std::string>>& params) {
  if (params.empty()) return url;
  // A fragment would swallow the query: keep it at the end.
  std::string fragment;
  if (auto hash = url.find('#'); hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : params) {
    url.push_back(sep);
    url += encode(name);
    url.push_back('=');
    url += encode(value);
    sep = '&';
  }
  url += fragment;
  return url;
}

}  // namespace qv::http

namespace qv::http {

namespace {

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::optional<std::string> part(CURLUPart what, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, what, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
  CurlUrl u;
  if (!u.h) return std::nullopt;
  const std::string text(url);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  UrlParts p;
  auto scheme = u.part(CURLUPART_SCHEME);
  auto host = u.part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  p.scheme = lower(std::move(*scheme));
  p.host = lower(std::move(*host));
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  p.port = u.part(CURLUPART_PORT).value_or("");
  p.path = u.part(CURLUPART_PATH).value_or("/");
  p.has_user = u.part(CURLUPART_USER).has_value() || u.part(CURLUPART_PASSWORD).has_value();
  p.has_query = u.part(CURLUPART_QUERY).has_value();
  p.has_fragment = u.part(CURLUPART_FRAGMENT).has_value();
  return p;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
  CurlUrl u;
  if (!u.h) return std::nullopt;
  const std::string b(base), r(reference);
  if (b.find('\0') != std::string::npos || r.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  return u.part(CURLUPART_URL);
}

std::string UrlParts::authority() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string UrlParts::base() const {
  return scheme + "://" + authority() + std::string(strip_trailing_slashes(path));
}

bool same_origin(std::string_view a, std::string_view b) {
  auto pa = parse_url(a), pb = parse_url(b);
  if (!pa || !pb) return false;
  auto port = [](const UrlParts& p) -> std::string {
    if (!p.port.empty()) return p.port;
    return p.scheme == "https" ? "443" : p.scheme == "http" ? "80" : "";
  };
  return pa->scheme == pb->scheme && pa->host == pb->host && port(*pa) == port(*pb);
}

bool is_loopback_host(std::string_view host) noexcept {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted-decimal form.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace qv::http
