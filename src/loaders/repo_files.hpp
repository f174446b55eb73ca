// What the GitHub and GitLab files loaders share: the default exclude list,
// the path filters and the decoding of a file reply's content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "loaders/service.hpp"

namespace qv::loaders {

// Dependency folders, build output, lock and minified files, in order.
std::vector<std::string> default_repo_exclude_paths();

// Whether `path` passes the exclude substrings (empty entries ignored) and,
// when `extensions` is non-empty, ends (ASCII-lowered) with one of them.
bool repo_path_selected(std::string_view path, const std::vector<std::string>& exclude_paths,
                        const std::vector<std::string>& extensions);

// "base64": white space removed, standard alphabet, canonical padding, then
// strict UTF-8; any other encoding: the content as is. None to skip.
std::optional<std::string> decode_repo_content(std::string_view encoding, std::string_view content);

// The largest file reply read for files of at most `max_file_size` bytes:
// base64 grows by 4/3, plus room for the JSON around it.
std::size_t repo_reply_cap(std::uint64_t max_file_size);

// A repository path as URL path segments: each segment percent-encoded,
// "/" kept between them, "." and ".." as %2E.
std::string encode_repo_path(std::string_view path);

// One file's JSON reply, fetched up to `cap` bytes. None to skip the file: a
// reply over the cap (warned under `target` as "{service} file skipped: ..."),
// or 404. Another non-2xx status fails the load with "{what} {path} {status}:
// {body}".
std::optional<json::Value> fetch_repo_file(const service::Session& session, const std::string& url,
                                           std::size_t cap, std::string_view target, std::string_view service,
                                           std::string_view what, const std::string& path);

// The text of a file reply's "content", decoded by its "encoding" (base64
// when absent). None when there is no content or it is not text.
std::optional<std::string> repo_file_text(const json::Value& reply);

}  // namespace qv::loaders
