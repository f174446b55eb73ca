// URL building helpers. Outside input goes into a URL only through the
// encoders below, so it can never change the URL's target.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::http {

// Percent-encodes every byte except the unreserved set (A-Z a-z 0-9 - . _ ~),
// so '/', '?', '#', '%' and ':' cannot escape the segment.
std::string encode_path_segment(std::string_view segment);

// The same for a query name or value (a space becomes %20, '&', '=', '+' are
// encoded).
std::string encode_query_value(std::string_view value);

// `base` without any trailing '/' (one or many); nothing else is trimmed.
std::string_view strip_trailing_slashes(std::string_view base) noexcept;

// `base` followed directly by `path`: no slash added or removed, so a base
// ending in '/' and a path starting with '/' give "//".
std::string join_url(std::string_view base, std::string_view path);

// Appends encoded query parameters with '?' or, when the URL already has a
// query, '&'.
std::string append_query(std::string url, const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace qv::http

namespace qv::http {

// An absolute URL as the HTTP engine reads it (curl's own parser), so a
// check made on these parts holds for the request sent to them.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 without brackets
  std::string port;    // as written; empty when none
  std::string path;    // "/" at least
  bool has_user = false;
  bool has_query = false;
  bool has_fragment = false;

  // host, with brackets for IPv6, and ":port" when one was written: what the
  // Host header carries.
  std::string authority() const;
  // scheme://authority + path without a trailing "/": no user info, query or
  // fragment.
  std::string base() const;
};

// Nullopt when `url` is no absolute http(s)-style URL.
std::optional<UrlParts> parse_url(std::string_view url);

// `reference` (a redirect's Location, say) resolved against the absolute
// URL `base`; nullopt when either cannot be read.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

// Whether two absolute URLs share scheme, host and port (the scheme's
// default port when none is written). A URL that cannot be read shares no
// origin. Headers a caller set for one origin are not sent to another.
bool same_origin(std::string_view a, std::string_view b);

// localhost, ::1 or 127.0.0.0/8 (dotted decimal).
bool is_loopback_host(std::string_view host) noexcept;

}  // namespace qv::http
