// URL building helpers. Outside input goes into a URL only through the
// encoders below, so it can never change the URL's target.
#pragma once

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
