#include "http/url.hpp"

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
